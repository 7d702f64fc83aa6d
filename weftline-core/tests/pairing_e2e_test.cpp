// Two devices pairing end to end: each with its own identity, state.db and store, QUIC on
// 127.0.0.1 or the test relay (whose pairing slot the test registers), the inviter's sessions
// behind a test accept loop, the joiner's race, scripted SAS hooks; peers that misbehave built
// from the same handshake and link; every pairing deadline on the virtual clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "db_support.hpp"
#include "session_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/pairing/inviter.hpp"
#include "weftline_core/pairing/race.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_relay_client/connect.hpp"
#include "weftline_transport/quic.hpp"
#include "weftline_transport/ws.hpp"
#include "test_relay.hpp"

namespace weftline_core::pairing {
namespace {

namespace asio = boost::asio;
namespace quic = weftline_transport::quic;
namespace rc = weftline_relay_client::connect;
namespace rm = weftline_protocol::relay;
using R = std::expected<PairingOutcome, PairingError>;
using Kind = PairingError::Kind;

// What one side's SAS hook saw, and how it answers.
struct SasScript {
  std::optional<bool> answer;  // none: the user never decides
  // Held around each access to the list while a pairing runs: the hook writes on a runtime worker,
  // while advancer threads and the test thread poll to see whether the digits have been reached.
  std::mutex mutex;
  // One entry per call of the hook, in order, kept across pairings until a test clears it. An
  // empty list therefore proves that the exchange ended before any digits reached the user.
  std::vector<std::string> shown;
};

// Records the digits before it answers, so a test that polls `shown` knows this side has reached
// its decision. The answer is copied under the lock and the lock is released before the wait:
// holding it across the suspension would block the pollers and could unlock it on another worker
// thread.
asio::awaitable<bool> decide(std::shared_ptr<SasScript> script, SasDetails details,
                             std::shared_ptr<weftline_async::Clock> clock) {
  std::optional<bool> answer;
  {
    std::lock_guard held(script->mutex);
    script->shown.push_back(details.sas);
    answer = script->answer;
  }
  // Undecided means a sleep of 24 virtual hours. The tests move the clock by minutes at most, so
  // the exchange's own limit or an abort comes first. If the sleep ever did run out, the missing
  // answer would count as a rejection.
  if (!answer) co_await clock->sleep_for(std::chrono::hours(24));
  co_return answer.value_or(false);
}

using weftline_relay_testing::Script;

// An engine that always lets the join claim its pairing.
struct YesGate final : joiner::BindingGate {
  bool take() override { return true; }
};

// The relay's side of a scripted join: read the request, send `messages`, then either drop the
// connection after one more message or hold it until the client goes.
asio::awaitable<void> answer_join(weftline_relay_testing::ServerSocket& socket,
                                  std::vector<std::vector<std::uint8_t>> messages, bool then_drop,
                                  std::shared_ptr<std::atomic<bool>> sent) {
  // The request has to be read before anything is sent. If that read fails, the coroutine returns
  // with `sent` still false, so a test waiting on the flag is not told of an answer that never
  // went out.
  auto request = co_await socket.read();
  if (!request) co_return;
  for (auto& m : messages) {
    auto sending = socket.send_binary(std::move(m));
    (void)co_await std::move(sending);
  }
  // Set after the last message has been handed to the socket, which is the earliest moment a test
  // may start moving the virtual clock against the client's waiting limit.
  if (sent) *sent = true;
  if (then_drop) {
    // Waiting for one more message places the drop after the client has acted on the scripted
    // ones. After Waiting and Joined, that message is the start of the joiner's handshake, so the
    // failure falls inside the handshake and not in the join.
    auto more = co_await socket.read();
    (void)more;
    socket.drop();
    co_return;
  }
  // Reading is how the client's departure is noticed. Whatever arrives is thrown away, and the
  // first failed read ends the script.
  for (;;) {
    auto more = co_await socket.read();
    if (!more) co_return;
  }
}

std::function<std::optional<Script>(const weftline_relay_testing::SeenRequest&)> scripted_answer(
    std::optional<std::string> raw, std::vector<std::vector<std::uint8_t>> messages, bool then_drop,
    std::shared_ptr<std::atomic<bool>> sent) {
  // Captures by value because the relay calls this for later requests, long after the arguments of
  // `scripted_answer` are gone.
  return [=](const weftline_relay_testing::SeenRequest&) {
    Script s;
    // A raw answer replaces the whole exchange: no subprotocol is chosen and no script runs, so
    // `messages` and `then_drop` have no effect in this case.
    if (raw) {
      s.kind = Script::Kind::raw;
      s.raw = *raw;
      return std::optional(s);
    }
    s.protocol = "weftline.v1";
    // The captured list is copied again into the parameter of `answer_join`, which moves the
    // messages out while sending. Moving from the capture instead would leave nothing for a second
    // connection under the same script.
    s.run = [messages, then_drop, sent](weftline_relay_testing::ServerSocket& socket) {
      return answer_join(socket, messages, then_drop, sent);
    };
    return std::optional(s);
  };
}

// Between the two sides: passes the inviter's reads through frame by frame (after the stream-kind
// byte: the handshake messages, then one sealed record each) and flips, replays or drops one.
// The link may drop this stream while a read is in flight (that ends the read): the read then
// touches only the state it shares.
struct Tamper {
  enum class Act : std::uint8_t { Flip, Replay, Drop };
  // Everything a read needs after it resumes lives here and not in the stream, because the stream
  // object can be destroyed while a read is suspended.
  struct State {
    Act act = Act::Flip;
    // Counted from 0 after the stream-kind byte. Towards the inviter, frames 0 and 1 are the
    // joiner's two handshake messages, the first and the third of the handshake, so target 2 is
    // the joiner's first sealed record.
    std::size_t target = 0;  // the frame's index
    bool kind_passed = false;
    std::size_t frames = 0;
    bool eof = false;
    // `in` holds raw bytes that are not yet cut into frames; `out` holds bytes ready for the
    // reader, of which the first `out_pos` have been delivered. New input is looked at only when
    // `out` is used up, which keeps the byte order.
    std::vector<std::byte> in, out;
    std::size_t out_pos = 0;
    // Atomic because the destructor may set it on one worker thread while a read resumes on
    // another.
    std::atomic<bool> released = false;
  };
  ByteStream inner;
  std::shared_ptr<State> st = std::make_shared<State>();

  Tamper() = default;
  // The user-declared destructor suppresses the implicit moves, so they are spelled out:
  // `ByteStream(std::move(t))` needs them to take the stream over.
  Tamper(Tamper&&) noexcept = default;
  Tamper& operator=(Tamper&&) noexcept = default;
  ~Tamper() {
    // A moved-from Tamper has a null `st`. The check keeps the destructor of the emptied source
    // from dereferencing it, and the state that moved on stays unreleased.
    if (st) st->released = true;
  }

