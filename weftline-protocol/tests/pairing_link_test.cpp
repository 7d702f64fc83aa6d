#include "weftline_protocol/pairing_link.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>

#include "weftline_protocol/base64url.hpp"

namespace pairing_link_test {

using namespace weftline_protocol;
using namespace weftline_protocol::uri;

namespace {

std::array<std::uint8_t, 32> sample_pk() {
  std::array<std::uint8_t, 32> pk;
  std::iota(pk.begin(), pk.end(), std::uint8_t{1});
  return pk;
}

secret::Secret<16> sample_cap() {
  std::array<std::uint8_t, 16> c;
  std::iota(c.begin(), c.end(), std::uint8_t{0xf0});
  return secret::Secret<16>(c);
}

// 43 and 22 characters that decode canonically (all-zero key, all-zero capability).
const std::string kPk(43, 'A');
const std::string kCap(22, 'A');

std::string link(std::string_view fragment) { return std::string(kPairingLinkBase) + "#" + std::string(fragment); }

// A valid fragment with `extra` inserted between the version and the keys.
std::string with(std::string_view extra) {
  return link("v=1" + std::string(extra) + "&pk=" + kPk + "&addrs=127.0.0.1:4433&cap=" + kCap);
}

UriError invalid(std::string_view key) { return {UriErrorKind::InvalidValue, key}; }
UriError missing(std::string_view key) { return {UriErrorKind::MissingKey, key}; }
UriError kind(UriErrorKind k) { return {k, {}}; }

}  // namespace

TEST(PairingLink, WritesFieldsInTheirOrder) {
  PairingUri u;
  u.pk = sample_pk();
  u.cap = sample_cap();
  u.name = "Ann's Mac";
  u.platform = 7;
  u.addrs = {SocketAddress::v4({192, 168, 1, 5}, 4433), *SocketAddress::parse("[fe80::1]:80")};
  u.relay = "wss://relay.example/x?y=1";
  auto text = u.to_uri();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view(), std::string(kPairingLinkBase) +
                              "#v=1&name=Ann%27s%20Mac&platform=7&pk=AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA"
                              "&addrs=192.168.1.5:4433,[fe80::1]:80&relay=wss%3A%2F%2Frelay.example%2Fx%3Fy%3D1"
                              "&cap=8PHy8_T19vf4-fr7_P3-_w");
}

TEST(PairingLink, RoundTripsEveryField) {
  auto make = [] {
    PairingUri u;
    u.pk = sample_pk();
    u.cap = sample_cap();
    return u;
  };
  std::vector<PairingUri> cases;
  {
    auto u = make();
    u.name = "Zoë’s 電脳 ~._-";
    u.platform = 7;
    u.addrs = {*SocketAddress::parse("[::ffff:10.0.0.1]:65535"), SocketAddress::v4({0, 0, 0, 0}, 1)};
    u.relay = "wss://r.example:443/path?q=%41";
    cases.push_back(std::move(u));
  }
  {
    auto u = make();
    u.relay = "wss://r";
    cases.push_back(std::move(u));
  }
  {
    auto u = make();
    for (std::uint8_t i = 1; i <= 8; ++i) u.addrs.push_back(SocketAddress::v4({10, 0, 0, i}, 1000));
    u.name = std::string(64, 'n');
    cases.push_back(std::move(u));
  }
  for (const auto& u : cases) {
    auto text = u.to_uri();
    ASSERT_TRUE(text);
    auto back = PairingUri::parse(text->view());
    ASSERT_TRUE(back) << text->view();
    EXPECT_TRUE(*back == u) << text->view();
  }

  // A platform other than 7 is not written, so it does not come back.
  auto u = make();
  u.relay = "wss://r";
  u.platform = 3;
  auto text = u.to_uri();
  ASSERT_TRUE(text);
  EXPECT_EQ(text->view().find("platform"), std::string_view::npos);
  auto back = PairingUri::parse(text->view());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->platform, std::nullopt);
}

