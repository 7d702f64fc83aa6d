// LAN discovery between two network namespaces joined by a veth pair. Each side is a probe
// process in its namespace; this process never enters one. Needs root (CI runs as root).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <set>

#include "netns_harness.hpp"
#include "weftline_crypto/derive.hpp"

namespace {

using namespace quillmar_test::netns;

class NetnsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (auto why = pair_.make()) {
      // Compared with the exact text pair_.make() returns: a machine that cannot add namespaces
      // skips the test, while a failure at a later step of the setup fails it. Rewording that
      // message would turn skips into failures.
      if (*why == "ip netns add failed") GTEST_SKIP() << *why;
      FAIL() << *why;
    }
    a_ = pair_.a;
    b_ = pair_.b;
  }
  void TearDown() override { probes_.clear(); }

  // Adds another link between the two sides. `v4` and `v6` are prefixes without the host part:
  // "198.51.100" shows up on B as 198.51.100.2. The ASSERT leaves this helper alone, so the
  // calling test runs on after a failure.
  void link(const std::string& dev, const std::string& v4, const std::string& v6) {
    auto why = pair_.link(dev, v4, v6);
    ASSERT_FALSE(why) << *why;
  }

  // The vector holds pointers, so a returned reference stays good while more probes are added. It
  // dangles after stop_probes or TearDown.
  Probe& probe(const std::string& ns, std::vector<std::string> args) {
    probes_.push_back(std::make_unique<Probe>(ns, std::move(args)));
    return *probes_.back();
  }
  // Waits for the probe's first verdict and accepts "ready", or "ready @..." when probes stamp
  // their lines. An error is recorded with EXPECT, so the probe is returned even then. A test that
  // wants to see the error, or lines printed before "ready", uses `probe` instead.
  Probe& started(const std::string& ns, std::vector<std::string> args) {
    Probe& p = probe(ns, std::move(args));
    auto r = p.expect("^(ready|error)");
    EXPECT_TRUE(r && (*r == "ready" || r->starts_with("ready @"))) << r.value_or("nothing");
    return p;
  }
  void stop_probes() { probes_.clear(); }

  // B (a backend probe) publishes `inst` with peer B's tag on port 5544; returns once A (a raw
  // probe) has received both multicast announcements from B.
  void publish_and_wait_for_both_announcements(Probe& a, Probe& b, const std::string& inst);

  Pair pair_;
  std::string a_, b_;
  std::vector<std::unique_ptr<Probe>> probes_;
};

// A 32-byte secret as 64 hex digits, one byte repeated: hex32(2) is "0202...". tag_of fills its
// secret the same way, so tag_of(2, hour) is the tag of the peer a discovery probe was given as
// "peer-b=" + hex32(2).
std::string hex32(std::uint8_t b) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02x", b);
  std::string out;
  for (int i = 0; i < 32; ++i) out += buf;
  return out;
}

std::string tag_of(std::uint8_t b, std::uint64_t hour) {
  std::array<std::uint8_t, 32> s;
  s.fill(b);
  return weftline_crypto::derive::discovery_tag(s, hour).value();
}

// Whole hours since the Unix epoch, the unit discovery tags are derived for: 7,200 s gives 2.
std::uint64_t hour_now() {
  return static_cast<std::uint64_t>(
             std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()) /
         3600;
}

// A small DNS reader of this test's own, to check the bytes on the wire.
struct Rr {
  std::string name;
  std::uint16_t type = 0, klass = 0;
  std::uint32_t ttl = 0;
  std::vector<std::uint8_t> rdata;
  // Where rdata starts in the whole message. Names inside rdata may be compressed, and their
  // pointers count from the start of the message, so they are read from Dns::raw at this offset
  // and not from the rdata copy.
  std::size_t rdata_at = 0;
};
struct Dns {
  std::uint16_t id = 0, flags = 0, qd = 0;
  std::vector<std::string> questions;
  std::vector<Rr> records;  // answers, authorities and additionals in order
  std::vector<std::uint8_t> raw;
};

// Two digits make one byte, and an odd digit at the end is left out: "0c1" gives the single byte
// 0x0c.
std::vector<std::uint8_t> unhex(const std::string& s) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

