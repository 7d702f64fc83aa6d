#include <gtest/gtest.h>

#include <set>

#include "support.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_discovery/matcher.hpp"
#include "weftline_discovery/record.hpp"
#include "weftline_protocol/secret.hpp"

namespace {

using namespace weftline_discovery;
using test::secret_of;
using test::tag;
using boost::asio::ip::make_address;
using record::Resolved;
using record::TxtEntry;

Resolved good() {
  return Resolved{"0123456789abcdef", {{"v", "1"}, {"t", "abcdefghijklmn27"}}, {make_address("10.0.0.2")}, 4433};
}

TEST(ParseRecord, AcceptsAndRejects) {
  struct Case {
    const char* what;
    void (*change)(Resolved&);
    bool accepted;
  };
  const Case cases[] = {
      {"as announced", [](Resolved&) {}, true},
      {"keys in upper case", [](Resolved& r) { r.txt = {{"V", "1"}, {"T", "abcdefghijklmn27"}}; }, true},
      {"other keys ignored", [](Resolved& r) { r.txt.push_back({"x", std::nullopt}); }, true},
      {"port 0", [](Resolved& r) { r.port = 0; }, false},
      {"empty instance", [](Resolved& r) { r.instance.clear(); }, false},
      {"64-byte instance", [](Resolved& r) { r.instance.assign(64, 'a'); }, false},
      {"63-byte instance", [](Resolved& r) { r.instance.assign(63, 'a'); }, true},
      {"33 entries", [](Resolved& r) { r.txt.resize(33, TxtEntry{"x", std::nullopt}); }, false},
      {"32 entries", [](Resolved& r) { r.txt.resize(32, TxtEntry{"x", std::nullopt}); }, true},
      {"entry of 256 bytes", [](Resolved& r) { r.txt.push_back({"xy", std::string(253, 'a')}); }, false},
      {"entry of 255 bytes", [](Resolved& r) { r.txt.push_back({"xy", std::string(252, 'a')}); }, true},
      {"second v", [](Resolved& r) { r.txt.push_back({"V", "1"}); }, false},
      {"second t", [](Resolved& r) { r.txt.push_back({"t", "abcdefghijklmn27"}); }, false},
      {"v without value", [](Resolved& r) { r.txt[0].value.reset(); }, false},
      {"v of two bytes", [](Resolved& r) { r.txt[0].value = "11"; }, false},
      {"v other digit", [](Resolved& r) { r.txt[0].value = "2"; }, false},
      {"no v", [](Resolved& r) { r.txt.erase(r.txt.begin()); }, false},
      {"no t", [](Resolved& r) { r.txt.pop_back(); }, false},
      {"t without value", [](Resolved& r) { r.txt[1].value.reset(); }, false},
      {"t of 15", [](Resolved& r) { r.txt[1].value = "abcdefghijklmn2"; }, false},
      {"t of 17", [](Resolved& r) { r.txt[1].value = "abcdefghijklmn277"; }, false},
      {"t with 1", [](Resolved& r) { r.txt[1].value = "abcdefghijklmn21"; }, false},
      {"t with 8", [](Resolved& r) { r.txt[1].value = "abcdefghijklmn28"; }, false},
      {"t upper case", [](Resolved& r) { r.txt[1].value = "Abcdefghijklmn27"; }, false},
  };
  for (const auto& c : cases) {
    Resolved r = good();
    c.change(r);
    EXPECT_EQ(record::parse_record(r).has_value(), c.accepted) << c.what;
  }
}

std::vector<boost::asio::ip::address> addrs(std::initializer_list<const char*> list) {
  std::vector<boost::asio::ip::address> out;
  for (const char* a : list) out.push_back(make_address(a));
  return out;
}

TEST(ParseRecord, ReducesAddresses) {
  struct Case {
    std::vector<boost::asio::ip::address> in, out;
  };
  std::vector<boost::asio::ip::address> twelve;
  for (int i = 12; i >= 1; --i) twelve.push_back(make_address("10.0.0." + std::to_string(i)));
  const Case cases[] = {
      {addrs({"10.0.0.2", "fe80::1", "2001:db8::1", "192.168.1.5"}), addrs({"10.0.0.2", "192.168.1.5", "2001:db8::1"})},
      {twelve, addrs({"10.0.0.1", "10.0.0.2", "10.0.0.3", "10.0.0.4", "10.0.0.5", "10.0.0.6", "10.0.0.7", "10.0.0.8"})},
      {{}, {}},
      {addrs({"fe80::1", "fe80::2"}), {}},
      // Loopback and IPv4 link-local stay; no peer is reachable at these others.
      {addrs({"0.0.0.0", "::", "224.0.0.251", "ff02::fb", "255.255.255.255", "127.0.0.1", "169.254.1.1"}),
       addrs({"127.0.0.1", "169.254.1.1"})},
  };
  for (const auto& c : cases) {
    Resolved r = good();
    r.addrs = c.in;
    auto p = record::parse_record(r);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->addrs, c.out);
    EXPECT_EQ(p->tag, "abcdefghijklmn27");
    EXPECT_EQ(p->port, 4433);
  }
}

