// Two session hubs over QUIC on 127.0.0.1, each with its own identity and state.db, on one
// virtual clock and a settable wall clock. The tests play the engine's dialer and acceptor.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"

#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <list>

#include "weftline_async/runtime.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/engine/relay.hpp"
#include "weftline_core/session/hub.hpp"
#include "weftline_crypto/record.hpp"
#include "test_relay.hpp"
#include "weftline_log/log.hpp"
#include "weftline_relay_client/connect.hpp"
#include "weftline_relay_client/listener.hpp"
#include "weftline_transport/ws.hpp"
#include "weftline_transport/quic.hpp"

namespace {

namespace asio = boost::asio;
namespace hub = weftline_core::session::hub;
namespace machine = weftline_core::session::machine;
namespace ev = weftline_core::session::hub::event;
namespace msg = weftline_protocol::message;
namespace dbq = weftline_core::db::dbq;
namespace quic = weftline_transport::quic;
using weftline_core::session::machine::EndCause;
using namespace std::chrono_literals;

// The wall time the hubs start from, in milliseconds. Tests compare stored times with it exactly,
// and FixedWall returns the same number, so the hour the relay management works with equals
// hour_of(kWallMs).
constexpr std::int64_t kWallMs = 1'760'000'000'000;

using weftline_core::test_support::TempDir;

// A stream whose writes wait while the watch holds false. A write still waiting when the stream
// is dropped ends with an error once the gate opens, and touches nothing of it.
struct GatedStream {
  weftline_transport::ByteStream inner;
  weftline_async::WatchReceiver<bool> open;
  // Shared with waiting writes, which keep their own reference. The flag therefore outlives the
  // stream and can still be read after the stream is gone.
  std::shared_ptr<bool> alive = std::make_shared<bool>(true);

  GatedStream(weftline_transport::ByteStream s, weftline_async::WatchReceiver<bool> gate)
      : inner(std::move(s)), open(std::move(gate)) {}
  // Moving takes the `alive` pointer along and leaves null behind, so destroying the emptied
  // source does not mark the live stream as gone.
  GatedStream(GatedStream&&) = default;
  GatedStream& operator=(GatedStream&&) = default;
  ~GatedStream() {
    // Null in a stream that was moved from; the flag then belongs to the stream it was moved into.
    if (alive) *alive = false;
  }

  // False when the stream went meanwhile.
  asio::awaitable<bool> wait_open() {
    // Both are copied into the coroutine's own frame before the first wait. After a resumption the
    // loop uses these copies and not the members, since the stream may have been destroyed
    // meanwhile.
    auto gate = open;
    auto live = alive;
    // An open gate skips the loop without suspending. A wait also ends when changed() yields false
    // or when the stream has died; the flag alone then decides whether the write goes ahead.
    while (!gate.borrow()) {
      const bool more = co_await gate.changed();
      if (!more || !*live) break;
    }
    co_return *live;
  }
  static weftline_transport::IoError gone() {
    return {weftline_transport::IoErrorKind::not_connected, "the stream went while its write waited"};
  }
  // Reads bypass the gate, as do flush and shutdown below: a stream with a shut gate still takes
  // in what its peer sends but falls silent towards it.
  asio::awaitable<weftline_transport::ReadResult> read_some(std::span<std::byte> b) { return inner.read_some(b); }
  asio::awaitable<weftline_transport::WriteResult> write_some(std::span<const std::byte> b) {
    auto w = wait_open();
    // On false `this` may already be destroyed, so the coroutine returns through the static gone()
    // without touching `inner`.
    if (!co_await std::move(w)) co_return std::unexpected(gone());
    auto r = co_await inner.write_some(b);
    co_return r;
  }
  asio::awaitable<weftline_transport::WriteResult> write_vectored(std::span<const std::span<const std::byte>> b) {
    auto w = wait_open();
    if (!co_await std::move(w)) co_return std::unexpected(gone());
    auto r = co_await inner.write_vectored(b);
    co_return r;
  }
  asio::awaitable<weftline_transport::VoidResult> flush() { return inner.flush(); }
  asio::awaitable<weftline_transport::VoidResult> shutdown() { return inner.shutdown(); }
};

// One device of a test: its identity, database, hub and QUIC listener. setup() fills it in and
// starts an accept loop that keeps a pointer to it, so a node must stay where it is while that
// loop runs.
struct HubNode {
  std::string label;
  TempDir dir;
  std::shared_ptr<const weftline_crypto::identity::StaticKeypair> identity;
  std::string id;
  weftline_core::db::dbq::StateDbHandle db;
  std::optional<quic::QuicListener> listener;
  quic::SocketAddr addr;
  std::optional<hub::StartedHub> hub;
  weftline_async::TaskHandle<void> acceptor;
  // One permit travels with each stream given to the hub's accept(). Tests read available() to see
  // whether accepted handshakes are still running: 7 while one is, 8 again once it has ended.
  std::shared_ptr<weftline_async::Semaphore> permits = std::make_shared<weftline_async::Semaphore>(8);
  // Events that expect() passed over while looking for another type. next() serves these before it
  // asks the hub for new ones.
  std::list<hub::AppEvent> skipped;
  // Copied into the hub's configuration by setup(), so a test that wants another value sets it
  // first.
  std::uint64_t platform = 1;
  // When set, the streams it accepts write only while this holds true.
  std::optional<weftline_async::WatchReceiver<bool>> write_gate;
  // Needs a node that went through setup(); before that `hub` is empty.
  const hub::HubHandle& handle() const { return hub->handle; }
};

// Fixture with up to three nodes on one runtime and one virtual clock. A test calls setup() for
// the nodes it needs, then trust() in each direction it wants, then connect() or dial(), and reads
// the outcome with expect() and next(). The coroutines run on the runtime's threads while the test
// thread blocks in run(). The members are public because free helpers such as
// expect_relayed_session() use them too.
class TwoHubs : public ::testing::Test {
 public:
  // Lets every task end on its own before the run time stops: hubs shut down, pumps finish
  // their close (the virtual grace runs out), listeners close.
  void TearDown() override {
    // Nodes the test never set up have an invalid acceptor, no hub and no listener, and pass
    // through both loops untouched.
    for (auto* n : {&a, &b, &c}) {
      // The accept loop calls into the hub, so it is stopped before the hub is shut down.
      if (n->acceptor.valid()) n->acceptor.abort();
      if (n->hub) {
        n->hub->handle.shutdown();
        (void)run(n->hub->task.join());
      }
    }
    // QUIC's own closing waits (a dropped stream awaiting its acknowledgement, an endpoint
    // going idle) run in real time: give them a moment too.
    for (int i = 0; i < 150; ++i) {
      // 150 rounds add up to 450 s of virtual time for the hubs' timers and 1.5 s of real time for
      // QUIC.
      clock->advance(3s);
      std::this_thread::sleep_for(10ms);
    }
    for (auto* n : {&a, &b, &c}) {
      if (n->listener) run(n->listener->close());
      n->listener.reset();
      n->hub.reset();
    }
    // Comes last, because the run() calls above need a working executor.
    rt.stop();
  }

  template <typename T>
  T run(asio::awaitable<T> aw) {
    // Blocks the test thread until the coroutine has finished. That is why callers may pass
    // pointers and references to their own locals into it.
    return weftline_async::block_on(rt.executor(), std::move(aw));
  }