// Reads a possibly compressed name at `pos`, with a dot after each label, so "local" comes back as
// "local." and the root as an empty string. `pos` ends up just past the name as it stands in the
// record, wherever the pointers led.
std::string read_name(const std::vector<std::uint8_t>& m, std::size_t& pos) {
  std::string out;
  std::size_t at = pos;
  bool jumped = false;
  // Bounds labels and pointer jumps together: a pointer leading back to itself would otherwise
  // loop forever, and here it ends in the throw below.
  for (int guard = 0; guard < 128; ++guard) {
    const std::uint8_t len = m.at(at);
    if ((len & 0xc0) == 0xc0) {
      // Only the first pointer moves `pos`, by its own two bytes; later jumps happen elsewhere in
      // the message. The bytes c0 0c send `at` to offset 12, the first byte after the header.
      if (!jumped) pos = at + 2;
      jumped = true;
      at = static_cast<std::size_t>((len & 0x3f) << 8 | m.at(at + 1));
      continue;
    }
    if (len == 0) {
      if (!jumped) pos = at + 1;
      return out;
    }
    out.append(m.begin() + static_cast<long>(at) + 1, m.begin() + static_cast<long>(at) + 1 + len);
    out += '.';
    at += 1 + len;
  }
  throw std::runtime_error("name loop");
}

// Big-endian, as DNS sends it: 84 00 reads as 0x8400. at() throws when the message ends before the
// second byte.
std::uint16_t u16(const std::vector<std::uint8_t>& m, std::size_t at) {
  return static_cast<std::uint16_t>(m.at(at) << 8 | m.at(at + 1));
}

Dns read_dns(const std::string& hex) {
  Dns d;
  d.raw = unhex(hex);
  const auto& m = d.raw;
  d.id = u16(m, 0);
  d.flags = u16(m, 2);
  d.qd = u16(m, 4);
  // Answer, authority and additional counts summed, since the three sections follow one another in
  // the same format. A test that must tell answers from the rest reads the answer count again at
  // offset 6 of `raw`.
  const int n = u16(m, 6) + u16(m, 8) + u16(m, 10);
  std::size_t pos = 12;
  for (int i = 0; i < d.qd; ++i) {
    const std::string name = read_name(m, pos);
    // Kept as "name/type", such as "_quillmar._udp.local./12". read_name has left `pos` on the
    // type, and the step of 4 below passes the type and the class.
    d.questions.push_back(name + "/" + std::to_string(u16(m, pos)));
    pos += 4;
  }
  for (int i = 0; i < n; ++i) {
    Rr r;
    r.name = read_name(m, pos);
    r.type = u16(m, pos);
    r.klass = u16(m, pos + 2);
    // The 32-bit TTL from its two halves: 0x0000 and 0x1194 give 4500.
    r.ttl = static_cast<std::uint32_t>(u16(m, pos + 4)) << 16 | u16(m, pos + 6);
    const std::size_t len = u16(m, pos + 8);
    // Type, class, TTL and length take 2 + 2 + 4 + 2 bytes, so the rdata starts here.
    pos += 10;
    r.rdata_at = pos;
    r.rdata.assign(m.begin() + static_cast<long>(pos), m.begin() + static_cast<long>(pos + len));
    pos += len;
    d.records.push_back(std::move(r));
  }
  return d;
}

std::vector<std::string> txt_strings(const Rr& r) {
  std::vector<std::string> out;
  // Each string follows a byte with its length: for "v=1" that byte is 3, so the next string
  // starts at index 4.
  for (std::size_t i = 0; i < r.rdata.size(); i += 1 + r.rdata[i]) {
    out.emplace_back(r.rdata.begin() + static_cast<long>(i) + 1, r.rdata.begin() + static_cast<long>(i) + 1 + r.rdata[i]);
  }
  return out;
}

struct Dgram {
  std::string source;
  int port = 0;
  std::string destination;
  int ttl = 0;
  Dns dns;
  std::chrono::nanoseconds received{0};  // the kernel's receive time (realtime clock)
};

std::optional<Dgram> parse_dgram(const std::string& line) {
  std::istringstream in(line);
  std::string word, hex;
  Dgram d;
  long long received_ns = 0;
  // Stops after the receive time, so whatever follows on the line is ignored. A missing field or
  // another first word gives nullopt, but a datagram that cannot be decoded makes read_dns throw.
  if (!(in >> word >> d.source >> d.port >> d.destination >> d.ttl >> hex >> received_ns) || word != "dgram")
    return std::nullopt;
  d.dns = read_dns(hex);
  d.received = std::chrono::nanoseconds(received_ns);
  return d;
}


