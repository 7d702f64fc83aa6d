// Shared by the tests of this library.
#pragma once

#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"

#include <gtest/gtest.h>

// ASSERT_* cannot return from a coroutine.
#define CO_ASSERT_TRUE(c)                         \
  do {                                            \
    if (!(c)) {                                   \
      ADD_FAILURE() << "expected true: " #c;     \
      co_return;                                  \
    }                                             \
  } while (0)
#define CO_ASSERT_FALSE(c) CO_ASSERT_TRUE(!(c))

namespace weftline_async::test {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class RuntimeTest : public ::testing::Test {
 protected:
  Runtime rt{Runtime::Options{.workers = 4, .blocking_threads = 2}};

  template <class T>
  T run(asio::awaitable<T> body) {
    return block_on(rt.executor(), std::move(body));
  }
};

}  // namespace weftline_async::test
