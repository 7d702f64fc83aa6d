/*
 * Checks how direct addresses are ranked, filtered and ordered for dialing, what the network log
 * events carry, how connection attempts are limited per address, and how a stream's first byte is
 * read under a deadline and then given back. The ordering tests pass in the device's own
 * addresses, so results do not depend on the machine's interfaces. Time comes from made-up
 * instants or a virtual clock, so no test waits for a real window to pass. The log test changes
 * the global filter, which its fixture puts back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "session_support.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/dialer.hpp"
#include "weftline_core/engine/net.hpp"
#include "weftline_log/log.hpp"

namespace weftline_core::engine {
namespace {

using net::IpAddr;
using net::SocketAddr;
using std::chrono::milliseconds;
using std::chrono::seconds;

// make_address throws on malformed text, so a typing error in a table stops the test instead of
// comparing a wrong address.
IpAddr ip(const std::string& text) { return boost::asio::ip::make_address(text); }
SocketAddr sa(const std::string& text, std::uint16_t port) { return {ip(text), port}; }
std::vector<IpAddr> ips(std::initializer_list<const char*> texts) {
  std::vector<IpAddr> out;
  for (const auto* t : texts) out.push_back(ip(t));
  return out;
}

TEST(LanRank, RangesAndNearness) {
  struct Case {
    const char* address;
    std::vector<IpAddr> own;
    int rank;
  };
  const std::vector<Case> cases{
      {"127.0.0.1", {}, 0},
      {"172.17.0.5", {}, 4},
      {"172.16.0.5", {}, 3},
      {"172.31.255.1", {}, 3},
      {"172.32.0.1", {}, 5},
      {"100.64.0.1", {}, 7},
      {"100.127.255.255", {}, 7},
      {"100.128.0.1", {}, 5},
      {"192.169.0.1", {}, 5},
      {"169.254.1.1", {}, 5},
      {"192.168.9.9", {}, 1},
      {"10.1.2.3", {}, 2},
      {"8.8.8.8", {}, 5},
      {"224.0.0.251", {}, 7},
      {"0.0.0.0", {}, 7},
      {"255.255.255.255", {}, 7},
      {"192.168.1.20", ips({"192.168.1.7"}), 0},
      {"192.168.1.20", ips({"192.168.2.7"}), 1},
      // The own address equal to the address does not count, nor do loopback and link-local ones.
      {"192.168.1.20", ips({"192.168.1.20"}), 1},
      {"169.254.7.1", ips({"169.254.7.2", "127.0.0.1"}), 5},
      {"100.64.3.9", ips({"100.64.3.1"}), 0},
      {"10.0.0.9", ips({"fd00::1"}), 2},  // the other family is never compared
      {"::1", {}, 0},
      {"2001:db8:1:2::9", ips({"2001:db8:1:2::1"}), 0},
      {"2001:db8:1:3::9", ips({"2001:db8:1:2::1"}), 6},
      {"fe80::1", ips({"fe80::2"}), 7},
      {"fe80::1", ips({"fe80::1234"}), 7},
      {"ff02::fb", {}, 7},
      {"::", {}, 7},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(net::lan_rank(ip(c.address), c.own), c.rank) << c.address;
  }
}

// Loopback addresses are kept when the link has nothing else, as in the first row. One other
// usable address is enough to drop them, as in the second. A list with nothing usable comes out
// empty.
TEST(OrderLinkAddrs, FiltersLoopbackAndOrdersByRankKeepingRepeats) {
  struct Case {
    std::vector<SocketAddr> in;
    std::vector<IpAddr> own;
    std::vector<SocketAddr> out;
  };
  const std::vector<Case> cases{
      {{sa("::1", 1), sa("127.0.0.1", 2)}, {}, {sa("::1", 1), sa("127.0.0.1", 2)}},
      {{sa("127.0.0.1", 1), sa("10.0.0.2", 2), sa("::1", 3)}, {}, {sa("10.0.0.2", 2)}},
      {{sa("0.0.0.0", 1), sa("169.254.1.1", 1), sa("224.0.0.1", 1), sa("::", 1), sa("fe80::1", 1), sa("ff02::1", 1)},
       {},
       {}},
      // Repeats stay, 255.255.255.255 stays (rank 7), equal ranks keep the link's order.
      {{sa("255.255.255.255", 1), sa("10.0.0.2", 2), sa("10.0.0.1", 3), sa("10.0.0.2", 2)},
       {},
       {sa("10.0.0.2", 2), sa("10.0.0.1", 3), sa("10.0.0.2", 2), sa("255.255.255.255", 1)}},
      {{sa("192.168.5.3", 1), sa("10.0.0.1", 1), sa("192.168.7.3", 1)},
       ips({"192.168.7.1"}),
       {sa("192.168.7.3", 1), sa("192.168.5.3", 1), sa("10.0.0.1", 1)}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto input = cases[i].in;
    EXPECT_EQ(net::order_link_addrs(input, cases[i].own), cases[i].out) << "case " << i;
    // Ordering must leave the caller's list as it was.
    EXPECT_EQ(input, cases[i].in);
  }
}

// The parse result is used unchecked, so the text must be a valid address with a port, with IPv6
// in brackets. Leaving out success means the address has never worked.
db::dbq::Candidate cand(const std::string& text, db::dbq::AddressSource source, std::optional<std::int64_t> success = {}) {
  return db::dbq::Candidate{*db::dbq::SocketAddress::parse(text), source, success};
}

TEST(OrderCandidates, SourceThenSuccessThenRankThenAddress) {
  using S = db::dbq::AddressSource;
  const auto own = ips({"192.168.1.7"});
  struct Case {
    std::vector<db::dbq::Candidate> in;
    std::vector<SocketAddr> out;
  };
  const std::vector<Case> cases{
      {{}, {}},
      // An observed success a minute ago still comes after an mDNS address that never succeeded.
      {{cand("192.168.1.9:5000", S::Observed, 1'000'000), cand("10.0.0.9:5000", S::Mdns)},
       {sa("10.0.0.9", 5000), sa("192.168.1.9", 5000)}},
      // Equal sources and successes: by rank.
      {{cand("10.0.0.9:1", S::Mdns, 5), cand("192.168.1.9:1", S::Mdns, 5)}, {sa("192.168.1.9", 1), sa("10.0.0.9", 1)}},
      // A success before none, the later first; pairing before observed.
      {{cand("10.0.0.1:1", S::Pairing), cand("10.0.0.2:1", S::Pairing, 7), cand("10.0.0.3:1", S::Pairing, 9),
        cand("10.0.0.4:1", S::Observed, 99)},
       {sa("10.0.0.3", 1), sa("10.0.0.2", 1), sa("10.0.0.1", 1), sa("10.0.0.4", 1)}},
      // IPv4 link-local goes; IPv6 link-local stays (rank 7, last). Natural order breaks ties.
      {{cand("[fe80::1%2]:9", S::Mdns), cand("169.254.3.3:9", S::Mdns), cand("8.8.8.8:9", S::Mdns),
        cand("8.8.4.4:10", S::Mdns), cand("8.8.4.4:9", S::Mdns), cand("[2001:db8::2]:1", S::Mdns),
        cand("[2001:db8::1]:2", S::Mdns)},
       {sa("8.8.4.4", 9), sa("8.8.4.4", 10), sa("8.8.8.8", 9), sa("2001:db8::1", 2), sa("2001:db8::2", 1),
        SocketAddr{boost::asio::ip::address_v6(ip("fe80::1").to_v6().to_bytes(), 2), 9}}},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(net::order_candidates_for(cases[i].in, own), cases[i].out) << "case " << i;
  }
}

class NetLog : public ::testing::Test {
 protected:
  // The filter outlives a test, so without this the debug setting would leak into the tests that
  // run after it.
  void TearDown() override { weftline_log::set_filter(weftline_log::Filter::info()); }
};

TEST_F(NetLog, EventsCarryTheirFieldsOnlyWhenDebugIsOnForTheTarget) {
  weftline_log::CaptureSink capture;
  // The target's own rule is info, so all three debug events below must vanish. That also lets the
  // later checks count records from 0.
  weftline_log::set_filter(*weftline_log::Filter::parse("info,weftline_core::engine::net=info"));
  netlog::log_attempt("dial", netlog::AttemptOutcome::Timeout, 0, seconds(1));
  net::log_candidates("dial", std::vector<SocketAddr>{sa("10.0.0.1", 1)});
  netlog::log_pairing_step("sas", seconds(1));
  EXPECT_TRUE(capture.records().empty());

  weftline_log::set_filter(*weftline_log::Filter::parse("info,weftline_core::engine::net=debug"));
  // 1'999'900'000 ns is 1999.9 ms, logged as 1999 because the fraction is cut off.
  netlog::log_attempt("dial", netlog::AttemptOutcome::HandshakeError, 3, std::chrono::nanoseconds(1'999'900'000));
  const std::vector<SocketAddr> list{sa("10.0.0.1", 1), sa("172.20.0.1", 1), sa("192.168.0.3", 1),
                                     sa("172.32.0.1", 1), sa("::1", 1)};
  net::log_candidates("pair", list);
  // An empty list is still logged, with both counts 0.
  net::log_candidates("dial", {});
  // A negative time since the join is logged as 0.
  netlog::log_pairing_step("paired", -seconds(1));
  using Fields = std::vector<std::pair<std::string, std::string>>;
  const auto records = capture.records();
  // One record for each of the four calls since debug came on. It has to be an ASSERT because the
  // checks below index into the list.
  ASSERT_EQ(records.size(), 4u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, weftline_log::Level::debug);
    EXPECT_EQ(r.target, "weftline_core::engine::net");
  }
  EXPECT_EQ(records[0].message, "direct attempt");
  EXPECT_EQ(records[0].fields,
            (Fields{{"path", "dial"}, {"outcome", "handshake_error"}, {"index", "3"}, {"elapsed_ms", "1999"}}));
  EXPECT_EQ(records[1].message, "direct candidates");
  EXPECT_EQ(records[1].fields, (Fields{{"path", "pair"}, {"private_v4", "3"}, {"other", "2"}}));
  EXPECT_EQ(records[2].fields, (Fields{{"path", "dial"}, {"private_v4", "0"}, {"other", "0"}}));
  EXPECT_EQ(records[3].message, "pairing timing");
  EXPECT_EQ(records[3].fields, (Fields{{"step", "paired"}, {"since_join_ms", "0"}}));
}

TEST(RateLimiter, SixtyPerMinutePerAddressExactlySixtySecondsLater) {
  net::RateLimiter limiter;
  const net::Instant t0{seconds(1000)};
  // The sixty stamps run from t0 to t0 + 5.9 s and fill the allowance exactly.
  for (int i = 0; i < 60; ++i) {
    // Ports never matter: the limiter sees the IP alone.
    EXPECT_TRUE(limiter.allow(ip("10.0.0.1"), t0 + milliseconds(i * 100))) << i;
  }
  EXPECT_FALSE(limiter.allow(ip("10.0.0.1"), t0 + seconds(59)));
  EXPECT_TRUE(limiter.allow(ip("10.0.0.2"), t0 + seconds(59)));
  // This also shows that the refusal at 59 s left no stamp: 59 older stamps are still live, and
  // one more would have filled the window again.
  EXPECT_TRUE(limiter.allow(ip("10.0.0.1"), t0 + seconds(60)));  // the oldest is exactly 60 s old
  // The place just freed is taken. The next oldest stamp, t0 + 0.1 s, is only 59.9 s old.
  EXPECT_FALSE(limiter.allow(ip("10.0.0.1"), t0 + seconds(60)));
  // A stamp after now (a clock that stepped back) counts as inside the window.
  EXPECT_FALSE(limiter.allow(ip("10.0.0.1"), t0));
}

TEST(RateLimiter, TableOfLiveAddressesIsBoundedAndAStaleOneMakesRoom) {
  net::RateLimiter limiter(net::RateLimits{.window = seconds(60), .per_address = 60, .max_addresses = 8192});
  const net::Instant t0{seconds(1000)};
  for (std::uint32_t i = 0; i < 8192; ++i) {
    ASSERT_TRUE(limiter.allow(boost::asio::ip::address_v4(0x0A000000u + i), t0 + seconds(i == 0 ? 0 : 30)));
  }
  // The oldest entry is 59 s old, so nothing can be evicted and the newcomer is refused without
  // being added.
  EXPECT_FALSE(limiter.allow(ip("11.0.0.1"), t0 + seconds(59)));
  EXPECT_EQ(limiter.addresses(), 8192u);
  // Known addresses still go on being counted while the table is full.
  EXPECT_TRUE(limiter.allow(ip("10.0.0.5"), t0 + seconds(59)));
  // 10.0.0.0 was last admitted 60 s ago: it goes and the new one takes its place.
  EXPECT_TRUE(limiter.allow(ip("11.0.0.1"), t0 + seconds(60)));
  EXPECT_EQ(limiter.addresses(), 8192u);
  // The other entries are at most 30 s old, so a second newcomer finds no stale one to replace.
  EXPECT_FALSE(limiter.allow(ip("11.0.0.2"), t0 + seconds(60)));
}

// Puts a memory stream between two pipes: the test feeds bytes through one and sees on the other
// what was written and whether the stream was closed.
class Peeked : public ::testing::Test {
 protected:
  weftline_async::Runtime rt{{.workers = 1}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::shared_ptr<test::Pipe> in = std::make_shared<test::Pipe>();
  std::shared_ptr<test::Pipe> out = std::make_shared<test::Pipe>();

  void feed(std::string_view bytes) {
    {
      std::lock_guard lock(in->mutex);
      for (char c : bytes) in->bytes.push_back(static_cast<std::byte>(c));
    }
    // Notified after the lock is released, so a reader that wakes at once does not find the mutex
    // held.
    in->readable.notify_one();
  }
  bool out_closed() {
    std::lock_guard lock(out->mutex);
    return out->closed;
  }
  using Result = std::optional<net::PeekedStream<test::MemStream>>;
  // The deadline is fixed here, 15 s from the clock's present time. The pipes are whichever the
  // fixture holds at the call, so a test can swap them and start a second stream.
  weftline_async::TaskHandle<Result> start_reading() {
    return weftline_async::spawn(
        rt.executor(), net::read_stream_kind(test::MemStream(in, out), *clock, clock->now() + seconds(15)));
  }
};

TEST_F(Peeked, KindByteIsReadAgainAndWritesPassThrough) {
  feed("\x02rest");
  auto got = weftline_async::block_on(rt.executor(), start_reading().join()).value();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind(), 2);
  weftline_transport::ByteStream s(std::move(*got));
  // The coroutine reaches s through this closure, so body has to stay alive until the coroutine
  // has finished.
  auto body = [&]() -> boost::asio::awaitable<std::string> {
    std::array<std::byte, 1> one{};
    // The first read must return the byte already taken to learn the kind. The second then gets
    // the four bytes of "rest", though its buffer holds 16.
    auto r1 = co_await s.read_some(one);
    std::array<std::byte, 16> rest{};
    auto r2 = co_await s.read_some(rest);
    const std::array<std::byte, 2> w{std::byte{'o'}, std::byte{'k'}};
    // The expected result is 2, not 0 or 4: the empty buffer is passed over and one of the two
    // filled ones is written.
    const std::vector<std::span<const std::byte>> bufs{std::span<const std::byte>{}, w, w};
    auto r3 = co_await s.write_vectored(bufs);
    std::string text(1, static_cast<char>(one[0]));
    text += std::to_string(*r1) + ":";
    for (std::size_t i = 0; i < *r2; ++i) text += static_cast<char>(rest[i]);
    text += ":" + std::to_string(*r3);
    co_return text;
  };
  // The literal is split because a hex escape takes in every hex digit after it: joined up,
  // "\x021" would be read as one character.
  EXPECT_EQ(weftline_async::block_on(rt.executor(), body()), "\x02" "1:rest:2");
  std::lock_guard lock(out->mutex);
  EXPECT_EQ(out->written, 2u);
}

TEST_F(Peeked, SilentStreamIsDroppedAtTheDeadlineAndEarlyEndGivesNothing) {
  auto task = start_reading();
  // The reader must already be asleep on the virtual clock, so that the steps below act on a
  // waiting read.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(seconds(14));
  EXPECT_FALSE(out_closed());
  // 14 s and 1 s add up to exactly the 15 s deadline, which already counts as passed.
  clock->advance(seconds(1));
  auto got = weftline_async::block_on(rt.executor(), task.join()).value();
  EXPECT_FALSE(got);
  EXPECT_TRUE(out_closed());  // the stream was dropped

  in = std::make_shared<test::Pipe>();
  // The first stream closed its pipes, so the second case needs fresh ones.
  out = std::make_shared<test::Pipe>();
  {
    std::lock_guard lock(in->mutex);
    // The input ends before any kind byte arrives, so the read gives nothing without the clock
    // moving.
    in->closed = true;
  }
  EXPECT_FALSE(weftline_async::block_on(rt.executor(), start_reading().join()).value());
}

class FixedInterfaces final : public netmon::InterfaceSource {
 public:
  netmon::AddressSet addresses() override { return {}; }
  std::vector<IpAddr> own_addresses() override { return ips({"127.0.0.1", "192.168.1.7"}); }
  std::vector<netmon::NetInterface> interfaces() override { return {}; }
};

TEST(Dialer, OwnAddressesComeFromTheSharedListAndUnixMillisecondsSaturate) {
  weftline_async::Runtime rt{{.workers = 1}};
  auto shared = std::make_shared<netmon::SharedInterfaces>(std::make_unique<FixedInterfaces>());
  // The list comes through unchanged, loopback included: leaving out unsuitable own addresses is
  // not done at this step.
  EXPECT_EQ(weftline_async::block_on(rt.executor(), dialer::own_addresses(rt.blocking_executor(), shared)),
            ips({"127.0.0.1", "192.168.1.7"}));
  // Without a shared list the result is empty, not an error.
  EXPECT_TRUE(weftline_async::block_on(rt.executor(), dialer::own_addresses(rt.blocking_executor(), nullptr)).empty());

  using TP = std::chrono::system_clock::time_point;
  // 1999.999999 ms is cut to 1999, and a time before the epoch gives 0.
  EXPECT_EQ(dialer::now_unix_ms(TP{std::chrono::nanoseconds(1'999'999'999)}), 1999);
  EXPECT_EQ(dialer::now_unix_ms(TP{-seconds(5)}), 0);
}

}  // namespace
}  // namespace weftline_core::engine
