// Shared helpers of the relay client's tests: a two-thread pool with a time limit, a client
// that trusts a test relay's CA, and pairs of sockets joined by the test relay.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "test_relay.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_relay_client/connect.hpp"

namespace weftline_relay_client::testing {

namespace asio = boost::asio;
namespace relay = weftline_protocol::relay;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using weftline_relay_testing::RelayOptions;
using weftline_relay_testing::Script;
using weftline_relay_testing::SeenRequest;
using weftline_relay_testing::ServerSocket;
using weftline_relay_testing::TestRelay;

#define CO_ASSERT(cond)       \
  do {                        \
    if (!(cond)) {            \
      ADD_FAILURE() << #cond; \
      co_return;              \
    }                         \
  } while (0)

// Runs `body(executor)` (a coroutine) on a pool of two threads; fails after `limit`.
template <typename F>
void run_on_pool(F body, std::chrono::seconds limit = 60s) {
  asio::thread_pool pool(2);
  auto done = asio::co_spawn(pool, body(pool.get_executor()), asio::use_future);
  ASSERT_EQ(done.wait_for(limit), std::future_status::ready) << "test timed out";
  done.get();
  pool.join();
}

// A socket passed by pointer into a spawned coroutine.
struct RelaySocketRef {
  weftline_transport::ws::RelaySocket* socket;
};

inline connect::RelayClient client_for(const TestRelay& relay,
                                       std::shared_ptr<weftline_async::Clock> clock = nullptr) {
  std::vector<std::vector<std::uint8_t>> roots{relay.ca().der()};
  auto c = connect::RelayClient::create(roots, std::move(clock));
  if (!c) throw std::runtime_error(c.error().display());
  return std::move(*c);
}

inline connect::RelayTarget target_with_token(const std::string& url, std::vector<std::uint8_t> token) {
  connect::RelayTarget t;
  t.url = url;
  t.token.emplace(std::move(token));
  return t;
}

inline std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

inline std::span<const std::byte> as_bytes_span(const std::vector<std::uint8_t>& v) {
  return {reinterpret_cast<const std::byte*>(v.data()), v.size()};
}

// Waits (polling in real time) until `pred` holds; false after `limit`.
template <typename P>
asio::awaitable<bool> eventually(P pred, std::chrono::milliseconds limit = 20'000ms) {
  auto ex = co_await asio::this_coro::executor;
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) co_return false;
    asio::steady_timer t(ex, 5ms);
    co_await t.async_wait(asio::use_awaitable);
  }
  co_return true;
}

// Advances `clock` by `step` until `done` holds (each step after the clock has a sleeper).
template <typename P>
asio::awaitable<bool> advance_until(weftline_async::VirtualClock& clock, std::chrono::milliseconds step, P done,
                                    int max_steps = 10'000) {
  for (int i = 0; i < max_steps; ++i) {
    if (done()) co_return true;
    if (!co_await eventually([&] { return clock.sleepers() > 0 || done(); })) co_return false;
    if (done()) co_return true;
    clock.advance(step);
  }
  co_return done();
}

}  // namespace weftline_relay_client::testing