void NetnsTest::publish_and_wait_for_both_announcements(Probe& a, Probe& b, const std::string& inst) {
  b.send("publish " + inst + " " + tag_of(2, hour_now()) + " 5544");
  for (int i = 0; i < 2; ++i) {
    // The hex after the TTL begins with ID 0 and flags 0x8400, an authoritative response, so B's
    // own browse queries do not count as announcements.
    ASSERT_TRUE(a.expect("^dgram 192\\.0\\.2\\.2 5353 224\\.0\\.0\\.251 0*[0-9]+ 00008400", 5s));
  }
}

// A small DNS writer of this test's own (no compression), for datagrams sent at a responder.
struct Wire {
  // The only member, so a Wire can be made straight from bytes: Wire{{192, 0, 2, 1}} is the rdata
  // of an A record. The writers below append here and return the Wire, to be chained.
  std::vector<std::uint8_t> b;
  Wire& u16(std::uint16_t v) {
    b.push_back(static_cast<std::uint8_t>(v >> 8));
    b.push_back(static_cast<std::uint8_t>(v));
    return *this;
  }
  Wire& u32(std::uint32_t v) { return u16(static_cast<std::uint16_t>(v >> 16)).u16(static_cast<std::uint16_t>(v)); }
  // "a.local" becomes 1 'a' 5 'local' 0. The length byte has its top two bits free only for labels
  // up to 63 bytes; above that a reader would take it for something else, such as a pointer.
  Wire& name(const std::string& dotted) {
    std::istringstream in(dotted);
    for (std::string label; std::getline(in, label, '.');) {
      b.push_back(static_cast<std::uint8_t>(label.size()));
      b.insert(b.end(), label.begin(), label.end());
    }
    b.push_back(0);
    return *this;
  }
  // Authority and additional counts are written as 0, so records added afterwards belong to the
  // answers. `an` is not checked against them: the caller keeps the two equal.
  Wire& header(std::uint16_t id, std::uint16_t flags, std::uint16_t qd, std::uint16_t an) {
    return u16(id).u16(flags).u16(qd).u16(an).u16(0).u16(0);
  }
  // The rdata is built in a Wire of its own first, because its length has to be written before it.
  Wire& rr(const std::string& owner, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl, const Wire& rdata) {
    name(owner).u16(type).u16(klass).u32(ttl).u16(static_cast<std::uint16_t>(rdata.b.size()));
    b.insert(b.end(), rdata.b.begin(), rdata.b.end());
    return *this;
  }
  std::string hex() const {
    std::string out;
    char buf[3];
    for (auto c : b) {
      std::snprintf(buf, sizeof buf, "%02x", c);
      out += buf;
    }
    return out;
  }
};

// An announcement of `inst` at 192.0.2.1: PTR, SRV, TXT (v=1, t=<tag>) and A.
Wire announcement(const std::string& inst, std::uint16_t flags = 0x8400, std::uint16_t klass = 1,
                  const std::string& tag = "aaaaaaaaaaaaaaaa") {
  const std::string full = inst + "._quillmar._udp.local";
  Wire txt;
  for (const std::string& s : {std::string("v=1"), "t=" + tag}) {
    txt.b.push_back(static_cast<std::uint8_t>(s.size()));
    txt.b.insert(txt.b.end(), s.begin(), s.end());
  }
  Wire w;
  // The 4 matches the four records chained below. PTR keeps the plain class since several hosts
  // share that name; the others set the top bit, cache-flush, which turns class 1 into 0x8001.
  w.header(0, flags, 0, 4)
      .rr("_quillmar._udp.local", 12, klass, 4500, Wire().name(full))
      .rr(full, 33, static_cast<std::uint16_t>(klass | 0x8000), 120, Wire().u16(0).u16(0).u16(4433).name(inst + ".local"))
      .rr(full, 16, static_cast<std::uint16_t>(klass | 0x8000), 4500, txt)
      .rr(inst + ".local", 1, static_cast<std::uint16_t>(klass | 0x8000), 120, Wire{{192, 0, 2, 1}});
  return w;
}

// With no namespace given the probe runs where this process does, and has to end by itself with
// status 3.
TEST(MdnsProbe, RefusesTheMachinesOwnNamespace) {
  Probe p(std::nullopt, {"raw"});
  EXPECT_EQ(p.exit_code(10s), 3);
}