  using StoreWrap = std::function<std::shared_ptr<weftline_core::session::sqlite_store::PeerStore>(
      std::shared_ptr<weftline_core::session::sqlite_store::PeerStore>)>;
  // Brings up a node from database to accept loop. The same `key_fill` gives the same key pair and
  // so the same peer id, which lets a test play a restarted device with a second node. `platform`
  // and `duplicate_answer` are read here and must be set before the call. A failed ASSERT leaves
  // just this function, not the test.
  void setup(HubNode& n, std::string label, std::uint8_t key_fill, std::uint64_t offer_frame = 1'048'576,
             std::shared_ptr<hub::DeferredResync> resync = nullptr, StoreWrap wrap = {}) {
    n.label = std::move(label);
    std::array<std::uint8_t, 32> k{};
    k.fill(key_fill);
    n.identity = std::make_shared<const weftline_crypto::identity::StaticKeypair>(
        weftline_crypto::identity::StaticKeypair::from_private(k));
    n.id = weftline_crypto::identity::peer_id(n.identity->public_key());
    std::array<std::uint8_t, 32> sk{};
    // The database key is filled with a different byte than the identity key, for example 101 for
    // a key_fill of 1.
    sk.fill(static_cast<std::uint8_t>(key_fill + 100));
    auto opened = weftline_core::db::StateDb::open(n.dir.path(), weftline_core::db::StateKey(sk));
    ASSERT_TRUE(opened);
    n.db = std::make_shared<weftline_core::db::dbq::SharedStateDb>(std::move(*opened));
    hub::HubConfig cfg;
    cfg.own.platform = n.platform;
    cfg.own.name = n.label;
    cfg.own.descriptor = "weftline test";
    cfg.own.offer.max_frame_payload = offer_frame;
    cfg.own_peer_id = n.id;
    cfg.identity = n.identity;
    cfg.store = std::make_shared<weftline_core::session::sqlite_store::SqlitePeerStore>(rt.blocking_executor(), n.db);
    // The wrapper receives the real store, so a test can replace a single operation and forward
    // the rest.
    if (wrap) cfg.store = wrap(cfg.store);
    cfg.resync = std::move(resync);
    cfg.clock = clock;
    cfg.duplicate_answer = duplicate_answer;
    // Reads wall_ms at every call, so a later change reaches a running hub. The hub may call this
    // on a runtime thread, hence the atomic.
    cfg.wall = [this] { return std::chrono::system_clock::time_point(std::chrono::milliseconds(wall_ms.load())); };
    n.hub.emplace(hub::start_hub(rt.executor(), std::move(cfg)));
    // Port 0 lets the system choose a free port. The chosen address is read back into n.addr,
    // where the dialing helpers find it.
    auto l = quic::QuicListener::bind(rt.executor(), quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    ASSERT_TRUE(l);
    n.listener.emplace(std::move(*l));
    n.addr = n.listener->local_addr().value();
    // Started last, since the loop uses both the listener and the hub handle.
    n.acceptor = weftline_async::spawn(rt.executor(), accept_loop(&n));
  }

  // The test acceptor: every stream goes to the hub with a window-hook guard.
  asio::awaitable<void> accept_loop(HubNode* n) {
    for (;;) {
      auto incoming = co_await n->listener->accept();
      // A failed accept ends the loop, whereas a single connection that fails to yield a stream is
      // skipped below and the loop goes on.
      if (!incoming) co_return;
      auto s = co_await quic::accept_stream(std::move(*incoming));
      if (!s) continue;
      // Does not wait: with all eight permits taken, the new stream is dropped and the loop turns
      // to the next one.
      auto permit = n->permits->try_acquire(1);
      if (!permit) continue;
      // The hook has to come out before the stream is moved into the ByteStream, which no longer
      // offers it. Holding it by shared pointer lets the callback be copied while the hook itself
      // stays a single object.
      auto hook = std::make_shared<quic::WindowHook>(s->take_window_hook());
      weftline_transport::ByteStream stream(std::move(*s));
      // Looked up anew for each accepted stream, so a gate set after setup() still applies to
      // connections that come in later.
      if (n->write_gate) stream = weftline_transport::ByteStream(GatedStream(std::move(stream), *n->write_gate));
      // The final false says the stream came directly; the relayed acceptor further down passes
      // true, and the session then reports itself as relayed.
      n->handle().accept(
          std::move(stream), clock->now(), std::move(*permit), [hook] { std::move(*hook).run(); }, false);
    }
  }

  // The test dialer: ticket, QUIC, initiator handshake, attach; the window hook runs on yes.
  asio::awaitable<hub::InitiatorOutcome> dial(HubNode* from, HubNode* to) {
    // The attempt is requested before any network work. The hub refuses it for a peer that is not
    // trusted or already has a live session, and the dial then ends as Failed without opening a
    // connection.
    auto pending = co_await from->handle().begin_attempt(to->id);
    if (!pending) co_return hub::InitiatorOutcome{hub::InitiatorOutcome::Kind::Failed, std::nullopt};
    // Taken before connecting, so the start time handed to the hub includes the time QUIC needs.
    const auto started = clock->now();
    auto s = co_await quic::connect(to->addr);
    if (!s) co_return hub::InitiatorOutcome{hub::InitiatorOutcome::Kind::Failed, std::nullopt};
    // Taken out first, because the stream is moved into the hub in the next statement.
    auto hook = s->take_window_hook();
    auto out = co_await from->handle().run_initiator(std::move(*pending), weftline_transport::ByteStream(std::move(*s)),
                                                     started, false);
    if (out.kind == hub::InitiatorOutcome::Kind::Yes) std::move(hook).run();
    co_return out;
  }

  // Writes one direction of trust: `at` gets a row for `peer`. Mutual trust takes two calls, and
  // both nodes need setup() first, since this uses the key of one and the database of the other.
  // The stored name is a placeholder that a session can be seen to replace.
  void trust(HubNode& at, const HubNode& peer, std::string_view status = "trusted") {
    auto key = peer.identity->public_key();
    std::string hex;
    // Two digits per byte, zero padded, so that 0x0a becomes "0a". The x'...' literal in the
    // statement needs an even number of digits.
    for (auto byte : key) hex += fmt::format("{:02x}", byte);
    sql(at, fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) "
                        "VALUES ('{}', x'{}', 'old name', '{}', 1)",
                        peer.id, hex, status));
  }

  // Runs the statements as a job on the blocking pool, through the same database handle the hub's
  // store uses. The ASSERT stops this helper on an error; the test itself goes on with a recorded
  // failure.
  void sql(HubNode& n, std::string text) {
    auto r = run(weftline_core::db::dbq::run_job(rt.blocking_executor(), n.db, [t = std::move(text)](weftline_core::db::StateDb& d) {
      auto x = d.connection().execute_batch(t);
      return x ? weftline_core::db::StateResult<void>{}
               : weftline_core::db::StateResult<void>(std::unexpected(weftline_core::db::db_error(x.error())));
    }));
    ASSERT_TRUE(r) << r.error().message();
  }

  // First column of the first row. A failed statement, no row and a NULL all come back as none, so
  // comparing with a number also checks that the row exists.
  std::optional<std::int64_t> int_of(HubNode& n, std::string text) {
    auto r = run(weftline_core::db::dbq::run_job(rt.blocking_executor(), n.db,
                              [t = std::move(text)](weftline_core::db::StateDb& d)
                                  -> weftline_core::db::StateResult<std::optional<std::int64_t>> {
                                auto st = d.connection().prepare(t);
                                if (!st) return std::unexpected(weftline_core::db::db_error(st.error()));
                                auto row = st->step();
                                if (!row || !*row) return std::nullopt;
                                auto v = st->column_opt_int(0);
                                // Two layers: the outer one tells whether reading the column
                                // worked, the inner one is empty for NULL.
                                return v ? *v : std::nullopt;
                              }));
    return r ? *r : std::nullopt;
  }

  // The text counterpart of int_of(), with the same merging of error, missing row and NULL into
  // none.
  std::optional<std::string> text_of(HubNode& n, std::string text) {
    auto r = run(weftline_core::db::dbq::run_job(rt.blocking_executor(), n.db,
                              [t = std::move(text)](weftline_core::db::StateDb& d)
                                  -> weftline_core::db::StateResult<std::optional<std::string>> {
                                auto st = d.connection().prepare(t);
                                if (!st) return std::unexpected(weftline_core::db::db_error(st.error()));
                                auto row = st->step();
                                if (!row || !*row) return std::nullopt;
                                auto v = st->column_opt_text(0);
                                return v ? *v : std::nullopt;
                              }));
    return r ? *r : std::nullopt;
  }

  // The next event of a node, within 10 s of real time.
  std::optional<hub::AppEvent> next(HubNode& n, std::chrono::milliseconds limit = 10s) {
    // Events set aside earlier come first and in their old order, without touching the queue or
    // the time limit.
    if (!n.skipped.empty()) {
      auto e = std::move(n.skipped.front());
      n.skipped.pop_front();
      return e;
    }
    // Node and limit are parameters rather than captures, so they live in the coroutine's frame
    // and not in the temporary lambda.
    return run([](HubNode* node, std::chrono::milliseconds lim) -> asio::awaitable<std::optional<hub::AppEvent>> {
      // A real clock, because the virtual one stands still unless the test advances it, and a
      // limit on it would never run out while the test waits here.
      weftline_async::SystemClock real(co_await asio::this_coro::executor);
      auto r = co_await weftline_async::select(weftline_async::on_recv(node->hub->events),
                                               weftline_async::on_deadline(real, real.now() + lim));
      // An empty value from the queue means it was closed, which returns none at once instead of
      // after the limit. A none from next() can therefore mean either a timeout or a hub that has
      // gone.
      if (r.index() == 0 && std::get<0>(r)) co_return std::move(*std::get<0>(r));
      co_return std::nullopt;
    }(&n, limit));
  }

