// Two transfer engines over their session hubs and QUIC on 127.0.0.1: files travel whole, in
// auto and ask mode, across a dropped session, and a cancel made while the peer was away is
// announced when it returns; and once over a session relayed through the test relay.
#include <gtest/gtest.h>

#include <fstream>
#include <random>

#include "engine_pair.hpp"
#include "test_relay.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_relay_client/listener.hpp"
#include "weftline_transport/ws.hpp"

namespace {

using namespace weftline_test::pair;
using namespace std::chrono_literals;
namespace model = weftline_core::transfer::model;
using Dir_ = weftline_core::transfer::engine::Direction;

// The same size and seed give the same bytes on every run. Each step writes eight bytes and the
// last one only what remains: for 12 MiB + 77 bytes that is 5, since 77 = 9 * 8 + 5. A size of 0
// gives an empty vector.
std::vector<std::uint8_t> random_bytes(std::size_t n, std::uint32_t seed) {
  std::vector<std::uint8_t> v(n);
  std::mt19937_64 g(seed);
  for (std::size_t i = 0; i < n; i += 8) {
    const auto x = g();
    std::memcpy(v.data() + i, &x, std::min<std::size_t>(8, n - i));
  }
  return v;
}

// The stream closes when the function returns, so the file is complete before a caller hands its
// path to add_file.
void write_file(const std::filesystem::path& p, const std::vector<std::uint8_t>& b) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

// Comparing digests keeps a failure message to 32 bytes a side instead of megabytes. A file that
// cannot be opened reads as empty and gives the digest of no bytes, which differs from that of any
// source used here.
model::Digest digest_of(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::vector<std::uint8_t> b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return weftline_crypto::hash::blake3_256(b);
}

// Looks only at the folder's own entries, not into subfolders. The folder must exist, since the
// iterator throws otherwise.
bool no_staging(const std::filesystem::path& dir) {
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with(".quillmar-")) return false;
  }
  return true;
}

class TwoEngines : public ::testing::Test {
 protected:
  void TearDown() override {
    // Virtual time moves only when a test advances it, so a shutdown waiting on a timer would
    // hang. The callback moves it 20 * 3 s = 60 s in about 200 ms of real time, and the short
    // sleeps let the runtime's threads act on each step.
    pair.stop([this] {
      for (int i = 0; i < 20; ++i) {
        clock->advance(3s);
        std::this_thread::sleep_for(10ms);
      }
    });
    // The runtime stops last, because the engines need its threads to finish their own shutdown.
    rt.stop();
  }

  // Sends a file from a to b and waits until both rows are completed.
  void expect_delivered(const model::TransferIdBytes& tid, const std::filesystem::path& src,
                        const std::filesystem::path& dst) {
    // The two rows are completed separately, one on each side, so both are awaited before the
    // files are compared and the folder is searched for leftovers.
    ASSERT_TRUE(EnginePair::eventually([&] {
      return pair.out_state(pair.a, tid) == model::OutState::Completed &&
             pair.in_state(pair.b, pair.a.id, tid) == model::InState::Completed;
    }));
    EXPECT_EQ(digest_of(dst), digest_of(src));
    EXPECT_TRUE(no_staging(dst.parent_path()));
  }

  // `pair` is built from `rt` and `clock`, so it must be declared after them and is destroyed
  // before them.
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 4}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  EnginePair pair{rt, clock};
};

TEST_F(TwoEngines, AFileCrossesInAutoMode) {
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "auto");
  ASSERT_TRUE(pair.connect(pair.a, pair.b));
  const auto src = pair.a.dir->path() / "movie.bin";
  // The extra 77 bytes make the size odd, so the file cannot divide into equal blocks of any even
  // size and the short tail is exercised too.
  write_file(src, random_bytes(12 * 1024 * 1024 + 77, 1));
  // add_file returns once the transfer has its id; delivery goes on in the background and is
  // awaited in expect_delivered.
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  ASSERT_TRUE(tid) << tid.error().message();
  expect_delivered(*tid, src, pair.b.incoming() / "movie.bin");
}

TEST_F(TwoEngines, AskModeCrossesAfterAcceptance) {
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "ask");
  ASSERT_TRUE(pair.connect(pair.a, pair.b));
  const auto src = pair.a.dir->path() / "report.pdf";
  write_file(src, random_bytes(3 * 1024 * 1024, 2));
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(
      EnginePair::eventually([&] { return pair.in_state(pair.b, pair.a.id, *tid) == model::InState::PendingAccept; }));
  // This must come after the wait above: b can accept only a transfer whose offer has already
  // reached it and made a row.
  auto accepted = pair.run(pair.b.transfers->accept(pair.a.id, *tid, std::nullopt));
  ASSERT_TRUE(accepted) << accepted.error().message();
  expect_delivered(*tid, src, pair.b.incoming() / "report.pdf");
}