TEST_F(NetnsTest, AnnouncementRecordsByteForByte) {
  Probe& a = started(a_, {"raw"});
  Probe& b = started(b_, {"backend"});
  const std::string inst = "0123456789abcdef";
  const std::string tag = tag_of(7, hour_now());
  b.send("publish " + inst + " " + tag + " 4433");
  ASSERT_TRUE(b.expect("^published"));
  // The kernel gave B this address, so it is read from `ip` to complete the expected records.
  // Without a match the string is empty, which the assertion below catches.
  const std::string link_local = [&] {
    const auto out = sh_out("ip -n " + b_ + " -6 addr show dev veth0 scope link");
    std::smatch m;
    std::regex_search(out, m, std::regex("inet6 (fe80::[0-9a-f:]+)/"));
    return m[1].str();
  }();
  ASSERT_FALSE(link_local.empty());

  std::vector<std::chrono::nanoseconds> v4_times;  // when the kernel took them in, not when the test read them
  bool v6_seen = false;
  const auto until = Clock::now() + 4s;
  // Runs until two IPv4 announcements and one over IPv6 are in, or 4 s are up. A third IPv4 one
  // arriving before the first over IPv6 is counted too, and fails the check for exactly two.
  while (Clock::now() < until && (v4_times.size() < 2 || !v6_seen)) {
    auto line = a.expect("^dgram (192\\.0\\.2\\.2|fe80::)", until - Clock::now());
    if (!line) break;
    auto d = parse_dgram(*line);
    ASSERT_TRUE(d);
    if (!(d->dns.flags & 0x8000)) continue;  // B's own browse queries
    EXPECT_EQ(d->port, 5353);
    EXPECT_EQ(d->ttl, 255);
    const bool v4 = d->source == "192.0.2.2";
    EXPECT_EQ(d->destination, v4 ? "224.0.0.251" : "ff02::fb");
    EXPECT_EQ(d->dns.id, 0);
    EXPECT_EQ(d->dns.flags, 0x8400);
    EXPECT_EQ(d->dns.qd, 0);
    // A multiset, as the order of the records does not matter but a record sent twice does.
    std::multiset<std::string> got;
    for (const auto& r : d->dns.records) {
      const std::string head = r.name + " " + std::to_string(r.type) + " " + std::to_string(r.klass) + " " + std::to_string(r.ttl);
      if (r.type == 12) {
        std::size_t at = r.rdata_at;
        got.insert(head + " " + read_name(d->dns.raw, at));
      } else if (r.type == 33) {
        // Skips priority, weight and port, two bytes each, to reach the target name.
        std::size_t at = r.rdata_at + 6;
        got.insert(head + " " + std::to_string(u16(r.rdata, 0)) + " " + std::to_string(u16(r.rdata, 2)) + " " +
                   std::to_string(u16(r.rdata, 4)) + " " + read_name(d->dns.raw, at));
      } else if (r.type == 16) {
        std::string s;
        for (const auto& t : txt_strings(r)) s += "[" + t + "]";
        got.insert(head + " " + s);
      } else if (r.type == 1 || r.type == 28) {
        char buf[64];
        inet_ntop(r.type == 1 ? AF_INET : AF_INET6, r.rdata.data(), buf, sizeof buf);
        got.insert(head + " " + buf);
      } else {
        got.insert(head + " ?");
      }
    }
    const std::string full = inst + "._quillmar._udp.local.";
    // 32769 is 0x8001, class IN with the cache-flush bit. The PTR record has class 1, as its name
    // is shared with other devices.
    const std::multiset<std::string> want{
        "_quillmar._udp.local. 12 1 4500 " + full,
        full + " 33 32769 120 0 0 4433 " + inst + ".local.",
        full + " 16 32769 4500 [v=1][t=" + tag + "]",
        inst + ".local. 1 32769 120 192.0.2.2",
        inst + ".local. 28 32769 120 2001:db8::2",
        inst + ".local. 28 32769 120 " + link_local,
    };
    EXPECT_EQ(got, want);
    if (v4) v4_times.push_back(d->received);
    v6_seen = v6_seen || !v4;
  }
  ASSERT_EQ(v4_times.size(), 2u);
  EXPECT_TRUE(v6_seen);
  // Both times come from the kernel, so a slow test process does not stretch the gap: 1,000 ms
  // between the two passes, 700 ms fails.
  const auto gap = v4_times[1] - v4_times[0];
  EXPECT_GE(gap, 800ms);
  EXPECT_LE(gap, 2500ms);
}