  // The next event of type T; events of other types met on the way are kept for later.
  template <typename T>
  T expect(HubNode& n) {
    // Collected here rather than put straight back into `skipped`, from where next() would hand
    // out the same events again and the loop would not end.
    std::list<hub::AppEvent> other;
    for (;;) {
      auto e = next(n);
      if (!e) {
        for (auto& o : other) ADD_FAILURE() << n.label << " saw event " << o.index();
        n.skipped.splice(n.skipped.begin(), other);
        // An exception ends the whole test even from inside a helper, where an ASSERT would leave
        // the helper alone and could not be used in a function that returns a value.
        throw std::runtime_error(n.label + ": no event of the expected type");
      }
      if (auto* t = std::get_if<T>(&*e)) {
        T out = std::move(*t);
        // What was passed over is older than what remains in `skipped`, so it goes to the front.
        // With X, T1, Y set aside and T1 of the wanted type, the list afterwards is X, Y.
        n.skipped.splice(n.skipped.begin(), other);
        return out;
      }
      other.push_back(std::move(*e));
    }
  }

  // Both nodes trust each other and a dials b: the session is up on both.
  std::pair<ev::SessionUp, ev::SessionUp> connect(HubNode& from, HubNode& to) {
    // `from` is the initiator. Taking both SessionUp events here leaves later events for the test
    // to check, and the returned pair is in the order from, to.
    auto out = run(dial(&from, &to));
    EXPECT_EQ(out.kind, hub::InitiatorOutcome::Kind::Yes);
    auto up_from = expect<ev::SessionUp>(from);
    auto up_to = expect<ev::SessionUp>(to);
    return {std::move(up_from), std::move(up_to)};
  }

  // Declared before the clock and the nodes, so it is destroyed after them.
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 4}};
  // Shared by the hubs of a test: one advance() moves the timers of all of them.
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::atomic<std::int64_t> wall_ms{kWallMs};
  std::chrono::milliseconds duplicate_answer{1000};  // of the hubs set up from now on
  HubNode a, b, c;
};

// An offer whose id differs from others in its first byte alone; tid() builds the matching id for
// comparison.
msg::TransferOpen offer(std::uint8_t id) {
  msg::TransferOpen o;
  o.transfer_id[0] = id;
  o.file_name = "f.txt";
  o.size = 10;
  o.chunk_size = 65'536;
  return o;
}