TEST(Record, InstanceFromFullName) {
  EXPECT_EQ(record::instance_from_full_name("0123456789abcdef._quillmar._udp.local."), "0123456789abcdef");
  EXPECT_EQ(record::instance_from_full_name("_quillmar._udp.local."), "_quillmar._udp.local.");
  EXPECT_EQ(record::instance_from_full_name("x._other._udp.local."), "x._other._udp.local.");
  EXPECT_EQ(record::instance_from_full_name("x_quillmar._udp.local."), "x_quillmar._udp.local.");
  EXPECT_EQ(record::full_service_name("ab"), "ab._quillmar._udp.local.");
  EXPECT_EQ(record::host_name("ab"), "ab.local.");
}

TEST(Record, RandomInstance) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto r = record::random_instance();
    ASSERT_TRUE(r);
    ASSERT_EQ(r->size(), 16u);
    for (char c : *r) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << *r;
    seen.insert(*r);
  }
  EXPECT_EQ(seen.size(), 50u);
  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto r = record::random_instance();
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "randomness unavailable");
}

TEST(Errors, Texts) {
  using error::DiscoveryError;
  EXPECT_EQ(DiscoveryError::backend("tag derivation failed").display(), "mDNS backend: tag derivation failed");
  EXPECT_EQ(DiscoveryError::stopped().display(), "discovery task has stopped");
}

TEST(TagTable, MatchesNeighbouringHoursOnly) {
  std::vector<matcher::PeerSecret> peers;
  peers.push_back({"alice", secret_of(1)});
  peers.push_back({"bob", secret_of(2)});
  matcher::TagTable t(std::move(peers));
  const std::uint64_t now = 1000 * 3600 + 5;
  EXPECT_EQ(t.lookup(tag(2, 999), now), "bob");
  EXPECT_EQ(t.lookup(tag(2, 1000), now), "bob");
  EXPECT_EQ(t.lookup(tag(1, 1001), now), "alice");
  EXPECT_EQ(t.lookup(tag(1, 998), now), std::nullopt);
  EXPECT_EQ(t.lookup(tag(1, 1002), now), std::nullopt);
  EXPECT_EQ(t.lookup(tag(3, 1000), now), std::nullopt);
  EXPECT_EQ(t.lookup("", now), std::nullopt);
  // Hour 0 has no hour before it.
  EXPECT_EQ(t.lookup(tag(1, 0), 10), "alice");
  EXPECT_EQ(t.lookup(tag(1, 1), 10), "alice");
  EXPECT_EQ(t.lookup(tag(1, 2), 10), std::nullopt);
}

TEST(TagTable, DerivesOncePerHour) {
  std::vector<matcher::PeerSecret> peers;
  peers.push_back({"alice", secret_of(1)});
  peers.push_back({"alice-again", secret_of(1)});
  matcher::TagTable t(std::move(peers));
  EXPECT_EQ(t.lookup(tag(1, 10), 10 * 3600), "alice");  // the first in list order wins
  EXPECT_EQ(t.derivations(), 6u);
  EXPECT_EQ(t.lookup(tag(1, 10), 10 * 3600 + 3599), "alice");
  EXPECT_EQ(t.derivations(), 6u);
  EXPECT_EQ(t.lookup(tag(1, 12), 11 * 3600), "alice");
  EXPECT_EQ(t.derivations(), 12u);
}

}  // namespace