// A port served on IPv4 alone: the announcements, over either family, give no IPv6 address.
TEST_F(NetnsTest, AnIpv4ListenerAnnouncesNoIpv6Address) {
  Probe& a = started(a_, {"raw"});
  Probe& b = started(b_, {"backend", "v4"});
  b.send("publish 0123456789abcdef " + tag_of(7, hour_now()) + " 4433");
  ASSERT_TRUE(b.expect("^published"));
  std::set<std::string> families;  // the sources of B's announcements
  std::multiset<std::uint16_t> addresses;
  const auto until = Clock::now() + 4s;
  while (Clock::now() < until && families.size() < 2) {
    auto line = a.expect("^dgram (192\\.0\\.2\\.2|fe80::)", until - Clock::now());
    if (!line) break;
    auto d = parse_dgram(*line);
    ASSERT_TRUE(d);
    if (!(d->dns.flags & 0x8000)) continue;  // B's own browse queries
    families.insert(d->source == "192.0.2.2" ? "v4" : "v6");
    for (const auto& r : d->dns.records)
      if (r.type == 1 || r.type == 28) addresses.insert(r.type);
  }
  EXPECT_EQ(families, (std::set<std::string>{"v4", "v6"}));
  // The loop ends once each family has brought an announcement, and each of those should carry an
  // A record (type 1), hence at least two. Type 28 is AAAA.
  EXPECT_GE(addresses.count(1), 2u);
  EXPECT_EQ(addresses.count(28), 0u);
}

// Probes started while this lives end every line with " @<monotonic microseconds>", so that
// times are taken where things happen, not when this process reads about them.
struct StampedProbes {
  StampedProbes() { ::setenv("QUILLMAR_PROBE_STAMP", "1", 1); }
  // Unset even when an assertion leaves the test early. Patterns in other tests end in "$" right
  // after the peer or address, and a stamp there would stop them matching.
  ~StampedProbes() { ::unsetenv("QUILLMAR_PROBE_STAMP"); }
};

// The text of a stamped line and the moment on this machine's monotonic clock.
std::pair<std::string, Clock::time_point> unstamp(const std::string& line) {
  // Searches from the end, since the stamp comes last. A line without one comes back whole with
  // the clock's zero time.
  const auto at = line.rfind(" @");
  if (at == std::string::npos) return {line, Clock::time_point{}};
  return {line.substr(0, at), Clock::time_point(std::chrono::microseconds(std::stoll(line.substr(at + 2))))};
}

TEST_F(NetnsTest, DiscoverySeenGoneAndRenew) {
  StampedProbes stamped;
  // A holds B's secret (2) and B holds A's (1).
  Probe& a = started(a_, {"discovery", "4433", hex32(1), "peer-b=" + hex32(2)});
  a.drain(300ms);
  for (const auto& l : a.lines()) EXPECT_FALSE(l.text.starts_with("seen")) << "its own announcement: " << l.text;
  // Not `started`, as the time is measured from the "starting" line that comes before "ready".
  Probe& b = probe(b_, {"discovery", "5544", hex32(2), "peer-a=" + hex32(1)});
  auto b_starting = b.expect("^starting");
  ASSERT_TRUE(b_starting);
  ASSERT_TRUE(b.expect("^ready"));
  auto seen = a.expect("^seen peer-b", 5s);
  ASSERT_TRUE(seen);
  EXPECT_LE(unstamp(*seen).second - unstamp(*b_starting).second, 2s);
  EXPECT_EQ(unstamp(*seen).first, "seen peer-b 192.0.2.2:5544,[2001:db8::2]:5544");
  ASSERT_TRUE(b.expect("^seen peer-a 192.0.2.1:4433,\\[2001:db8::1\\]:4433 @"));

  // renew: a new instance, the old one's goodbye; seen again and never gone.
  a.skip_seen();
  b.send("renew");
  ASSERT_TRUE(a.expect("^seen peer-b", 5s));
  a.drain(2s);
  for (const auto& l : a.lines()) EXPECT_FALSE(l.text.starts_with("gone")) << l.text;

  // Taken before the command goes out, so the 2 s cover its way to B as well. It can be compared
  // with A's stamp because the monotonic clock is the same for processes of one machine.
  const auto stop_at = Clock::now();
  b.send("stop");
  ASSERT_TRUE(b.expect("^stopped"));
  auto gone = a.expect("^gone peer-b @", 5s);
  ASSERT_TRUE(gone);
  EXPECT_LE(unstamp(*gone).second - stop_at, 2s);
}

