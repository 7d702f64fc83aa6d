#include "weftline_transport/byte_stream.hpp"

#include <numeric>

#include "quic_test_support.hpp"

namespace weftline_transport::quic::testing {
namespace {

std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 7 + 3) & 0xff);
  return v;
}

TEST(ByteStream, EmptyStreamFailsEveryOperation) {
  run_on_pool([]() -> asio::awaitable<void> {
    ByteStream s;
    EXPECT_FALSE(s);
    std::byte b[1];
    auto r = co_await s.read_some(b);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::not_connected, "no stream"}));
    EXPECT_FALSE(co_await s.write_some(b));
    EXPECT_FALSE(co_await s.flush());
    EXPECT_FALSE(co_await s.shutdown());
  });
}

// Both ends wrapped; each end reads and writes at once (as a channel pump does), then both
// shut down and read the other's end of stream. The wrapped stream stays reachable.
TEST(ByteStream, QuicStreamsCarryBothDirectionsAtOnce) {
  VirtualCloseClock close_clock;
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    ByteStream a(std::move(pair->dialed));
    ByteStream b(std::move(pair->accepted));
    CO_ASSERT(a.get_if<QuicStream>() != nullptr);
    EXPECT_TRUE(a.get_if<QuicStream>()->take_window_hook());

    // The accepted end first sees the selector byte the pair's dialer wrote.
    std::byte sel[1];
    CO_ASSERT(co_await read_exact(b, sel));
    EXPECT_EQ(sel[0], std::byte{2});

    const auto payload = pattern(3 * 1024 * 1024 + 17);
    auto run_end = [&payload](ByteStream* s) -> asio::awaitable<bool> {
      auto writer = [&payload](ByteStream* w) -> asio::awaitable<bool> {
        if (!co_await write_all(*w, payload)) co_return false;
        if (!co_await w->flush()) co_return false;
        co_return static_cast<bool>(co_await w->shutdown());
      };
      auto reader = [&payload](ByteStream* r) -> asio::awaitable<bool> {
        std::vector<std::byte> got(payload.size());
        if (!co_await read_exact(*r, got)) co_return false;
        std::byte extra[8];
        auto end = co_await r->read_some(extra);
        co_return got == payload && end && *end == 0;
      };
      auto [w, r] = co_await (writer(s) && reader(s));
      co_return w && r;
    };
    auto [ok_a, ok_b] = co_await (run_end(&a) && run_end(&b));
    EXPECT_TRUE(ok_a);
    EXPECT_TRUE(ok_b);
  });
}

// The helpers' errors: the end of the stream inside read_exact is "early eof".
TEST(ByteStream, ReadExactAtEndIsEarlyEof) {
  VirtualCloseClock close_clock;
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair(kLoopbackAny, "\x02\x00");
    CO_ASSERT(pair);
    ByteStream a(std::move(pair->dialed));
    ByteStream b(std::move(pair->accepted));
    CO_ASSERT(co_await a.shutdown());
    std::byte buf[3];
    auto r = co_await read_exact(b, buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error(), (IoError{IoErrorKind::unexpected_eof, "early eof"}));
  });
}

}  // namespace
}  // namespace weftline_transport::quic::testing
