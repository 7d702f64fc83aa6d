#include <gtest/gtest.h>

#include "mdns/packet.hpp"

namespace {

using namespace weftline_discovery::mdns;
using Bytes = std::vector<std::uint8_t>;

// A header with the given counts.
Bytes header(std::uint16_t qd, std::uint16_t an, std::uint16_t flags = 0x8400) {
  return {0, 0, static_cast<std::uint8_t>(flags >> 8), static_cast<std::uint8_t>(flags), 0, static_cast<std::uint8_t>(qd),
          0, static_cast<std::uint8_t>(an), 0, 0, 0, 0};
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Bytes label(std::size_t n, char c = 'a') {
  Bytes out{static_cast<std::uint8_t>(n)};
  out.insert(out.end(), n, static_cast<std::uint8_t>(c));
  return out;
}

// name "a.local." uncompressed
const Bytes kName = label(1) + label(5, 'l') + Bytes{0};

Bytes a_record(const Bytes& name, std::uint16_t rdlength, Bytes rdata) {
  return name + Bytes{0, 1, 0x80, 1, 0, 0, 0, 120, static_cast<std::uint8_t>(rdlength >> 8),
                      static_cast<std::uint8_t>(rdlength)} +
         rdata;
}

TEST(Packet, RejectsMalformedDatagrams) {
  Bytes long_name;
  for (int i = 0; i < 5; ++i) long_name = long_name + label(60);  // 305 bytes
  long_name.push_back(0);
  struct Case {
    const char* what;
    Bytes bytes;
  };
  const Case cases[] = {
      {"empty", {}},
      {"truncated header", Bytes{0, 0, 0x84, 0, 0, 0, 0, 1}},
      {"answer count past the end", header(0, 2) + a_record(kName, 4, {1, 2, 3, 4})},
      {"question count past the end", header(1, 0)},
      {"rdlength past the end", header(0, 1) + a_record(kName, 8, {1, 2, 3, 4})},
      {"A record of 5 bytes", header(0, 1) + a_record(kName, 5, {1, 2, 3, 4, 5})},
      {"label of 64 bytes", header(0, 1) + a_record(label(64) + Bytes{0}, 4, {1, 2, 3, 4})},
      {"name over 255 bytes", header(0, 1) + a_record(long_name, 4, {1, 2, 3, 4})},
      {"pointer forwards", header(0, 1) + a_record(Bytes{0xc0, 40}, 4, {1, 2, 3, 4})},
      {"pointer to itself", header(0, 1) + a_record(Bytes{0xc0, 12}, 4, {1, 2, 3, 4})},
      // The second name starts at 35: label "b", then a pointer back to 35 itself.
      {"pointer loop", header(0, 2) + a_record(kName, 4, {1, 2, 3, 4}) +
                           a_record(Bytes{1, 'b', 0xc0, 35}, 4, {1, 2, 3, 4})},
      {"extended label type", header(0, 1) + a_record(Bytes{0x40, 0}, 4, {1, 2, 3, 4})},
      {"TXT string past its record", header(0, 1) + kName + Bytes{0, 16, 0, 1, 0, 0, 0, 1, 0, 3, 5, 'a', 'b'}},
      {"PTR name past its record", header(0, 1) + kName + Bytes{0, 12, 0, 1, 0, 0, 0, 1, 0, 2} + kName},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse(c.bytes)) << c.what;
  // Control: the same shapes parse when well formed, a backward pointer included.
  auto ok = parse(header(0, 2) + a_record(kName, 4, {1, 2, 3, 4}) + a_record(Bytes{1, 'b', 0xc0, 12}, 4, {5, 6, 7, 8}));
  ASSERT_TRUE(ok);
  ASSERT_EQ(ok->answers.size(), 2u);
  EXPECT_EQ(ok->answers[1].name, "b.a.lllll.");
  EXPECT_TRUE(ok->answers[1].cache_flush);
  EXPECT_EQ(std::get<boost::asio::ip::address>(ok->answers[1].data).to_string(), "5.6.7.8");
}

TEST(Packet, WritesWhatItReads) {
  Message m{0, 0x8400, {{"_quillmar._udp.local.", kTypePtr, kClassIn, true}}, {}, {}, {}};
  m.answers.push_back({"_quillmar._udp.local.", kTypePtr, kClassIn, false, 4500, Ptr{"0a1b._quillmar._udp.local."}});
  m.answers.push_back({"0a1b._quillmar._udp.local.", kTypeSrv, kClassIn, true, 120, Srv{0, 0, 4433, "0a1b.local."}});
  m.answers.push_back({"0a1b._quillmar._udp.local.", kTypeTxt, kClassIn, true, 4500, Txt{{"v=1", "t=x", ""}}});
  m.additionals.push_back(
      {"0a1b.local.", kTypeAaaa, kClassIn, true, 120, boost::asio::ip::make_address("2001:db8::2")});
  m.additionals.push_back({"we\\.ird.local.", kTypeA, kClassIn, false, 0, boost::asio::ip::make_address("192.0.2.2")});
  auto bytes = build(m);
  ASSERT_TRUE(bytes);
  auto back = parse(*bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->flags, 0x8400);
  EXPECT_EQ(back->questions, m.questions);
  EXPECT_EQ(back->answers, m.answers);
  EXPECT_EQ(back->additionals, m.additionals);
  // Names repeat, so compression keeps the packet well below their written-out length.
  EXPECT_LT(bytes->size(), 200u);
  // Names that cannot be written are refused.
  EXPECT_FALSE(build(Message{0, 0, {{std::string(64, 'a') + ".local.", kTypeA, kClassIn, false}}, {}, {}, {}}));
  EXPECT_FALSE(build(Message{0, 0, {{"a..local.", kTypeA, kClassIn, false}}, {}, {}, {}}));
}

}  // namespace