TEST_F(NetnsTest, NextHoursTagResendsTxtWithCacheFlush) {
  Probe& raw = started(a_, {"raw"});
  Probe& a = started(a_, {"discovery", "4433", hex32(1), "peer-b=" + hex32(2)});
  Probe& b = started(b_, {"backend"});
  // Read once, so an hour turning during the test does not change which tags count as current and
  // next.
  const std::uint64_t hour = hour_now();
  b.send("publish 00000000000000bb " + tag_of(2, hour) + " 5544");
  ASSERT_TRUE(a.expect("^seen peer-b 192.0.2.2:5544", 5s));
  raw.skip_seen();
  b.send("publish 00000000000000bb " + tag_of(2, hour + 1) + " 5544");
  ASSERT_TRUE(a.expect("^seen peer-b 192.0.2.2:5544", 5s));
  bool txt_flushed = false;
  while (!txt_flushed) {
    auto line = raw.expect("^dgram 192\\.0\\.2\\.2 ", 5s);
    ASSERT_TRUE(line);
    const auto d = parse_dgram(*line);
    ASSERT_TRUE(d);
    for (const auto& r : d->dns.records) {
      // All three must hold in one record: TXT, cache-flush set, and exactly the new tag. Earlier
      // datagrams with the old tag are passed over, and 5 s without a datagram fails the test.
      if (r.type == 16 && r.klass == 0x8001 && txt_strings(r) == std::vector<std::string>{"v=1", "t=" + tag_of(2, hour + 1)}) {
        txt_flushed = true;
      }
    }
  }
  // A new name: the old one's goodbye (every record with TTL 0) goes out first.
  raw.skip_seen();
  b.send("publish 00000000000000cc " + tag_of(2, hour) + " 5544");
  std::set<int> goodbye_types;
  for (bool renamed = false; !renamed;) {
    auto line = raw.expect("^dgram 192\\.0\\.2\\.2 ", 5s);
    ASSERT_TRUE(line);
    const auto d = parse_dgram(*line);
    ASSERT_TRUE(d);
    for (const auto& r : d->dns.records) {
      // Covers SRV and TXT under the instance's name and A and AAAA under its host name, which
      // both begin with the same digits. The PTR record is owned by the service's name, so it
      // needs the separate check two lines down.
      if (r.name.starts_with("00000000000000bb") && r.ttl == 0) goodbye_types.insert(r.type);
      if (r.name.starts_with("00000000000000cc") && r.ttl > 0) renamed = true;
      if (r.type == 12 && r.ttl == 0) goodbye_types.insert(12);
    }
    if (renamed) {
      // Checked at the first datagram that carries the new name, after its records have been gone
      // through. Goodbyes arriving later would be missing from the set.
      EXPECT_EQ(goodbye_types, (std::set<int>{1, 12, 16, 28, 33})) << "goodbye before the new name";
    }
  }
  ASSERT_TRUE(a.expect("^seen peer-b 192.0.2.2:5544", 5s));
  // Withdrawing twice: the second does nothing and succeeds.
  b.send("withdraw");
  b.send("withdraw");
  ASSERT_TRUE(b.expect("^withdrawn"));
  ASSERT_TRUE(b.expect("^withdrawn"));
  ASSERT_TRUE(a.expect("^gone peer-b$", 5s));
}

TEST_F(NetnsTest, InterfaceChangesInB) {
  Probe& a = started(a_, {"discovery", "4433", hex32(1), "peer-b=" + hex32(2)});
  Probe& b = started(b_, {"discovery", "5544", hex32(2), "peer-a=" + hex32(1)});
  // The "$" makes the address list exact here and below: an address left over, or one too many,
  // fails the match.
  ASSERT_TRUE(a.expect("^seen peer-b 192.0.2.2:5544,\\[2001:db8::2\\]:5544$", 5s));

  ASSERT_EQ(sh("ip -n " + b_ + " addr add 192.0.2.3/24 dev veth0"), 0);
  ASSERT_TRUE(a.expect("^seen peer-b 192.0.2.2:5544,192.0.2.3:5544,\\[2001:db8::2\\]:5544$", 5s));
  ASSERT_EQ(sh("ip -n " + b_ + " addr del 192.0.2.3/24 dev veth0"), 0);
  ASSERT_TRUE(a.expect("^seen peer-b 192.0.2.2:5544,\\[2001:db8::2\\]:5544$", 5s));

  link("veth1", "198.51.100", "2001:db8:1::");
  ASSERT_TRUE(a.expect("^seen peer-b 192.0.2.2:5544,198.51.100.2:5544,\\[2001:db8::2\\]:5544,\\[2001:db8:1::2\\]:5544$", 5s));

  // Deleting one end of a veth pair removes the other as well, so A loses its veth1 too.
  ASSERT_EQ(sh("ip -n " + b_ + " link del veth1"), 0);
  ASSERT_TRUE(a.expect("^seen peer-b 192.0.2.2:5544,\\[2001:db8::2\\]:5544$", 5s));
  b.drain(500ms);
  for (const auto& l : b.lines()) EXPECT_FALSE(l.text.starts_with("error")) << l.text;
  for (const auto& l : a.lines()) EXPECT_FALSE(l.text.starts_with("gone")) << l.text;
}

