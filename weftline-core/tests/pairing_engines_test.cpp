// Whole engines pairing through the engine API: each with its own state directory, identity,
// event bus and pairing manager, QUIC on 127.0.0.1; a test accept loop hands every incoming
// stream to the pairing manager as the acceptor does with kind-1 streams.
#include <gtest/gtest.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <future>
#include <thread>

#include "bus_support.hpp"
#include "engine_support.hpp"
#include "test_relay.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_log/log.hpp"
#include "weftline_relay_client/connect.hpp"
#include "weftline_transport/quic.hpp"
#include "weftline_transport/ws.hpp"

namespace weftline_core::test {
namespace {

namespace pm = engine::pairing_mgr;
namespace pipc = weftline_protocol::ipc;
namespace quic = weftline_transport::quic;
using weftline_core::ipc::ApiError;
using weftline_protocol::cbor::Value;
using weftline_protocol::error::ErrorCode;
using Entries = pipc::MapEntries;

// Stands in for the acceptor on one connection: accept the stream, then either hold it in silence
// or take a permit and hand the stream to the pairing manager. Returning early at any point drops
// what was accepted, so the joiner sees the stream end.
asio::awaitable<void> serve_one(std::shared_ptr<engine::Inner> inner, quic::Incoming incoming,
                                std::shared_ptr<std::atomic<bool>> hold) {
  // The address must be read before the accept, because `accept_stream` takes `incoming` by move.
  // `start` is read here as well, so `serve_pairing` gets the time at which the connection arrived
  // and not the time at which its handshake finished.
  const auto source = incoming.remote_addr().address();
  const auto start = inner->clock->now();
  auto accepting = quic::accept_stream(std::move(incoming));
  auto stream = co_await std::move(accepting);
  if (!stream) co_return;
  // The flag is looked at once per stream, after the handshake. Setting `hold` later does not
  // touch a stream that was already handed to the pairing manager.
  if (hold->load()) {
    // Answers nothing and keeps the stream until the joiner goes.
    std::array<std::byte, 512> buf{};
    for (;;) {
      // The bytes read are thrown away; the read is there only to learn that the joiner has gone,
      // shown by an error or by zero bytes.
      auto reading = stream->read_some(buf);
      auto got = co_await std::move(reading);
      if (!got || *got == 0) co_return;
    }
  }
  // The permit moves into the session with the stream, which ties its return to the end of the
  // session. Tests rely on this when they compare `available()` with `kAcceptPermits` after a
  // pairing.
  auto permit = inner->accept_permits->try_acquire();
  if (!permit) co_return;
  inner->pairings->serve_pairing(weftline_transport::ByteStream(std::move(*stream)), start, std::move(*permit), source);
}

// The acceptor's pairing road: every incoming stream goes to the open invitation, or is held
// unanswered while `hold` is set.
asio::awaitable<void> route_pairing(std::shared_ptr<engine::Inner> inner, std::shared_ptr<std::atomic<bool>> hold) {
  for (;;) {
    auto accepting = inner->quic->accept();
    // An empty result from `accept` ends the loop; there is no other way out of it.
    auto incoming = co_await std::move(accepting);
    if (!incoming) co_return;
    // Each connection gets a task of its own, so a stream that is held in silence does not keep
    // the next joiner from being accepted.
    weftline_async::spawn(inner->runtime, serve_one(inner, std::move(*incoming), hold));
  }
}

// A join task that records what it finds when its start signal comes.
asio::awaitable<void> recording_join(std::shared_ptr<Log> order, std::shared_ptr<engine::Inner> inner,
                                     weftline_async::OneshotReceiver<std::monostate> start, pm::HandleId id) {
  // Written before the wait on `start`, so the log shows that the task was already running when
  // the signal came.
  order->add("spawned");
  auto signalled = co_await start.recv();
  // A sender that goes away without signalling gives an empty result, logged as "closed", so a
  // join that was dropped can be told from one that was started.
  order->add(signalled ? "signalled" : "closed");
  for (const auto& p : inner->pairings->list())
    if (p.handle.bytes == id) order->add("registered");
}

// Linear search of a map with integer keys. The value must be a map. Null means that the key is
// absent, which tests use to check for optional answer fields such as key 4, the relay class. The
// pointer leads into `map`, so the answer has to outlive it.
const Value* at(const Value& map, std::uint64_t key) {
  for (const auto& e : *map.as_map())
    if (e.key == key) return &e.value;
  return nullptr;
}

// Parameters that name a pairing: key 1 holds the handle's bytes. Method 23 (cancel) takes them as
// they are; for method 22 (confirm) the caller appends key 2 with the decision.
pipc::MapEntries handle_param(const pm::HandleId& h) { return {{1, Value::bytes(std::span<const std::uint8_t>(h))}}; }

// One engine under test with its own directory, keys, database, fake services and client session.
// The constructor only opens the state; `start()` runs the engine. Between the two a test can
// still set `roots` and `network_watch`, which are read once when the start options are filled in.
// Events come out of the client's outbox and pile up in `seen` until a test clears it.
class Node {
 public:
  Node(weftline_async::Runtime& rt, std::string name, std::shared_ptr<weftline_async::Clock> clock)
      : rt_(rt), name_(std::move(name)), clock_(std::move(clock)) {
    // The key store comes first because opening the local state needs it. The same store is later
    // handed to the engine, so both work with one identity.
    store_ = std::make_shared<keystore::FileKeyStore>(dir.path() / "keys.cbor");
    auto opened = state::LocalState::open_stepped(dir.path(), *store_);
    if (!opened) throw std::runtime_error(opened.error().error.message());
    local_.emplace(engine::OpenedState::from(std::move(*opened)));
    // The lambda copies the shared pointer to the flag and not `this`. A test can therefore switch
    // `hold` while the accept loop runs, and the loop's tasks keep the flag alive themselves.
    fakes->accept = [hold = hold](std::shared_ptr<engine::Inner> inner) {
      return route_pairing(std::move(inner), hold);
    };
  }
  ~Node() {
    // Shutdown runs on the runtime and is waited for, so the runtime has to outlive the node. A
    // node that was never started has no engine and skips this.
    if (engine) block_on(engine->shutdown());
  }

  // Starts the engine, opens a client session and throws if the engine does not start. Whatever
  // the options read from the node, such as `roots`, has to be set before this call.
  void start() {
    engine::StartOptions o;
    o.state_dir = dir.path();
    o.display_name = name_;
    o.software = "weftline-desktop/0.8.6";
    // Port 0 lets the system pick a free port, so several nodes can listen on the same loopback
    // address at once.
    o.listen = {asio::ip::make_address("127.0.0.1"), 0};
    o.key_store = store_;
    o.services = fakes;
    o.blocking_pool = rt_.blocking_executor();
    o.clock = clock_;
    o.relay_roots = roots;
    o.discovery = engine::DiscoveryMode::System;
    o.network_watch = network_watch;
    // `prepare` has to run before the next statement, which moves `o` into `start_with`.
    auto prepared = engine::Engine::prepare(o, nullptr);
    auto r = block_on(engine::Engine::start_with(std::move(o), *local_, std::move(prepared)));
    if (!r) throw std::runtime_error(r.error().message());
    engine.emplace(*r);
    client = engine->session();
    EXPECT_TRUE(call(0, {{1, Value::uint(1)}, {2, Value::uint(5)}, {3, Value::text("test")}}));
    std::vector<Value> kinds;
    // These numbers are event kinds. Tests later look for kind 1, the peer event, and kind 3, the
    // end of a pairing, so both must stay in the list.
    for (std::uint64_t k : {1, 2, 3, 8}) kinds.push_back(Value::uint(k));
    // After this call the outbox is emptied and its events dropped, so `seen` starts without
    // anything the start itself produced and exact state lists can be compared.
    EXPECT_TRUE(call(50, {{1, Value::array(std::move(kinds))}}));
    (void)drain(*client->outbox());
  }

  // Blocks the calling thread until the coroutine, run on the runtime's executor, has finished. It
  // is meant for the test's own threads, since a worker that waited here could not run the
  // coroutine it waits for.
  template <class T>
  T block_on(asio::awaitable<T> a) {
    return weftline_async::block_on(rt_.executor(), std::move(a));
  }
  ipc::DispatchOutcome call(std::uint16_t method, Entries params = {}) {
    return block_on(client->dispatch(method, std::move(params)));
  }
  std::shared_ptr<engine::Inner> inner() const { return engine->inner(); }
  std::string peer_id() const { return inner()->peer_id; }

