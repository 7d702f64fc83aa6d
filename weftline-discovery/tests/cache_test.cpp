/*
 * Checks the mDNS cache and the query schedule by feeding them hand-built records and explicit
 * times, so lifetimes of an hour pass without sleeping. The small builders make one record each,
 * announce() adds the full set that resolves an instance, and results() drains what the cache has
 * queued. Draining matters: a result left over from one step would be counted in the next.
 */
#include <gtest/gtest.h>

#include "mdns/cache.hpp"

namespace {

using namespace weftline_discovery::mdns;
using namespace std::chrono_literals;
using boost::asio::ip::make_address;

const std::string kType = "_quillmar._udp.local.";

std::string full(const std::string& inst) { return inst + "." + kType; }

// In this and the builders below, a ttl of 0 makes the record a goodbye.
ResourceRecord ptr(const std::string& inst, std::uint32_t ttl = 4500) {
  return {kType, kTypePtr, kClassIn, false, ttl, Ptr{full(inst)}};
}
ResourceRecord srv(const std::string& inst, std::uint16_t port, std::uint32_t ttl = 120) {
  return {full(inst), kTypeSrv, kClassIn, true, ttl, Srv{0, 0, port, inst + ".local."}};
}
// The flush argument lets a test send the record as shared instead of replacing older ones.
ResourceRecord txt(const std::string& inst, std::vector<std::string> s, bool flush = true, std::uint32_t ttl = 4500) {
  return {full(inst), kTypeTxt, kClassIn, flush, ttl, Txt{std::move(s)}};
}
ResourceRecord addr(const std::string& inst, const char* a, std::uint32_t ttl = 120) {
  auto ip = make_address(a);
  return {inst + ".local.", ip.is_v4() ? kTypeA : kTypeAaaa, kClassIn, true, ttl, ip};
}
Message response(std::vector<ResourceRecord> answers) { return Message{0, 0x8400, {}, std::move(answers), {}, {}}; }

// Each test gets a fresh cache. Time reaches it only through arguments, so a test may go back to
// t0 for its next part.
struct CacheTest : ::testing::Test {
  Cache cache{kType, CacheLimits{}, 7};
  Time t0 = Time{} + 1000s;

  // Also called with its value unused, just to discard the results of a setup step.
  std::vector<BrowseResult> results() {
    std::vector<BrowseResult> out;
    while (auto r = cache.take_result()) out.push_back(std::move(*r));
    return out;
  }
  // With the default lifetimes SRV and address last 120 s and PTR and TXT 4,500 s, so 120 s
  // decides how long the instance lives.
  void announce(const std::string& inst, Time at, int ifindex = 1, const char* a = "192.0.2.2") {
    cache.add(response({ptr(inst), srv(inst, 4433), txt(inst, {"v=1", "t=x"}), addr(inst, a)}), ifindex, at);
  }
};

TEST_F(CacheTest, ResolvesThenExpiresWithTheShortestRecord) {
  announce("b", t0);
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_FALSE(r[0].removed);
  EXPECT_EQ(r[0].resolved.instance, full("b"));
  EXPECT_EQ(r[0].resolved.port, 4433);
  ASSERT_EQ(r[0].resolved.txt.size(), 2u);
  EXPECT_EQ(r[0].resolved.txt[1].key, "t");
  EXPECT_EQ(r[0].resolved.txt[1].value, "x");
  EXPECT_EQ(r[0].resolved.addrs, std::vector{make_address("192.0.2.2")});
  // The same announcement again changes nothing and reports nothing.
  announce("b", t0 + 1s);
  EXPECT_TRUE(results().empty());
  // The repeat at t0 + 1 s renewed the 120 s lifetimes, so they end at t0 + 121 s and not yet
  // here.
  cache.tick(t0 + 120s);
  EXPECT_TRUE(results().empty());
  // The SRV record (120 s) runs out first, and the instance goes with it.
  cache.tick(t0 + 121s);
  r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].removed);
  EXPECT_EQ(r[0].resolved.instance, full("b"));
}