TEST(PairingLink, ParseRefusesMalformedLinks) {
  const std::string nine_addrs =
      "&addrs=1.1.1.1:1,1.1.1.1:2,1.1.1.1:3,1.1.1.1:4,1.1.1.1:5,1.1.1.1:6,1.1.1.1:7,"
      "1.1.1.1:8,1.1.1.1:9";
  struct Case {
    std::string text;
    UriError error;
  };
  const Case cases[] = {
      {"http://pair.example/#v=1", kind(UriErrorKind::NotALink)},
      {"HTTPS://pair.example/#v=1", kind(UriErrorKind::NotALink)},
      {"https://", kind(UriErrorKind::NotALink)},
      {"https://pair.example/", kind(UriErrorKind::NotALink)},
      {"https:///pair#v=1", kind(UriErrorKind::NotALink)},
      {"https://#v=1", kind(UriErrorKind::NotALink)},
      {link(""), kind(UriErrorKind::MalformedFragment)},
      {with("&"), kind(UriErrorKind::MalformedFragment)},
      {with("") + "&", kind(UriErrorKind::MalformedFragment)},
      {with("&x"), kind(UriErrorKind::MalformedFragment)},
      {with("&=x"), kind(UriErrorKind::MalformedFragment)},
      {with("&a-b=x"), kind(UriErrorKind::MalformedFragment)},
      {with("&x=a b"), kind(UriErrorKind::MalformedFragment)},
      {with("&x=a/b"), kind(UriErrorKind::MalformedFragment)},
      {with("&x=%4"), kind(UriErrorKind::MalformedFragment)},
      {with("&x=%G0"), kind(UriErrorKind::MalformedFragment)},
      {with("&name=a#b"), kind(UriErrorKind::MalformedFragment)},
      {with("&v=1"), kind(UriErrorKind::RepeatedKey)},
      {with("&zz=1&zz=2"), kind(UriErrorKind::RepeatedKey)},
      // The first bad pair decides, malformed or repeated.
      {with("&zz=1&zz=2&x"), kind(UriErrorKind::RepeatedKey)},
      {with("&x&zz=1&zz=2"), kind(UriErrorKind::MalformedFragment)},
      {link("v=2&pk=" + kPk + "&addrs=1.2.3.4:5&cap=" + kCap), kind(UriErrorKind::UnsupportedVersion)},
      {link("v=01&pk=" + kPk + "&addrs=1.2.3.4:5&cap=" + kCap), kind(UriErrorKind::UnsupportedVersion)},
      {link("v=&pk=" + kPk + "&addrs=1.2.3.4:5&cap=" + kCap), kind(UriErrorKind::UnsupportedVersion)},
      {link("V=1&pk=" + kPk + "&addrs=1.2.3.4:5&cap=" + kCap), missing("v")},
      {link("v=1&addrs=1.2.3.4:5&cap=" + kCap), missing("pk")},
      {link("v=1&pk=" + kPk + "&addrs=1.2.3.4:5"), missing("cap")},
      {link("v=1&pk=" + kPk.substr(1) + "&addrs=1.2.3.4:5&cap=" + kCap), invalid("pk")},
      {link("v=1&pk=" + kPk + "A&addrs=1.2.3.4:5&cap=" + kCap), invalid("pk")},
      {link("v=1&pk=" + kPk.substr(1) + "B&addrs=1.2.3.4:5&cap=" + kCap), invalid("pk")},
      {link("v=1&pk=" + kPk.substr(1) + ".&addrs=1.2.3.4:5&cap=" + kCap), invalid("pk")},
      {link("v=1&pk=" + kPk + "&addrs=1.2.3.4:5&cap=" + kCap.substr(1)), invalid("cap")},
      {link("v=1&pk=" + kPk + "&addrs=1.2.3.4:5&cap=" + kCap + "A"), invalid("cap")},
      {link("v=1&pk=" + kPk + "&addrs=1.2.3.4:5&cap=" + kCap.substr(1) + "B"), invalid("cap")},
      // pk is checked before cap, name before both.
      {link("v=1&name=&pk=x&cap=y"), invalid("name")},
      {link("v=1&pk=x&cap=y"), invalid("pk")},
      {with("&name="), invalid("name")},
      {with("&name=" + std::string(65, 'n')), invalid("name")},
      {with("&name=a%0Ab"), invalid("name")},
      {with("&name=a%7F"), invalid("name")},
      {with("&name=%C2%85"), invalid("name")},  // U+0085, a C1 control
      {with("&name=a,b"), invalid("name")},
      {with("&name=%FF"), invalid("name")},        // not UTF-8
      {with("&name=%C0%80"), invalid("name")},     // overlong
      {with("&name=%ED%A0%80"), invalid("name")},  // surrogate
      {link("v=1&pk=" + kPk + "&addrs=&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + "&addrs=1.2.3.4:0&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + "&addrs=1.2.3.4:080&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + "&addrs=1.2.3.4:65536&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + "&addrs=1.2.3.4&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + "&addrs=1.2.3.4:5,&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + "&addrs=01.2.3.4:5&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + "&addrs=::1:80&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + "&addrs=[1.2.3.4]:80&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + "&addrs=[fe80::1%25eth0]:80&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + nine_addrs + "&cap=" + kCap), invalid("addrs")},
      {link("v=1&pk=" + kPk + "&relay=wss%3A%2F%2F&cap=" + kCap), invalid("relay")},
      {link("v=1&pk=" + kPk + "&relay=wss%3A%2F%2F%2Fx&cap=" + kCap), invalid("relay")},
      {link("v=1&pk=" + kPk + "&relay=wss%3A%2F%2Fa%20b&cap=" + kCap), invalid("relay")},
      {link("v=1&pk=" + kPk + "&relay=ws%3A%2F%2Fab&cap=" + kCap), invalid("relay")},
      {link("v=1&pk=" + kPk + "&relay=wss:%2F%2Fab&cap=" + kCap), invalid("relay")},
      {link("v=1&pk=" + kPk + "&relay=wss%3A%2F%2F" + std::string(250, 'r') + "&cap=" + kCap), invalid("relay")},
      {link("v=1&pk=" + kPk + "&cap=" + kCap), kind(UriErrorKind::NoRoute)},
  };
  for (const auto& c : cases) {
    auto r = PairingUri::parse(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(PairingLink, ParseAcceptsWhatOnlyLooksOdd) {
  // Another host, unknown keys, a space escaped in the name, a relay at the longest length.
  auto r =
      PairingUri::parse("https://elsewhere.example/any/path?q#v=1&name=A%20b&extra=%2c&pk=" + kPk +
                        "&addrs=[::1]:80,127.0.0.1:4433&relay=wss%3A%2F%2F" + std::string(249, 'r') + "&cap=" + kCap);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->name, "A b");
  ASSERT_EQ(r->addrs.size(), 2u);
  EXPECT_EQ(r->addrs[0], SocketAddress::v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 80));
  EXPECT_EQ(r->addrs[1], SocketAddress::v4({127, 0, 0, 1}, 4433));
  EXPECT_EQ(r->relay->size(), 255u);
  EXPECT_EQ(r->pk, decltype(r->pk){});

  const std::pair<std::string, std::optional<std::uint8_t>> platforms[] = {
      {"0", 0},
      {"7", 7},
      {"255", 255},
      {"256", std::nullopt},
      {"007", std::nullopt},
      {"a", std::nullopt},
      {"", std::nullopt},
      {"1000", std::nullopt},
  };
  for (const auto& [text, code] : platforms) {
    auto p = PairingUri::parse(with("&platform=" + text));
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->platform, code) << text;
  }
}