  void poll() {
    for (auto& e : drain(*client->outbox())) seen.push_back(std::move(e));
  }
  // Collects events until `done` says so (real time, generous); everything seen stays in `seen`.
  bool wait_events(const std::function<bool(const std::vector<pipc::IpcEvent>&)>& done) {
    // At most 2000 rounds of 10 ms, about 20 s of real time. The virtual clock stands still
    // meanwhile, so no timeout that hangs on it can fire here; use `advance_until` for those. The
    // outbox is drained before the first check, so an event that is already queued returns without
    // a sleep.
    for (int i = 0; i < 2000; ++i) {
      for (auto& e : drain(*client->outbox())) seen.push_back(std::move(e));
      if (done(seen)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // Copies the events of one type out of `seen` in order of arrival. Since `seen` is never trimmed
  // here, `.at(0)` is the oldest since the last clear, which is why tests with several rounds
  // clear it in between.
  template <class E>
  std::vector<E> of() const {
    std::vector<E> out;
    for (const auto& e : seen)
      if (auto* x = std::get_if<E>(&e.event)) out.push_back(*x);
    return out;
  }
  // The states in order of arrival, with repeats kept. Comparing the whole list therefore catches
  // a state that is missing, doubled or out of order.
  std::vector<pipc::PairingState> states() const {
    std::vector<pipc::PairingState> out;
    for (const auto& c : of<pipc::events::PairingChanged>()) out.push_back(c.pairing.state);
    return out;
  }
  bool done_seen() const { return !of<pipc::events::PairingDone>().empty(); }
  bool sas_seen() const { return !of<pipc::events::SasShown>().empty(); }
  // Runs SQL on the database that the running engine was started with, so a change made here, such
  // as a renamed table, is met by the engine's next call.
  void exec(const std::string& sql) {
    (void)local_->db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      test::exec(d.connection(), sql);
      return {};
    });
  }
  std::int64_t count(const std::string& sql) {
    // Stays 0 if `with_db` never runs the lambda; its own result is ignored.
    std::int64_t n = 0;
    (void)local_->db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      n = query_int(d.connection(), sql);
      return {};
    });
    return n;
  }

  // Declared before every other member so that it is destroyed last: the engine, the key store and
  // the database all have files under this directory.
  TempDir dir;
  std::shared_ptr<std::atomic<bool>> hold = std::make_shared<std::atomic<bool>>(false);
  // DER certificates that the engine's relay client accepts as roots. Fill this before `start()`,
  // otherwise the test relay's certificate is not among them.
  std::vector<std::vector<std::uint8_t>> roots;
  std::shared_ptr<FakeServices> fakes = std::make_shared<FakeServices>();
  engine::NetworkWatch network_watch;  // the system's interfaces unless a test sets a source
  std::optional<engine::Engine> engine;
  std::shared_ptr<ipc::ClientSession> client;
  std::vector<pipc::IpcEvent> seen;

 private:
  weftline_async::Runtime& rt_;
  std::string name_;
  std::shared_ptr<weftline_async::Clock> clock_;
  std::shared_ptr<keystore::FileKeyStore> store_;
  // Optional because the opened state exists only once the constructor body has opened it;
  // `start()` passes it on to the engine.
  std::optional<engine::OpenedState> local_;
};

// Two engines on one runtime and one virtual clock, with A as the inviter and B as the joiner.
// Network traffic runs in real time while timeouts follow the virtual clock, so a test waits with
// `wait_events` for traffic and moves time with `advance_until` for deadlines.
class PairingEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    // The relay has to run before the nodes start, because its CA certificate must be in `roots`
    // when the options are built.
    if (relayed()) {
      relay = weftline_relay_testing::TestRelay::start(rt.executor());
      a.roots.push_back(relay->ca().der());
      b.roots.push_back(relay->ca().der());
    }
    a.start();
    b.start();
  }
  virtual bool relayed() const { return false; }
  void TearDown() override {
    // The links' drains and the QUIC closes run out before the engines stop.
    for (int i = 0; i < 10; ++i) {
      // Ten steps of 3 s make 30 virtual seconds, and the 50 ms after each step give the woken
      // tasks real time to run before the next one.
      vclock->advance(std::chrono::seconds(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }

  // Moves virtual time in steps of a second (keep-alives keep links alive) until `done`.
  bool advance_until(const std::function<bool()>& done, int seconds) {
    // Polls up to ten times before each step, so an event that is due now is seen before time
    // moves on. With `seconds` = 2 the condition is checked at 0, 1 and 2 s. A call that returns
    // false has moved the clock by `seconds` + 1, as the last round advances it too.
    for (int i = 0; i <= seconds; ++i) {
      for (int j = 0; j < 10; ++j) {
        a.poll();
        b.poll();
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
      }
      vclock->advance(std::chrono::seconds(1));
    }
    return false;
  }

  // A invites, B joins; both handles.
  std::pair<pm::HandleId, pm::HandleId> invite_and_join() {
    // The answer carries the handle under key 1 and the link under key 2. Failures are recorded
    // with EXPECT and answered with zeroed handles, because ASSERT macros cannot be used in a
    // function that returns a value.
    auto invited = a.call(20, {{1, Value::uint(60)}});
    EXPECT_TRUE(invited) << (invited ? "" : invited.error().message.value_or("?"));
    pm::HandleId ha{}, hb{};
    if (!invited) return {ha, hb};
    const auto& bytes = *at(**invited, 1)->as_bytes();
    std::copy(bytes.begin(), bytes.end(), ha.begin());
    const std::string link = *at(**invited, 2)->as_text();
    auto joined = b.call(21, {{1, Value::text(link)}});
    EXPECT_TRUE(joined);
    if (!joined) return {ha, hb};
    const auto& jb = *at(**joined, 1)->as_bytes();
    std::copy(jb.begin(), jb.end(), hb.begin());
    return {ha, hb};
  }

  // Declared before the runtime and the nodes, so it is still there for the lines they log while
  // they stop. Both engines log into this one sink, which matters wherever a test counts lines.
  weftline_log::CaptureSink capture;
  weftline_async::Runtime rt{{.workers = 2}};
  std::unique_ptr<weftline_relay_testing::TestRelay> relay;  // only where the test pairs through it
  std::shared_ptr<weftline_async::VirtualClock> vclock = std::make_shared<weftline_async::VirtualClock>();
  // The nodes come after the runtime, the relay and the clock on purpose: members are destroyed in
  // reverse order, and each node's destructor still needs a working runtime for its shutdown.
  Node a{rt, "Desk", vclock};
  Node b{rt, "Laptop", vclock};
};

// Accepts the SAS on one side with key 2 set to true. It returns whether the call was accepted;
// the end of the pairing comes later as an event.
bool confirm(Node& n, const pm::HandleId& h) {
  auto e = handle_param(h);
  e.push_back({2, Value::boolean(true)});
  return n.call(22, std::move(e)).has_value();
}

// Needs an answer with a byte string under key 1 that is no longer than a `HandleId`.
pm::HandleId handle_of(const Value& answer) {
  pm::HandleId h{};
  const auto& bytes = *at(answer, 1)->as_bytes();
  std::copy(bytes.begin(), bytes.end(), h.begin());
  return h;
}

// The full direct road: invite, join, the same SAS on both sides, two confirmations, then trust.
// Virtual time never moves during the test body, so nothing in it may depend on a timeout.
TEST_F(PairingEngines, BothConfirmAndEachTrustsTheOther) {
  auto [ha, hb] = invite_and_join();
  ASSERT_TRUE(a.wait_events([&](auto&) { return a.sas_seen(); }));
  ASSERT_TRUE(b.wait_events([&](auto&) { return b.sas_seen(); }));
  const auto sa = a.of<pipc::events::SasShown>().at(0);
  const auto sb = b.of<pipc::events::SasShown>().at(0);
  EXPECT_EQ(sa.sas, sb.sas);
  EXPECT_EQ(sa.sas.size(), 6u);
  EXPECT_EQ(sa.remote_fingerprint, b.inner()->fingerprint);
  EXPECT_EQ(sb.remote_fingerprint, a.inner()->fingerprint);
  EXPECT_EQ(sa.remote_name, "Laptop");
  EXPECT_EQ(sb.remote_name, "Desk");
  // The two sides differ only in their first state, since the inviter waits while the joiner
  // dials. Compared before anyone confirms, so both lists have to end at `Sas`.
  EXPECT_EQ(a.states(), (std::vector{pipc::PairingState::Waiting, pipc::PairingState::Bound, pipc::PairingState::Sas}));
  EXPECT_EQ(b.states(), (std::vector{pipc::PairingState::Dialing, pipc::PairingState::Bound, pipc::PairingState::Sas}));

  ASSERT_TRUE(a.call(22, [&] {
    auto e = handle_param(ha);
    e.push_back({2, Value::boolean(true)});
    return e;
  }()));
  ASSERT_TRUE(b.call(22, [&] {
    auto e = handle_param(hb);
    e.push_back({2, Value::boolean(true)});
    return e;
  }()));
  ASSERT_TRUE(a.wait_events([&](auto&) { return a.done_seen(); }));
  ASSERT_TRUE(b.wait_events([&](auto&) { return b.done_seen(); }));
  for (auto* n : {&a, &b}) {
    auto* other = n == &a ? &b : &a;
    // Exactly one end per side: a second `PairingDone` for the same pairing would fail the size
    // check.
    const auto done = n->of<pipc::events::PairingDone>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].success);
    EXPECT_EQ(done[0].peer_id->text, other->peer_id());
    // The peer event comes before the end; the dialer, relay and discovery seams ran first.
    std::size_t peer_at = 0, done_at = 0;
    for (std::size_t i = 0; i < n->seen.size(); ++i) {
      if (n->seen[i].kind() == 1) peer_at = i;
      if (n->seen[i].kind() == 3) done_at = i;
    }
    EXPECT_LT(peer_at, done_at);
    const auto lines = n->fakes->log->lines();
    // A line that was never logged gets the position `lines.size()`. The chain of comparisons ends
    // with a check against that size, so it proves that all three lines exist as well as their
    // order.
    auto pos = [&](const std::string& l) { return std::find(lines.begin(), lines.end(), l) - lines.begin(); };
    EXPECT_LT(pos("ensure " + other->peer_id()), pos("relay wake"));
    EXPECT_LT(pos("relay wake"), pos("discovery peers 1"));
    EXPECT_LT(pos("discovery peers 1"), static_cast<std::ptrdiff_t>(lines.size()));
    // The inviter's session gave its permit back.
    EXPECT_EQ(n->inner()->accept_permits->available(), engine::kAcceptPermits);
    EXPECT_EQ(n->count("SELECT count(*) FROM peers WHERE status = 'trusted'"), 1);
  }
  EXPECT_EQ(a.states().back(), pipc::PairingState::Confirmed);
  // The joiner's row of the inviter has the address that worked, as a success.
  EXPECT_EQ(b.count("SELECT count(*) FROM peer_addresses WHERE source = 'pairing' AND last_success_at IS NOT NULL"), 1);
  // A was dialed and did not dial, so it has no address of B that it could record.
  EXPECT_EQ(a.count("SELECT count(*) FROM peer_addresses"), 0);
  // The invitation's private clipboard write was withdrawn with its end.
  EXPECT_TRUE(a.fakes->log->wait_for(fmt::format("clipboard withdraw {:02x}", fmt::join(ha, ""))));
  EXPECT_TRUE(a.inner()->pairings->list().empty());
  EXPECT_TRUE(b.inner()->pairings->list().empty());
}