TEST_F(CacheTest, GoodbyeRemovesOneSecondLater) {
  announce("b", t0);
  results();
  cache.add(response({ptr("b", 0)}), 1, t0 + 10s);
  // The goodbye came at t0 + 10 s and takes effect one second later, so at 999 ms the instance is
  // still there.
  cache.tick(t0 + 10s + 999ms);
  EXPECT_TRUE(results().empty());
  ASSERT_TRUE(cache.next_due());
  // Whoever drives the cache sleeps until next_due, so it must not lie after the removal.
  EXPECT_LE(*cache.next_due(), t0 + 11s);
  cache.tick(t0 + 11s);
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].removed);
  // A goodbye for a record nobody holds does nothing.
  cache.add(response({ptr("zz", 0), srv("zz", 1, 0)}), 1, t0 + 12s);
  EXPECT_EQ(cache.instance_count(), 1u);  // "b" still holds its SRV, TXT and address records
}

TEST_F(CacheTest, CacheFlushSparesRecordsYoungerThanOneSecond) {
  // A TXT record replaced half a second after it came stays: the goodbye of its successor
  // brings it back.
  announce("young", t0);
  // Both TXT records are now held, because the first was only 500 ms old when the flush came.
  cache.add(response({txt("young", {"v=1", "t=y"})}), 1, t0 + 500ms);
  cache.add(response({txt("young", {"v=1", "t=y"}, true, 0)}), 1, t0 + 600ms);
  // The goodbye at 600 ms takes effect at 1,600 ms; "y" goes and the older "x" counts again.
  cache.tick(t0 + 1600ms);
  auto r = results();
  ASSERT_FALSE(r.empty());
  EXPECT_FALSE(r.back().removed);
  EXPECT_EQ(r.back().resolved.txt[1].value, "x");
  // One replaced two seconds later is flushed within a second; when its successor says
  // goodbye, nothing is left.
  announce("old", t0);
  results();
  // Here the first TXT is 2 s old, so the flush does apply to it, though "y" is reported at once.
  cache.add(response({txt("old", {"v=1", "t=y"})}), 1, t0 + 2s);
  r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].resolved.txt[1].value, "y");
  cache.add(response({txt("old", {"v=1", "t=y"}, true, 0)}), 1, t0 + 2100ms);
  // By now the flushed "x" (due by 3 s) and "y" (2.1 s plus one second) are both gone, and an
  // instance without TXT is removed.
  cache.tick(t0 + 3100ms);
  r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].removed);
  // Without the cache-flush bit older records stay (shared semantics).
  announce("shared", t0);
  cache.add(response({txt("shared", {"v=1", "t=y"}, false)}), 1, t0 + 5s);
  cache.add(response({txt("shared", {"v=1", "t=y"}, false, 0)}), 1, t0 + 5s);
  // The goodbye is effective from 6 s, so at 7 s only the unflushed "x" remains and keeps the
  // instance alive.
  cache.tick(t0 + 7s);
  r = results();
  ASSERT_FALSE(r.empty());
  EXPECT_FALSE(r.back().removed);
}

TEST_F(CacheTest, MaintenanceQueriesAtEightyToNinetyFivePercent) {
  cache.add(response({ptr("b", 100), srv("b", 1, 100), txt("b", {"v=1"}, true, 100)}), 1, t0);
  std::vector<Time> asked;
  // Steps through 0 to 99.9 s in tenths, just short of the 100 s lifetime, and notes each time at
  // which the cache wants to ask.
  for (int tenth = 0; tenth < 1000; ++tenth) {
    const Time at = t0 + std::chrono::milliseconds(tenth * 100);
    auto qs = cache.due_queries(at);
    if (qs.empty()) continue;
    // PTR, SRV and TXT of one lifetime come due together or nearly so.
    for (const auto& q : qs) EXPECT_TRUE(q.type == kTypePtr || q.type == kTypeSrv || q.type == kTypeTxt);
    asked.push_back(at);
  }
  // The bounds fit four rounds for each of three records: 4 times if all coincide, 4 × 3 = 12 if
  // none do.
  ASSERT_GE(asked.size(), 4u);
  EXPECT_GE(asked.front(), t0 + 80s);
  EXPECT_LE(asked.front(), t0 + 83s);
  EXPECT_LE(asked.back(), t0 + 98s);
  EXPECT_LE(asked.size(), 12u);
  // A refreshed record starts over.
  cache.add(response({ptr("b", 100)}), 1, t0 + 99s);
  // The PTR renewed at 99 s is only 51 s old at 150 s; at 181 s it has used 82 of its 100 s and is
  // asked for again.
  EXPECT_TRUE(cache.due_queries(t0 + 150s).empty());
  auto qs = cache.due_queries(t0 + 99s + 82s);
  // SRV and TXT were not renewed, so the one query left is for the PTR name.
  ASSERT_EQ(qs.size(), 1u);
  EXPECT_EQ(qs[0].name, kType);
}