TEST_F(TwoHubs, EstablishAndExchange) {
  // Too large for the one-byte platform code the peer store takes, to show what is stored then. It
  // is set before setup(), which copies it.
  b.platform = 300;
  setup(a, "Cafe\xcc\x81", 1);
  // b offers smaller frames than a's default of 1,048,576. Both sides must settle on the smaller
  // value, which the limits in both SessionUp events confirm.
  setup(b, "b", 2, 131'072);
  trust(a, b);
  trust(b, a);
  auto [up_a, up_b] = connect(a, b);
  EXPECT_TRUE(up_a.initiator);
  EXPECT_FALSE(up_b.initiator);
  EXPECT_FALSE(up_a.relayed || up_b.relayed);
  EXPECT_EQ(up_a.peer, b.id);
  EXPECT_EQ(up_b.peer, a.id);
  EXPECT_EQ(up_a.info.limits.max_frame_payload, 131'072u);
  EXPECT_EQ(up_b.info.limits.max_frame_payload, 131'072u);
  EXPECT_EQ(up_b.info.hello.device_name, "Cafe\xcc\x81");  // as received
  // The name was sent as "e" followed by a combining accent (65 cc 81) and is stored in composed
  // form (c3 a9), while the hello in the event keeps the bytes as they arrived.
  EXPECT_EQ(text_of(b, fmt::format("SELECT display_name FROM peers WHERE peer_id = '{}'", a.id)), "Caf\xc3\xa9");
  // The exact start value shows that the stored time comes from the wall clock and not from the
  // virtual one.
  EXPECT_EQ(int_of(b, fmt::format("SELECT last_seen_at FROM peers WHERE peer_id = '{}'", a.id)), kWallMs);
  EXPECT_EQ(int_of(b, fmt::format("SELECT platform FROM peers WHERE peer_id = '{}'", a.id)), 1);
  EXPECT_EQ(int_of(a, fmt::format("SELECT platform FROM peers WHERE peer_id = '{}'", b.id)), 0);  // 300 is no byte
  EXPECT_EQ(up_a.info.hello.platform.code, 300u);

  // A message by peer, one on a new transfer stream from each side, one on the session's stream.
  msg::ClipboardItem item;
  item.text = weftline_protocol::secret::SecretString(std::string_view("hello"));
  EXPECT_EQ(run(a.handle().send(b.id, msg::Message(std::move(item)))), hub::kOk);
  auto in1 = expect<ev::Inbound>(b);
  EXPECT_EQ(in1.message.get<msg::ClipboardItem>()->text.view(), "hello");
  // Number 0 is the session's own stream; transfers get numbers from 1 up.
  EXPECT_EQ(in1.stream, 0u);

  auto opened_a = run(a.handle().open_transfer(b.id, offer(1)));
  ASSERT_TRUE(opened_a);
  // The side that dialed numbers its streams odd and the other side even, so both can open streams
  // at the same moment without a clash: 1 here, 2 for b below.
  EXPECT_EQ(opened_a->second, 1u);
  auto in2 = expect<ev::Inbound>(b);
  EXPECT_EQ(in2.note, weftline_protocol::stream::Received::Opened);
  EXPECT_EQ(in2.stream, 1u);
  // The transfer is still open, so a second open with the same id is refused rather than given a
  // new stream.
  EXPECT_EQ(run(a.handle().open_transfer(b.id, offer(1))).error().code, hub::kTransferAlreadyOpen);

  auto opened_b = run(b.handle().open_transfer(a.id, offer(2)));
  ASSERT_TRUE(opened_b);
  EXPECT_EQ(opened_b->second, 2u);
  EXPECT_EQ(expect<ev::Inbound>(a).stream, 2u);

  EXPECT_EQ(run(a.handle().send_on_session(opened_a->first, 1, 0, msg::TransferData{0, {1, 2, 3}})), hub::kOk);
  auto in3 = expect<ev::Inbound>(b);
  EXPECT_EQ(in3.message.get<msg::TransferData>()->data, (std::vector<std::uint8_t>{1, 2, 3}));
  // An unknown session number and an unknown peer id are told apart by their result codes.
  EXPECT_EQ(run(a.handle().send_on_session(999, 1, 0, msg::TransferData{0, {1}})), hub::kNoSuchSession);
  EXPECT_EQ(run(a.handle().send("nobody", msg::Message(msg::ClipboardItem{}))), hub::kNoLiveSession);
  // A live session blocks another dial to the same peer; the helpers rely on this when they
  // reconnect after a SessionDown.
  EXPECT_EQ(run(a.handle().begin_attempt(b.id)).error().code, hub::kBusy);
}

}  // namespace

namespace {

TEST_F(TwoHubs, SharedRelayTravelsAsSecretsUpdateOnce) {
  setup(a, "a", 1);
  setup(b, "b", 2);
  trust(a, b);
  trust(b, a);
  const std::vector<std::uint8_t> token(20, 9);
  // Adding the relay to a's database before the session exists is what gives the session start
  // something to send. The job may capture by reference because run() waits for it.
  auto raised = run(weftline_core::db::dbq::run_job(rt.blocking_executor(), a.db, [&](weftline_core::db::StateDb& d) {
    return weftline_core::db::dbq::relay_add(d, "wss://relay.example.net/", token, true, 5);
  }));
  ASSERT_TRUE(raised && *raised);
  const auto seq = int_of(a, "SELECT value FROM meta WHERE key = 'secrets_update_seq'");
  ASSERT_TRUE(seq && *seq > 0);
  auto [up_a, up_b] = connect(a, b);
  // b has no relay of its own in this test, and the event names the peer whose relay differs.
  EXPECT_EQ(expect<ev::RelayHostMismatch>(b).peer, a.id);
  const auto where_a = fmt::format(" FROM peers WHERE peer_id = '{}'", a.id);
  EXPECT_EQ(text_of(b, "SELECT supplied_relay_url" + where_a), "wss://relay.example.net/");
  // b remembers the sequence number of the update it applied. It has to equal the one in a's meta
  // table, since that is what marks the update as delivered.
  EXPECT_EQ(int_of(b, "SELECT peer_update_applied" + where_a), seq);
  // The token is stored sealed under the peer's triple.
  auto opened = run(weftline_core::db::dbq::run_job(
      rt.blocking_executor(), b.db,
      [id = a.id](weftline_core::db::StateDb& d) -> weftline_core::db::StateResult<std::vector<std::uint8_t>> {
        auto st = d.connection().prepare("SELECT supplied_relay_token_enc FROM peers WHERE peer_id = ?1");
        (void)st->bind(1, std::string_view(id));
        (void)st->step();
        auto blob = st->column_blob(0).value();
        // Unsealing needs the same table, column and peer id that were used for sealing. A
        // mismatch gives an empty vector here, which then fails the comparison with the token.
        auto plain = d.open_sealed("peers", "supplied_relay_token_enc", id, blob);
        if (!plain) return std::vector<std::uint8_t>{};
        return std::vector<std::uint8_t>(plain->bytes().begin(), plain->bytes().end());
      }));
  EXPECT_EQ(*opened, token);
  // A's record of the acknowledgement reaches the sequence.
  const auto where_b = fmt::format("SELECT secrets_update_acked FROM peers WHERE peer_id = '{}'", b.id);
  // The acknowledgement is recorded without an event, so the database is polled, for at most 200
  // times 10 ms, or 2 s.
  for (int i = 0; i < 200 && int_of(a, where_b) != seq; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(int_of(a, where_b), seq);

  // The next session owes nothing: B applies no update and sees no mismatch.
  sql(b, fmt::format("UPDATE peers SET supplied_relay_url = 'changed' WHERE peer_id = '{}'", a.id));
  // The URL was overwritten just before as a marker: a second application of the update would put
  // the relay's URL back.
  a.handle().close_session(up_a.session, 7);
  EXPECT_EQ(expect<ev::SessionDown>(b).cause, EndCause::peer_fatal(7));
  // Both ends must be down before connect() runs again, or the new attempt could be refused as
  // busy.
  EXPECT_EQ(expect<ev::SessionDown>(a).cause, EndCause::local(7));
  connect(a, b);
  EXPECT_FALSE(next(b, 300ms));
  EXPECT_EQ(text_of(b, "SELECT supplied_relay_url" + where_a), "changed");
}

namespace rc = weftline_relay_client;

// A relayed dial: a data connection at the relay, the dial under `value`, the join, then the
// initiator's handshake over the joined socket.
asio::awaitable<hub::InitiatorOutcome> relayed_dial(HubNode* from, HubNode* to,
                                                    std::shared_ptr<weftline_async::Clock> clock,
                                                    const rc::connect::RelayClient* relay_client,
                                                    rc::connect::RelayTarget target,
                                                    std::array<std::uint8_t, 32> value) {
  // One shared answer for the steps that can fail before the hub takes over.
  const hub::InitiatorOutcome failed{hub::InitiatorOutcome::Kind::Failed, std::nullopt};
  auto pending = co_await from->handle().begin_attempt(to->id);
  if (!pending) co_return failed;
  const auto started = clock->now();
  // The subprotocol offered in the WebSocket upgrade.
  std::vector<std::string> offers{"weftline.v1"};
  auto opening = rc::connect::open_socket(*relay_client, target, std::move(offers), true);
  auto dialed = co_await std::move(opening);
  if (!dialed) co_return failed;
  // The rendezvous value is how the relay pairs this connection with the listener that registered
  // the same 32 bytes.
  weftline_protocol::relay::Dial d;
  d.rendezvous = value;
  const weftline_protocol::relay::RelayMessage message = d;
  auto sending = rc::connect::send_message(dialed->socket, message);
  if (!co_await std::move(sending)) co_return failed;
  // Has to finish before the handshake starts: until the relay's answer has been read, the socket
  // carries relay messages, and afterwards the peer's bytes. The wait is limited to 25 s.
  auto joining = rc::connect::expect_message(std::chrono::seconds(25), dialed->socket);
  if (!co_await std::move(joining)) co_return failed;
  // From here the socket is an ordinary byte stream for the hub. This end takes the dialing side,
  // the listener's end the accepting one.
  weftline_transport::ByteStream stream(weftline_transport::ws::WsStream::dialing(std::move(dialed->socket)));
  auto initiating = from->handle().run_initiator(std::move(*pending), std::move(stream), started, true);
  co_return co_await std::move(initiating);
}

// A dialed b: both hubs report a relayed session and carry a message each way.
void expect_relayed_session(TwoHubs& t, const hub::InitiatorOutcome& out) {
  EXPECT_EQ(out.kind, hub::InitiatorOutcome::Kind::Yes);
  auto up_a = t.expect<ev::SessionUp>(t.a);
  auto up_b = t.expect<ev::SessionUp>(t.b);
  EXPECT_TRUE(up_a.relayed);
  EXPECT_TRUE(up_b.relayed);
  EXPECT_TRUE(up_a.initiator);
  EXPECT_FALSE(up_b.initiator);
  // Secret text and message are built anew per call, because send() takes the message by move.
  auto item = [](std::string_view text) {
    msg::ClipboardItem clip;
    clip.text = weftline_protocol::secret::SecretString(text);
    return msg::Message(std::move(clip));
  };
  EXPECT_EQ(t.run(t.a.handle().send(t.b.id, item("over the relay"))), hub::kOk);
  EXPECT_EQ(t.expect<ev::Inbound>(t.b).message.get<msg::ClipboardItem>()->text.view(), "over the relay");
  EXPECT_EQ(t.run(t.b.handle().send(t.a.id, item("and back"))), hub::kOk);
  EXPECT_EQ(t.expect<ev::Inbound>(t.a).message.get<msg::ClipboardItem>()->text.view(), "and back");
}

// B listens at the test relay under one rendezvous value; A finds it there. Each side's hub
// gets a WebSocket stream, as the engine's relay dialer and relayed acceptor would hand it on.
TEST_F(TwoHubs, RelayedSessionThroughTheTestRelay) {
  setup(a, "a", 1);
  setup(b, "b", 2);
  trust(a, b);
  trust(b, a);
  // Default options mean TLS under a certificate authority made at start, so clients trust the
  // relay through the root taken from ca() below.
  auto relay = weftline_relay_testing::TestRelay::start(rt.executor());
  const auto token = relay->issue_token();
  const std::vector<std::vector<std::uint8_t>> roots{relay->ca().der()};
  // Builds a separate target for the listener and for the dialer, each with its own copy of the
  // token.
  auto target = [&] {
    rc::connect::RelayTarget t;
    t.url = relay->url();
    t.token.emplace(std::span<const std::uint8_t>(token));
    return t;
  };
  std::array<std::uint8_t, 32> value{};
  value.fill(0x5a);
  std::vector<rc::listener::RendezvousValue> values;
  values.emplace_back(std::span<const std::uint8_t, 32>(value));
  // The listener takes its rendezvous values from a watch; here the list is filled before the
  // listener starts and stays as it is.
  auto [values_tx, values_rx] = weftline_async::make_watch<rc::listener::RendezvousList>(
      std::make_shared<const std::vector<rc::listener::RendezvousValue>>(std::move(values)));
  auto client = rc::connect::RelayClient::create(roots, clock);
  ASSERT_TRUE(client);
  auto [listener, notices] = rc::listener::Listener::spawn(rt.executor(), *client, target(), values_rx);
  // The dial can find b only after the listener is connected. The poll lasts up to 20 s of real
  // time, and since it also ends when that runs out, the status is checked once more below.
  for (int i = 0; i < 2000 && listener->status().borrow() != rc::listener::ControlStatus::Connected; ++i)
    std::this_thread::sleep_for(10ms);
  ASSERT_EQ(listener->status().borrow(), rc::listener::ControlStatus::Connected);

  // B's relayed acceptor: the joined socket goes to the hub as it is.
  auto accepting = weftline_async::spawn(
      rt.executor(), [](TwoHubs* t, std::shared_ptr<rc::listener::Listener> l,
                        weftline_async::Receiver<rc::listener::Incoming> in) -> asio::awaitable<void> {
        // Handles one notice and ends, enough for the single dial of this test. That is what lets
        // the test join this task later.
        auto notice = co_await in.recv();
        if (!notice) co_return;
        auto joining = notice->accept(*l);
        auto socket = co_await std::move(joining);
        if (!socket) co_return;
        auto permit = t->b.permits->try_acquire(1);
        if (!permit) co_return;
        // No window hook exists on a WebSocket, hence the empty callback; the final true marks the
        // session as relayed.
        t->b.handle().accept(weftline_transport::ByteStream(weftline_transport::ws::WsStream::accepting(std::move(*socket))),
                             t->clock->now(), std::move(*permit), {}, true);
      }(this, listener, std::move(notices)));

  // Runs while the acceptor waits on the runtime's threads: a's dial produces the notice, and b's
  // acceptor joins the other end.
  expect_relayed_session(*this, run(relayed_dial(&a, &b, clock, &*client, target(), value)));

  (void)run(accepting.join());
  // The acceptor has been joined and its copy of the listener is no longer in use. The listener is
  // let go before the relay it is connected to.
  listener.reset();
  relay.reset();
}

// Pins the relay management to one hour, so the rendezvous values it registers are those the test
// computes itself.
struct FixedWall : weftline_core::transfer::model::Clock {
  std::int64_t now_ms() const override { return kWallMs; }
};

// B's relay management listens at the test relay for A and hands the relayed session stream,
// its kind byte read and given back, to B's hub.
TEST_F(TwoHubs, RelayManagementHandsARelayedSessionToTheHub) {
  namespace relay = weftline_core::engine::relay;
  setup(a, "a", 1);
  setup(b, "b", 2);
  trust(a, b);
  trust(b, a);
  std::array<std::uint8_t, 32> rendezvous_key{};
  // Stored at b below and used again for a's dial: both ends derive the rendezvous values from
  // this key, the two peer ids and the hour.
  rendezvous_key.fill(0x33);
  auto relay_server = weftline_relay_testing::TestRelay::start(rt.executor());
  const auto token = relay_server->issue_token();
  auto stored = run(weftline_core::db::dbq::run_job(rt.blocking_executor(), b.db, [&](weftline_core::db::StateDb& d) -> weftline_core::db::StateResult<void> {
    // Sealed under a's id, so it has to be written to a's row in b's database. The row must
    // already exist, which trust(b, a) has seen to.
    auto sealed = d.seal("peers", "relay_rendezvous_key_enc", a.id, rendezvous_key);
    if (!sealed) return std::unexpected(sealed.error());
    auto st = d.connection().prepare("UPDATE peers SET relay_rendezvous_key_enc = ?1 WHERE peer_id = ?2");
    if (!st || !st->bind(1, std::span<const std::uint8_t>(*sealed)) || !st->bind(2, std::string_view(a.id)) ||
        !st->execute())
      return std::unexpected(weftline_core::db::StateError::io_other("update"));
    auto added = weftline_core::db::dbq::relay_add(d, relay_server->url(), token, false, 1);
    if (!added) return std::unexpected(added.error());
    return {};
  }));
  ASSERT_TRUE(stored);

  const std::vector<std::vector<std::uint8_t>> roots{relay_server->ca().der()};
  // The engine is assembled by hand from b's parts: the same database, permits, identity and hub
  // as its direct connections use, so a relayed session arrives in the hub next to direct ones.
  auto engine = std::make_shared<relay::RelayEngine>();
  engine->executor = rt.executor();
  engine->pool = rt.blocking_executor();
  engine->db = b.db;
  engine->bus = std::make_shared<weftline_core::engine::events::EventBus>();
  engine->clock = clock;
  engine->wall = std::make_shared<FixedWall>();
  engine->own_public = b.identity->public_key();
  engine->manager = std::move(*relay::RelayManager::create(roots, clock));
  engine->provisioner = std::make_unique<weftline_core::engine::provision::Provisioner>();
  // Relayed and direct connections draw on the same eight permits.
  engine->inbound = b.permits;
  engine->sessions = relay::hub_handoff(b.handle());
  // Comes after the job above, because the relay and the rendezvous key have to be in the database
  // for there to be something to connect to.
  run(relay::reconcile_relays(engine));
  for (int i = 0; i < 2000 && !engine->manager->any_connected(); ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(engine->manager->any_connected());

  // A dials under the value B registered for the current hour.
  const auto values = relay::rendezvous_values(b.id, a.id, weftline_protocol::secret::Secret<32>(rendezvous_key),
                                               relay::hour_of(kWallMs));
  std::array<std::uint8_t, 32> value{};
  // Index 1 is the current hour's value among those the function returns. The peer ids were given
  // with the listener b first and the dialer a second.
  std::copy(values[1].bytes().begin(), values[1].bytes().end(), value.begin());
  auto client = rc::connect::RelayClient::create(roots, clock);
  ASSERT_TRUE(client);
  rc::connect::RelayTarget target;
  target.url = relay_server->url();
  target.token.emplace(std::span<const std::uint8_t>(token));
  expect_relayed_session(*this, run(relayed_dial(&a, &b, clock, &*client, std::move(target), value)));

  engine->manager->shutdown();
  // Checked without polling: the connections have to be gone by the time shutdown() returns.
  EXPECT_FALSE(engine->manager->any_connected());
  relay_server.reset();
}

TEST_F(TwoHubs, UnknownAndRevokedInitiatorsAreRefused) {
  setup(a, "a", 1);
  setup(b, "b", 2);
  setup(c, "c", 3);
  trust(c, b);  // B does not know C
  trust(a, b);
  trust(b, a, "revoked");  // B revoked A
  // c is unknown to b and a is revoked there, yet both must see the same refusal, so a dialer
  // cannot tell the two cases apart.
  for (HubNode* n : {&c, &a}) {
    SCOPED_TRACE(n->label);
    auto out = run(dial(n, &b));
    // Yes means the channel was attached at the dialer's hub. The refusal travels over that
    // finished channel and therefore arrives later, as events.
    EXPECT_EQ(out.kind, hub::InitiatorOutcome::Kind::Yes);
    expect<ev::UnknownInitiator>(b);
    // next() rather than expect(), to pin the order: RefusedByPeer has to come before
    // AttemptFailed.
    auto refused = next(*n);
    ASSERT_TRUE(refused && std::holds_alternative<ev::RefusedByPeer>(*refused));
    EXPECT_EQ(expect<ev::AttemptFailed>(*n).cause, EndCause::refused(101));
    EXPECT_EQ(text_of(*n, fmt::format("SELECT status FROM peers WHERE peer_id = '{}'", b.id)), "needs_repair");
    // The status change just checked has a lasting effect: the dialer's own hub no longer starts
    // an attempt towards b.
    EXPECT_EQ(run(n->handle().begin_attempt(b.id)).error().code, hub::kNotTrusted);
  }
}

TEST_F(TwoHubs, ClosePeerWith101MakesThePeerRepairAndAWrongKeyAttachesNothing) {
  setup(a, "a", 1);
  setup(b, "b", 2);
  trust(a, b);
  trust(b, a);
  connect(a, b);
  b.handle().close_peer(a.id, 101);
  EXPECT_EQ(expect<ev::SessionDown>(b).cause, EndCause::local(101));
  // Read with next() again, since a must report the end of the session first and the refusal after
  // it.
  auto down = next(a);
  ASSERT_TRUE(down && std::holds_alternative<ev::SessionDown>(*down));
  EXPECT_EQ(std::get<ev::SessionDown>(*down).cause, EndCause::peer_fatal(101));
  auto refused = next(a);
  ASSERT_TRUE(refused && std::holds_alternative<ev::RefusedByPeer>(*refused));
  EXPECT_EQ(text_of(a, fmt::format("SELECT status FROM peers WHERE peer_id = '{}'", b.id)), "needs_repair");

  // A dialer that expects another key fails in the handshake; B attaches nothing.
  auto wrong = run([](TwoHubs* t) -> asio::awaitable<std::optional<weftline_core::session::channel::ChannelError>> {
    auto s = co_await quic::connect(t->b.addr);
    if (!s) co_return std::nullopt;
    weftline_transport::ByteStream stream(std::move(*s));
    std::array<std::uint8_t, 32> k{};
    k.fill(77);
    auto other = weftline_crypto::identity::StaticKeypair::from_private(k);
    // Uses a's real identity but expects a public key that b does not hold, and goes straight to
    // the channel layer so that the exact error is visible. A failed connect or a successful
    // handshake returns none and fails the ASSERT.
    auto r = co_await weftline_core::session::channel::initiate(stream, *t->a.identity, other.public_key());
    if (r) co_return std::nullopt;
    co_return r.error();
  }(this));
  ASSERT_TRUE(wrong);
  EXPECT_NE(wrong->kind, weftline_core::session::channel::ChannelError::Kind::UnexpectedPurpose);
  EXPECT_FALSE(next(b, 300ms));
}

TEST_F(TwoHubs, ShutdownClosesEverySessionQuietly) {
  setup(a, "a", 1);
  setup(b, "b", 2);
  setup(c, "c", 3);
  EXPECT_EQ(clock->sleepers(), 0u);  // a hub without sessions has no timer
  // a is a party to both sessions, so a single shutdown has to close two connections.
  for (HubNode* n : {&b, &c}) {
    trust(a, *n);
    trust(*n, a);
    connect(a, *n);
  }
  a.handle().shutdown();
  // A plain close without an error code: peer_closed, in contrast to the peer_fatal causes of the
  // other tests.
  EXPECT_EQ(expect<ev::SessionDown>(b).cause, EndCause::peer_closed());
  EXPECT_EQ(expect<ev::SessionDown>(c).cause, EndCause::peer_closed());
  // Returns none at once when the queue is closed, not after the 10 s limit. Both SessionUp events
  // were already taken by connect().
  EXPECT_FALSE(next(a));  // the event queue closed without a SessionDown
  // Calls on a hub that has stopped still answer, with kHubGone, instead of waiting forever.
  EXPECT_EQ(run(a.handle().send(b.id, msg::KeepAliveAnswer{1})), hub::kHubGone);
  EXPECT_EQ(run(a.handle().begin_attempt(b.id)).error().code, hub::kHubGone);
}

}  // namespace

namespace {

namespace frame = weftline_protocol::frame;
using weftline_core::session::machine::Machine;

// A peer played by the test on a raw QUIC stream, speaking records and frames itself.
struct RawPeer {
  weftline_transport::ByteStream stream;
  // Empty until the handshake has succeeded; read_frame() and write_frame() use it without a check
  // of the pointer kind, so it must be set before them.
  std::optional<weftline_crypto::noise::Transport> transport;
  // Kept between calls together with `frames`, because one read can end in the middle of a record
  // and a record in the middle of a frame.
  weftline_crypto::record::QuicRecordDecoder records;
  frame::FrameDecoder frames{1 << 20};
};

// The next frame from the hub; none once the connection ends.
asio::awaitable<std::optional<frame::Frame>> read_frame(RawPeer* p) {
  std::vector<std::byte> buf(65'536);
  for (;;) {
    // Frames already decoded go out before the next read, since one read may bring several. An
    // outer error ends the stream, an empty inner value means more bytes are needed.
    auto f = p->frames.next_frame();
    if (!f) co_return std::nullopt;
    if (*f) co_return std::move(**f);
    auto n = co_await p->stream.read_some(buf);
    // A read error and an orderly end look the same to the caller: none.
    if (!n || *n == 0) co_return std::nullopt;
    p->records.push(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), *n));
    std::vector<std::uint8_t> plain;
    // Records are opened in the order received, as the Noise transport counts its messages.
    for (auto& r : p->records.queue()) {
      if (!p->transport->open_record_into(r, plain)) co_return std::nullopt;
    }
    // The decoder keeps finished records in this queue; without the clear they would be opened a
    // second time in the next round and fail.
    p->records.queue().clear();
    p->frames.push(plain);
  }
}

asio::awaitable<bool> write_frame(RawPeer* p, msg::Message m) {
  // Goes out as stream 0, the session's own.
  auto bytes = frame::Frame{std::move(m), 0, false}.encode();
  std::vector<std::uint8_t> wire;
  if (!bytes || !p->transport->seal_stream_enveloped_into(*bytes, wire)) co_return false;
  // `wire` lives in this coroutine's frame and stays valid until the write has finished.
  auto w = weftline_transport::write_all(p->stream, std::as_bytes(std::span(wire)));
  co_return (co_await std::move(w)).has_value();
}

// Fixture for peers that stop talking at a chosen point. The test drives b's timers by the virtual
// clock and reads b's frames one at a time through a RawPeer.
class Silence : public TwoHubs {
 public:
  // Connects to b as `as` and finishes the Noise handshake; nothing more.
  RawPeer noise_only(HubNode& as) {
    RawPeer p;
    run([](RawPeer* peer, HubNode* self, HubNode* to) -> asio::awaitable<void> {
      auto s = co_await quic::connect(to->addr);
      if (!s) co_return;
      // Stored in the RawPeer before the handshake, which borrows it by reference; the same stream
      // then carries the records.
      peer->stream = weftline_transport::ByteStream(std::move(*s));
      auto ch =
          co_await weftline_core::session::channel::initiate(peer->stream, *self->identity, to->identity->public_key());
      if (ch) peer->transport.emplace(std::move(ch->transport));
    }(&p, &as, &b));
    // An EXPECT, because the function returns a value; a failed handshake leaves `transport`
    // empty.
    EXPECT_TRUE(p.transport);
    return p;
  }
  std::uint8_t type_of(RawPeer& p) {
    // Returns 0 when the connection has ended, so a comparison with an expected type fails instead
    // of reading an empty frame.
    auto f = run(read_frame(&p));
    return f ? f->message.frame_type() : 0;
  }
};

TEST_F(Silence, ASelectorAloneEndsAtTheHandshakeLimitWithoutAnEvent) {
  setup(b, "b", 2);
  RawPeer p;
  run([](RawPeer* peer, HubNode* to) -> asio::awaitable<void> {
    auto s = co_await quic::connect(to->addr);
    if (!s) co_return;
    peer->stream = weftline_transport::ByteStream(std::move(*s));
    // One byte and then nothing: the handshake has begun but cannot go on.
    const std::array<std::byte, 1> selector{std::byte{2}};
    (void)co_await weftline_transport::write_all(peer->stream, selector);
  }(&p, &b));
  // Waits until b has set its timer. If the clock moved earlier, the timer would be counted from
  // the later time and the 15 s below would not reach it.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The unfinished handshake holds one of the eight permits; its return is the sign that b has
  // given up.
  EXPECT_EQ(b.permits->available(), 7u);
  clock->advance(15s);
  for (int i = 0; i < 500 && b.permits->available() != 8; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(b.permits->available(), 8u);
  std::array<std::byte, 16> buf{};
  auto r = run(p.stream.read_some(buf));
  // Whether the connection ends in order or with an error is left open; either way no data may
  // come.
  EXPECT_TRUE(!r || *r == 0);
  EXPECT_FALSE(next(b, 200ms));
}

TEST_F(Silence, APeerSilentAfterNoiseEndsAsTimeout) {
  setup(b, "b", 2);
  setup(c, "c", 3);
  trust(b, c);
  auto p = noise_only(c);
  // b sends its own opening at once, without waiting for c's, so both frames can be read although
  // c stays silent.
  EXPECT_EQ(type_of(p), 1);  // HELLO
  EXPECT_EQ(type_of(p), 2);  // capabilities
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(15s);
  auto err = run(read_frame(&p));
  ASSERT_TRUE(err);
  // The same code 7 appears on the wire and as the local cause in b's event below. The session
  // never came up, so it is reported as AttemptFailed and not as SessionDown.
  EXPECT_EQ(err->message.get<msg::ErrorReport>()->code, 7u);
  EXPECT_FALSE(run(read_frame(&p)));  // then b shuts its side down
  p.stream = weftline_transport::ByteStream();
  EXPECT_EQ(expect<ev::AttemptFailed>(b).cause, EndCause::local(7));
}

TEST_F(Silence, APeerThatOnlyReadsGetsTwoKeepAlivesThenIsDropped) {
  setup(b, "b", 2);
  setup(c, "c", 3);
  trust(b, c);
  auto p = noise_only(c);
  machine::MachineConfig mc;
  mc.name = "raw";
  mc.descriptor = "raw";
  mc.opened_at = clock->now();
  // A real protocol machine supplies the opening messages, which are then written by hand. It is
  // not driven any further, so the peer answers nothing after this.
  auto [m, opening] =
      Machine::create(std::move(mc), hub::tick(*clock, [] { return std::chrono::system_clock::now(); }));
  for (auto& o : opening) ASSERT_TRUE(run(write_frame(&p, std::move(std::get<machine::Send>(o).message))));
  // Shows that b accepted the opening; the silence that follows is that of an established session.
  expect<ev::SessionUp>(b);
  EXPECT_EQ(type_of(p), 1);
  EXPECT_EQ(type_of(p), 2);
  for (std::uint64_t k = 1; k <= 2; ++k) {
    // b sets its timer anew after each keep-alive, so the test waits for it before each step.
    // Keep-alives 1 and 2 come after 10 and 20 s, and the step to 30 s ends the session.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(10s);
    auto ka = run(read_frame(&p));
    ASSERT_TRUE(ka && ka->message.get<msg::KeepAlive>());
    EXPECT_EQ(ka->message.get<msg::KeepAlive>()->counter, k);
  }
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(10s);
  EXPECT_EQ(expect<ev::SessionDown>(b).cause, EndCause::dead_peer());
  EXPECT_FALSE(run(read_frame(&p)));  // no error frame: the connection just ends
}

TEST_F(Silence, AnAcknowledgementBeyondIntegerClosesWith302) {
  setup(b, "b", 2);
  setup(c, "c", 3);
  trust(b, c);
  auto p = noise_only(c);
  machine::MachineConfig mc;
  mc.name = "raw";
  mc.descriptor = "raw";
  mc.opened_at = clock->now();
  auto [m, opening] =
      Machine::create(std::move(mc), hub::tick(*clock, [] { return std::chrono::system_clock::now(); }));
  for (auto& o : opening) ASSERT_TRUE(run(write_frame(&p, std::move(std::get<machine::Send>(o).message))));
  expect<ev::SessionUp>(b);
  // 2^63 is one more than the largest signed 64-bit integer, the widest integer an SQLite column
  // holds, so b cannot store it as an acknowledged sequence.
  ASSERT_TRUE(run(write_frame(&p, msg::SecretsUpdateAck{std::uint64_t{1} << 63})));
  std::optional<std::uint32_t> code;
  // b's own opening frames come first, so the loop reads on until the connection ends and keeps
  // the code of the error report it meets.
  while (auto f = run(read_frame(&p))) {
    if (auto* e = f->message.get<msg::ErrorReport>()) code = e->code;
  }
  EXPECT_EQ(code, 302u);
  p.stream = weftline_transport::ByteStream();
  EXPECT_EQ(expect<ev::SessionDown>(b).cause, EndCause::local(302));
}

TEST_F(Silence, AnsweringSessionsSurviveTenMinutes) {
  setup(a, "a", 1);
  setup(b, "b", 2);
  trust(a, b);
  trust(b, a);
  connect(a, b);
  // 120 steps of 5 s, half the 10 s keep-alive interval. Both hubs must have a timer set before
  // each step, hence the two sleepers.
  for (int s = 0; s < 600; s += 5) {
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    clock->advance(5s);
    // Keep-alives cross real QUIC between steps; give a loaded machine room to answer before
    // the next five virtual seconds.
    std::this_thread::sleep_for(25ms);
  }
  // A SessionDown would show up here; no event at all means the sessions lasted.
  EXPECT_FALSE(next(a, 100ms));
  EXPECT_FALSE(next(b, 100ms));
}

}  // namespace

namespace {

namespace store = weftline_core::session::sqlite_store;
using weftline_core::session::machine::TransferId;

TransferId tid(std::uint8_t b) {
  TransferId t{};
  t[0] = b;
  return t;
}

// A transfer engine as the session-start work sees it.
struct FakeResync : hub::ResyncSource {
  std::atomic<int> submits{0};
  asio::awaitable<std::optional<hub::ResyncPlan>> resync_plan(std::string, std::set<TransferId>,
                                                              machine::Now) override {
    hub::ResyncPlan plan;
    plan.offers.push_back(offer(1));
    plan.offers.push_back(offer(1));  // the same transfer twice: offered once
    plan.offers.push_back(offer(2));
    msg::TransferCancel cancel;
    cancel.transfer_id = tid(9);
    cancel.reason = 205;
    plan.cancels.push_back(std::move(cancel));
    // Transfer 5 is named here and again by ready_for_resync(), while 6 comes from there alone.
    // The test expects one ready message for each of them.
    plan.ids = {tid(5)};
    co_return plan;
  }
  asio::awaitable<void> submit_pending() override {
    // Counted on a runtime thread and read by the test thread, hence the atomic.
    ++submits;
    co_return;
  }
  asio::awaitable<std::optional<std::vector<TransferId>>> ready_for_resync(std::string) override {
    co_return std::vector<TransferId>{tid(5), tid(6)};
  }
};

// The real store, except that names cannot be written.
struct NameFails : store::PeerStore {
  // Forwards each operation to the real store except the one below, so a failure in the test can
  // be traced to the name write alone.
  explicit NameFails(std::shared_ptr<store::PeerStore> s) : inner(std::move(s)) {}
  std::shared_ptr<store::PeerStore> inner;
  asio::awaitable<store::StateResult<std::optional<std::pair<std::string, store::PeerStatus>>>> peer_by_static_key(
      store::Key key) override {
    return inner->peer_by_static_key(key);
  }
  asio::awaitable<store::StateResult<std::optional<store::Key>>> trusted_static_key(std::string p) override {
    return inner->trusted_static_key(std::move(p));
  }
  asio::awaitable<store::StateResult<void>> mark_needs_repair(std::string p) override {
    return inner->mark_needs_repair(std::move(p));
  }
  asio::awaitable<store::StateResult<void>> touch_last_seen(std::string p, std::uint64_t t) override {
    return inner->touch_last_seen(std::move(p), t);
  }
  asio::awaitable<store::StateResult<void>> set_name_and_platform(std::string, std::string, std::uint8_t) override {
    co_return std::unexpected(weftline_core::db::StateError::io_other("disk full"));
  }
  asio::awaitable<store::StateResult<std::optional<store::SecretsToShare>>> secrets_to_share(std::string p) override {
    return inner->secrets_to_share(std::move(p));
  }
  asio::awaitable<store::StateResult<void>> record_secrets_ack(std::string p, std::uint64_t s) override {
    return inner->record_secrets_ack(std::move(p), s);
  }
  asio::awaitable<store::StateResult<store::AppliedUpdate>> apply_secrets_update(std::string p,
                                                                                 store::SecretsUpdate u) override {
    return inner->apply_secrets_update(std::move(p), std::move(u));
  }
};

TEST_F(TwoHubs, SessionStartResyncsTransfersAndANameFailureOnlyLogs) {
  // The failure is logged at debug level, which this filter lets through. The filter is global, so
  // the test sets it back to info at its end.
  weftline_log::set_filter(*weftline_log::Filter::parse("weftline_core::session::hub=debug"));
  weftline_log::CaptureSink logs;
  auto source = std::make_shared<FakeResync>();
  auto slot = std::make_shared<hub::DeferredResync>();
  // Filled before the hub starts, so the source is there when the first session comes up.
  slot->fill(source);
  // Just a gets the failing store and the resync source; b is an ordinary node that shows what
  // arrives.
  setup(a, "a", 1, 1'048'576, slot, [](auto s) { return std::make_shared<NameFails>(std::move(s)); });
  setup(b, "b", 2);
  trust(a, b);
  trust(b, a);
  connect(a, b);
  // connect() has already succeeded here: the failed write cost the stored name but not the
  // session.
  auto found = logs.find("could not store the display name and platform of a peer");
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].level, weftline_log::Level::debug);
  EXPECT_EQ(found[0].target, "weftline_core::session::hub");
  // The record carries no fields, so nothing about the peer reaches the log through them.
  EXPECT_TRUE(found[0].fields.empty());

  auto cancel = expect<ev::Inbound>(b);
  EXPECT_EQ(cancel.message.frame_type(), 37);
  // The order on the wire is checked as well: the cancel first, then the ready messages, then the
  // offers.
  for (int id : {5, 6}) {
    auto ready = expect<ev::Inbound>(b);
    ASSERT_EQ(ready.message.frame_type(), 39);
    EXPECT_EQ(ready.message.get<msg::TransferReady>()->transfer_id, tid(static_cast<std::uint8_t>(id)));
  }
  // a dialed, so its streams are odd: 1 for the first transfer and 3 for the second. The repeated
  // offer of transfer 1 used up no number.
  for (auto [id, stream] : {std::pair<std::uint8_t, std::uint32_t>{1, 1}, {2, 3}}) {
    auto o = expect<ev::Inbound>(b);
    ASSERT_TRUE(o.message.get<msg::TransferOpen>());
    EXPECT_EQ(o.message.get<msg::TransferOpen>()->transfer_id, tid(id));
    EXPECT_EQ(o.stream, stream);
    EXPECT_EQ(o.note, weftline_protocol::stream::Received::Opened);
  }
  EXPECT_FALSE(next(b, 200ms));
  EXPECT_EQ(source->submits.load(), 1);
  weftline_log::set_filter(weftline_log::Filter::info());
}

}  // namespace

namespace {

// A stream whose writes wait while its gate is shut: a dialer's opening then cannot reach the
// other hub before the test lets it.

// A peer killed and started again: its old session (dialed by this side, so no accepted
// duplicate) falls silent, and the restarted process, with the same key, dials in. The old one
// goes as dead one answer time after the new one came up, not 15 s after its last frame, and
// traffic goes on the new one.
TEST_F(TwoHubs, ASessionLeftByARestartedPeerGivesWayToItsNewOneWithinTheAnswerTime) {
  setup(a, "a", 1);
  setup(b, "b", 2);
  // Starts open, so that the first session can be set up normally.
  auto [gate, gate_rx] = weftline_async::make_watch(true);
  b.write_gate = gate_rx;
  // The old hub's waiting writes end once the gate opens again, whatever the test's outcome.
  struct Reopen {
    // Refers to the gate declared before it and is destroyed before it, so the final send still
    // has a gate to act on.
    decltype(gate)& g;
    ~Reopen() { g.send(true); }
  } reopen{gate};
  trust(a, b);
  trust(b, a);
  // a dials here, so at a the old session is one it dialed itself and b holds the accepted, gated
  // end.
  const auto old_session = connect(a, b).first.session;
  // From now on b can read but not write, which to a looks like a process that was killed.
  gate.send(false);
  clock->advance(3s);
  // The same fill byte 2 gives c the key and peer id of b, with an empty database of its own. c
  // therefore has to trust a, while a already trusts this id.
  setup(c, "b again", 2);
  trust(c, a);
  const auto new_session = connect(c, a).first.session;  // as the restarted side numbers it
  // 999 ms plus 1 ms make exactly the default duplicate_answer of 1000 ms: the old session has to
  // survive the first step and fall at the second.
  clock->advance(999ms);
  EXPECT_FALSE(next(a, 300ms));
  clock->advance(1ms);
  auto down = expect<ev::SessionDown>(a);
  EXPECT_EQ(down.session, old_session);
  EXPECT_EQ(down.cause, EndCause::dead_peer());
  // Tells the receiver that the peer is still reachable through another session.
  EXPECT_TRUE(down.other_live);
  msg::ClipboardItem clip;
  clip.text = weftline_protocol::secret::SecretString(std::string("after"));
  // Addressed by peer id, not by session, so this checks that the hub now routes to the new one.
  EXPECT_EQ(run(a.handle().send(b.id, msg::Message(std::move(clip)))), hub::kOk);
  auto in = expect<ev::Inbound>(c);
  EXPECT_EQ(in.session, new_session);
  EXPECT_EQ(in.message.get<msg::ClipboardItem>()->text.view(), "after");
}

// Both devices dial each other at once; each dialer holds its finished channel until both
// accepted channels are attached.
TEST_F(TwoHubs, CrossedDialKeepsWhatTheSmallerIdDialed) {
  // The clock jumps ahead of the keep-alive answers the sessions ask each other for.
  duplicate_answer = 10s;
  setup(a, "a", 1);
  setup(b, "b", 2);
  trust(a, b);
  trust(b, a);
  // What a dialer has between its finished handshake and the attach, kept so that the test decides
  // when the attach happens.
  struct Held {
    std::optional<hub::PendingAttempt> pending;
    std::optional<weftline_core::session::channel::Channel> channel;
    weftline_transport::ByteStream stream;
    weftline_core::session::machine::Instant started;
  };
  // The first half of what dial() does, stopping before the hub receives the channel.
  auto handshake = [](TwoHubs* t, HubNode* from, HubNode* to, Held* h) -> asio::awaitable<void> {
    auto p = co_await from->handle().begin_attempt(to->id);
    if (!p) co_return;
    h->pending.emplace(std::move(*p));
    h->started = t->clock->now();
    auto s = co_await quic::connect(to->addr);
    if (!s) co_return;
    h->stream = weftline_transport::ByteStream(std::move(*s));
    auto ch = co_await weftline_core::session::channel::initiate(h->stream, *from->identity,
                                                                 h->pending->ticket().remote_static);
    if (ch) h->channel.emplace(std::move(*ch));
  };
  Held ha, hb;
  // Neither side has an established session yet, so the second attempt is not turned away as busy
  // although the first handshake has finished.
  run(handshake(this, &a, &b, &ha));
  run(handshake(this, &b, &a, &hb));
  ASSERT_TRUE(ha.channel && hb.channel);
  // A permit comes back once an accepted handshake is done, so eight on both sides mean that both
  // accepted channels have been dealt with. The wait is at most 5 s.
  for (int i = 0; i < 500 && (a.permits->available() != 8 || b.permits->available() != 8); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  // Both attaches are answered before either dialer's opening can reach the other hub (an
  // established session would cancel the attempt still waiting there): the dialed streams'
  // writes wait until then.
  auto [gate, gate_rx] = weftline_async::make_watch(false);
  // The second half of the dial, done by hand: the attach command goes into the hub's queue with a
  // gated stream and a one-time channel for the answer.
  auto attach = [&gate_rx](HubNode* from, Held* h) {
    auto [tx, rx] = weftline_async::make_oneshot<bool>();
    h->pending->mark_completed();
    weftline_transport::ByteStream held(GatedStream(std::move(h->stream), gate_rx));
    from->handle().queue(hub::cmd::Attach{h->pending->ticket().attempt, std::move(tx), h->pending->peer(), h->started,
                                          std::move(*h->channel), std::move(held)});
    return std::move(rx);
  };
  auto reply_a = attach(&a, &ha);
  auto reply_b = attach(&b, &hb);
  // An answer channel dropped without a value counts as no.
  EXPECT_TRUE(run(reply_a.recv()).value_or(false));
  EXPECT_TRUE(run(reply_b.recv()).value_or(false));
  gate.send(true);
  // Two events per hub, one for the session it dialed and one for the session it accepted. Both
  // exist for a moment before one gives way.
  for (HubNode* n : {&a, &b}) {
    expect<ev::SessionUp>(*n);
    expect<ev::SessionUp>(*n);
  }
  // The ids follow from the keys, so the test finds out which is smaller instead of assuming it.
  HubNode& small = a.id < b.id ? a : b;
  HubNode& large = a.id < b.id ? b : a;
  clock->advance(1s);
  auto item = [](std::string text) {
    msg::ClipboardItem clip;
    clip.text = weftline_protocol::secret::SecretString(std::move(text));
    return msg::Message(std::move(clip));
  };
  // Sent while the duplicate is being settled, which is when a message could get lost with the
  // closing session or arrive twice.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run(large.handle().send(small.id, item(fmt::format("L{}", i)))), hub::kOk);
    EXPECT_EQ(run(small.handle().send(large.id, item(fmt::format("S{}", i)))), hub::kOk);
  }
  auto down_small = expect<ev::SessionDown>(small);
  // The side with the smaller id closes the session the other one dialed, with code 8, and the
  // other side sees the same code as coming from its peer.
  EXPECT_EQ(down_small.cause, EndCause::local(8));
  EXPECT_TRUE(down_small.other_live);
  auto down_large = expect<ev::SessionDown>(large);
  EXPECT_EQ(down_large.cause, EndCause::peer_fatal(8));
  EXPECT_TRUE(down_large.other_live);
  for (HubNode* n : {&small, &large}) {
    const char prefix = n == &small ? 'L' : 'S';
    for (int i = 0; i < 3; ++i) {
      // Every message arrives once and in the order sent, whichever of the two sessions carried
      // it; the check after the loop rules out extra ones.
      auto in = expect<ev::Inbound>(*n);
      EXPECT_EQ(in.message.get<msg::ClipboardItem>()->text.view(), fmt::format("{}{}", prefix, i));
    }
    EXPECT_FALSE(next(*n, 200ms));
  }
}

TEST_F(TwoHubs, APausedConsumerHoldsTheSenderAndLosesNothing) {
  setup(a, "a", 1);
  setup(b, "b", 2);
  trust(a, b);
  trust(b, a);
  connect(a, b);
  auto opened = run(a.handle().open_transfer(b.id, offer(1)));
  ASSERT_TRUE(opened);
  expect<ev::Inbound>(b);
  // 2,000 pieces of 60,000 bytes are 120 MB, meant to exceed what the queues and windows between
  // the two hubs can take in.
  constexpr int kCount = 2'000;
  std::atomic<int> sent{0};
  auto sender = weftline_async::spawn(
      rt.executor(), [](hub::HubHandle h, std::uint64_t session, std::atomic<int>* n) -> asio::awaitable<void> {
        for (int i = 0; i < kCount; ++i) {
          auto w = h.send_on_session(
              session, 1, 0, msg::TransferData{static_cast<std::uint64_t>(i), std::vector<std::uint8_t>(60'000, 1)});
          if (co_await std::move(w) != hub::kOk) co_return;
          // Counted after the hub has accepted the piece, so a count that stands still means the
          // sender is being held.
          ++*n;
        }
      }(a.handle(), opened->first, &sent));
  int last = -1;
  // Two equal samples 300 ms apart count as stalled; `last` starts at -1 so that a count of 0 does
  // not end the loop at once. The limit is 90 s.
  for (int i = 0; i < 300 && sent.load() != last; ++i) {
    last = sent.load();
    std::this_thread::sleep_for(300ms);
  }
  EXPECT_LT(sent.load(), kCount);  // held by the paused consumer, through every queue between
  for (int i = 0; i < kCount; ++i) {
    auto in = expect<ev::Inbound>(b);
    // The offset serves as a running number here, so a lost, doubled or reordered piece shows at
    // the first wrong value.
    ASSERT_EQ(in.message.get<msg::TransferData>()->offset, static_cast<std::uint64_t>(i));
  }
  (void)run(sender.join());
  // Reading the events made room again, and the held sender finished without an error.
  EXPECT_EQ(sent.load(), kCount);
}

}  // namespace