// Checks the rejection from each side in turn on the same two engines, which also shows that a
// rejected pairing leaves them able to start another.
TEST_F(PairingEngines, NeverTrustedWithoutBothConfirmations) {
  // Cancel in state sas on either side is a rejection: both end with 114, no peers row.
  for (const bool cancel_on_a : {true, false}) {
    SCOPED_TRACE(cancel_on_a ? "inviter cancels" : "joiner cancels");
    // The events of the round before must go, or `sas_seen`, `done_seen` and `.at(0)` would answer
    // from them at once.
    a.seen.clear();
    b.seen.clear();
    auto [ha, hb] = invite_and_join();
    ASSERT_TRUE(a.wait_events([&](auto&) { return a.sas_seen(); }));
    ASSERT_TRUE(b.wait_events([&](auto&) { return b.sas_seen(); }));
    auto& canceller = cancel_on_a ? a : b;
    const auto& h = cancel_on_a ? ha : hb;
    ASSERT_TRUE(canceller.call(23, handle_param(h)));
    ASSERT_TRUE(a.wait_events([&](auto&) { return a.done_seen(); }));
    ASSERT_TRUE(b.wait_events([&](auto&) { return b.done_seen(); }));
    EXPECT_EQ(a.of<pipc::events::PairingDone>().at(0).error_code, 114u);
    EXPECT_EQ(b.of<pipc::events::PairingDone>().at(0).error_code, 114u);
    // Both engines write to the same sink, so whichever side cancels, one line about the local
    // user and one about the peer are expected in each round.
    EXPECT_FALSE(capture.find("pairing failed: the SAS was rejected by the local user").empty());
    EXPECT_FALSE(capture.find("pairing failed: the SAS was rejected by the peer").empty());
    // Without this the second round would find the first round's lines and pass on them.
    capture.clear();
    EXPECT_EQ(a.count("SELECT count(*) FROM peers"), 0);
    EXPECT_EQ(b.count("SELECT count(*) FROM peers"), 0);
  }
}

// Only B confirms. One confirmation must neither create trust nor stop the deadline for either
// side.
TEST_F(PairingEngines, AUserWhoNeverAnswersEndsBothWithSeven) {
  auto [ha, hb] = invite_and_join();
  ASSERT_TRUE(a.wait_events([&](auto&) { return a.sas_seen(); }));
  ASSERT_TRUE(b.wait_events([&](auto&) { return b.sas_seen(); }));
  ASSERT_TRUE(b.call(22, [&] {
    auto e = handle_param(hb);
    e.push_back({2, Value::boolean(true)});
    return e;
  }()));
  // Brackets the deadline in virtual time. The clock has not moved before this, so neither side
  // may end at any check up to 115 s. The call leaves the clock at 116 s, and the next one checks
  // from there up to 126 s, by which time both must have ended.
  EXPECT_FALSE(advance_until([&] { return a.done_seen() || b.done_seen(); }, 115));
  ASSERT_TRUE(advance_until([&] { return a.done_seen() && b.done_seen(); }, 10));
  EXPECT_EQ(a.of<pipc::events::PairingDone>().at(0).error_code, 7u);
  EXPECT_EQ(b.of<pipc::events::PairingDone>().at(0).error_code, 7u);
  EXPECT_EQ(a.count("SELECT count(*) FROM peers"), 0);
}

// Cancelling before a joiner is bound ends the canceller's own pairing with 205, unlike the 114 of
// a cancel in state sas. The first half cancels the inviter, the second half the joiner.
TEST_F(PairingEngines, CancelBeforeBindingOnEitherSide) {
  // The inviter cancels its waiting invitation: 205; a join of its link later ends with 110.
  auto invited = a.call(20, {});
  ASSERT_TRUE(invited);
  pm::HandleId ha{};
  const auto& bytes = *at(**invited, 1)->as_bytes();
  std::copy(bytes.begin(), bytes.end(), ha.begin());
  const std::string link = *at(**invited, 2)->as_text();
  ASSERT_TRUE(a.call(23, handle_param(ha)));
  ASSERT_TRUE(a.wait_events([&](auto&) { return a.done_seen(); }));
  EXPECT_EQ(a.of<pipc::events::PairingDone>().at(0).error_code, 205u);
  // The call itself succeeds although the invitation is gone: the joiner cannot tell from the
  // link, and learns it only by dialing.
  ASSERT_TRUE(b.call(21, {{1, Value::text(link)}}));
  ASSERT_TRUE(advance_until([&] { return b.done_seen(); }, 30));
  EXPECT_EQ(b.of<pipc::events::PairingDone>().at(0).error_code, 110u);
  const auto nobody = capture.find("pairing join: no inviter that accepts the code answered");
  ASSERT_EQ(nobody.size(), 1u);
  // No relay is configured on A, so the link names none and the joiner has only the direct address
  // to try.
  EXPECT_EQ(nobody[0].field("relay"), "not-offered");
  EXPECT_TRUE(capture.find("joining through the relay failed").empty());

  // The joiner cancels while dialing an inviter that never answers: one 205, nothing binds later.
  b.seen.clear();
  // Has to be set before the join, because `serve_one` reads the flag when the stream arrives.
  // From here on A accepts streams and says nothing, which keeps B in its dialing state.
  a.hold->store(true);
  auto silent = a.call(20, {});
  ASSERT_TRUE(silent);
  auto joined = b.call(21, {{1, Value::text(*at(**silent, 2)->as_text())}});
  ASSERT_TRUE(joined);
  pm::HandleId hb{};
  const auto& jb = *at(**joined, 1)->as_bytes();
  std::copy(jb.begin(), jb.end(), hb.begin());
  ASSERT_TRUE(b.call(23, handle_param(hb)));
  (void)advance_until([] { return false; }, 20);
  // Read only after about 20 virtual seconds, so a dial that outlived the cancel would have had
  // time to report a second end or a binding.
  const auto done = b.of<pipc::events::PairingDone>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].error_code, 205u);
  EXPECT_EQ(b.states(), (std::vector{pipc::PairingState::Dialing}));
}

// An invitation that nobody has joined yet gives way to a newer one and ends with 205. Once its
// code is consumed, it is the new call that is refused.
TEST_F(PairingEngines, ASecondInviteReplacesTheFirstUntilAJoinerIsBound) {
  auto first = a.call(20, {});
  ASSERT_TRUE(first);
  auto second = a.call(20, {});
  ASSERT_TRUE(second);
  ASSERT_TRUE(a.wait_events([&](auto&) { return a.done_seen(); }));
  const auto& first_handle = *at(**first, 1)->as_bytes();
  const auto ended = a.of<pipc::events::PairingDone>().at(0).handle.bytes;
  EXPECT_TRUE(std::equal(ended.begin(), ended.end(), first_handle.begin(), first_handle.end()));
  EXPECT_EQ(a.of<pipc::events::PairingDone>().at(0).error_code, 205u);
  EXPECT_EQ(a.inner()->pairings->list().size(), 1u);
  // Once a joiner's proof was accepted on it, a new invitation is refused.
  auto open = a.inner()->pairings->open_invite();
  // `open_invite` gives the open invitation, whose second part can be consumed. Doing so by hand
  // puts the manager into the state after an accepted proof, without a real joiner.
  ASSERT_TRUE(open);
  ASSERT_TRUE(open->second->consume());
  EXPECT_EQ(a.call(20, {}).error(), ApiError(ErrorCode::PolicyDenied, "a pairing is in progress"));
  // The refused call must leave the bound invitation in the list and add none of its own.
  EXPECT_EQ(a.inner()->pairings->list().size(), 1u);
}

