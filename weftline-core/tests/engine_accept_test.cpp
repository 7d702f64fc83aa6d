#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "weftline_async/clock.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/engine/accept.hpp"

namespace weftline_core::engine {
namespace {

namespace asio = boost::asio;
namespace quic = weftline_transport::quic;
using std::chrono::seconds;
using weftline_transport::ByteStream;

template <class F>
bool eventually(F f, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return f();
}

// An accept loop over a real QUIC listener on 127.0.0.1 whose handlers keep what they get.
struct AcceptHarness {
  weftline_async::Runtime rt{{.workers = 2}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::shared_ptr<quic::QuicListener> listener;
  std::shared_ptr<weftline_async::Semaphore> permits = std::make_shared<weftline_async::Semaphore>(64);
  std::optional<weftline_async::WatchSender<bool>> shutdown;
  quic::SocketAddr addr;

  struct Handed {
    std::uint8_t kind;
    std::shared_ptr<ByteStream> stream;
    bool hook = false;
    std::shared_ptr<weftline_async::SemaphorePermit> permit;
  };
  std::mutex mutex;
  std::vector<Handed> handed;
  std::atomic<int> pairing_calls{0};
  weftline_async::TaskHandle<void> loop;

  explicit AcceptHarness(accept::AcceptLimits limits = {}) {
    listener = std::make_shared<quic::QuicListener>(
        quic::QuicListener::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}).value());
    addr = listener->local_addr().value();
    auto [tx, rx] = weftline_async::make_watch<bool>(false);
    shutdown.emplace(std::move(tx));
    auto a = std::make_shared<accept::Acceptor>();
    a->executor = rt.executor();
    a->clock = clock;
    a->listener = listener;
    a->permits = permits;
    a->shutdown = std::move(rx);
    a->limits = limits;
    a->handlers.session = [this](ByteStream s, net::Instant, weftline_async::SemaphorePermit permit,
                                 quic::WindowHook hook) {
      std::lock_guard lock(mutex);
      handed.push_back({2, std::make_shared<ByteStream>(std::move(s)), static_cast<bool>(hook),
                        std::make_shared<weftline_async::SemaphorePermit>(std::move(permit))});
    };
    // No invitation is open: the stream goes unanswered.
    a->handlers.pairing = [this](ByteStream, net::Instant, weftline_async::SemaphorePermit, net::IpAddr) {
      ++pairing_calls;
    };
    loop = weftline_async::spawn(rt.executor(), accept::accept_loop(a));
  }
  ~AcceptHarness() {
    {
      std::lock_guard lock(mutex);
      handed.clear();
    }
    // As engine shutdown does: the closed endpoint ends the task that takes its attempts.
    weftline_async::block_on(rt.executor(), listener->close());
    // That task, and the clients' dropped streams closing their connections and endpoints
    // (each after at most 2 s of real time), end on their own: aborting a task inside a QUIC
    // wait is unsafe.
    std::this_thread::sleep_for(std::chrono::milliseconds(4500));
    rt.stop();  // the tasks go before what their handlers use
  }