TEST_F(CacheTest, WaitsUpToOneSecondForAddresses) {
  cache.add(response({ptr("b"), srv("b", 4433), txt("b", {"v=1"})}), 1, t0);
  EXPECT_TRUE(results().empty());
  // An address arriving within the wait releases the result at once, without a tick.
  cache.add(response({addr("b", "2001:db8::2")}), 1, t0 + 300ms);
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].resolved.addrs, std::vector{make_address("2001:db8::2")});
  // Without addresses the result comes after the wait, with none.
  cache.add(response({ptr("c"), srv("c", 4433), txt("c", {"v=1"})}), 1, t0);
  cache.tick(t0 + 999ms);
  EXPECT_TRUE(results().empty());
  cache.tick(t0 + 1s);
  r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_TRUE(r[0].resolved.addrs.empty());
  // A later address changes the set and is reported.
  cache.add(response({addr("c", "192.0.2.9")}), 1, t0 + 2s);
  r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].resolved.addrs, std::vector{make_address("192.0.2.9")});
}

TEST_F(CacheTest, ForgetsWhatWasLearntOnlyOnAGoneInterface) {
  // The two announcements differ only in interface and address, so PTR, SRV and TXT are known from
  // both.
  announce("b", t0, 1, "192.0.2.2");
  announce("b", t0, 2, "198.51.100.2");
  auto r = results();
  ASSERT_FALSE(r.empty());
  EXPECT_EQ(r.back().resolved.addrs.size(), 2u);
  // Interface 1 still vouches for the shared records, so only the second address goes and the
  // instance stays.
  cache.forget_interface(2, t0 + 1s);
  r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].resolved.addrs, std::vector{make_address("192.0.2.2")});
  cache.forget_interface(1, t0 + 2s);
  r = results();
  ASSERT_EQ(r.size(), 1u);
  // Losing the last interface removes the instance straight away, without the one-second grace of
  // a goodbye.
  EXPECT_TRUE(r[0].removed);
  EXPECT_EQ(cache.instance_count(), 0u);
  EXPECT_EQ(cache.host_count(), 0u);
}

TEST_F(CacheTest, StaysBoundedUnderForeignNames) {
  // 1,100 names against room for 1,024: the last 76 find no place.
  for (int i = 0; i < 1100; ++i) {
    const std::string inst = "i" + std::to_string(i);
    cache.add(response({ptr(inst), srv(inst, 1), txt(inst, {"v=1"}), addr(inst, "192.0.2.7")}), 1, t0);
  }
  EXPECT_EQ(cache.instance_count(), 1024u);
  EXPECT_LE(cache.host_count(), 1024u);
  // Records of other names and types take no room; neither do many SRV variants of one name.
  for (int i = 0; i < 100; ++i) {
    // No SRV names the "nobody" hosts, and i + 2 gives each extra SRV a port other than the
    // original 1.
    cache.add(response({addr("nobody" + std::to_string(i), "192.0.2.8"), srv("i1", static_cast<std::uint16_t>(i + 2)),
                        {"x._other._tcp.local.", kTypePtr, kClassIn, false, 10, Ptr{"y._other._tcp.local."}}}),
              1, t0);
  }
  EXPECT_EQ(cache.instance_count(), 1024u);
  EXPECT_LE(cache.host_count(), 1024u + CacheLimits{}.max_records_per_name);
  EXPECT_LE(cache.pending_count(), 1024u);
}