TEST_F(PairingEngines, ABadTtlIsRefusedBeforeTheDatabaseIsRead) {
  // With the relay table gone every read of the relay setup fails; a bad ttl never gets there.
  a.exec("ALTER TABLE relays RENAME TO relays_gone");
  // 0 and 181 are the nearest values outside the range of 1 to 180, so they pin both of its ends.
  for (const std::uint64_t ttl : {0u, 181u})
    EXPECT_EQ(a.call(20, {{1, Value::uint(ttl)}}).error(), ApiError::invalid("ttl must be 1..=180 seconds"));
  // The counterpart to the loop above: a valid ttl goes on to the relay setup and fails there.
  // Without this, the loop would not show that the missing table can be noticed at all.
  const auto valid = a.call(20, {{1, Value::uint(60)}});
  ASSERT_FALSE(valid);
  EXPECT_NE(valid.error().code, ErrorCode::IpcInvalidParams);
  a.exec("ALTER TABLE relays_gone RENAME TO relays");
  EXPECT_TRUE(a.inner()->pairings->list().empty());
}

// Separates two kinds of refusal: a value of the wrong type or size is a schema error, while a
// well-formed value that cannot be used is an invalid parameter with a text of its own.
TEST_F(PairingEngines, InviteChecksItsTtlAndRelayChoice) {
  struct Case {
    Entries params;
    ApiError error;
  };
  std::vector<Case> cases;
  cases.push_back({{{1, Value::uint(0)}}, ApiError::invalid("ttl must be 1..=180 seconds")});
  cases.push_back({{{1, Value::uint(181)}}, ApiError::invalid("ttl must be 1..=180 seconds")});
  // 2^32 does not fit into 32 bits, so it fails as a schema error before the range check that
  // refuses 181.
  cases.push_back({{{1, Value::uint(std::uint64_t{1} << 32)}}, ApiError::schema()});
  cases.push_back({{{1, Value::text("60")}}, ApiError::schema()});
  cases.push_back({{{2, Value::uint(1)}}, ApiError::schema()});
  // Asking for a relay where none is configured is refused, instead of quietly handing out a link
  // without one.
  cases.push_back({{{2, Value::boolean(true)}}, ApiError::invalid("no relay is configured on this device")});
  for (auto& c : cases) {
    auto r = a.call(20, std::move(c.params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_TRUE(a.inner()->pairings->list().empty());
  // Without a relay: the link has no relay key and the answer comes at once, class absent.
  auto r = a.call(20, {{1, Value::uint(1)}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(at(**r, 4));
  const std::string link = *at(**r, 2)->as_text();
  EXPECT_EQ(link.find("relay="), std::string::npos);
  // The keys live in the part after the '#'. The comparisons below pin their order: v, name, pk,
  // addrs, cap.
  const auto keys = link.substr(link.find('#') + 1);
  EXPECT_LT(keys.find("v="), keys.find("name="));
  EXPECT_LT(keys.find("name="), keys.find("pk="));
  EXPECT_LT(keys.find("pk="), keys.find("addrs="));
  EXPECT_LT(keys.find("addrs="), keys.find("cap="));
  EXPECT_EQ(keys.find("platform="), std::string::npos);
  // A ttl of 1 that nobody joins ends with 110.
  a.seen.clear();
  // Checked at 0, 1 and 2 virtual seconds, so a ttl of 1 has to end within that.
  ASSERT_TRUE(advance_until([&] { return a.done_seen(); }, 2));
  EXPECT_EQ(a.of<pipc::events::PairingDone>().at(0).error_code, 110u);
  EXPECT_FALSE(a.of<pipc::events::PairingDone>().at(0).relay_class);
}

// The URL of a relay where nothing listens: a loopback port just let go of, so an invitation's
// slot fails its first registration at once.
std::string dead_relay_url(const std::string& path) {
  asio::io_context io;
  // The system picks the port, and the probe closes when the function returns, after its number
  // has gone into the URL.
  asio::ip::tcp::acceptor probe(io, asio::ip::tcp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  return "wss://127.0.0.1:" + std::to_string(probe.local_endpoint().port()) + path;
}

// For relays that are never reached: the 32 token bytes are filler, since nothing listens at the
// URLs passed here. The last flag marks the relay as shared, which decides which one an invitation
// takes.
void configure_relay(Node& n, const std::string& url, bool shared) {
  ASSERT_TRUE(n.call(
      71, {{1, Value::text(url)}, {2, Value::bytes(std::vector<std::uint8_t>(32, 7))}, {3, Value::boolean(shared)}}));
}

// Empty when the link names no relay. A link that does not parse also gives an empty result, but
// records a test failure first.
std::optional<std::string> relay_in_link(const Value& invited) {
  auto link = weftline_protocol::uri::PairingUri::parse(*at(invited, 2)->as_text());
  EXPECT_TRUE(link);
  return link ? link->relay : std::nullopt;
}

TEST_F(PairingEngines, InviteTakesTheSharedRelayElseTheFirstAndNoneWhenTold) {
  // The paths differ so that the URLs can be told apart even if the system hands out the same port
  // twice.
  const auto one = dead_relay_url("/one"), two = dead_relay_url("/two"), three = dead_relay_url("/three");
  configure_relay(a, one, false);
  configure_relay(a, two, false);
  // Told not to use one: no relay in the link and no slot.
  auto none = a.call(20, {{2, Value::boolean(false)}});
  ASSERT_TRUE(none);
  EXPECT_FALSE(relay_in_link(**none));
  EXPECT_FALSE(at(**none, 4));
  // Looks at the engine's task list as well as the link, since a slot task could run although the
  // link says nothing of a relay.
  const auto names = a.inner()->task_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "pairing slot"), 0);
  // None shared: the first; then a shared one, though added last.
  auto first = a.call(20, {});
  ASSERT_TRUE(first);
  EXPECT_EQ(relay_in_link(**first), one);
  configure_relay(a, three, true);
  auto shared = a.call(20, {});
  ASSERT_TRUE(shared);
  EXPECT_EQ(relay_in_link(**shared), three);
}

// The only interface is a loopback that is down, so address selection finds nothing.
class NoUsableInterface final : public engine::netmon::InterfaceSource {
 public:
  engine::netmon::AddressSet addresses() override { return {}; }
  std::vector<engine::netmon::IpAddr> own_addresses() override { return {}; }
  std::vector<engine::netmon::NetInterface> interfaces() override {
    return {{"lo", asio::ip::make_address("127.0.0.1"), false, false}};
  }
};

// An invitation needs at least one way in, an address or a relay. The same node is asked without
// either, then with a relay, then with a relay it must not use.
TEST_F(PairingEngines, WithoutAnAddressOnlyARelayMakesALink) {
  // A local node, so it is shut down at the end of the test body while the fixture's runtime and
  // clock are still there.
  Node c{rt, "Tablet", vclock};
  // Must be set before `start()`, which copies it into the options.
  c.network_watch = engine::NetworkWatch::host_unwatched(std::make_unique<NoUsableInterface>());
  c.start();
  const auto no_route = ApiError::invalid("the device has no address to put into the link and no relay is set");
  EXPECT_EQ(c.call(20, {}).error(), no_route);
  // Configured while the engine runs; the next invitation has to pick it up without a restart.
  configure_relay(c, dead_relay_url("/relay"), false);
  auto relayed = c.call(20, {});
  ASSERT_TRUE(relayed);
  const std::string link = *at(**relayed, 2)->as_text();
  EXPECT_NE(link.find("relay="), std::string::npos);
  EXPECT_EQ(link.find("addrs="), std::string::npos);
  // Back to the first refusal, because key 2 set to false rules out the relay that made the link
  // possible a moment ago.
  EXPECT_EQ(c.call(20, {{2, Value::boolean(false)}}).error(), no_route);
  EXPECT_EQ(c.inner()->pairings->list().size(), 1u);  // a refused call leaves nothing
}

// A refused join may leave no list entry, no event and no task. The second half swaps the join
// task for a recorder, to check the order of registering and starting.
TEST_F(PairingEngines, JoinRefusalsLeaveNothingAndAJoinRegistersBeforeItStarts) {
  // Not a link; a used code.
  EXPECT_EQ(b.call(21, {{1, Value::text("https://example.com/")}}).error(), ApiError::invalid("not a pairing URI"));
  EXPECT_EQ(b.call(21, {{1, Value::text("")}}).error(), ApiError::schema());
  // An empty text and one of 2049 characters are refused by the schema and never looked at as
  // links, whereas the well-formed web address above gets as far as "not a pairing URI".
  EXPECT_EQ(b.call(21, {{1, Value::text(std::string(2049, 'x'))}}).error(), ApiError::schema());
  auto invited = a.call(20, {});
  ASSERT_TRUE(invited);
  const std::string link = *at(**invited, 2)->as_text();
  auto parsed = weftline_protocol::uri::PairingUri::parse(link);
  ASSERT_TRUE(parsed);
  // A used code is kept as the BLAKE2s hash of the link's capability. Recording it by hand makes
  // the join below meet a code that was already used, without pairing first.
  const auto cap_hash = weftline_crypto::hash::blake2s({parsed->cap.bytes()});
  const auto now = static_cast<std::int64_t>(engine::now_ms());
  // Recorded with an end 180,000 ms from now, which is the longest ttl an invitation can have.
  auto recorded = b.block_on(b.inner()->pairing_store->record_used_code(cap_hash, now, now + 180'000));
  ASSERT_TRUE(recorded);
  EXPECT_EQ(b.call(21, {{1, Value::text(link)}}).error(), ApiError(ErrorCode::PairingConsumed));
  EXPECT_TRUE(b.inner()->pairings->list().empty());
  b.poll();
  EXPECT_TRUE(b.seen.empty());
  const auto names = b.inner()->task_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), "pairing join"), 0);

  // The join task finds its handle registered when its start signal arrives.
  auto order = std::make_shared<Log>();
  // Replaces the real join, so nothing is dialed and the link is ignored. The recorder only looks
  // at the pairing list once its start signal has come.
  b.inner()->pairings->join_runner = [order](std::shared_ptr<engine::Inner> inner,
                                             weftline_async::OneshotReceiver<std::monostate> start, pm::HandleId id,
                                             weftline_protocol::uri::PairingUri) {
    return recording_join(order, std::move(inner), std::move(start), id);
  };
  auto other = a.call(20, {});
  ASSERT_TRUE(other);
  ASSERT_TRUE(b.call(21, {{1, Value::text(*at(**other, 2)->as_text())}}));
  ASSERT_TRUE(order->wait_for("registered"));
  // "registered" after "signalled" is the point: had the task been signalled before its handle was
  // in the list, the last line would be missing.
  EXPECT_EQ(order->lines(), (std::vector<std::string>{"spawned", "signalled", "registered"}));
  // The recorder returns without ending the pairing, so its entry stays.
  EXPECT_EQ(b.inner()->pairings->list().size(), 1u);
  ASSERT_TRUE(b.wait_events([&](auto&) { return !b.states().empty(); }));
  EXPECT_EQ(b.states(), (std::vector{pipc::PairingState::Dialing}));
}

// A join whose link names only a port where nothing listens ends with 110 at the first
// refusal: no virtual time passes, and far less real time than the transport's own 10-s limit.
TEST_F(PairingEngines, AJoinToAnAddressThatRefusesEndsAtOnce) {
  auto invited = a.call(20, {{1, Value::uint(60)}});
  ASSERT_TRUE(invited);
  auto link = weftline_protocol::uri::PairingUri::parse(*at(**invited, 2)->as_text());
  ASSERT_TRUE(link);
  // The case depends on this: with a relay in the link the joiner would have a second way to try.
  ASSERT_FALSE(link->relay);
  std::uint16_t closed = 0;
  {
    // The probe is a UDP socket because the joiner dials with QUIC. It is closed at the end of
    // this block, before the link is used, so that the port refuses.
    asio::ip::udp::socket probe(rt.executor(), asio::ip::udp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
    closed = probe.local_endpoint().port();
  }
  // Replaces A's real addresses, so A stays reachable but the link no longer leads to it.
  link->addrs = {weftline_protocol::uri::SocketAddress::v4({127, 0, 0, 1}, closed)};
  auto rewritten = link->to_uri();
  ASSERT_TRUE(rewritten);

  const auto virtual_start = vclock->now();
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(b.call(21, {{1, Value::text(std::string(rewritten->view()))}}));
  ASSERT_TRUE(b.wait_events([&](auto&) { return b.done_seen(); }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  // Only the test moves this clock, so the check guards against an advance creeping into the test,
  // which could let a timeout end the join instead of the refusal.
  EXPECT_EQ(vclock->now(), virtual_start);
  const auto done = b.of<pipc::events::PairingDone>();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_FALSE(done[0].success);
  EXPECT_EQ(done[0].error_code, 110u);
  EXPECT_EQ(capture.find("pairing join: no inviter that accepts the code answered").size(), 1u);
  a.poll();
  EXPECT_FALSE(a.done_seen());  // the invitation stays open
}

// The same two engines with a test relay whose CA both accept. The log level goes to debug before
// they start, because the test waits for the "direct candidates" line, and back to info after the
// teardown so that later tests are not affected.
class PairingThroughRelay : public PairingEngines {
 protected:
  bool relayed() const override { return true; }
  void SetUp() override {
    weftline_log::set_filter(*weftline_log::Filter::parse("debug"));
    PairingEngines::SetUp();
  }
  void TearDown() override {
    PairingEngines::TearDown();
    weftline_log::set_filter(weftline_log::Filter::info());
  }
};

// A UDP socket that loses every packet until `refuse` is set; from then on it answers each
// QUIC long-header packet with a version negotiation offering only a reserved version, which
// ends the client's handshake at once (so no dial outlives the test).
asio::awaitable<void> lose_then_refuse(std::shared_ptr<asio::ip::udp::socket> sink,
                                       std::shared_ptr<std::atomic<bool>> refuse,
                                       std::shared_ptr<std::atomic<int>> refused) {
  std::array<std::uint8_t, 2048> buf{};
  for (;;) {
    asio::ip::udp::endpoint from;
    // With `as_tuple` an error comes back as a value instead of an exception, so a closed socket
    // simply ends the loop.
    auto [ec, n] = co_await sink->async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Seven bytes are the least that hold the first byte, four bytes of version and two length
    // bytes when both connection ids are empty. The top bit of the first byte marks a long header.
    if (!refuse->load() || n < 7 || (buf[0] & 0x80) == 0) continue;
    const std::size_t dcid = buf[5];
    // Checked before the source id's length is read, since that byte lies at 6 + `dcid`. With a
    // destination id of 8 bytes it is at offset 14 and the packet needs at least 15 bytes.
    if (7 + dcid > n) continue;
    const std::size_t scid = buf[6 + dcid];
    if (7 + dcid + scid > n) continue;
    // A long-header first byte followed by version 0, which is how QUIC marks a version
    // negotiation.
    std::vector<std::uint8_t> vn{0x80, 0, 0, 0, 0};
    // The ids go back swapped: the client's source id becomes the destination and its destination
    // id the source. A client ignores a version negotiation whose ids do not match its own.
    vn.push_back(static_cast<std::uint8_t>(scid));
    vn.insert(vn.end(), buf.begin() + static_cast<std::ptrdiff_t>(7 + dcid),
              buf.begin() + static_cast<std::ptrdiff_t>(7 + dcid + scid));
    vn.push_back(static_cast<std::uint8_t>(dcid));
    vn.insert(vn.end(), buf.begin() + 6, buf.begin() + static_cast<std::ptrdiff_t>(6 + dcid));
    // Of the form 0x?a?a?a?a, which QUIC reserves, so no client can choose it and the attempt has
    // to end.
    constexpr std::array<std::uint8_t, 4> kReserved{0x0a, 0x1a, 0x2a, 0x3a};
    vn.insert(vn.end(), kReserved.begin(), kReserved.end());
    auto [wec, wn] = co_await sink->async_send_to(asio::buffer(vn), from, asio::as_tuple(asio::use_awaitable));
    (void)wn;
    // Counts only answers that were really sent; the test waits on this number before it stops the
    // task.
    if (!wec) ++*refused;
  }
}

// The direct attempt goes to a socket that stays silent, and the relay joins the race only after a
// delay. The test pins that delay first, then checks that a relayed pairing ends like a direct
// one, apart from the recorded address.
TEST_F(PairingThroughRelay, ALinkWhoseAddressLosesEveryPacketPairsThroughTheRelay) {
  ASSERT_TRUE(
      a.call(71, {{1, Value::text(relay->url())}, {2, Value::bytes(relay->issue_token())}, {3, Value::boolean(true)}}));
  auto invited = a.call(20, {{1, Value::uint(60)}});
  ASSERT_TRUE(invited);
  EXPECT_FALSE(at(**invited, 4));  // the slot is registered
  const auto ha = handle_of(**invited);
  // The link's only address is a UDP socket that reads nothing and answers nothing.
  auto sink = std::make_shared<asio::ip::udp::socket>(
      rt.executor(), asio::ip::udp::endpoint{asio::ip::make_address("127.0.0.1"), 0});
  const auto sink_port = sink->local_endpoint().port();
  auto refuse = std::make_shared<std::atomic<bool>>(false);
  auto refused = std::make_shared<std::atomic<int>>(0);
  auto sinking = weftline_async::spawn(rt.executor(), lose_then_refuse(sink, refuse, refused));
  auto link = weftline_protocol::uri::PairingUri::parse(*at(**invited, 2)->as_text());
  ASSERT_TRUE(link);
  ASSERT_TRUE(link->relay);
  // A's real addresses go and the sink's takes their place, while the relay stays in the link.
  // Otherwise the direct dial would win at once.
  link->addrs = {weftline_protocol::uri::SocketAddress::v4({127, 0, 0, 1}, sink_port)};
  auto rewritten = link->to_uri();
  ASSERT_TRUE(rewritten);
  // The baseline for counting: a further request at the relay can only be the joiner's.
  const auto requests = relay->seen().size();  // the slot's registration among them

  auto joined = b.call(21, {{1, Value::text(std::string(rewritten->view()))}});
  ASSERT_TRUE(joined);
  const auto hb = handle_of(**joined);
  // The race has begun with its direct attempt once the candidates are logged.
  ASSERT_TRUE(b.wait_events([&](auto&) { return !capture.find("direct candidates").empty(); }));
  // The clock moves only now that the race is known to run; time moved earlier would not count
  // towards its delay. At 1,400 ms there must be no request yet, and the 100 ms further down
  // complete the 1,500 ms.
  vclock->advance(std::chrono::milliseconds(1'400));
  // Real time for a request that comes too early to reach the relay and be counted.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(relay->seen().size(), requests);  // no join request yet
  vclock->advance(std::chrono::milliseconds(100));
  ASSERT_TRUE(b.wait_events([&](auto&) { return relay->seen().size() == requests + 1; }));

  ASSERT_TRUE(a.wait_events([&](auto&) { return a.sas_seen(); }));
  ASSERT_TRUE(b.wait_events([&](auto&) { return b.sas_seen(); }));
  EXPECT_EQ(a.of<pipc::events::SasShown>().at(0).sas, b.of<pipc::events::SasShown>().at(0).sas);
  EXPECT_EQ(a.states(), (std::vector{pipc::PairingState::Waiting, pipc::PairingState::Bound, pipc::PairingState::Sas}));
  EXPECT_EQ(b.states(), (std::vector{pipc::PairingState::Dialing, pipc::PairingState::Bound, pipc::PairingState::Sas}));
  ASSERT_TRUE(confirm(a, ha));
  ASSERT_TRUE(confirm(b, hb));
  ASSERT_TRUE(a.wait_events([&](auto&) { return a.done_seen(); }));
  ASSERT_TRUE(b.wait_events([&](auto&) { return b.done_seen(); }));
  for (auto* n : {&a, &b}) {
    auto* other = n == &a ? &b : &a;
    const auto done = n->of<pipc::events::PairingDone>();
    ASSERT_EQ(done.size(), 1u);
    EXPECT_TRUE(done[0].success);
    EXPECT_EQ(done[0].peer_id->text, other->peer_id());
    EXPECT_EQ(n->count("SELECT count(*) FROM peers WHERE status = 'trusted'"), 1);
    EXPECT_EQ(n->inner()->accept_permits->available(), engine::kAcceptPermits);
  }
  // A relayed win records no address as a success.
  EXPECT_EQ(b.count("SELECT count(*) FROM peer_addresses WHERE last_success_at IS NOT NULL"), 0);
  // A given-up direct dial that still runs ends at its next retransmission (on a slow machine
  // it may have ended by itself already, at the transport's own limit).
  refuse->store(true);
  (void)b.wait_events([&](auto&) { return *refused > 0; });
  // Aborted and then joined, so the task has ended before the test goes on to tear down.
  sinking.abort();
  (void)b.block_on(sinking.join());
}

// An invitation's pairing slot at the test relay: a refused token, retries, then success.
class PairingSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    // Debug level before the engine starts, because the tests follow the slot through its log
    // lines.
    weftline_log::set_filter(*weftline_log::Filter::parse("debug"));
    relay = weftline_relay_testing::TestRelay::start(rt.executor());
    a.roots.push_back(relay->ca().der());
    a.start();
  }
  void TearDown() override { weftline_log::set_filter(weftline_log::Filter::info()); }
  void add_relay(std::vector<std::uint8_t> token) { add_relay(a, std::move(token)); }
  void add_relay(Node& n, std::vector<std::uint8_t> token) {
    ASSERT_TRUE(
        n.call(71, {{1, Value::text(relay->url())}, {2, Value::bytes(std::move(token))}, {3, Value::boolean(true)}}));
    // The relay client builds its TLS context at its first connection, which under a
    // sanitizer on a busy machine takes longer than the virtual seconds these tests move in
    // its meantime: build it here, before any time moves.
    (void)n.inner()->relay_client->tls().anchor_count();
  }
  // Whether an invitation's slot task still runs (finished tasks leave the list at a spawn).
  bool slot_running(Node& n) {
    // The probe ends at once and does no work. Adding it is what clears finished tasks from the
    // list, so that a slot which has ended is not counted.
    n.inner()->spawn("probe", weftline_async::spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; }()));
    const auto names = n.inner()->task_names();
    return std::count(names.begin(), names.end(), "pairing slot") > 0;
  }
  // pair.invite while virtual time moves a second at a time, for an answer that waits on it.
  ipc::DispatchOutcome invite_while_time_moves(Node& n, std::uint32_t ttl) {
    // The call blocks until it is answered, so it runs on a second thread while this one moves the
    // clock. Each virtual second costs 50 ms of real time, and an answer that needs 3 virtual
    // seconds comes after a few rounds.
    auto answer = std::async(std::launch::async, [&] { return n.call(20, {{1, Value::uint(ttl)}}); });
    while (answer.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready)
      vclock->advance(std::chrono::seconds(1));
    return answer.get();
  }
  // Counts since the sink was last cleared, for all engines that log into it.
  std::size_t registrations() const { return capture.find("pairing slot registered at the relay").size(); }
  // The slot's rendezvous id and a relay client for joiners of it.
  struct Joining {
    std::shared_ptr<weftline_relay_client::connect::RelayClient> client;
    weftline_relay_client::connect::RelayTarget target;
    std::array<std::uint8_t, 32> rendezvous{};
  };
  // Builds what a joiner knows from the link alone. The rendezvous id is derived from the
  // capability, so it meets the slot that the inviter registered, and the token is a fresh one
  // from the relay. If the link does not parse, the id stays zero and the failure is recorded.
  Joining joining(Node& n, const Value& invited) {
    auto link = weftline_protocol::uri::PairingUri::parse(*at(invited, 2)->as_text());
    EXPECT_TRUE(link);
    Joining j{std::make_shared<weftline_relay_client::connect::RelayClient>(
                  *weftline_relay_client::connect::RelayClient::create(n.roots, vclock)),
              {relay->url(), weftline_protocol::secret::SecretBytes(relay->issue_token())},
              {}};
    if (link) j.rendezvous = *weftline_crypto::derive::rendezvous_id_for_major(link->cap.bytes(), 1);
    return j;
  }
  // Virtual seconds moved, one at a time with a real pause, until `done`; -1 if never.
  int step_until(const std::function<bool()>& done, int rounds = 200) {
    // Returns how many virtual seconds it took, at most 10. After each step the condition gets up
    // to `rounds` times 10 ms of real time, 2 s by default, so a slow machine does not add steps
    // to the count.
    for (int i = 0; i < 10; ++i) {
      vclock->advance(std::chrono::seconds(1));
      if (wait_for(done, rounds)) return i + 1;
    }
    return -1;
  }
  // Waits in real time only, about 20 s by default. Passing here therefore also shows that no
  // virtual time was needed.
  bool wait_for(const std::function<bool()>& done, int rounds = 2000) {
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  // The "attempts" field of each matching line in order, with "-" where a line has none, so that a
  // missing field shows up in the comparison.
  std::vector<std::string> attempts(std::string_view message) {
    std::vector<std::string> out;
    for (const auto& r : capture.find(message)) out.push_back(r.field("attempts").value_or("-"));
    return out;
  }

  weftline_log::CaptureSink capture;
  weftline_async::Runtime rt{{.workers = 2}};
  std::unique_ptr<weftline_relay_testing::TestRelay> relay;
  std::shared_ptr<weftline_async::VirtualClock> vclock = std::make_shared<weftline_async::VirtualClock>();
  Node a{rt, "Desk", vclock};
};

TEST_F(PairingSlot, ARefusedTokenIsRetriedEveryTwoSecondsUntilItRegisters) {
  // The first three registrations are refused with HTTP 401, the fourth goes through.
  auto refused = std::make_shared<std::atomic<int>>(0);
  relay->set_script(
      [refused](const weftline_relay_testing::SeenRequest&) -> std::optional<weftline_relay_testing::Script> {
        // `fetch_add` returns the value before the increment: requests one to three see 0, 1 and 2
        // and get the 401, the fourth sees 3. An empty result leaves the request to the relay's
        // normal handling.
        if (refused->fetch_add(1) >= 3) return std::nullopt;
        weftline_relay_testing::Script s;
        s.kind = weftline_relay_testing::Script::Kind::raw;
        s.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
        return s;
      });
  add_relay(relay->issue_token());
  auto invited = a.call(20, {{1, Value::uint(30)}});
  ASSERT_TRUE(invited);
  ASSERT_TRUE(at(**invited, 4));
  EXPECT_EQ(*at(**invited, 4)->as_unsigned(), 4u);  // token-refused, plus one
  // The link names the relay although its first registration was refused, since the slot is still
  // being retried and may be there when someone joins.
  EXPECT_NE(at(**invited, 2)->as_text()->find("relay="), std::string::npos);
  ASSERT_TRUE(wait_for([&] { return !capture.find("pairing slot not registered at the relay; retrying").empty(); }));
  const auto warned = capture.find("pairing slot not registered at the relay; retrying");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("class"), "token-refused");
  // The class in the answer is only a snapshot; the list carries the current one, which is cleared
  // further down once the slot is registered.
  EXPECT_EQ(a.inner()->pairings->list().at(0).relay_class, pipc::PairRelayClass::TokenRefused);
  // One attempt per 2 s of virtual time.
  for (std::size_t n : {1u, 2u}) {
    // Waits for exactly `n` repeated failures, so each round measures the pause before one
    // attempt. The first failure is logged with a different message and does not count here.
    const int took = step_until([&] { return attempts("pairing slot registration failed again").size() == n; });
    EXPECT_TRUE(took == 2 || took == 3) << took;  // 3 when a step landed before the pause began
  }
  EXPECT_EQ(attempts("pairing slot registration failed again"), (std::vector<std::string>{"2", "3"}));
  const int took =
      step_until([&] { return !capture.find("pairing slot registered at the relay after failures").empty(); });
  EXPECT_TRUE(took == 2 || took == 3) << took;
  // Three failures came before the success, and the line reports that number.
  EXPECT_EQ(attempts("pairing slot registered at the relay after failures"), (std::vector<std::string>{"3"}));
  // Still one: only the first failure warns, so a relay that keeps refusing does not fill the log
  // with warnings.
  EXPECT_EQ(capture.find("pairing slot not registered at the relay; retrying").size(), 1u);
  ASSERT_TRUE(wait_for([&] { return !a.inner()->pairings->list().at(0).relay_class.has_value(); }));
  // Cancelling the invitation ends the slot task at once.
  pm::HandleId h{};
  const auto& bytes = *at(**invited, 1)->as_bytes();
  std::copy(bytes.begin(), bytes.end(), h.begin());
  ASSERT_TRUE(a.call(23, handle_param(h)));
  ASSERT_TRUE(wait_for([&] {
    const auto names = a.inner()->task_names();
    // Looks at the list first. Only if the slot is still there does it add a probe, which makes
    // finished tasks leave, and looks again.
    return std::count(names.begin(), names.end(), "pairing slot") == 0 || [&] {
      // Finished tasks leave the list at the next spawn.
      a.inner()->spawn("probe", weftline_async::spawn(rt.executor(), []() -> asio::awaitable<void> { co_return; }()));
      const auto again = a.inner()->task_names();
      return std::count(again.begin(), again.end(), "pairing slot") == 0;
    }();
  }));
}

TEST_F(PairingSlot, AnInvitationNobodyJoinsEndsWithTheLastRelayClass) {
  // Every request gets the 503, so the slot never registers during the invitation's 5 seconds.
  relay->set_script([](const weftline_relay_testing::SeenRequest&) -> std::optional<weftline_relay_testing::Script> {
    weftline_relay_testing::Script s;
    s.kind = weftline_relay_testing::Script::Kind::raw;
    s.raw = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    return s;
  });
  add_relay(relay->issue_token());
  auto invited = a.call(20, {{1, Value::uint(5)}});
  ASSERT_TRUE(invited);
  EXPECT_EQ(*at(**invited, 4)->as_unsigned(), 2u);  // unreachable, plus one
  (void)drain(*a.client->outbox());
  // At most 10 virtual seconds, twice the ttl, with up to 200 ms of real time after each for the
  // end to arrive. The outbox was emptied just before, so the event found is the end of this
  // invitation.
  ASSERT_GT(step_until(
                [&] {
                  a.poll();
                  return a.done_seen();
                },
                20),
            0);
  const auto done = a.of<pipc::events::PairingDone>().at(0);
  EXPECT_EQ(done.error_code, 110u);
  // The end with 110 carries the reason the slot was failing, which tells a user more than that
  // nobody came. Without a relay the same end has no class.
  EXPECT_EQ(done.relay_class, pipc::PairRelayClass::Unreachable);
}

// A joiner through the relay that sends one kind byte and goes.
asio::awaitable<bool> join_slot_with(std::shared_ptr<weftline_relay_client::connect::RelayClient> client,
                                     weftline_relay_client::connect::RelayTarget target,
                                     std::array<std::uint8_t, 32> rendezvous, std::uint8_t kind) {
  namespace rc = weftline_relay_client::connect;
  auto opening = rc::open_socket(*client, target, {"weftline.v1"}, true);
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  weftline_protocol::relay::RelayMessage join = weftline_protocol::relay::JoinSlot{rendezvous};
  auto sending = rc::send_message(opened->socket, join);
  auto sent = co_await std::move(sending);
  if (!sent) co_return false;
  // The relay's answer has to be read as a message before the socket becomes a byte stream,
  // otherwise it would be taken for the other side's data.
  auto expecting = rc::expect_message(std::chrono::seconds(10), opened->socket);
  auto joined = co_await std::move(expecting);
  if (!joined) co_return false;
  weftline_transport::ByteStream stream(weftline_transport::ws::WsStream::dialing(std::move(opened->socket)));
  // Only the kind byte goes out. When the coroutine returns, the stream is destroyed, so the
  // engine sees a joiner that leaves right after it.
  const std::array<std::byte, 1> byte{std::byte{kind}};
  auto writing = weftline_transport::write_all(stream, byte);
  auto written = co_await std::move(writing);
  co_return written.has_value();
}

// A joiner through the relay that sends nothing and stays until the other side goes:
// `state` is 1 once joined, 2 once the other side went, -1 when the join failed.
asio::awaitable<void> silent_joiner(std::shared_ptr<weftline_relay_client::connect::RelayClient> client,
                                    weftline_relay_client::connect::RelayTarget target,
                                    std::array<std::uint8_t, 32> rendezvous, std::shared_ptr<std::atomic<int>> state) {
  namespace rc = weftline_relay_client::connect;
  auto opening = rc::open_socket(*client, target, {"weftline.v1"}, true);
  auto opened = co_await std::move(opening);
  if (!opened) {
    *state = -1;
    co_return;
  }
  weftline_protocol::relay::RelayMessage join = weftline_protocol::relay::JoinSlot{rendezvous};
  auto sending = rc::send_message(opened->socket, join);
  auto sent = co_await std::move(sending);
  // Waited for even if the send failed; both results are checked together below, and either
  // failure sets the state to -1.
  auto expecting = rc::expect_message(std::chrono::seconds(10), opened->socket);
  auto joined = co_await std::move(expecting);
  if (!sent || !joined) {
    *state = -1;
    co_return;
  }
  weftline_transport::ByteStream stream(weftline_transport::ws::WsStream::dialing(std::move(opened->socket)));
  *state = 1;
  std::array<std::byte, 256> buf{};
  for (;;) {
    // Nothing is expected here. The read serves to notice that the engine or the relay has closed
    // the stream.
    auto reading = stream.read_some(buf);
    auto got = co_await std::move(reading);
    if (!got || *got == 0) break;
  }
  *state = 2;
}

// The relay's side of a registration that it confirms and then loses.
std::optional<weftline_relay_testing::Script> confirm_then_drop() {
  weftline_relay_testing::Script s;
  s.protocol = "weftline.v1";
  s.run = [](weftline_relay_testing::ServerSocket& socket) -> asio::awaitable<void> {
    // Reads the registration before it answers, so the slot sees an ordinary exchange and counts
    // as registered.
    auto request = co_await socket.read();
    if (!request) co_return;
    auto sending =
        socket.send_binary(weftline_protocol::relay::RelayMessage(weftline_protocol::relay::Waiting{0}).encode_zeroizing());
    (void)co_await std::move(sending);
    // Cuts the connection right after the confirmation, which the slot then has to treat as a loss
    // and not as a failed registration.
    socket.drop();
  };
  return s;
}

TEST_F(PairingSlot, ALostSlotWarnsAndRegistersAgainTwoSecondsLater) {
  auto answered = std::make_shared<std::atomic<int>>(0);
  relay->set_script([answered](const weftline_relay_testing::SeenRequest&) {
    // Only the first request gets the script. The second is left to the relay, so the new
    // registration really holds.
    return answered->fetch_add(1) == 0 ? confirm_then_drop() : std::nullopt;
  });
  add_relay(relay->issue_token());
  auto invited = a.call(20, {{1, Value::uint(60)}});
  ASSERT_TRUE(invited);
  EXPECT_FALSE(at(**invited, 4));  // it was registered before it was lost
  ASSERT_TRUE(wait_for([&] {
    const auto l = a.inner()->pairings->list();
    return !l.empty() && l[0].relay_class == pipc::PairRelayClass::Unreachable;
  }));
  const auto lost = capture.find("pairing slot lost at the relay; registering it again");
  ASSERT_EQ(lost.size(), 1u);
  EXPECT_EQ(lost[0].level, weftline_log::Level::warn);
  EXPECT_EQ(lost[0].field("class"), "unreachable");
  // No second connection yet, since the pause runs on the virtual clock and that has not moved.
  EXPECT_EQ(relay->seen().size(), 1u);
  // Registered again on a new connection after the 2-s pause, and the class is cleared.
  const int took = step_until([&] { return relay->seen().size() == 2 && registrations() == 2; });
  EXPECT_TRUE(took == 2 || took == 3) << took;  // 3 when a step landed before the pause began
  ASSERT_TRUE(wait_for([&] { return !a.inner()->pairings->list().at(0).relay_class.has_value(); }));
}

// Goes through every place where the slot task can wait, and checks in each that a cancel and an
// engine shutdown end it. Neither may need time to pass, because nobody moves the clock after that
// point.
TEST_F(PairingSlot, CancelOrShutdownEndsTheSlotWhereverItWaits) {
  enum class Wait : std::uint8_t { Registering, PauseAfterRefusal, Joiner, PauseAfterLoss, KindByte };
  const std::vector<std::pair<Wait, std::string>> waits{{Wait::Registering, "registration unanswered"},
                                                        {Wait::PauseAfterRefusal, "pause after a refusal"},
                                                        {Wait::Joiner, "registered, no joiner"},
                                                        {Wait::PauseAfterLoss, "pause after a lost slot"},
                                                        {Wait::KindByte, "joiner silent before its kind byte"}};
  // Brings `n`'s new invitation's slot into the wait; its handle.
  const auto reach = [&](Node& n, Wait w) -> std::optional<pm::HandleId> {
    // All engines log into one sink, so the lines of the invitation before must go; the checks
    // below would otherwise take them for this one's.
    capture.clear();
    relay->set_script([w, answered = std::make_shared<std::atomic<int>>(0)](
                          const weftline_relay_testing::SeenRequest&) -> std::optional<weftline_relay_testing::Script> {
      if (answered->fetch_add(1) > 0) return std::nullopt;  // the joiner's own request, or a later one
      weftline_relay_testing::Script s;
      switch (w) {
        case Wait::Registering:
          s.kind = weftline_relay_testing::Script::Kind::silence;
          return s;
        case Wait::PauseAfterRefusal:
          s.kind = weftline_relay_testing::Script::Kind::raw;
          s.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
          return s;
        case Wait::PauseAfterLoss:
          return confirm_then_drop();
        // `Joiner` and `KindByte` need a slot that registers normally, so the relay handles them
        // itself.
        default:
          return std::nullopt;
      }
    });
    // With a silent relay the answer to the invitation waits on the virtual clock, so time has to
    // move for it. The other cases are answered without any.
    auto invited = w == Wait::Registering ? invite_while_time_moves(n, 60) : n.call(20, {{1, Value::uint(60)}});
    if (!invited) return std::nullopt;
    const auto h = handle_of(**invited);
    bool there = false;
    switch (w) {
      case Wait::Registering:
        // No wait is needed: the line is logged before the invitation is answered, and the answer
        // is already here.
        there = !capture.find("the first pairing slot registration is still running; the code is handed out").empty();
        break;
      case Wait::PauseAfterRefusal:
        there = wait_for([&] { return !capture.find("pairing slot not registered at the relay; retrying").empty(); });
        break;
      case Wait::Joiner:
        there = wait_for([&] { return registrations() == 1; });
        break;
      case Wait::PauseAfterLoss:
        there = wait_for([&] { return !capture.find("pairing slot lost at the relay; registering it again").empty(); });
        break;
      case Wait::KindByte: {
        // Leaving the switch here keeps `there` false, so the failure is reported by the caller as
        // a wait that was not reached.
        if (!wait_for([&] { return registrations() == 1; })) break;
        auto j = joining(n, **invited);
        auto state = std::make_shared<std::atomic<int>>(0);
        weftline_async::spawn(rt.executor(), silent_joiner(j.client, j.target.clone(), j.rendezvous, state));
        // State 1 means that the relay has confirmed the join, so from then on the slot waits for
        // a byte that never comes.
        there = wait_for([&] { return *state == 1; });
        break;
      }
    }
    if (!there) return std::nullopt;
    return h;
  };
  add_relay(relay->issue_token());
  for (const auto& [w, name] : waits) {
    SCOPED_TRACE(name);
    // Cancel: the task ends without any time passing.
    const auto h = reach(a, w);
    ASSERT_TRUE(h);
    // Without this, a slot that had already ended by itself would pass the check after the cancel.
    ASSERT_TRUE(slot_running(a));
    ASSERT_TRUE(a.call(23, handle_param(*h)));
    EXPECT_TRUE(wait_for([&] { return !slot_running(a); }));
    // Shutdown of an engine whose slot waits there ends without any time passing.
    Node other{rt, "Other", vclock};
    // A fresh engine for each wait, because the shutdown uses it up. It needs the relay's CA
    // before it starts, as the fixture's own node does.
    other.roots.push_back(relay->ca().der());
    other.start();
    add_relay(other, relay->issue_token());
    ASSERT_TRUE(reach(other, w));
    // On a thread of its own, so a shutdown that hangs is reported after 20 s of real time instead
    // of blocking here.
    auto stopping = std::async(std::launch::async, [&] { other.block_on(other.engine->shutdown()); });
    EXPECT_EQ(stopping.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  }
}

// A relay that never answers must not hold back the code for long. The invitation is handed out
// after 3 virtual seconds with a warning, while the registration goes on.
TEST_F(PairingSlot, TheFirstOutcomeWaitEndsAfterThreeSecondsWithAWarning) {
  relay->set_script([](const weftline_relay_testing::SeenRequest&) {
    weftline_relay_testing::Script s;
    s.kind = weftline_relay_testing::Script::Kind::silence;
    return std::optional(s);
  });
  add_relay(relay->issue_token());
  const auto before = vclock->now();
  auto invited = invite_while_time_moves(a, 60);
  ASSERT_TRUE(invited);
  // A lower bound only: the helper moves whole seconds and may run a few past the answer.
  EXPECT_GE(vclock->now() - before, std::chrono::seconds(3));
  EXPECT_FALSE(at(**invited, 4));  // no class yet
  const auto warned = capture.find("the first pairing slot registration is still running; the code is handed out");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, weftline_log::Level::warn);
  // The invitation is open although its slot has no outcome yet.
  EXPECT_EQ(a.inner()->pairings->list().size(), 1u);
}

TEST_F(PairingSlot, ASilentJoinerIsDroppedAfterFifteenSecondsAndNoPermitMeansNoSession) {
  add_relay(relay->issue_token());
  // A ttl of 120 s keeps the invitation open well past the 15 s that this test spends.
  auto invited = a.call(20, {{1, Value::uint(120)}});
  ASSERT_TRUE(invited);
  ASSERT_TRUE(wait_for([&] { return registrations() == 1; }));
  auto j = joining(a, **invited);
  // Silence before the kind byte: dropped at 15 s, and the slot registers again at once.
  auto state = std::make_shared<std::atomic<int>>(0);
  weftline_async::spawn(rt.executor(), silent_joiner(j.client, j.target.clone(), j.rendezvous, state));
  ASSERT_TRUE(wait_for([&] { return *state == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the slot's side has the joined message too
  // Fourteen steps of a second, each with 20 ms of real time for a drop that comes too early to
  // show. The joiner must still be connected after them.
  for (int i = 0; i < 14; ++i) {
    vclock->advance(std::chrono::seconds(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(*state, 1);
  EXPECT_EQ(registrations(), 1u);
  // The fifteenth second. The wait after it moves no time, so the drop and the new registration
  // both have to follow from this step alone.
  vclock->advance(std::chrono::seconds(1));
  ASSERT_TRUE(wait_for([&] { return *state == 2 && registrations() == 2; }));

  // No free permit: a pairing stream is dropped unserved and the slot registers again at once.
  std::vector<weftline_async::SemaphorePermit> held;
  while (auto p = a.inner()->accept_permits->try_acquire()) held.push_back(std::move(*p));
  // Kind 1 is a pairing stream, which would be served if a permit were free; the loop above has
  // taken them all.
  ASSERT_TRUE(a.block_on(join_slot_with(j.client, j.target.clone(), j.rendezvous, 1)));
  ASSERT_TRUE(wait_for([&] { return registrations() == 3; }));
  // That line is logged when a session ends, so its absence shows that none was started.
  EXPECT_TRUE(capture.find("a pairing session ended without consuming the invitation").empty());
  EXPECT_TRUE(a.inner()->pairings->is_open_invitation(a.inner()->pairings->list().at(0).handle.bytes));
  // Gives the permits back. The count after it shows that the dropped stream neither kept one nor
  // returned one too many.
  held.clear();
  EXPECT_EQ(a.inner()->accept_permits->available(), engine::kAcceptPermits);
}

TEST_F(PairingSlot, AnotherKindOrASilentJoinerIsDroppedAndTheSlotRegistersAgain) {
  add_relay(relay->issue_token());
  auto invited = a.call(20, {{1, Value::uint(60)}});
  ASSERT_TRUE(invited);
  EXPECT_FALSE(at(**invited, 4));  // registered: no class
  const auto registrations = [&] { return capture.find("pairing slot registered at the relay").size(); };
  ASSERT_TRUE(wait_for([&] { return registrations() == 1; }));
  auto link = weftline_protocol::uri::PairingUri::parse(*at(**invited, 2)->as_text());
  ASSERT_TRUE(link);
  // The id that a joiner would derive from the link, so the test can join the slot without a
  // second engine.
  auto rendezvous = weftline_crypto::derive::rendezvous_id_for_major(link->cap.bytes(), 1);
  ASSERT_TRUE(rendezvous);
  auto client = std::make_shared<weftline_relay_client::connect::RelayClient>(
      *weftline_relay_client::connect::RelayClient::create(a.roots, vclock));
  const weftline_relay_client::connect::RelayTarget target{
      relay->url(), weftline_protocol::secret::SecretBytes(relay->issue_token())};
  // A session stream (kind 2): dropped at once, registered again without a pause.
  ASSERT_TRUE(a.block_on(join_slot_with(client, target.clone(), *rendezvous, 2)));
  // The clock is not moved, so a pause before the new registration would make this wait fail.
  ASSERT_TRUE(wait_for([&] { return registrations() == 2; }));
  // A pairing stream whose joiner goes after its kind byte: the session ends without using the
  // invitation, and the slot is registered again.
  ASSERT_TRUE(a.block_on(join_slot_with(client, target.clone(), *rendezvous, 1)));
  ASSERT_TRUE(wait_for([&] { return registrations() == 3; }));
  // One line for two joiners: the kind 2 stream never reached a session, the kind 1 stream did.
  EXPECT_EQ(capture.find("a pairing session ended without consuming the invitation").size(), 1u);
  // A session that ends before its proof is accepted must leave the invitation usable, or anyone
  // who can reach the slot could use it up by connecting and leaving.
  EXPECT_TRUE(a.inner()->pairings->is_open_invitation(a.inner()->pairings->list().at(0).handle.bytes));
  EXPECT_EQ(a.inner()->accept_permits->available(), engine::kAcceptPermits);
}

}  // namespace
}  // namespace weftline_core::test