  // Connects and writes `bytes`; the client stream stays with the caller.
  std::expected<quic::QuicStream, weftline_transport::TransportError> dial(std::vector<std::byte> bytes) {
    auto body = [](quic::SocketAddr to, std::vector<std::byte> b)
        -> asio::awaitable<std::expected<quic::QuicStream, weftline_transport::TransportError>> {
      auto connecting = quic::connect(to);
      auto s = co_await std::move(connecting);
      if (!s || b.empty()) co_return s;
      auto writing = s->write_some(b);
      (void)co_await std::move(writing);
      co_return s;
    };
    return weftline_async::block_on(rt.executor(), body(addr, std::move(bytes)));
  }
  // Whether the server side dropped the stream: a read gets no data.
  bool dropped(quic::QuicStream& s) {
    auto body = [](quic::QuicStream& st) -> asio::awaitable<bool> {
      std::array<std::byte, 8> buf{};
      auto reading = st.read_some(buf);
      auto r = co_await std::move(reading);
      co_return !r || *r == 0;
    };
    return weftline_async::block_on(rt.executor(), body(s));
  }
  std::size_t handed_count() {
    std::lock_guard lock(mutex);
    return handed.size();
  }
};

TEST(Acceptor, SessionStreamReachesTheHandlerWhichReadsTheKindAgain) {
  AcceptHarness h;
  auto client = h.dial({std::byte{2}, std::byte{'h'}, std::byte{'i'}});
  ASSERT_TRUE(client);
  ASSERT_TRUE(eventually([&] { return h.handed_count() == 1; }));
  std::shared_ptr<ByteStream> s;
  {
    std::lock_guard lock(h.mutex);
    s = h.handed[0].stream;
    EXPECT_TRUE(h.handed[0].hook);
  }
  EXPECT_EQ(h.permits->available(), 63u);  // the permit went with the stream
  auto body = [](std::shared_ptr<ByteStream> st) -> asio::awaitable<std::string> {
    std::array<std::byte, 3> buf{};
    auto reading = weftline_transport::read_exact(*st, buf);
    auto r = co_await std::move(reading);
    if (!r) co_return std::string("error");
    co_return std::string{static_cast<char>(buf[0]), static_cast<char>(buf[1]), static_cast<char>(buf[2])};
  };
  EXPECT_EQ(weftline_async::block_on(h.rt.executor(), body(s)), std::string("\x02hi"));
}

TEST(Acceptor, OtherKindsAndUninvitedPairingAreDroppedWithoutRefusal) {
  AcceptHarness h;
  for (std::uint8_t kind : {std::uint8_t{0}, std::uint8_t{3}, std::uint8_t{1}}) {
    auto client = h.dial({std::byte{kind}});
    ASSERT_TRUE(client) << "refused at the QUIC level: kind " << int(kind);
    EXPECT_TRUE(h.dropped(*client)) << int(kind);
    ASSERT_TRUE(eventually([&] { return h.permits->available() == 64; }));
  }
  EXPECT_EQ(h.handed_count(), 0u);
  EXPECT_EQ(h.pairing_calls.load(), 1);
}

TEST(Acceptor, SilentPeerLosesItsAdmissionFifteenSecondsAfterItsTaskStarted) {
  AcceptHarness h;
  // Connected, but no kind byte: the stream never shows on this side.
  auto client = h.dial({});
  ASSERT_TRUE(client);
  ASSERT_TRUE(eventually([&] { return h.permits->available() == 63; }));
  ASSERT_TRUE(h.clock->wait_for_sleepers(1));
  h.clock->advance(seconds(14));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(h.permits->available(), 63u);
  h.clock->advance(seconds(1));
  EXPECT_TRUE(eventually([&] { return h.permits->available() == 64; }));
  EXPECT_EQ(h.handed_count(), 0u);
}

// A peer that handshakes and never opens its stream loses its connection, not only its permit,
// at the deadline; the permit comes back only then. So 65 such peers never hold more than 64
// connections: the 65th is refused while the first 64 live, and admitted once they are closed.
TEST(Acceptor, SilentConnectionsAreClosedAtTheDeadlineBeforeTheirPermitsReturn) {
  accept::AcceptLimits limits;
  limits.rate.per_address = 1000;  // every client dials from 127.0.0.1
  AcceptHarness h(limits);
  auto silent = std::make_shared<std::vector<quic::QuicStream>>();
  for (int i = 0; i < 64; ++i) {
    auto client = h.dial({});
    ASSERT_TRUE(client) << i;
    silent->push_back(std::move(*client));
  }
  ASSERT_TRUE(eventually([&] { return h.permits->available() == 0; }));
  EXPECT_FALSE(h.dial({}));  // refused at the QUIC level
  // Each client's read ends when its connection does; these reads end before any other.
  auto reads = weftline_async::spawn(h.rt.executor(), [](auto clients) -> asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> ends;
    for (auto& c : *clients) {
      std::array<std::byte, 8> buf{};
      auto reading = c.read_some(buf);
      auto r = co_await std::move(reading);
      ends.push_back(r ? "read " + std::to_string(*r) : r.error().text);
    }
    co_return ends;
  }(silent));
  ASSERT_TRUE(h.clock->wait_for_sleepers(64));
  h.clock->advance(seconds(15));
  ASSERT_TRUE(eventually([&] { return reads.is_finished(); })) << "a silent connection outlived its deadline";
  auto ends = weftline_async::block_on(h.rt.executor(), reads.join());
  ASSERT_TRUE(ends);
  EXPECT_EQ(*ends, std::vector<std::string>(64, "connection lost: closed by peer: application error 0"));
  ASSERT_TRUE(eventually([&] { return h.permits->available() == 64; }));
  auto late = h.dial({});
  ASSERT_TRUE(late);
  EXPECT_TRUE(eventually([&] { return h.permits->available() == 63; }));
}

TEST(Acceptor, SixtyFifthAdmissionIsRefusedAndShutdownLeavesAdmittedOnesRunning) {
  AcceptHarness h;
  // 63 permits held elsewhere (the relayed path takes from the same ones).
  std::vector<weftline_async::SemaphorePermit> relayed;
  for (int i = 0; i < 63; ++i) relayed.push_back(*h.permits->try_acquire());
  auto admitted = h.dial({});
  ASSERT_TRUE(admitted);
  ASSERT_TRUE(eventually([&] { return h.permits->available() == 0; }));
  EXPECT_FALSE(h.dial({std::byte{2}}));  // refused

  h.shutdown->send(true);
  ASSERT_TRUE(eventually([&] { return h.loop.is_finished(); }));
  // The admitted connection goes on to its hand-over.
  auto writing = [](quic::QuicStream& s) -> asio::awaitable<bool> {
    const std::array<std::byte, 1> kind{std::byte{2}};
    auto w = s.write_some(kind);
    auto r = co_await std::move(w);
    co_return static_cast<bool>(r);
  };
  ASSERT_TRUE(weftline_async::block_on(h.rt.executor(), writing(*admitted)));
  EXPECT_TRUE(eventually([&] { return h.handed_count() == 1; }));
}

}  // namespace
}  // namespace weftline_core::engine