TEST_F(CacheTest, TxtBytesAreBounded) {
  CacheLimits small;
  small.max_txt_bytes = 1000;
  Cache c(kType, small, 7);
  for (int i = 0; i < 10; ++i) {
    const std::string inst = "i" + std::to_string(i);
    c.add(response({ptr(inst), srv(inst, 1), txt(inst, {std::string(250, 'x')}), addr(inst, "192.0.2.7")}), 1, t0);
  }
  int resolved = 0;
  while (c.take_result()) ++resolved;
  EXPECT_EQ(resolved, 3);  // 251 bytes each: the fourth would pass 1,000
  // Room comes back when records go.
  c.add(response({txt("i0", {std::string(250, 'x')}, true, 0)}), 1, t0 + 1s);
  c.tick(t0 + 2s);
  // Only the TXT of i5 had been refused; its PTR, SRV and address are still held, so this one
  // record completes it.
  c.add(response({txt("i5", {std::string(250, 'x')})}), 1, t0 + 3s);
  c.tick(t0 + 4s);
  std::vector<std::string> got;
  while (auto r = c.take_result()) got.push_back((r->removed ? "-" : "+") + r->resolved.instance);
  EXPECT_EQ(got, (std::vector<std::string>{"-" + full("i0"), "+" + full("i5")}));
}

TEST_F(CacheTest, OneResultWaitsPerInstance) {
  announce("b", t0);
  // The first result has not been taken yet, so the new port replaces it in place instead of
  // queueing a second one.
  cache.add(response({srv("b", 5555)}), 1, t0 + 2s);
  auto r = results();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].resolved.port, 5555);
  // An instance removed before anybody took its result leaves nothing behind.
  announce("c", t0);
  cache.add(response({ptr("c", 0)}), 1, t0);
  cache.tick(t0 + 1s);
  EXPECT_TRUE(results().empty());
}

TEST_F(CacheTest, KnownAnswersHoldMoreThanHalfTheirLifetime) {
  announce("b", t0);
  // The PTR has 4,500 - 2,000 = 2,500 s left, more than half of 4,500. At 2,300 s it has 2,200 s
  // left, below 2,250, and is no longer listed.
  auto known = cache.known_answers(t0 + 2000s);
  ASSERT_EQ(known.size(), 1u);
  EXPECT_EQ(std::get<Ptr>(known[0].data).target, full("b"));
  EXPECT_EQ(known[0].ttl, 2500u);
  EXPECT_TRUE(cache.known_answers(t0 + 2300s).empty());
}

TEST(QuerySchedule, DoublesUpToAnHour) {
  QuerySchedule s(1s, 3600s);
  // Nothing is scheduled before the first restart.
  EXPECT_FALSE(s.next());
  const Time t0 = Time{} + 5s;
  s.restart(t0);
  std::vector<Duration> gaps;
  Time last = t0;
  // The first query is due at the restart itself; taking it here makes the gaps below start at 1
  // s.
  ASSERT_TRUE(s.due(t0));
  for (int i = 0; i < 16; ++i) {
    const Time at = *s.next();
    // A due() that returns false leaves the schedule alone, while one that returns true moves it
    // to the next time.
    EXPECT_FALSE(s.due(at - 1ms));
    ASSERT_TRUE(s.due(at));
    gaps.push_back(at - last);
    last = at;
  }
  // Eleven doublings lead from 1 s to 2,048 s; the next would be 4,096 s and is held at 3,600 s.
  const std::vector<Duration> want{1s, 2s, 4s, 8s, 16s, 32s, 64s, 128s, 256s, 512s, 1024s, 2048s, 3600s, 3600s, 3600s, 3600s};
  EXPECT_EQ(gaps, want);
  s.restart(last + 10s);
  EXPECT_TRUE(s.due(last + 10s));
  // A restart also brings the gap back from an hour to 1 s.
  EXPECT_EQ(*s.next(), last + 11s);
}

}  // namespace
