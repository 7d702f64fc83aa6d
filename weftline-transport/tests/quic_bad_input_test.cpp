// Datagrams from anywhere: malformed, truncated or unexpected packets are dropped or answered
// as QUIC says, and spoofed Initials cannot grow the endpoint's state without bound.
#include <random>

#include "quic_test_support.hpp"

namespace weftline_transport::quic::testing {
namespace {

std::vector<std::uint8_t> random_bytes(std::size_t n, std::mt19937& rng) {
  std::vector<std::uint8_t> v(n);
  for (auto& b : v) b = static_cast<std::uint8_t>(rng());
  return v;
}

// A client Initial as far as its header goes: the payload is noise.
std::vector<std::uint8_t> fake_initial(std::uint32_t version, std::mt19937& rng) {
  std::vector<std::uint8_t> p{0xc0,
                              static_cast<std::uint8_t>(version >> 24),
                              static_cast<std::uint8_t>(version >> 16),
                              static_cast<std::uint8_t>(version >> 8),
                              static_cast<std::uint8_t>(version),
                              8};
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(rng()));  // destination id
  p.push_back(8);
  for (int i = 0; i < 8; ++i) p.push_back(static_cast<std::uint8_t>(rng()));  // source id
  p.push_back(0);                                                             // no token
  const std::size_t rest = 1200 - p.size() - 2;
  p.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  p.push_back(static_cast<std::uint8_t>(rest));
  auto noise = random_bytes(rest, rng);
  p.insert(p.end(), noise.begin(), noise.end());
  return p;
}

// The endpoint's limits for one test, put back after it.
struct SavedLimits {
  detail::Limits saved = detail::limits();
  ~SavedLimits() { detail::limits() = saved; }
};

TEST(QuicBadInput, MalformedDatagramsAreDroppedOrAnsweredAndStateStaysBounded) {
  // Every answer here is wanted (they show what the endpoint has handled): no budget in the way.
  SavedLimits saved;
  detail::limits().answer_burst = 1'000;
  run_on_pool([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = co_await bind_loopback();
    CO_ASSERT(listener);
    const auto addr = *listener->local_addr();
    auto ep = listener->endpoint_for_testing();
    auto* e = ep.get();
    asio::ip::udp::socket raw(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket noise(ex, {asio::ip::make_address("127.0.0.1"), 0});
    std::mt19937 rng(7);
    std::array<std::uint8_t, 2048> reply{};
    asio::ip::udp::endpoint from;

    // Noise of every length, truncated headers, absurd id lengths: no state (at most a
    // stateless reset for what looks like a packet of a forgotten connection).
    std::vector<std::vector<std::uint8_t>> junk = {
        {}, {0x00}, {0xc0}, {0xc0, 0, 0, 0, 1, 20, 1, 2}, {0xc0, 0, 0, 0, 1, 255}};
    for (std::size_t n : {1u, 5u, 21u, 100u, 1199u, 1200u, 1500u}) junk.push_back(random_bytes(n, rng));
    for (auto& j : junk) {
      if (!j.empty()) j[0] = static_cast<std::uint8_t>(j[0] & 0x7f);  // short header: nobody's id
      co_await noise.async_send_to(asio::buffer(j), addr, asio::use_awaitable);
    }
    auto big = fake_initial(1, rng);
    big.resize(1100);  // an Initial below the minimum size is not an attempt
    co_await noise.async_send_to(asio::buffer(big), addr, asio::use_awaitable);

    // An unknown version gets a version negotiation packet offering QUIC v1 only.
    auto other = fake_initial(0x1a2a3a4a, rng);
    co_await raw.async_send_to(asio::buffer(other), addr, asio::use_awaitable);
    const auto n = co_await raw.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
    CO_ASSERT(n >= 5 + 1 + 8 + 1 + 8 + 4);
    EXPECT_EQ(reply[0] & 0x80, 0x80);
    EXPECT_EQ((reply[1] | reply[2] | reply[3] | reply[4]), 0);  // version 0
    const std::size_t versions_at = 5 + 1 + 8 + 1 + 8;
    std::vector<std::uint32_t> offered;
    for (std::size_t i = versions_at; i + 4 <= n; i += 4) {
      offered.push_back(std::uint32_t{reply[i]} << 24 | std::uint32_t{reply[i + 1]} << 16 |
                        std::uint32_t{reply[i + 2]} << 8 | reply[i + 3]);
    }
    EXPECT_EQ(offered, std::vector<std::uint32_t>{1});

    // A short-header packet for an id of ours that nobody holds gets a smaller stateless reset.
    std::vector<std::uint8_t> orphan = random_bytes(80, rng);
    orphan[0] = 0x40;
    co_await raw.async_send_to(asio::buffer(orphan), addr, asio::use_awaitable);
    const auto reset = co_await raw.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
    EXPECT_LT(reset, orphan.size());
    EXPECT_EQ(reply[0] & 0xc0, 0x40);

    // Spoofed Initials: at most 256 attempts are held while handshaking; the rest are dropped.
    // They go in batches, each followed by a packet of an unknown version: its answer shows
    // that the endpoint has handled every datagram sent before it (and the socket never holds
    // more than one batch, so the kernel drops none of them).
    auto barrier = [&]() -> asio::awaitable<void> {
      auto probe = fake_initial(0x1a2a3a4a, rng);
      co_await raw.async_send_to(asio::buffer(probe), addr, asio::use_awaitable);
      co_await raw.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
    };
    auto counts = [e] { return std::pair{e->pending_count(), e->handshaking()}; };
    const auto full = std::pair<std::size_t, std::size_t>{256, 256};
    std::pair<std::size_t, std::size_t> held{};
    for (int batch = 0; batch < 6; ++batch) {  // 300 attempts
      for (int i = 0; i < 50; ++i) {
        auto initial = fake_initial(1, rng);
        co_await raw.async_send_to(asio::buffer(initial), addr, asio::use_awaitable);
      }
      co_await barrier();
      held = co_await on_strand_of(ep->strand(), counts);
      EXPECT_LE(held.first, 256u);
    }
    EXPECT_EQ(held, full);

    // Refusing them frees the room; a real client then connects.
    for (int i = 0; i < 256; ++i) {
      auto incoming = co_await listener->accept();
      CO_ASSERT(incoming);
      std::move(*incoming).refuse();
    }
    // On a slow machine some of the 300 spoofed Initials may still be queued in the socket
    // and take the freed room first; they are refused as they come, and the real client's
    // retransmitted Initial gets in.
    auto* l = &*listener;
    const auto spoofer = raw.local_endpoint();
    auto accept = [l, spoofer]() -> asio::awaitable<bool> {
      while (true) {
        auto incoming = co_await l->accept();
        if (!incoming) co_return false;
        if (incoming->remote_addr() == spoofer) {
          std::move(*incoming).refuse();
          continue;
        }
        auto s = co_await accept_stream(std::move(*incoming));
        co_return s.has_value();
      }
    };
    auto dial = [addr]() -> asio::awaitable<std::optional<QuicStream>> {
      auto s = co_await connect(addr);
      if (!s || !co_await write_all(*s, bytes_of("\x02"))) co_return std::nullopt;
      co_return std::move(*s);
    };
    auto [accepted, dialed] = co_await (accept() && dial());
    EXPECT_TRUE(accepted);
    EXPECT_TRUE(dialed.has_value());
  });
}

TEST(QuicAnswerBudget, EachAddressHasItsBurstThenOneAnswerPerIntervalUnderOneTotal) {
  SavedLimits saved;
  auto& l = detail::limits();
  l.answer_burst = 3;
  l.answer_interval = 100ms;
  l.answers_burst_total = 5;
  l.answers_interval_total = 10ms;
  detail::AnswerBudget budget;
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  const SocketAddr a{asio::ip::make_address("192.0.2.1"), 1000};
  const SocketAddr a_other_port{asio::ip::make_address("192.0.2.1"), 2000};
  const SocketAddr b{asio::ip::make_address("2001:db8::1"), 1000};
  const SocketAddr c{asio::ip::make_address("192.0.2.3"), 1000};
  const auto takes = [&](const SocketAddr& from, std::chrono::steady_clock::time_point at, int n) {
    int got = 0;
    for (int i = 0; i < n; ++i) got += budget.take(from, at) ? 1 : 0;
    return got;
  };
  EXPECT_EQ(takes(a, t0, 10), 3);
  EXPECT_EQ(takes(a_other_port, t0, 1), 0);  // the address counts, not the port
  EXPECT_EQ(takes(b, t0, 10), 2);            // the endpoint's total of 5 is spent
  EXPECT_EQ(takes(c, t0 + 50ms, 10), 3);     // the total refilled meanwhile
  EXPECT_EQ(takes(a, t0 + 50ms, 1), 0);      // a's own interval has not passed
  EXPECT_EQ(takes(a, t0 + 250ms, 10), 2);    // two intervals: two answers
  EXPECT_EQ(takes(a, t0 + 10s, 10), 3);      // never more than the burst
}

// Junk in a flood gets answers within its sender's budget only; another sender still gets its
// own.
TEST(QuicBadInput, AnswersToJunkAreBudgetedPerSourceAddress) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = co_await bind_loopback();
    CO_ASSERT(listener);
    const auto addr = *listener->local_addr();
    auto ep = listener->endpoint_for_testing();
    auto* e = ep.get();
    const auto burst = detail::limits().answer_burst;
    std::mt19937 rng(11);
    std::array<std::uint8_t, 2048> reply{};
    asio::ip::udp::endpoint from;
    asio::ip::udp::socket flooder(ex, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::udp::socket other(ex, {asio::ip::make_address("127.0.0.2"), 0});
    asio::ip::udp::socket prober(ex, {asio::ip::make_address("127.0.0.3"), 0});
    // Answers read so far without waiting.
    const auto answered = [&reply](asio::ip::udp::socket& s) {
      std::size_t n = 0;
      s.non_blocking(true);
      boost::system::error_code ec;
      asio::ip::udp::endpoint sender;
      while (s.receive_from(asio::buffer(reply), sender, 0, ec) > 0 && !ec) ++n;
      return n;
    };
    // Its answer shows that the endpoint has handled every datagram sent before it.
    auto barrier = [&]() -> asio::awaitable<void> {
      auto probe = fake_initial(0x1a2a3a4a, rng);
      co_await prober.async_send_to(asio::buffer(probe), addr, asio::use_awaitable);
      co_await prober.async_receive_from(asio::buffer(reply), from, asio::use_awaitable);
    };
    auto orphan = [&rng](std::uint8_t first) {
      auto p = random_bytes(80, rng);
      p[0] = first;
      return p;
    };
    for (int i = 0; i < 40; ++i) {
      auto p = orphan(0x40);
      co_await flooder.async_send_to(asio::buffer(p), addr, asio::use_awaitable);
      if (i % 2 == 0) {
        auto v = fake_initial(0x1a2a3a4a, rng);
        co_await flooder.async_send_to(asio::buffer(v), addr, asio::use_awaitable);
      }
    }
    co_await barrier();
    EXPECT_EQ(answered(flooder), burst);
    const auto withheld = co_await on_strand_of(ep->strand(), [e] { return e->answers_withheld(); });
    EXPECT_EQ(withheld, 60u - burst);
    auto p = orphan(0x40);
    co_await other.async_send_to(asio::buffer(p), addr, asio::use_awaitable);
    co_await barrier();
    EXPECT_EQ(answered(other), 1u);
  });
}

}  // namespace
}  // namespace weftline_transport::quic::testing