TEST_F(TwoEngines, ACancelMadeWhileThePeerWasAwayIsAnnouncedOnReturn) {
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "ask");
  ASSERT_TRUE(pair.connect(pair.a, pair.b));
  const auto src = pair.a.dir->path() / "draft.txt";
  write_file(src, random_bytes(100'000, 3));
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(
      EnginePair::eventually([&] { return pair.in_state(pair.b, pair.a.id, *tid) == model::InState::PendingAccept; }));

  // The hub carries out commands in order: the session is gone before the cancel is sent.
  pair.a.handle().close_peer(pair.b.id, 0);
  // The cancel succeeds without the peer and settles a's own row at once; b's row is untouched
  // until a session exists again.
  auto cancelled = pair.run(pair.a.transfers->cancel(Dir_::Outgoing, pair.b.id, *tid));
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(pair.out_state(pair.a, *tid), model::OutState::Cancelled);
  // Gives a cancel that somehow got through 100 ms of real and 5 s of virtual time to show up at
  // b. The row still pending afterwards proves that the later change comes from the new session.
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(20ms);
    clock->advance(1s);
  }
  EXPECT_EQ(pair.in_state(pair.b, pair.a.id, *tid), model::InState::PendingAccept);
  // Each try first moves the virtual clock, since a wait kept on it would otherwise never end and
  // no try could succeed.
  ASSERT_TRUE(EnginePair::eventually(
      [&] {
        clock->advance(1s);
        return pair.connect(pair.a, pair.b);
      },
      20s));
  EXPECT_TRUE(
      EnginePair::eventually([&] { return pair.in_state(pair.b, pair.a.id, *tid) == model::InState::Cancelled; }));
}

TEST_F(TwoEngines, APausedTransferSurvivesADroppedSessionAndResumes) {
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "auto");
  ASSERT_TRUE(pair.connect(pair.a, pair.b));
  const auto src = pair.a.dir->path() / "archive.tar";
  // Large enough that the pause can land while b is still receiving; a small file might complete
  // before the test sees that state.
  write_file(src, random_bytes(24 * 1024 * 1024, 4));
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  ASSERT_TRUE(tid);
  ASSERT_TRUE(
      EnginePair::eventually([&] { return pair.in_state(pair.b, pair.a.id, *tid) == model::InState::Receiving; }));
  auto paused = pair.run(pair.b.transfers->pause(Dir_::Incoming, pair.a.id, *tid));
  ASSERT_TRUE(paused) << paused.error().message();

  pair.a.handle().close_peer(pair.b.id, 0);
  ASSERT_TRUE(EnginePair::eventually(
      [&] {
        clock->advance(1s);
        return pair.connect(pair.a, pair.b);
      },
      20s));
  // A new session alone must not restart the transfer: it stays paused until the side that paused
  // it resumes it.
  EXPECT_EQ(pair.in_state(pair.b, pair.a.id, *tid), model::InState::Paused);
  auto resumed = pair.run(pair.b.transfers->resume(Dir_::Incoming, pair.a.id, *tid));
  ASSERT_TRUE(resumed) << resumed.error().message();
  expect_delivered(*tid, src, pair.b.incoming() / "archive.tar");
}