  // Each pass of the loop does the first thing that is possible: deliver prepared bytes, pass the
  // kind byte, cut and treat one whole frame, report the end, or read more input. Only the last
  // step suspends, and the loop then starts over with the new bytes.
  asio::awaitable<weftline_transport::ReadResult> read_some(std::span<std::byte> buffer) {
    // The local copy of the pointer keeps the state alive in the coroutine frame even when the
    // stream itself is gone before the read resumes.
    auto s = st;
    for (;;) {
      if (s->out_pos < s->out.size()) {
        // The reader may ask for less than a whole frame. The rest stays in `out` for later calls:
        // with 262 bytes ready and a buffer of 100, the calls return 100, 100 and 62.
        const auto n = std::min(buffer.size(), s->out.size() - s->out_pos);
        std::copy_n(s->out.begin() + static_cast<std::ptrdiff_t>(s->out_pos), n, buffer.begin());
        s->out_pos += n;
        co_return n;
      }
      s->out.clear();
      s->out_pos = 0;
      // The kind byte has no length prefix and is not counted as a frame. If it were left in `in`,
      // it would be taken for the high byte of the first frame's length, and every later cut would
      // be wrong.
      if (!s->kind_passed && !s->in.empty()) {
        s->out.push_back(s->in.front());
        s->in.erase(s->in.begin());
        s->kind_passed = true;
        continue;
      }
      if (s->kind_passed && s->in.size() >= 2) {
        // The length is two bytes, high byte first, and does not count itself. For example 0x01
        // 0x04 gives 260, so the whole frame takes 262 bytes, and nothing is cut until all of them
        // have arrived.
        const auto len = (std::to_integer<std::size_t>(s->in[0]) << 8) | std::to_integer<std::size_t>(s->in[1]);
        if (s->in.size() >= 2 + len) {
          const auto whole = static_cast<std::ptrdiff_t>(2 + len);
          std::vector<std::byte> frame(s->in.begin(), s->in.begin() + whole);
          s->in.erase(s->in.begin(), s->in.begin() + whole);
          // The counter moves on for each frame, touched or not, so exactly one frame can match
          // the target and all others pass unchanged.
          if (s->frames++ != s->target) {
            s->out = std::move(frame);
          } else if (s->act == Act::Flip) {
            // Only the last byte changes, so for a frame with a body the length prefix stays
            // valid. The reader still takes the frame as whole and has to reject it by its
            // content, not by its framing.
            frame.back() ^= std::byte{1};
            s->out = std::move(frame);
          } else if (s->act == Act::Replay) {
            // Both copies go out back to back, so the reader meets the same sealed bytes a second
            // time where it expects the next record.
            s->out = frame;
            s->out.insert(s->out.end(), frame.begin(), frame.end());
          }
          // For Drop no branch above filled `out`, so the next pass goes straight on to the
          // following frame, and the reader sees no gap in the framing.
          continue;
        }
      }
      // Reached only when no complete frame is left, so all whole frames are delivered before the
      // end is reported. The trailing bytes of an incomplete frame are not passed on.
      if (s->eof) co_return std::size_t{0};
      std::array<std::byte, 4096> chunk{};
      auto got = co_await inner.read_some(chunk);
      if (!got) co_return std::unexpected(got.error());
      // Checked right after the suspension: if the owner let the stream go meanwhile, the read
      // ends with an error here and the bytes it got are discarded.
      if (s->released) co_return std::unexpected(weftline_transport::IoError{weftline_transport::IoErrorKind::not_connected, "no stream"});
      // A read of zero bytes is the end of the stream. It is only noted here, because frames
      // already in `in` must still go out first.
      if (*got == 0) s->eof = true;
      s->in.insert(s->in.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(*got));
    }
  }
  // Writes pass unchanged. Since the wrapper sits on the inviter's accepted stream, only the
  // direction from joiner to inviter is altered.
  asio::awaitable<weftline_transport::WriteResult> write_some(std::span<const std::byte> data) {
    return inner.write_some(data);
  }
  asio::awaitable<weftline_transport::WriteResult> write_vectored(std::span<const std::span<const std::byte>> b) {
    return inner.write_vectored(b);
  }
  asio::awaitable<weftline_transport::VoidResult> flush() { return inner.flush(); }
  asio::awaitable<weftline_transport::VoidResult> shutdown() { return inner.shutdown(); }
};

// One side's whole persistent world: its own directory, database, identity and store. Nothing is
// shared between two devices, so what one of them knows of the other must have come over the link
// or out of the invitation.
struct Device {
  test::TempDir dir;
  std::shared_ptr<db::dbq::SharedStateDb> db;
  Identity identity;
  std::optional<SqlitePairingStore> store;
  std::shared_ptr<SasScript> sas = std::make_shared<SasScript>();

  // Runs a query that yields one integer, through the same shared database handle that the
  // device's store uses, so it sees what the pairing has committed.
  std::int64_t count(std::string sql) {
    std::int64_t n = 0;
    (void)db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      n = test::query_int(d.connection(), sql);
      return {};
    });
    return n;
  }
  // Reads the rendezvous key stored for `peer_id` and unseals it. The result is empty if it cannot
  // be opened, which is why the first pairing test checks for 32 bytes before it compares the two
  // sides: two empty results would be equal as well.
  std::vector<std::uint8_t> rendezvous(const std::string& peer_id) {
    std::vector<std::uint8_t> out;
    (void)db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      auto st = d.connection().prepare("SELECT relay_rendezvous_key_enc FROM peers WHERE peer_id = ?1");
      EXPECT_TRUE(st->bind(1, std::string_view(peer_id)));
      EXPECT_TRUE(st->step_row());
      // The column is opened with its table, column name and row key, so the peer id is needed
      // twice: to find the row and to unseal its value.
      auto plain = d.open_sealed("peers", "relay_rendezvous_key_enc", peer_id, st->column_blob_view(0));
      if (plain) out.assign(plain->bytes().begin(), plain->bytes().end());
      return {};
    });
    return out;
  }
};