TEST_F(NetnsTest, SharesPort5353WithADaemonThatAllowsIt) {
  Probe& daemon = started(b_, {"raw"});
  Probe& b = started(b_, {"backend"});
  Probe& a = started(a_, {"backend"});
  a.send("publish 00000000000000aa " + tag_of(1, hour_now()) + " 4433");
  ASSERT_TRUE(b.expect("^resolved 00000000000000aa 4433 ", 5s));
  ASSERT_TRUE(daemon.expect("^dgram 192\\.0\\.2\\.1 5353 224\\.0\\.0\\.251 ", 5s));
  ASSERT_TRUE(daemon.expect("^dgram fe80::[0-9a-f:]+ 5353 ff02::fb ", 5s));
  // Frees port 5353 in B for the probe that will not share it. The references `daemon`, `a` and
  // `b` are dead from here on.
  stop_probes();

  Probe& selfish = started(b_, {"raw", "noreuse"});
  // `started` would fail the test on the very error expected here.
  Probe& refused = probe(b_, {"backend"});
  auto r = refused.expect("^(ready|error)");
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->starts_with("error mDNS backend: ")) << *r;
  (void)selfish;
}

TEST_F(NetnsTest, AnswersALegacyUnicastQuery) {
  Probe& b = started(b_, {"backend"});
  b.send("publish 00000000000000bb " + tag_of(2, hour_now()) + " 5544");
  ASSERT_TRUE(b.expect("^published"));
  Probe& a = started(a_, {"raw"});
  // ID 0x1234, one question: PTR _quillmar._udp.local., class IN.
  const std::string query = "123400000001000000000000" "095f7175696c6c6d6172045f756470056c6f63616c00" "000c0001";
  a.send("ask 224.0.0.251 " + query);
  auto line = a.expect("^dgram 192\\.0\\.2\\.2 5353 192\\.0\\.2\\.1 ", 5s);
  ASSERT_TRUE(line);
  auto d = parse_dgram(*line);
  EXPECT_EQ(d->dns.id, 0x1234);
  EXPECT_EQ(d->dns.flags & 0x8000, 0x8000);
  ASSERT_EQ(d->dns.questions, std::vector<std::string>{"_quillmar._udp.local./12"});
  ASSERT_FALSE(d->dns.records.empty());
  bool ptr = false;
  for (const auto& r : d->dns.records) {
    // A plain resolver knows nothing of goodbyes or of the cache-flush bit, so it gets short
    // lifetimes and the bare class 1.
    EXPECT_LE(r.ttl, 10u) << r.name;
    EXPECT_EQ(r.klass, 1) << r.name;
    ptr = ptr || r.type == 12;
  }
  EXPECT_TRUE(ptr);
}


TEST_F(NetnsTest, DropsHostileDatagramsWhole) {
  Probe& b = started(b_, {"backend"});
  Probe& a = started(a_, {"raw"});
  auto truncated = announcement("bad4");
  // Takes the last byte of the final A record: its length still says 4 while 3 bytes are left. The
  // records before it are whole, and must be dropped with it.
  truncated.b.pop_back();
  auto oversized = announcement("bad5");
  oversized.rr("bad5._quillmar._udp.local", 99, 1, 10, Wire{std::vector<std::uint8_t>(9000, 0)});
  const std::vector<std::pair<std::string, std::string>> sends{
      {"send 224.0.0.251 5353 ", announcement("bad1", 0x8c00).hex()},                   // opcode 1
      {"send 224.0.0.251 5353 ", announcement("bad2", 0x8403).hex()},                   // rcode 3
      {"send 224.0.0.251 5353 ", announcement("bad3", 0x8400, 3).hex()},                // class CH
      {"send 224.0.0.251 5353 ", truncated.hex()},                                      // cut short
      {"send 224.0.0.251 5353 ", oversized.hex()},                                      // over 9,000 bytes
      {"ask 224.0.0.251 ", announcement("bad6").hex()},                                 // not from port 5353
      {"send 224.0.0.251 5353 ", announcement("good1").hex()},
  };
  for (const auto& [cmd, hex] : sends) {
    a.send(cmd + hex);
    // Either reply will do, as the loop only needs each command finished before the next, with the
    // good announcement last.
    ASSERT_TRUE(a.expect("^(sent|error)"));
  }
  auto r = b.expect("^resolved ", 5s);
  ASSERT_TRUE(r);
  // A bad announcement that got through would have been resolved before this one and matched
  // first. The drain after it catches any that come late.
  EXPECT_EQ(*r, "resolved good1 4433 192.0.2.1 v=1;t=aaaaaaaaaaaaaaaa");
  b.drain(300ms);
  for (const auto& l : b.lines()) EXPECT_EQ(l.text.find("bad"), std::string::npos) << l.text;
}