TEST(PairingLink, ValidateChecksWhatParseWouldRefuse) {
  auto base = [] {
    PairingUri u;
    u.addrs = {SocketAddress::v4({1, 2, 3, 4}, 5)};
    return u;
  };
  std::vector<std::pair<PairingUri, UriError>> cases;
  cases.emplace_back(base(), UriError{});
  cases.back().first.name = "";
  cases.back().second = invalid("name");
  cases.emplace_back(base(), invalid("name"));
  cases.back().first.name = "tab\there";
  cases.emplace_back(base(), invalid("name"));
  cases.back().first.name = "\xff";
  cases.emplace_back(base(), invalid("addrs"));
  cases.back().first.addrs.push_back(SocketAddress::v4({1, 2, 3, 4}, 0));
  cases.emplace_back(base(), invalid("addrs"));
  cases.back().first.addrs.assign(9, SocketAddress::v4({1, 2, 3, 4}, 5));
  cases.emplace_back(base(), invalid("relay"));
  cases.back().first.relay = "wss://";
  cases.emplace_back(base(), invalid("relay"));
  cases.back().first.relay = "https://r";
  cases.emplace_back(base(), kind(UriErrorKind::NoRoute));
  cases.back().first.addrs.clear();
  // Name is checked first.
  cases.emplace_back(PairingUri{}, invalid("name"));
  cases.back().first.name = std::string(65, 'x');

  for (const auto& [u, error] : cases) {
    auto v = u.validate();
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), error);
    auto t = u.to_uri();
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error(), error);
  }
}

TEST(Base64url, RefusesNonCanonicalText) {
  for (std::size_t n = 0; n <= 7; ++n) {
    std::vector<std::uint8_t> in(n);
    std::iota(in.begin(), in.end(), std::uint8_t{0xfa});
    std::string text;
    base64url::append(text, in);
    EXPECT_EQ(text.size(), base64url::encoded_len(n));
    std::vector<std::uint8_t> out(n);
    EXPECT_TRUE(base64url::decode_exact(text, out));
    EXPECT_EQ(out, in);
  }
  std::array<std::uint8_t, 1> one{};
  EXPECT_TRUE(base64url::decode_exact("_w", one));
  EXPECT_EQ(one[0], 0xff);
  EXPECT_FALSE(base64url::decode_exact("_x", one));    // 4 unused bits, 0001
  EXPECT_FALSE(base64url::decode_exact("_w==", one));  // padding
  EXPECT_FALSE(base64url::decode_exact("/w", one));    // standard alphabet
  std::array<std::uint8_t, 2> two{};
  EXPECT_TRUE(base64url::decode_exact("__8", two));
  EXPECT_FALSE(base64url::decode_exact("__9", two));  // 2 unused bits, 01
  EXPECT_FALSE(base64url::decode_exact("__", two));

  // A refused text leaves nothing of what was decoded so far.
  std::array<std::uint8_t, 16> cap{};
  EXPECT_FALSE(base64url::decode_exact(std::string(21, '_') + "B", cap));
  EXPECT_EQ(cap, decltype(cap){});
}

}  // namespace pairing_link_test