class PairingEndToEnd : public ::testing::Test {
 protected:
  // The clock comes first because invitations, hooks and links are all built on it later. Fills 21
  // and 22 give the two devices different key pairs and hence different peer ids.
  PairingEndToEnd() {
    clock = std::make_shared<weftline_async::VirtualClock>();
    setup(inviter_dev, 21);
    setup(joiner_dev, 22);
    // Port 0 lets the system pick a free port, so tests running side by side do not collide. The
    // port actually bound is read back into `address`, which links and joiners then use.
    auto l = quic::QuicListener::bind(rt.executor(), quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    listener.emplace(std::move(*l));
    address = listener->local_addr().value();
  }
  // Lets every task end on its own before the run time stops: the links' drains run out on
  // the virtual clock, a dropped QUIC stream's closing wait (2 s, real time) passes.
  void TearDown() override {
    // The accept loop holds a raw pointer to the listener, so it is stopped before the listener is
    // closed and long before the listener is destroyed.
    if (acceptor.valid()) acceptor.abort();
    // 22 rounds give 66 s of virtual time and at least 2.2 s of real time, which is just over the
    // 2 s real closing wait of a dropped QUIC stream.
    for (int i = 0; i < 22; ++i) {
      clock->advance(std::chrono::seconds(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // Closing needs a running executor, so it has to come before `rt.stop()`.
    weftline_async::block_on(rt.executor(), listener->close());
    test_relay.reset();
    rt.stop();
  }

  void setup(Device& d, std::uint8_t fill) {
    d.identity = std::make_shared<const weftline_crypto::identity::StaticKeypair>(test::keypair(fill));
    d.db = std::make_shared<db::dbq::SharedStateDb>(test::open_db(d.dir, fill));
    d.store.emplace(rt.blocking_executor(), d.db);
  }
  LinkClocks clocks() const {
    // The wall clock is a constant and does not move with the virtual one. Deadlines in these
    // tests depend on the virtual clock alone.
    return LinkClocks{clock, [] { return std::chrono::system_clock::time_point(std::chrono::hours(500'000)); }};
  }
  MachineConfig info(std::string name) const {
    MachineConfig c;
    c.platform = 1;
    c.name = std::move(name);
    c.descriptor = "test";
    return c;
  }
  static SasHook hook_of(std::shared_ptr<SasScript> s, std::shared_ptr<weftline_async::Clock> c) {
    // The lambda owns both shared pointers, so the hook stays usable in sessions that outlive the
    // call that made it.
    return [s, c](SasDetails d) { return decide(s, std::move(d), c); };
  }

  std::shared_ptr<Inviter> make_invitation(std::uint8_t cap_fill = 9) {
    // The capability is one byte repeated 16 times. The same fill gives the same capability and so
    // the same link, which the used-link test relies on; tests that run several pairings take
    // another fill for each fresh code.
    std::array<std::uint8_t, 16> cap{};
    cap.fill(cap_fill);
    InviterConfig cfg{.local_info = info("Inviter"),
                      .identity = inviter_dev.identity,
                      .capability = Secret<16>(cap),
                      .expiry = clock->now() + std::chrono::seconds(180),
                      .store = *inviter_dev.store,
                      .clocks = clocks(),
                      .link_limits = {},
                      .handshake_limits = {},
                      .exchange_limits = {},
                      .admission_limits = {}};
    return std::make_shared<Inviter>(std::move(cfg));
  }

  // Every accepted stream becomes an inviter session; its result goes to `results`.
  static asio::awaitable<void> accept_loop(quic::QuicListener* l, std::shared_ptr<Inviter> inv, SasHook hook,
                                           std::shared_ptr<weftline_async::VirtualClock> clock,
                                           weftline_async::Sender<R> results,
                                           std::function<ByteStream(ByteStream)> wrap = {}) {
    for (;;) {
      // A failing accept means the listener is closed and ends the loop, whereas a single stream
      // that fails to open below is skipped and the loop goes on accepting.
      auto incoming = co_await l->accept();
      if (!incoming) co_return;
      // Read before `incoming` is moved into `accept_stream`. The address is what the inviter's
      // admission counts invalid proofs against.
      const auto source = incoming->remote_addr().address();
      auto s = co_await quic::accept_stream(std::move(*incoming));
      if (!s) continue;
      auto ex = co_await asio::this_coro::executor;
      ByteStream accepted(std::move(*s));
      if (wrap) accepted = wrap(std::move(accepted));
      // The lambda captures nothing and takes everything as parameters. The closure is a temporary
      // that is gone once `spawn` returns, and captures would go with it, while parameters are
      // kept in the coroutine's own frame until the session ends.
      weftline_async::spawn(ex, [](std::shared_ptr<Inviter> i, ByteStream st, IpAddress src, SasHook h, Instant start,
                                   weftline_async::Sender<R> out) -> asio::awaitable<void> {
        // The hooks get only a raw pointer to this flag. The shared pointer is a local of the
        // coroutine, so the flag outlives the `serve` call that uses it.
        auto consumed = std::make_shared<std::atomic<bool>>(false);
        inviter::SessionHooks hooks{std::move(h), [] {}, consumed.get()};
        auto r = co_await inviter::serve(i, std::move(st), std::nullopt, start, src, std::move(hooks));
        (void)out.try_send(std::move(r));
      }(inv, std::move(accepted), source, hook, clock->now(), results));
    }
  }

  // Builds the link an honest inviter would show: its public key, a copy of the capability and the
  // listener's address. Tests change single fields of the returned value to make a wrong key, a
  // wrong capability or a relay-only link; the inviter's own configuration is not affected.
  weftline_protocol::uri::PairingUri link_for(const Inviter& inv) const {
    weftline_protocol::uri::PairingUri link;
    link.pk = inviter_dev.identity->public_key();
    link.cap = inv.config().capability.clone();
    link.name = "Inviter";
    std::array<std::uint8_t, 4> lo{127, 0, 0, 1};
    link.addrs.push_back(weftline_protocol::uri::SocketAddress::v4(lo, address.port()));
    // Deliberately different from the 1 that `info()` announces. The joiner's row for the inviter
    // is later expected to hold platform 3, so the stored value is the link's and not the one sent
    // in the exchange.
    link.platform = 3;
    return link;
  }

  // The join's race over `candidates` (and the link's relay, when it names one).
  static asio::awaitable<race::RaceResult> join(std::shared_ptr<const joiner::JoinParts> parts,
                                                std::vector<race::Address> candidates,
                                                std::shared_ptr<weftline_async::Clock> clock,
                                                std::shared_ptr<const rc::RelayClient> relay_client = nullptr,
                                                race::Slots slots = std::make_shared<std::atomic<std::uint32_t>>(0)) {
    // One claim record and one engine gate serve every attempt of the race. The shared record is
    // what makes sure that only one attempt can take the pairing.
    auto claim = std::make_shared<race::ClaimRecord>();
    auto engine_gate = std::make_shared<YesGate>();
    race::Starters starters;
    starters.direct = [parts, engine_gate, claim, slots](std::uint64_t n, std::size_t i, race::Address a) {
      return race::direct_attempt(n, i, a, parts, engine_gate, claim, slots);
    };
    // Without a relay in the link the starter stays empty, and the race then runs direct attempts
    // only.
    if (parts->link.relay) {
      starters.relay = [parts, engine_gate, claim, relay_client](std::uint64_t n) {
        return race::relay_attempt(n, parts, engine_gate, claim, relay_client);
      };
    }
    co_return co_await race::run(std::move(candidates), std::move(starters), claim, slots, std::move(clock));
  }

  std::shared_ptr<joiner::JoinParts> join_parts(weftline_protocol::uri::PairingUri link) const {
    // Returned as a non-const object so that a test can still swap in another device's identity,
    // store and hook before the join starts. The race itself sees it as const.
    return std::make_shared<joiner::JoinParts>(joiner::JoinParts{.link = std::move(link),
                                                                 .own_info = info("Joiner"),
                                                                 .identity = joiner_dev.identity,
                                                                 .store = *joiner_dev.store,
                                                                 .sas = hook_of(joiner_dev.sas, clock),
                                                                 .clocks = clocks(),
                                                                 .link_limits = {},
                                                                 .handshake_limits = {},
                                                                 .exchange_limits = {}});
  }

  // ---- the relay ----

  void start_relay() {
    test_relay = weftline_relay_testing::TestRelay::start(rt.executor());
    // The client is handed the test relay's own CA as its root, since the relay's certificate is
    // issued by it. The relay must therefore be running before the client is created.
    std::vector<std::vector<std::uint8_t>> roots{test_relay->ca().der()};
    relay_client = std::make_shared<const rc::RelayClient>(std::move(*rc::RelayClient::create(roots, clock)));
  }
  static std::array<std::uint8_t, 32> rendezvous_of(const Inviter& inv) {
    // Derived from the capability alone, for major version 1. The joiner holds the same capability
    // through the link, so both sides arrive at the same slot without exchanging an id.
    return *weftline_crypto::derive::rendezvous_id_for_major(inv.config().capability.bytes(), 1);
  }
  // The inviter's pairing slot at the test relay, registered before the joiner starts.
  asio::awaitable<std::optional<weftline_transport::ws::RelaySocket>> open_slot(std::array<std::uint8_t, 32> rendezvous) {
    rc::RelayTarget target{test_relay->url(), std::nullopt};
    // The inviter's side presents a token when it opens the slot. The relayed test checks that the
    // joiner, in contrast, sends no authorization.
    const auto token = test_relay->issue_token();
    target.token.emplace(std::span<const std::uint8_t>(token));
    std::vector<std::string> offers{"weftline.v1"};
    auto opening = rc::open_socket(*relay_client, target, std::move(offers), true);
    auto opened = co_await std::move(opening);
    if (!opened) co_return std::nullopt;
    rm::OpenSlot slot;
    slot.rendezvous = rendezvous;
    slot.ttl_secs = 600;
    const rm::RelayMessage message = slot;
    auto sending = rc::send_message(opened->socket, message);
    if (!co_await std::move(sending)) co_return std::nullopt;
    // Returns only after the relay has confirmed that the slot is waiting. A joiner started after
    // this call therefore finds the slot; without the wait it could arrive first and be told there
    // is none.
    auto waiting = rc::expect_waiting(opened->socket);
    if (!co_await std::move(waiting)) co_return std::nullopt;
    co_return std::move(opened->socket);
  }
  // Waits for the relay to join the slot, then serves the relayed session (no source address).
  static asio::awaitable<void> serve_slot(weftline_transport::ws::RelaySocket socket, std::shared_ptr<Inviter> inv,
                                          SasHook hook, std::shared_ptr<weftline_async::VirtualClock> clock,
                                          weftline_async::Sender<R> results) {
    auto joining = rc::expect_message(std::chrono::hours(1), socket);
    auto joined = co_await std::move(joining);
    if (!joined) co_return;
    // Taken after the relay has joined the two sides, so the session's limits count from the
    // joiner's arrival and not from the opening of the slot.
    const auto start = clock->now();
    auto consumed = std::make_shared<std::atomic<bool>>(false);
    inviter::SessionHooks hooks{std::move(hook), [] {}, consumed.get()};
    ByteStream stream(weftline_transport::ws::WsStream::accepting(std::move(socket)));
    auto serving = inviter::serve(inv, std::move(stream), std::nullopt, start, std::nullopt, std::move(hooks));
    auto r = co_await std::move(serving);
    (void)results.try_send(std::move(r));
  }
  // One pairing through the relay only: the link names the relay and no address.
  std::pair<race::RaceResult, R> pair_relayed(std::shared_ptr<Inviter> inv) {
    // The order matters: register the slot, start serving it, and only then run the join. The join
    // blocks this thread until it is over, so the serving task has to be running already.
    auto socket = weftline_async::block_on(rt.executor(), open_slot(rendezvous_of(*inv)));
    EXPECT_TRUE(socket);
    auto [tx, rx] = weftline_async::unbounded_channel<R>();
    acceptor = weftline_async::spawn(rt.executor(),
                                     serve_slot(std::move(*socket), inv, hook_of(inviter_dev.sas, clock), clock, tx));
    auto link = link_for(*inv);
    // With the link's addresses cleared and an empty candidate list, the race has no direct
    // attempt to start and goes to the relay at once instead of after its usual 1.5 s delay.
    link.addrs.clear();
    link.relay = test_relay->url();
    auto joined = weftline_async::block_on(rt.executor(), join(join_parts(std::move(link)), {}, clock, relay_client));
    auto served = next_served(rx);
    return {std::move(joined), std::move(served)};
  }
  // One relay attempt on its own (for the failure classes).
  race::End relay_attempt_alone(std::string url) {
    // This invitation is not served by anyone; it only supplies a well-formed link. Reusing fill
    // 77 in each call works because no scripted relay answers the handshake, so the joiner never
    // gets as far as recording the code as used.
    auto inv = make_invitation(77);
    auto link = link_for(*inv);
    link.relay = std::move(url);
    auto claim = std::make_shared<race::ClaimRecord>();
    return weftline_async::block_on(
        rt.executor(), race::relay_attempt(0, join_parts(std::move(link)), std::make_shared<YesGate>(), claim, relay_client));
  }


  // ---- peers that misbehave, over the same QUIC listener ----

  MachineConfig link_config(std::string name, Instant start, bool responder) const {
    auto c = info(std::move(name));
    c.opened_at = start;
    c.responder = responder;
    c.pairing = true;
    return c;
  }

  // Each value departs from the protocol at one point after an honest handshake, so the joiner's
  // reaction can be tied to that one departure.
  enum class Rogue : std::uint8_t { WrongNonce, EarlySecrets, AcceptsThenSilent };
  // An inviter that answers the handshake honestly, then reveals a nonce that does not open its
  // commitment, or sends its PAIRING_SECRETS right after the reveal. Reports how its link ended.
  static asio::awaitable<void> rogue_inviter(quic::QuicListener* l, Identity identity, LinkClocks clocks,
                                             MachineConfig config, Rogue how,
                                             weftline_async::Sender<std::optional<EndCause>> out) {
    auto incoming = co_await l->accept();
    if (!incoming) co_return;
    auto s = co_await quic::accept_stream(std::move(*incoming));
    if (!s) co_return;
    ByteStream stream(std::move(*s));
    const auto start = clocks.clock->now();
    auto shaken = co_await respond(stream, identity, std::nullopt, start, clocks);
    // A report goes out on this path too. The test side waits for one, and it reads an empty
    // report as a link that was not ended by the peer's close.
    if (!shaken || !shaken->inviter_nonce) {
      (void)out.try_send(std::nullopt);
      co_return;
    }
    config.opened_at = start;
    config.responder = true;
    config.pairing = true;
    auto opening = Link::open(std::move(stream), std::move(shaken->transport), std::move(config), clocks);
    auto link = co_await std::move(opening);
    // The two steps must be taken in this order: the HELLO exchange first, then the joiner's
    // proof. Only after the proof is it the inviter's turn to reveal its nonce.
    auto established = co_await link.next_event(std::nullopt);
    auto proof = co_await link.next_event(std::nullopt);
    EXPECT_EQ(established->kind, Step::Kind::Established);
    EXPECT_EQ(proof->kind, Step::Kind::Message);
    weftline_protocol::message::NonceReveal reveal;
    std::copy(shaken->inviter_nonce->bytes().begin(), shaken->inviter_nonce->bytes().end(), reveal.nonce.begin());
    // One changed bit is enough: the commitment sent in the handshake was made over the true
    // nonce, so the revealed one no longer opens it.
    if (how == Rogue::WrongNonce) reveal.nonce[0] ^= 1;
    Message revealing(reveal);
    auto sending = link.send(std::move(revealing));
    (void)co_await std::move(sending);
    // The reveal before this was honest, so the joiner's commitment check passes and the secrets
    // arriving before the decisions are the only thing left to object to.
    if (how == Rogue::EarlySecrets) {
      weftline_protocol::message::PairingSecrets secrets;
      secrets.discovery_secret = Secret<32>(std::array<std::uint8_t, 32>{7});
      Message early(std::move(secrets));
      auto sending_secrets = link.send(std::move(early));
      (void)co_await std::move(sending_secrets);
    }
    // Accepts but never sends its secrets. The joiner is left waiting in the middle of the
    // exchange, and only the bound on the whole exchange can end it.
    if (how == Rogue::AcceptsThenSilent) {
      Message accept(weftline_protocol::message::SasDecision{true});
      auto sending_decision = link.send(std::move(accept));
      (void)co_await std::move(sending_decision);
    }
    std::optional<EndCause> end;
    // Drains steps until the link is over. `end` is filled only for a link that ended with a
    // cause; a stream that simply stops leaves it empty, and the 180-second test looks for exactly
    // that.
    for (;;) {
      auto step = co_await link.next_event(std::nullopt);
      if (step->kind == Step::Kind::Message) continue;  // the joiner's decision may come first
      if (step->kind == Step::Kind::Ended) end = step->cause;
      break;
    }
    (void)out.try_send(end);
    co_await link.close();
  }

  // Runs the joiner's race against a rogue inviter on the listener.
  std::pair<race::RaceResult, std::optional<EndCause>> against(Rogue how, std::uint8_t cap_fill) {
    auto [tx, rx] = weftline_async::unbounded_channel<std::optional<EndCause>>();
    acceptor = weftline_async::spawn(rt.executor(), rogue_inviter(&*listener, inviter_dev.identity, clocks(),
                                                                  info("Inviter"), how, tx));
    // Not served by anyone: it only provides the capability for the link. The rogue answers with
    // the inviter's real identity, so the joiner authenticates it and goes on to the exchange.
    auto inv = make_invitation(cap_fill);
    auto joined = weftline_async::block_on(rt.executor(), join(join_parts(link_for(*inv)), {address}, clock));
    auto seen = weftline_async::block_on(rt.executor(), [](auto r) -> asio::awaitable<std::optional<EndCause>> {
      auto got = co_await r.recv();
      co_return got ? *got : std::nullopt;
    }(std::move(rx)));
    return {std::move(joined), seen};
  }

  // The join's race on a task of its own, with its connection slots visible.
  struct RunningJoin {
    weftline_async::TaskHandle<race::RaceResult> task;
    race::Slots slots;
  };
  RunningJoin start_join(std::shared_ptr<const joiner::JoinParts> parts) {
    // Created here and not inside `join`, so that the test can watch the count while the race runs
    // and after it has been aborted.
    auto slots = std::make_shared<std::atomic<std::uint32_t>>(0);
    std::vector<race::Address> candidates{address};
    auto racing = join(std::move(parts), std::move(candidates), clock, nullptr, slots);
    return {weftline_async::spawn(rt.executor(), std::move(racing)), slots};
  }
  R next_served(weftline_async::Receiver<R>& rx) {
    // Takes a pointer so that the receiver stays with the caller and can be read again, as the
    // test with two joiners does. `block_on` does not return before the coroutine ends, so the
    // pointer stays valid.
    return weftline_async::block_on(rt.executor(), [](weftline_async::Receiver<R>* r) -> asio::awaitable<R> {
      auto got = co_await r->recv();
      co_return std::move(*got);
    }(&rx));
  }
  // Polls in real time, for about 10 s at most, and leaves the virtual clock alone. The last call
  // after the loop catches a condition that became true during the final sleep.
  static bool wait_until(const std::function<bool()>& f) {
    for (int i = 0; i < 1000; ++i) {
      if (f()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return f();
  }

  // A joiner that completes the handshake and the HELLO exchange, then sends nothing. Returns its
  // link's next step after `then` ran.
  asio::awaitable<std::optional<Step>> silent_joiner(std::shared_ptr<Inviter> inv, std::function<void()> then) {
    auto dialing = quic::connect(address);
    auto connected = co_await std::move(dialing);
    if (!connected) co_return std::nullopt;
    ByteStream stream(std::move(*connected));
    const auto start = clock->now();
    auto link_uri = link_for(*inv);
    auto shaking = initiate(stream, joiner_dev.identity, link_uri, std::make_shared<YesGate>(), *joiner_dev.store, start,
                            clocks());
    auto shaken = co_await std::move(shaking);
    if (!shaken) co_return std::nullopt;
    auto opening = Link::open(std::move(stream), std::move(shaken->transport), link_config("Joiner", start, false),
                              clocks());
    auto link = co_await std::move(opening);
    auto established = co_await link.next_event(std::nullopt);
    // Any other first step is handed back as it is, and `then` does not run. The caller's check of
    // the step kind then shows what went wrong.
    if (established->kind != Step::Kind::Established) co_return established;
    // Runs at a known point, with the HELLO exchange done and the proof still owed. Tests use it
    // to release the clock or to cancel the invitation exactly there.
    then();
    auto next = co_await link.next_event(std::nullopt);
    co_return next;
  }

  // Runs one pairing: the accept loop serves `inv`; the joiner joins with `link`.
  std::pair<race::RaceResult, R> pair(std::shared_ptr<Inviter> inv, weftline_protocol::uri::PairingUri link) {
    auto [tx, rx] = weftline_async::unbounded_channel<R>();
    // Any earlier accept loop has to be aborted before this call. Both would wait on the same
    // listener, and the old one could take the connection and serve it for the previous
    // invitation. An unset `wrap` leaves the streams as they are.
    acceptor = weftline_async::spawn(rt.executor(),
                                     accept_loop(&*listener, inv, hook_of(inviter_dev.sas, clock), clock, tx, wrap));
    auto parts = join_parts(std::move(link));
    auto joined = weftline_async::block_on(rt.executor(), join(parts, {address}, clock));
    auto served = weftline_async::block_on(rt.executor(), [](weftline_async::Receiver<R> r) -> asio::awaitable<R> {
      auto got = co_await r.recv();
      co_return std::move(*got);
    }(std::move(rx)));
    return {std::move(joined), std::move(served)};
  }

  // Declared first and therefore destroyed last, after the devices, the listener and the task
  // handle that run on it. With two workers, hooks and sessions can run at the same time, which is
  // why the scripts carry a mutex.
  weftline_async::Runtime rt{{.workers = 2}};
  std::shared_ptr<weftline_async::VirtualClock> clock;
  Device inviter_dev;
  Device joiner_dev;
  std::optional<quic::QuicListener> listener;
  quic::SocketAddr address;
  weftline_async::TaskHandle<void> acceptor;
  std::unique_ptr<weftline_relay_testing::TestRelay> test_relay;
  std::shared_ptr<const rc::RelayClient> relay_client;
  std::function<ByteStream(ByteStream)> wrap;  // around each accepted stream
};

TEST_F(PairingEndToEnd, BothAcceptAndEachStoresTheOtherAsTrusted) {
  // The answers must be set before the pairing starts, because the hook copies its answer at the
  // moment the digits are shown.
  inviter_dev.sas->answer = true;
  joiner_dev.sas->answer = true;
  auto inv = make_invitation();
  auto [joined, served] = pair(inv, link_for(*inv));
  ASSERT_TRUE(joined.outcome) << joined.outcome.error().message();
  ASSERT_TRUE(served) << served.error().message();
  ASSERT_EQ(inviter_dev.sas->shown.size(), 1u);
  ASSERT_EQ(joiner_dev.sas->shown.size(), 1u);
  EXPECT_EQ(inviter_dev.sas->shown[0], joiner_dev.sas->shown[0]);
  EXPECT_EQ(inviter_dev.sas->shown[0].size(), 6u);

  const auto& [joiner_view, used_address] = *joined.outcome;
  EXPECT_EQ(joiner_view.peer_id, weftline_crypto::identity::peer_id(inviter_dev.identity->public_key()));
  EXPECT_EQ(served->peer_id, weftline_crypto::identity::peer_id(joiner_dev.identity->public_key()));
  EXPECT_EQ(served->display_name, "Joiner");
  EXPECT_EQ(joiner_view.display_name, "Inviter");
  EXPECT_EQ(used_address, address);

  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers WHERE status = 'trusted'"), 1);
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers WHERE status = 'trusted' AND platform = 3"), 1);
  EXPECT_EQ(joiner_dev.count(fmt::format("SELECT count(*) FROM peer_addresses WHERE source = 'pairing' AND "
                                         "address = '127.0.0.1:{}'", address.port())),
            1);
  // Only the joiner stores an address, namely the one it dialled. The inviter has merely seen
  // where the connection came from and records nothing of it.
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peer_addresses"), 0);
  const auto a = inviter_dev.rendezvous(served->peer_id);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, joiner_dev.rendezvous(joiner_view.peer_id));
  // A consumed invitation still reports itself open until it expires, so `is_open()` alone would
  // prove nothing; the second `consume()` has to fail.
  EXPECT_FALSE(inv->is_open() && inv->consume());  // spent

  // The next pairing shows other digits.
  auto second = make_invitation(10);
  // Only the inviter's list is cleared, so after the second pairing its digits are at index 0,
  // while the joiner's are at index 1 behind those of the first.
  inviter_dev.sas->shown.clear();
  acceptor.abort();
  auto again = pair(second, link_for(*second));
  ASSERT_TRUE(again.first.outcome);
  EXPECT_EQ(inviter_dev.sas->shown.at(0), joiner_dev.sas->shown.at(1));
  EXPECT_NE(joiner_dev.sas->shown.at(1), joiner_dev.sas->shown.at(0));  // fresh nonces: other digits
}

TEST_F(PairingEndToEnd, NoTrustWithoutBothConfirmations) {
  struct Case {
    const char* name;
    std::optional<bool> inviter_answer;
    std::optional<bool> joiner_answer;
    bool wrong_capability;
    PairingError::Kind joiner_kind;
    PairingError::Kind inviter_kind;
    std::optional<std::uint32_t> code;  // the joiner's and the inviter's code
  };
  const Case cases[] = {
      {"inviter rejects", false, true, false, PairingError::Kind::SasRejectedByPeer,
       PairingError::Kind::SasRejectedLocally, 114},
      {"joiner rejects", true, false, false, PairingError::Kind::SasRejectedLocally,
       PairingError::Kind::SasRejectedByPeer, 114},
      {"wrong capability", true, true, true, PairingError::Kind::PeerEnded, PairingError::Kind::Aborted, 112},
  };
  // Each case gets its own capability (30, 31, 32). With a shared one, the joiner would refuse the
  // second case as an already used code before reaching the point under test.
  std::uint8_t fill = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inviter_dev.sas->answer = c.inviter_answer;
    joiner_dev.sas->answer = c.joiner_answer;
    auto inv = make_invitation(fill++);
    auto link = link_for(*inv);
    // Changes the joiner's copy only. The handshake still succeeds, since the key is right, and it
    // is the proof of the capability that fails, with code 112.
    if (c.wrong_capability) link.cap.mutable_bytes()[0] ^= 0xff;
    if (acceptor.valid()) acceptor.abort();
    auto [joined, served] = pair(inv, std::move(link));
    ASSERT_FALSE(joined.outcome);
    ASSERT_FALSE(served);
    EXPECT_EQ(joined.outcome.error().kind(), c.joiner_kind) << joined.outcome.error().message();
    EXPECT_EQ(served.error().kind(), c.inviter_kind) << served.error().message();
    EXPECT_EQ(static_cast<std::uint32_t>(*joined.outcome.error().code()), *c.code);
    EXPECT_EQ(static_cast<std::uint32_t>(*served.error().code()), *c.code);
    EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers"), 0);
    EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers"), 0);
    // A failed proof does not consume the invitation. The two rejections happen after a valid
    // proof, so openness is not checked for them.
    if (c.wrong_capability) {
      EXPECT_TRUE(inv->is_open());
    }
  }
}


TEST_F(PairingEndToEnd, AUserWhoNeverDecidesEndsBothSidesWithSeven) {
  inviter_dev.sas->answer = std::nullopt;
  joiner_dev.sas->answer = true;
  auto inv = make_invitation(60);
  // `pair` blocks the test thread until both sides are done, so the clock has to be moved from
  // another thread.
  std::thread advancer([this] {
    auto both_shown = [this] {
      // Takes both mutexes in one step, so the two locks cannot deadlock whatever order others
      // take them in.
      std::scoped_lock held(inviter_dev.sas->mutex, joiner_dev.sas->mutex);
      return !inviter_dev.sas->shown.empty() && !joiner_dev.sas->shown.empty();
    };
    for (int i = 0; i < 1000 && !both_shown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // In steps, so that keep-alives keep both sessions alive until the decision deadline.
    for (int i = 0; i < 125; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock->advance(std::chrono::seconds(1));
    }
  });
  auto [joined, served] = pair(inv, link_for(*inv));
  advancer.join();
  // Both deadlines fall on the same virtual instant: each side times out itself or hears the
  // other's close 7 first; either way both codes are 7.
  ASSERT_FALSE(served);
  EXPECT_TRUE(served.error().kind() == Kind::TimedOut || served.error().kind() == Kind::PeerEnded)
      << served.error().message();
  EXPECT_EQ(static_cast<std::uint32_t>(*served.error().code()), 7u) << served.error().message();
  ASSERT_FALSE(joined.outcome);
  EXPECT_EQ(static_cast<std::uint32_t>(*joined.outcome.error().code()), 7u) << joined.outcome.error().message();
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers"), 0);
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers"), 0);
}

TEST_F(PairingEndToEnd, ARogueInvitersNonceOrEarlySecretsEndTheJoinWithTheirCode) {
  joiner_dev.sas->answer = true;
  {
    SCOPED_TRACE("a nonce that does not open the commitment");
    auto [joined, seen] = against(Rogue::WrongNonce, 97);
    ASSERT_FALSE(joined.outcome);
    EXPECT_EQ(joined.outcome.error().kind(), Kind::Aborted);
    EXPECT_EQ(static_cast<std::uint32_t>(*joined.outcome.error().code()), 113u);
    // Seen from the rogue's end of the link: the joiner did not just give up but closed with the
    // fatal code 113, the same code it reports locally.
    EXPECT_EQ(seen, EndCause::peer_fatal(113));
    EXPECT_TRUE(joiner_dev.sas->shown.empty());  // no digits shown
  }
  acceptor.abort();
  {
    SCOPED_TRACE("PAIRING_SECRETS before both decisions");
    auto [joined, seen] = against(Rogue::EarlySecrets, 98);
    ASSERT_FALSE(joined.outcome);
    EXPECT_EQ(joined.outcome.error().kind(), Kind::Aborted);
    EXPECT_EQ(static_cast<std::uint32_t>(*joined.outcome.error().code()), 2u);
    EXPECT_EQ(seen, EndCause::peer_fatal(2));
  }
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers"), 0);
}

TEST_F(PairingEndToEnd, AJoinerSilentAfterHelloGetsSevenAtFiveSecondsAndTheInvitationStaysOpen) {
  auto inv = make_invitation(91);
  auto [tx, rx] = weftline_async::unbounded_channel<R>();
  acceptor = weftline_async::spawn(rt.executor(), accept_loop(&*listener, inv, hook_of(inviter_dev.sas, clock), clock, tx));
  auto established = std::make_shared<std::atomic<bool>>(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::thread advancer([this, established, ended] {
    for (int i = 0; i < 1000 && !*established; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The inviter arms its 5 s once the HELLO exchange is done on its side too.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Stops one millisecond short of the limit and pauses. If the inviter gave up too early, the
    // joiner's step would return here with 4.999 s waited and the check for at least 5 s would
    // fail. The next millisecond makes it exactly 5 s.
    clock->advance(std::chrono::milliseconds(4'999));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    clock->advance(std::chrono::milliseconds(1));
    // Only if the inviter was late to arm its limit (a loaded machine): move on slowly.
    for (int i = 0; i < 200 && !*ended; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      // Begins after 60 real waits of 50 ms, about 3 s. Each step adds 0.1 s of virtual time, so
      // the upper check of under 6 s leaves room for nine of them.
      if (i >= 60 && !*ended) clock->advance(std::chrono::milliseconds(100));
    }
  });
  // Read before the joiner starts. The advancer does not touch the clock until the HELLO exchange
  // is done, so the difference measures the silence alone.
  const auto before = clock->now();
  auto step = weftline_async::block_on(rt.executor(), silent_joiner(inv, [established] { *established = true; }));
  const auto waited = clock->now() - before;
  *ended = true;
  advancer.join();
  EXPECT_GE(waited, std::chrono::seconds(5));
  EXPECT_LT(waited, std::chrono::seconds(6));
  ASSERT_TRUE(step);
  ASSERT_EQ(step->kind, Step::Kind::Ended);
  EXPECT_EQ(step->cause, EndCause::peer_fatal(7));
  auto served = next_served(rx);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind(), Kind::TimedOut);
  EXPECT_TRUE(inv->is_open());
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers"), 0);
}

TEST_F(PairingEndToEnd, CancelWhileTheInviterWaitsForTheProofEndsTheStreamWithoutACloseMessage) {
  auto inv = make_invitation(92);
  auto [tx, rx] = weftline_async::unbounded_channel<R>();
  acceptor = weftline_async::spawn(rt.executor(), accept_loop(&*listener, inv, hook_of(inviter_dev.sas, clock), clock, tx));
  auto step = weftline_async::block_on(rt.executor(), silent_joiner(inv, [inv] { inv->cancel(); }));
  ASSERT_TRUE(step);
  EXPECT_EQ(step->kind, Step::Kind::Eof);  // the stream ends without a close message
  auto served = next_served(rx);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind(), Kind::Cancelled);
  EXPECT_FALSE(inv->is_open());
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers"), 0);
}

TEST_F(PairingEndToEnd, AWrongKeyRecordsNothingAndAUsedLinkIsRefusedBeforeMessageThree) {
  inviter_dev.sas->answer = false;
  joiner_dev.sas->answer = true;
  auto inv = make_invitation(93);
  {
    SCOPED_TRACE("an answer under a key other than the link's");
    auto link = link_for(*inv);
    // The inviter still answers with its real key, which no longer matches the link. The joiner
    // stops there without sending message 3, so the code is not recorded as used.
    link.pk[0] ^= 1;
    auto [joined, served] = pair(inv, std::move(link));
    ASSERT_FALSE(joined.outcome);
    EXPECT_EQ(joined.outcome.error().kind(), Kind::NoAuthenticatedAnswer);
    ASSERT_FALSE(served);
    EXPECT_EQ(served.error().kind(), Kind::Interrupted);  // no message 3
    EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM used_pairing_codes"), 0);
    EXPECT_TRUE(inv->is_open());
    acceptor.abort();
  }
  {
    SCOPED_TRACE("a failed pairing, then the same link again");
    auto [first, first_served] = pair(inv, link_for(*inv));
    ASSERT_FALSE(first.outcome);
    EXPECT_EQ(first.outcome.error().kind(), Kind::SasRejectedByPeer);
    acceptor.abort();
    // A new inviter with the same capability has not been consumed, so it would accept the proof.
    // The refusal can therefore only come from the joiner's own record of used codes.
    auto fresh = make_invitation(93);  // the same capability: the same link
    auto [again, again_served] = pair(fresh, link_for(*fresh));
    ASSERT_FALSE(again.outcome);
    EXPECT_EQ(again.outcome.error().kind(), Kind::CodeAlreadyUsed);
    ASSERT_FALSE(again_served);
    EXPECT_EQ(again_served.error().kind(), Kind::Interrupted);  // message 3 never came
    EXPECT_TRUE(fresh->is_open());
  }
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers"), 0);
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers"), 0);
}

TEST_F(PairingEndToEnd, WrongCapabilitiesLeaveTheInvitationOpenUntilTheThirdRefusesTheAddress) {
  inviter_dev.sas->answer = true;
  joiner_dev.sas->answer = true;
  auto inv = make_invitation(101);
  for (std::uint8_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    auto wrong = link_for(*inv);
    wrong.cap.mutable_bytes()[i] ^= 0xff;  // another wrong code each time, none of them used before
    if (acceptor.valid()) acceptor.abort();
    auto [joined, served] = pair(inv, std::move(wrong));
    ASSERT_FALSE(joined.outcome);
    EXPECT_EQ(static_cast<std::uint32_t>(joined.outcome.error().code().value()), 112u);
    EXPECT_TRUE(inv->is_open());
  }
  // The rightful joiner from the same address now gets no byte: its handshake finds no answer.
  acceptor.abort();
  auto [joined, served] = pair(inv, link_for(*inv));
  ASSERT_FALSE(joined.outcome);
  EXPECT_EQ(joined.outcome.error().kind(), Kind::NoAuthenticatedAnswer);
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind(), Kind::TooManyInvalidProofs);
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers"), 0);
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers"), 0);

  // On a fresh invitation, one wrong capability still leaves the rightful joiner able to pair.
  auto next = make_invitation(102);
  // The invalid proofs are counted per inviter, so this one starts without any, although the
  // joiner's address is the same as before.
  auto wrong = link_for(*next);
  wrong.cap.mutable_bytes()[5] ^= 0xff;
  acceptor.abort();
  auto failed = pair(next, std::move(wrong));
  EXPECT_FALSE(failed.first.outcome);
  acceptor.abort();
  auto paired = pair(next, link_for(*next));
  ASSERT_TRUE(paired.first.outcome) << paired.first.outcome.error().message();
  EXPECT_TRUE(paired.second);
}

TEST_F(PairingEndToEnd, AConnectionAboveThreeSlotsGivesUp) {
  auto inv = make_invitation(94);
  auto [tx, rx] = weftline_async::unbounded_channel<R>();
  acceptor = weftline_async::spawn(rt.executor(), accept_loop(&*listener, inv, hook_of(inviter_dev.sas, clock), clock, tx));
  // Starts the count at its bound of three, as if three other connections were open. The accept
  // loop above would answer a dial, so the failure comes from the bound and not from an
  // unreachable peer.
  auto slots = std::make_shared<std::atomic<std::uint32_t>>(3);
  auto claim = std::make_shared<race::ClaimRecord>();
  auto end = weftline_async::block_on(rt.executor(), race::direct_attempt(0, 3, address, join_parts(link_for(*inv)),
                                                                          std::make_shared<YesGate>(), claim, slots));
  EXPECT_EQ(end.kind, race::End::Kind::Failed);
  EXPECT_EQ(end.relay_class, race::kNoRelayClass);
  // Back at 3: the attempt that gave up neither keeps a slot of its own nor frees one belonging to
  // another attempt.
  EXPECT_EQ(slots->load(), 3u);
  EXPECT_FALSE(claim->claimed);
}

TEST_F(PairingEndToEnd, AJoinAbortedMidExchangeFreesItsSlotAndTheInviterStoresNothing) {
  inviter_dev.sas->answer = std::nullopt;
  joiner_dev.sas->answer = std::nullopt;
  auto inv = make_invitation(95);
  auto [tx, rx] = weftline_async::unbounded_channel<R>();
  acceptor = weftline_async::spawn(rt.executor(), accept_loop(&*listener, inv, hook_of(inviter_dev.sas, clock), clock, tx));
  auto running = start_join(join_parts(link_for(*inv)));
  // With both sides showing digits and neither user deciding, the exchange is certain to stand
  // still in the middle when the abort comes, and the attempt still holds its slot.
  ASSERT_TRUE(wait_until([&] {
    std::scoped_lock held(inviter_dev.sas->mutex, joiner_dev.sas->mutex);
    return !inviter_dev.sas->shown.empty() && !joiner_dev.sas->shown.empty();
  }));
  EXPECT_EQ(running.slots->load(), 1u);
  running.task.abort();
  // Polled, because the abort only asks the task to stop; the slot comes back when the attempt is
  // actually torn down on a worker.
  EXPECT_TRUE(wait_until([&] { return running.slots->load() == 0; }));
  auto served = next_served(rx);
  ASSERT_FALSE(served);
  EXPECT_NE(served.error().kind(), Kind::TimedOut);  // ended by the joiner's going, not by a limit
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers"), 0);
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers"), 0);
}

TEST_F(PairingEndToEnd, OfTwoJoinersWithValidProofsOneReachesTheDigitsTheOtherGets111) {
  inviter_dev.sas->answer = true;
  joiner_dev.sas->answer = true;
  Device second;
  setup(second, 23);
  second.sas->answer = true;
  auto inv = make_invitation(96);
  auto [tx, rx] = weftline_async::unbounded_channel<R>();
  acceptor = weftline_async::spawn(rt.executor(), accept_loop(&*listener, inv, hook_of(inviter_dev.sas, clock), clock, tx));
  // The same link held by a second device. It needs its own store, or the two joins would share
  // one record of used codes, and its own hook, so that each side's digits are counted apart.
  auto parts_two = join_parts(link_for(*inv));
  parts_two->identity = second.identity;
  parts_two->store = *second.store;
  parts_two->sas = hook_of(second.sas, clock);
  auto one = start_join(join_parts(link_for(*inv)));
  auto two = start_join(parts_two);
  auto first_result = weftline_async::block_on(rt.executor(), one.task.join());
  auto second_result = weftline_async::block_on(rt.executor(), two.task.join());
  ASSERT_TRUE(first_result && second_result);
  // Which joiner wins is a matter of timing, so all checks below are written in terms of winner
  // and loser. For the loser's device that means `second` when the first one won, and `joiner_dev`
  // otherwise.
  const bool first_won = first_result->outcome.has_value();
  auto& won = first_won ? *first_result : *second_result;
  auto& lost = first_won ? *second_result : *first_result;
  ASSERT_TRUE(won.outcome);
  ASSERT_FALSE(lost.outcome);
  EXPECT_EQ(static_cast<std::uint32_t>(lost.outcome.error().code().value()), 111u) << lost.outcome.error().message();
  EXPECT_EQ((first_won ? second : joiner_dev).sas->shown.size(), 0u);  // the loser never saw digits
  EXPECT_EQ(inviter_dev.sas->shown.size(), 1u);
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers WHERE status = 'trusted'"), 1);
  EXPECT_EQ((first_won ? second : joiner_dev).count("SELECT count(*) FROM peers"), 0);
  // The two sessions may report in either order. The checks only require that exactly one
  // succeeded and that the other failed because the capability was already consumed.
  auto a = next_served(rx);
  auto b = next_served(rx);
  EXPECT_NE(a.has_value(), b.has_value());
  EXPECT_EQ((a ? b : a).error().kind(), Kind::CapabilityConsumed);
}

TEST_F(PairingEndToEnd, AnExchangeStillRunning180SecondsAfterItsHandshakeTimesOut) {
  joiner_dev.sas->answer = true;
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread advancer([this, done] {
    if (!wait_until([this] {
          std::lock_guard held(joiner_dev.sas->mutex);
          return !joiner_dev.sas->shown.empty();
        }))
      return;
    // In steps, so that keep-alives keep the link alive: only the bound can end it.
    for (int i = 0; i < 400 && !*done; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock->advance(std::chrono::seconds(1));
    }
  });
  const auto before = clock->now();
  auto [joined, seen] = against(Rogue::AcceptsThenSilent, 99);
  *done = true;
  advancer.join();
  ASSERT_FALSE(joined.outcome);
  EXPECT_EQ(joined.outcome.error().kind(), Kind::TimedOut);
  EXPECT_GE(clock->now() - before, std::chrono::seconds(180));
  EXPECT_FALSE(seen);  // nothing more was sent: the stream just ended
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers"), 0);
}

// A sealed record of the joiner's (its first, before any decision) changed on the way: both
// sides fail, neither stores the other, and the invitation stays open.
class TamperedPairing : public PairingEndToEnd {
 public:
  void run(Tamper::Act act) {
    inviter_dev.sas->answer = true;
    joiner_dev.sas->answer = true;
    // Must be set before `pair`, which copies it into the accept loop. It is called once per
    // accepted stream, and each call makes a Tamper with its own counters.
    wrap = [act](ByteStream s) {
      Tamper t;
      t.inner = std::move(s);
      t.st->act = act;
      t.st->target = 2;
      return ByteStream(std::move(t));
    };
    auto inv = make_invitation(100);
    auto done = std::make_shared<std::atomic<bool>>(false);
    std::thread advancer([this, done] {
      // A dropped record leaves the other side waiting for it until the opening limit.
      for (int i = 0; i < 60 && !*done; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (!*done) clock->advance(std::chrono::seconds(1));
      }
    });
    auto [joined, served] = pair(inv, link_for(*inv));
    *done = true;
    advancer.join();
    EXPECT_FALSE(joined.outcome);
    EXPECT_FALSE(served);
    EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers"), 0);
    EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers"), 0);
    EXPECT_TRUE(inv->is_open());
  }
};

TEST_F(TamperedPairing, AFlippedRecordEndsBothSidesWithNothingStored) { run(Tamper::Act::Flip); }
TEST_F(TamperedPairing, AReplayedRecordEndsBothSidesWithNothingStored) { run(Tamper::Act::Replay); }
TEST_F(TamperedPairing, ADroppedRecordEndsBothSidesWithNothingStored) { run(Tamper::Act::Drop); }

TEST_F(PairingEndToEnd, ThroughTheRelayBothStoreTheOtherAsTrusted) {
  start_relay();
  inviter_dev.sas->answer = true;
  joiner_dev.sas->answer = true;
  auto inv = make_invitation(40);
  auto [joined, served] = pair_relayed(inv);
  ASSERT_TRUE(joined.outcome) << joined.outcome.error().message();
  ASSERT_TRUE(served) << served.error().message();
  EXPECT_EQ(joined.relay_class, race::kNoRelayClass);
  EXPECT_EQ(inviter_dev.sas->shown.at(0), joiner_dev.sas->shown.at(0));
  const auto& [joiner_view, used_address] = *joined.outcome;
  EXPECT_FALSE(used_address);  // a relay win reports no address
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers WHERE status = 'trusted'"), 1);
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers WHERE status = 'trusted'"), 1);
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peer_addresses"), 0);
  EXPECT_EQ(inviter_dev.rendezvous(served->peer_id), joiner_dev.rendezvous(joiner_view.peer_id));
  // The joiner offered the one subprotocol and no token.
  const auto seen = test_relay->seen();
  // The first request is the inviter opening its slot, the second the joiner's join. The count
  // also shows that the joiner needed only one connection.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].protocols, std::optional<std::string>("weftline.v1"));
  EXPECT_FALSE(seen[1].authorization);
}

TEST_F(PairingEndToEnd, RelayJoinFailuresGiveTheirClass) {
  using E = weftline_relay_client::error::RelayClientError;
  // Classes of errors the relay cannot be made to produce here.
  const std::pair<E, std::uint8_t> pure[] = {
      {E::tls_failed(), 2},        {E::protocol_violation("unexpected relay message"), 4},
      {E::timed_out(), 5},         {E::closed(), 1},
      {E::closed_with_code(1011), 4}, {E::random_failed(), 1},
      {E::unreachable("refused"), 1}, {E::invalid_url("no host"), race::kNoRelayClass},
      {E::http_refused(401), 3},   {E::http_refused(500), 1},
  };
  // Checks the mapping as a plain function, without a relay. Several errors share a class, and
  // `relay_class` gives none to an unusable URL, because no relay was ever tried.
  for (const auto& [error, cls] : pure) EXPECT_EQ(race::relay_class(error), cls) << error.display();

  start_relay();
  // Scripted answers to the join request.
  struct Answer {
    const char* name;
    std::optional<std::string> raw;             // an HTTP answer instead of the upgrade
    std::vector<rm::RelayMessage> messages;     // after reading the join request
    bool then_drop;                             // drop the connection after one more message
    // The class expected for the attempt. The same class can be reached by different routes: 3
    // follows both from an Unauthorized message and from HTTP 401, and 0 both from a NotFound
    // message and from a relay that has no such slot.
    std::uint8_t cls;
  };
  auto error_of = [](rm::RelayErrorCode c) {
    rm::ErrorReport r;
    r.code = c;
    return rm::RelayMessage(r);
  };
  const Answer answers[] = {
      {"no slot (faithful relay)", std::nullopt, {}, false, 0},
      {"Unauthorized", std::nullopt, {error_of(rm::RelayErrorCode::Unauthorized)}, false, 3},
      {"NotFound", std::nullopt, {error_of(rm::RelayErrorCode::NotFound)}, false, 0},
      {"Timeout", std::nullopt, {error_of(rm::RelayErrorCode::Timeout)}, false, 5},
      {"SlotExists", std::nullopt, {error_of(rm::RelayErrorCode::SlotExists)}, false, 4},
      {"unexpected kind", std::nullopt, {rm::RelayMessage(rm::Registered{1, 2})}, false, 4},
      {"HTTP 401", "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n", {}, false, 3},
      {"HTTP 503", "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n", {}, false, 1},
      // Waiting, then joined to something that is no inviter: the handshake fails.
      {"joined, no answer", std::nullopt, {rm::RelayMessage(rm::Waiting{0}), rm::RelayMessage(rm::Joined{})}, true, 6},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.name);
    // The case with neither a raw answer nor messages installs a script that declines each
    // request, so the test relay answers by its own rules and reports the missing slot itself.
    if (!a.raw && a.messages.empty()) {
      test_relay->set_script([](const weftline_relay_testing::SeenRequest&) { return std::optional<Script>(); });
    } else {
      std::vector<std::vector<std::uint8_t>> messages;
      // Encoded here because the script sends plain bytes. The relay's side of the test needs no
      // knowledge of the message types.
      for (const auto& m : a.messages) messages.push_back(m.encode_zeroizing());
      test_relay->set_script(scripted_answer(a.raw, std::move(messages), a.then_drop, nullptr));
    }
    auto end = relay_attempt_alone(test_relay->url());
    EXPECT_EQ(end.kind, race::End::Kind::Failed);
    EXPECT_EQ(end.relay_class, a.cls);
  }

  // A relay that never joins: "timeout" once 15 s have passed after the join request.
  auto waiting_sent = std::make_shared<std::atomic<bool>>(false);
  test_relay->set_script(scripted_answer(std::nullopt, {rm::RelayMessage(rm::Waiting{0}).encode_zeroizing()}, false,
                                         waiting_sent));
  std::thread advancer([&] {
    // The clock must not move before the relay has read the join request and answered Waiting.
    // Moved earlier, the time would be spent before the 15 s wait has begun, and the attempt would
    // then never time out.
    for (int i = 0; i < 1000 && !*waiting_sent; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock->advance(std::chrono::milliseconds(14'999));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    clock->advance(std::chrono::milliseconds(1));
  });
  auto end = relay_attempt_alone(test_relay->url());
  advancer.join();
  EXPECT_EQ(end.relay_class, 5);

  // A URL the relay client refuses: no class, so the race logs no relay warning for it.
  EXPECT_EQ(relay_attempt_alone("https://127.0.0.1/").relay_class, race::kNoRelayClass);
}

}  // namespace
}  // namespace weftline_core::pairing
