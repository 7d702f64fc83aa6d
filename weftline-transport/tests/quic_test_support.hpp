// Shared helpers of the QUIC tests: run a coroutine on a two-thread pool with a time limit.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstddef>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quic/endpoint.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_transport/quic.hpp"

namespace weftline_transport::quic::testing {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;

// Fails the test and leaves the coroutine when `cond` does not hold.
#define CO_ASSERT(cond)       \
  do {                        \
    if (!(cond)) {            \
      ADD_FAILURE() << #cond; \
      co_return;              \
    }                         \
  } while (0)

inline const SocketAddr kLoopbackAny{asio::ip::make_address("127.0.0.1"), 0};

// Runs the transport's closing waits (2 s each) on a virtual clock while it lives: such a wait
// ends early only through what it waits for, and at its limit only when the test advances
// the clock.
struct VirtualCloseClock {
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  ClosingClockForTesting guard{clock};
};

// `before_destroy` runs after the pool has joined and before it goes: a test whose other
// threads post into the pool joins them there, so none is still signalling the pool's scheduler
// while it is destroyed.
template <typename F, typename G = void (*)()>
void run_on_pool(
    F body, std::chrono::seconds limit = 60s, G before_destroy = [] {}) {
  asio::thread_pool pool(2);
  auto done = asio::co_spawn(pool, body(), asio::use_future);
  ASSERT_EQ(done.wait_for(limit), std::future_status::ready) << "test timed out";
  done.get();
  // Closing tasks still waiting on a virtual clock would keep the pool busy forever: let
  // their time run out.
  std::atomic<bool> joined{false};
  std::thread ticker;
  if (auto* virtual_clock = dynamic_cast<weftline_async::VirtualClock*>(detail::limits().clock.get())) {
    ticker = std::thread([virtual_clock, &joined] {
      while (!joined) {
        virtual_clock->advance(1h);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  pool.join();
  joined = true;
  if (ticker.joinable()) ticker.join();
  before_destroy();
}

// Waits (polling) until `clock` has at least `n` sleepers; false after `limit` of real time.
inline asio::awaitable<bool> sleepers_at_least(const weftline_async::VirtualClock& clock, std::size_t n,
                                               std::chrono::milliseconds limit = 30'000ms) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (clock.sleepers() < n) {
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

inline std::span<const std::byte> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

// Writes all of `data`.
inline asio::awaitable<bool> write_all(QuicStream& s, std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = co_await s.write_some(data);
    if (!n || *n == 0) co_return false;
    data = data.subspan(*n);
  }
  co_return true;
}

// Reads until the end of the stream; gives what was read, or the error.
inline asio::awaitable<std::expected<std::vector<std::byte>, IoError>> read_to_end(QuicStream& s) {
  std::vector<std::byte> out;
  std::vector<std::byte> buf(256 * 1024);
  for (;;) {
    auto n = co_await s.read_some(buf);
    if (!n) co_return std::unexpected(n.error());
    if (*n == 0) co_return out;
    out.insert(out.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
}

// Runs `f` on the connection's strand and gives its result. Give it closures that hold plain
// pointers: g++ 12 may destroy a temporary inside a co_await expression twice.
template <typename F>
auto on_strand_of(detail::Strand& strand, F f) {
  using R = decltype(f());
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(R)>(
      [&strand](auto handler, F fn) {
        asio::post(strand, [h = std::move(handler), fn = std::move(fn)]() mutable {
          auto ex = asio::get_associated_executor(h);
          asio::post(ex, [h = std::move(h), r = fn()]() mutable { std::move(h)(std::move(r)); });
        });
      },
      asio::use_awaitable, std::move(f));
}

template <typename F>
auto on_conn_strand(const std::shared_ptr<detail::Connection>& c, F f) {
  return on_strand_of(c->endpoint().strand(), std::move(f));
}

// A listener on 127.0.0.1 with a port of the system's choice.
inline asio::awaitable<std::optional<QuicListener>> bind_loopback() {
  auto listener = QuicListener::bind(co_await asio::this_coro::executor, kLoopbackAny);
  if (!listener) co_return std::nullopt;
  co_return std::move(*listener);
}

// A listener with one dialed stream and its accepted counterpart; the dialer has written
// `first` (the selector byte by default) so that the acceptor sees the stream.
struct StreamPair {
  QuicListener listener;
  QuicStream dialed;
  QuicStream accepted;
};

inline asio::awaitable<std::optional<StreamPair>> make_stream_pair(const SocketAddr& listen = kLoopbackAny,
                                                                   std::string first = "\x02") {
  auto ex = co_await asio::this_coro::executor;
  auto listener = QuicListener::bind(ex, listen);
  if (!listener) co_return std::nullopt;
  const auto addr = *listener->local_addr();
  auto* l = &*listener;
  auto accept = [l]() -> asio::awaitable<std::expected<QuicStream, TransportError>> {
    auto incoming = co_await l->accept();
    if (!incoming) co_return std::unexpected(TransportError::connection("listener closed"));
    auto s = co_await accept_stream(std::move(*incoming));
    co_return std::move(s);
  };
  auto dial = [addr, &first]() -> asio::awaitable<std::expected<QuicStream, TransportError>> {
    auto s = co_await connect(addr);
    if (s && !co_await write_all(*s, bytes_of(first))) co_return std::unexpected(TransportError::connection("write"));
    co_return std::move(s);
  };
  auto [accepted, dialed] = co_await (accept() && dial());
  if (!accepted || !dialed) {
    ADD_FAILURE() << (accepted ? std::string() : accepted.error().display()) << " "
                  << (dialed ? std::string() : dialed.error().display());
    co_return std::nullopt;
  }
  co_return StreamPair{std::move(*listener), std::move(*dialed), std::move(*accepted)};
}

// The listener's endpoint goes without a word (no close packet): from then on its port refuses
// and nothing its connections had is acknowledged.
inline asio::awaitable<void> silence(QuicListener& listener) {
  auto server = listener.endpoint_for_testing();
  auto* srv = server.get();
  (void)co_await on_strand_of(server->strand(), [srv] {
    srv->shutdown();
    return true;
  });
}

// Waits (polling on the connection's strand) until `pred` holds; false after `limit` (a
// generous bound for a busy machine, not an expected duration).
template <typename F>
asio::awaitable<bool> eventually(const std::shared_ptr<detail::Connection>& c, F pred,
                                 std::chrono::milliseconds limit = 30'000ms) {
  auto ex = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (co_await on_conn_strand(c, pred)) co_return true;
    if (std::chrono::steady_clock::now() >= deadline) co_return false;
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
}

}  // namespace weftline_transport::quic::testing