TEST_F(NetnsTest, AnswersQueriesUnlessTheAnswerIsKnown) {
  Probe& a = started(a_, {"raw"});
  Probe& b = started(b_, {"backend"});
  const std::string inst = "00000000000000bb";
  publish_and_wait_for_both_announcements(a, b, inst);
  // Past the once-a-second limit for multicasting a record.
  std::this_thread::sleep_for(1100ms);
  const std::string full = inst + "._quillmar._udp.local";
  Wire known;
  // The known answer has 4,000 s left of the record's 4,500, more than half, so the responder
  // should take it as still fresh and stay silent.
  known.header(0, 0, 1, 1).name("_quillmar._udp.local").u16(12).u16(1).rr("_quillmar._udp.local", 12, 1, 4000, Wire().name(full));
  // Lines from before the query hold B's announcements, which are responses too, so the loop below
  // starts after them.
  const std::size_t before = a.lines().size();
  a.send("send 224.0.0.251 5353 " + known.hex());
  a.drain(600ms);
  for (std::size_t i = before; i < a.lines().size(); ++i) {
    const auto d = parse_dgram(a.lines()[i].text);
    if (!d || d->source != "192.0.2.2") continue;
    EXPECT_FALSE(d->dns.flags & 0x8000) << "answered a known answer: " << a.lines()[i].text;
  }
  a.skip_seen();
  Wire ask;
  ask.header(0, 0, 1, 0).name("_quillmar._udp.local").u16(12).u16(1);
  a.send("send 224.0.0.251 5353 " + ask.hex());
  auto line = a.expect("^dgram 192\\.0\\.2\\.2 5353 224\\.0\\.0\\.251 ", 2s);
  ASSERT_TRUE(line);
  const auto d = parse_dgram(*line);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->dns.flags, 0x8400);
  EXPECT_EQ(u16(d->dns.raw, 6), 1);  // one answer, the PTR record
  std::set<int> additional;
  // Record 0 is the single answer, so the rest are additionals: address, TXT and SRV, which spare
  // the asker further queries. As a set, several AAAA records count once.
  for (std::size_t i = 1; i < d->dns.records.size(); ++i) additional.insert(d->dns.records[i].type);
  EXPECT_EQ(additional, (std::set<int>{1, 16, 28, 33}));
}


TEST_F(NetnsTest, AnnouncesAgainWhenAnotherHostClaimsItsName) {
  Probe& a = started(a_, {"raw"});
  Probe& b = started(b_, {"backend"});
  const std::string inst = "00000000000000bb";
  publish_and_wait_for_both_announcements(a, b, inst);
  a.drain(300ms);
  // B's first announcements match the pattern awaited below, so they must be passed over before
  // the claim is sent.
  a.skip_seen();
  // A claims B's instance with another port.
  const std::string full = inst + "._quillmar._udp.local";
  Wire claim;
  // Same name and type as B's SRV record but port 9999 instead of 5544, which makes it a conflict.
  claim.header(0, 0x8400, 0, 1).rr(full, 33, 0x8001, 120, Wire().u16(0).u16(0).u16(9999).name(inst + ".local"));
  a.send("send 224.0.0.251 5353 " + claim.hex());
  auto line = a.expect("^dgram 192\\.0\\.2\\.2 5353 224\\.0\\.0\\.251 0*[0-9]+ 00008400", 2s);
  ASSERT_TRUE(line);
  bool own_port = false;
  const auto d = parse_dgram(*line);
  ASSERT_TRUE(d);
  // Its own SRV record among the answers: an announcement, not an answer to some query.
  const std::size_t answers = u16(d->dns.raw, 6);
  // Limited to the answer section, because a reply to a PTR query carries B's SRV record too,
  // among its additionals.
  for (std::size_t i = 0; i < answers && i < d->dns.records.size(); ++i) {
    // The port follows priority and weight, at offset 4 of the rdata.
    if (d->dns.records[i].type == 33) own_port = u16(d->dns.records[i].rdata, 4) == 5544;
  }
  EXPECT_TRUE(own_port);
}

}  // namespace