// b listens at the test relay under one rendezvous value, a dials it; the joined sockets carry
// the session as they do for the engine's relayed connections.
TEST_F(TwoEngines, AFileCrossesARelayedSession) {
  namespace rc = weftline_relay_client;
  namespace ws = weftline_transport::ws;
  pair.trust(pair.a, pair.b);
  pair.trust(pair.b, pair.a, "auto");
  auto relay = weftline_relay_testing::TestRelay::start(rt.executor());
  // One token serves both sides: each call of `target` wraps a fresh copy of it for the listener
  // or the dialer.
  const auto token = relay->issue_token();
  // The relay's certificate comes from its own test authority, so that authority is handed to the
  // clients as their root.
  std::vector<std::vector<std::uint8_t>> roots{relay->ca().der()};
  // The relay client waits in real time: its waits are not what this test is about.
  auto real_clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  auto client = [&] { return std::move(*rc::connect::RelayClient::create(roots, real_clock)); };
  auto target = [&] {
    return rc::connect::RelayTarget{relay->url(), weftline_protocol::secret::SecretBytes(std::span(token))};
  };
  // Both sides must use the same 32 bytes: b lists them with its listener and a puts them in its
  // Dial message, which is how the relay matches the two.
  std::array<std::uint8_t, 32> value{};
  value.fill(9);
  auto list = std::make_shared<std::vector<rc::listener::RendezvousValue>>();
  list->emplace_back(value);
  auto [watch_tx, watch_rx] = weftline_async::make_watch<rc::listener::RendezvousList>(list);
  auto [listener, incoming] = rc::listener::Listener::spawn(rt.executor(), client(), target(), watch_rx);
  // Dialling waits until b's listener is connected, so that the relay has someone to announce the
  // connection to.
  ASSERT_TRUE(EnginePair::eventually(
      [&, l = listener] { return l->status().borrow() == rc::listener::ControlStatus::Connected; }));

  // b accepts the announced connection and hands its stream to the hub, relayed.
  auto accepting = [](std::shared_ptr<rc::listener::Listener> l, weftline_async::Receiver<rc::listener::Incoming> in,
                      Engine* b, std::shared_ptr<weftline_async::Clock> c) -> asio::awaitable<bool> {
    // Everything this coroutine uses comes in as a parameter and so lives in its own frame; it
    // runs on its own after being spawned and captures nothing.
    auto announced = co_await in.recv();
    if (!announced) co_return false;
    auto joined = announced->accept(*l);
    auto socket = co_await std::move(joined);
    if (!socket) co_return false;
    // The hub reads the purpose byte, as on a QUIC stream.
    weftline_transport::ByteStream stream(ws::WsStream::accepting(std::move(*socket)));
    // The hub takes a permit with every accepted stream. With none free the coroutine reports
    // false, which fails the assertion on its join.
    auto permit = b->permits->try_acquire(1);
    if (!permit) co_return false;
    b->handle().accept(std::move(stream), c->now(), std::move(*permit), [] {}, true);
    co_return true;
  };
  // Spawned before a dials, because the two sides need each other: a waits for the relay's answer
  // to its dial while b has to accept the announced connection.
  auto accepted = weftline_async::spawn(rt.executor(), accepting(listener, std::move(incoming), &pair.b, clock));

  // Captures by reference, which holds because pair.run blocks until the coroutine has ended.
  auto dialing = [&]() -> asio::awaitable<bool> {
    // The hub may decline an attempt, so it is asked before any socket is opened. The attempt it
    // grants is handed back to it in run_initiator.
    auto pending = co_await pair.a.handle().begin_attempt(pair.b.id);
    if (!pending) co_return false;
    // Taken from the virtual clock that the hubs use, as b's accept does, and not from the relay
    // client's real one.
    const auto started = clock->now();
    auto relay_client = client();
    const auto where = target();
    auto opening = rc::connect::open_socket(relay_client, where, {"weftline.v1"}, true);
    auto opened = co_await std::move(opening);
    if (!opened) co_return false;
    weftline_protocol::relay::Dial d;
    d.rendezvous = value;
    const weftline_protocol::relay::RelayMessage dial = d;  // the call keeps a reference
    auto sending = rc::connect::send_message(opened->socket, dial);
    if (!co_await std::move(sending)) co_return false;
    auto joining = rc::connect::expect_message(std::chrono::seconds(25), opened->socket);
    if (!co_await std::move(joining)) co_return false;
    // The initiator's purpose byte is the socket's selector.
    weftline_transport::ByteStream stream(ws::WsStream::dialing(std::move(opened->socket)));
    auto running = pair.a.handle().run_initiator(std::move(*pending), std::move(stream), started, true);
    auto out = co_await std::move(running);
    // A finished handshake is not enough: only the outcome Yes counts as a session.
    co_return out.kind == hub::InitiatorOutcome::Kind::Yes;
  };
  ASSERT_TRUE(pair.run(dialing()));
  // b's side is joined only after a's has ended, and a task that ended without a result counts as
  // false. Both must succeed before a file is sent.
  ASSERT_TRUE(pair.run(accepted.join()).value_or(false));

  const auto src = pair.a.dir->path() / "relayed.bin";
  write_file(src, random_bytes(2 * 1024 * 1024 + 5, 6));
  auto tid = pair.run(pair.a.transfers->add_file(pair.b.id, src));
  ASSERT_TRUE(tid) << tid.error().message();
  expect_delivered(*tid, src, pair.b.incoming() / "relayed.bin");
}

}  // namespace
