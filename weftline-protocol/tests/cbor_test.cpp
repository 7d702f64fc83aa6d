#include "weftline_protocol/cbor.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>

#include "alloc_watch.hpp"
#include "test_bytes.hpp"

namespace cbor_test {

using namespace weftline_protocol::cbor;
using test_bytes::from_hex;
using test_bytes::to_hex;
using weftline_protocol::error::CborError;
using weftline_protocol::error::message;

namespace {

std::expected<Value, CborError> decode_hex(std::string_view hex, std::uint64_t depth = 16,
                                           std::uint64_t entries = 1024) {
  auto bytes = from_hex(hex);
  return decode(bytes, depth, entries);
}

// The items of the public RFC 8949 Appendix A set that lie outside the profile, with the
// error the profile gives each; every other item must decode and re-encode byte for byte.
const std::map<std::string, CborError> kRefused = {
    {"c249010000000000000000", CborError::Tag},
    {"3bffffffffffffffff", CborError::NegativeInteger},
    {"c349010000000000000000", CborError::Tag},
    {"20", CborError::NegativeInteger},
    {"29", CborError::NegativeInteger},
    {"3863", CborError::NegativeInteger},
    {"3903e7", CborError::NegativeInteger},
    {"f90000", CborError::Float},
    {"f98000", CborError::Float},
    {"f93c00", CborError::Float},
    {"fb3ff199999999999a", CborError::Float},
    {"f93e00", CborError::Float},
    {"f97bff", CborError::Float},
    {"fa47c35000", CborError::Float},
    {"fa7f7fffff", CborError::Float},
    {"fb7e37e43c8800759c", CborError::Float},
    {"f90001", CborError::Float},
    {"f90400", CborError::Float},
    {"f9c400", CborError::Float},
    {"fbc010666666666666", CborError::Float},
    {"f97c00", CborError::Float},
    {"f97e00", CborError::Float},
    {"f9fc00", CborError::Float},
    {"fa7f800000", CborError::Float},
    {"fa7fc00000", CborError::Float},
    {"faff800000", CborError::Float},
    {"fb7ff0000000000000", CborError::Float},
    {"fb7ff8000000000000", CborError::Float},
    {"fbfff0000000000000", CborError::Float},
    {"f7", CborError::SimpleValue},
    {"f0", CborError::SimpleValue},
    {"f818", CborError::SimpleValue},
    {"f8ff", CborError::SimpleValue},
    {"c074323031332d30332d32315432303a30343a30305a", CborError::Tag},
    {"c11a514b67b0", CborError::Tag},
    {"c1fb41d452d9ec200000", CborError::Tag},
    {"d74401020304", CborError::Tag},
    {"d818456449455446", CborError::Tag},
    {"d82076687474703a2f2f7777772e6578616d706c652e636f6d", CborError::Tag},
    {"a26161016162820203", CborError::KeyNotUnsigned},
    {"826161a161626163", CborError::KeyNotUnsigned},
    {"a56161614161626142616361436164614461656145", CborError::KeyNotUnsigned},
    {"5f42010243030405ff", CborError::Indefinite},
    {"7f657374726561646d696e67ff", CborError::Indefinite},
    {"9fff", CborError::Indefinite},
    {"9f018202039f0405ffff", CborError::Indefinite},
    {"9f01820203820405ff", CborError::Indefinite},
    {"83018202039f0405ff", CborError::Indefinite},
    {"83019f0203ff820405", CborError::Indefinite},
    {"9f0102030405060708090a0b0c0d0e0f101112131415161718181819ff", CborError::Indefinite},
    {"bf61610161629f0203ffff", CborError::Indefinite},
    {"826161bf61626163ff", CborError::Indefinite},
    {"bf6346756ef563416d7421ff", CborError::Indefinite},
};

// The JSON form of an in-profile item, where the vector gives one.
std::optional<Value> from_json(const nlohmann::json& j) {
  if (j.is_boolean()) return Value::boolean(j.get<bool>());
  if (j.is_null()) return Value::null();
  if (j.is_number_unsigned()) return Value::uint(j.get<std::uint64_t>());
  if (j.is_string()) return Value::text(j.get<std::string>());
  if (j.is_array()) {
    std::vector<Value> items;
    for (const auto& item : j) {
      auto v = from_json(item);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return Value::array(std::move(items));
  }
  if (j.is_object() && j.empty()) return Value::map({});
  return std::nullopt;
}

}  // namespace

TEST(CborVectors, ProfileItemsRoundTripAndTheRestAreRefusedWithTheirError) {
  std::ifstream in(std::string(QUILLMAR_VECTORS_DIR) + "/cbor-rfc8949-appendix-a.json");
  ASSERT_TRUE(in) << "vectors missing";
  auto vectors = nlohmann::json::parse(in);
  std::size_t accepted = 0, refused = 0, compared = 0;
  for (const auto& item : vectors) {
    const std::string hex = item.at("hex");
    auto decoded = decode_hex(hex);
    if (auto it = kRefused.find(hex); it != kRefused.end()) {
      ASSERT_FALSE(decoded) << hex;
      EXPECT_EQ(decoded.error(), it->second) << hex << ": " << message(decoded.error());
      ++refused;
      continue;
    }
    ASSERT_TRUE(decoded) << hex << ": " << message(decoded.error());
    EXPECT_EQ(to_hex(encode(*decoded)), hex);
    EXPECT_EQ(encoded_len(*decoded), hex.size() / 2) << hex;
    // Every truncation of an item is refused as such.
    const auto bytes = from_hex(hex);
    for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
      auto truncated = decode(std::span(bytes).first(cut), 16, 1024);
      ASSERT_FALSE(truncated) << hex << " cut at " << cut;
      EXPECT_EQ(truncated.error(), CborError::UnexpectedEnd) << hex << " cut at " << cut;
    }
    if (item.contains("decoded")) {
      if (auto expected = from_json(item["decoded"])) {
        EXPECT_EQ(*decoded, *expected) << hex;
        ++compared;
      }
    }
    ++accepted;
  }
  EXPECT_EQ(refused, kRefused.size());
  EXPECT_EQ(accepted + refused, vectors.size());
  EXPECT_GT(compared, 20u);
}

TEST(CborDecode, ProfileEdgeCases) {
  struct Case {
    std::string hex;
    std::optional<CborError> error;
    Value value;
  };
  const Case cases[] = {
      {"", CborError::UnexpectedEnd, {}},
      {"0000", CborError::TrailingBytes, {}},
      {"17", {}, Value::uint(23)},
      {"1817", CborError::NotShortest, {}},
      {"1818", {}, Value::uint(24)},
      {"1900ff", CborError::NotShortest, {}},
      {"1a0000ffff", CborError::NotShortest, {}},
      {"1b00000000ffffffff", CborError::NotShortest, {}},
      {"1b0000000100000000", {}, Value::uint(1ull << 32)},
      {"19", CborError::UnexpectedEnd, {}},
      {"1b000000", CborError::UnexpectedEnd, {}},
      {"1f", CborError::Indefinite, {}},
      {"5f", CborError::Indefinite, {}},
      {"1c", CborError::ReservedInfo, {}},
      {"1d", CborError::ReservedInfo, {}},
      {"1e", CborError::ReservedInfo, {}},
      {"20", CborError::NegativeInteger, {}},
      {"c0", CborError::Tag, {}},
      {"f9", CborError::Float, {}},
      {"f7", CborError::SimpleValue, {}},
      {"f8", CborError::SimpleValue, {}},
      {"ff", CborError::SimpleValue, {}},
      {"e0", CborError::SimpleValue, {}},
      {"f4", {}, Value::boolean(false)},
      {"f5", {}, Value::boolean(true)},
      {"f6", {}, Value::null()},
      {"a1616101", CborError::KeyNotUnsigned, {}},
      {"a12001", CborError::KeyNotUnsigned, {}},
      {"a201010101", CborError::DuplicateKey, {}},
      {"a202010101", CborError::KeysNotAscending, {}},
      {"a1180101", CborError::NotShortest, {}},
      {"a201", CborError::UnexpectedEnd, {}},
      {"a20101", CborError::UnexpectedEnd, {}},
      {"6561", CborError::UnexpectedEnd, {}},
      {"65c328", CborError::UnexpectedEnd, {}},
      {"62c328", CborError::InvalidUtf8, {}},
      {"63eda080", CborError::InvalidUtf8, {}},    // a surrogate
      {"62c0af", CborError::InvalidUtf8, {}},      // an overlong form
      {"64f4908080", CborError::InvalidUtf8, {}},  // above U+10FFFF
      {"4401020304", {}, Value::bytes(std::vector<std::uint8_t>{1, 2, 3, 4})},
      {"5b0000000100000000", CborError::UnexpectedEnd, {}},
      {"9b00000001000000000000", CborError::TooManyEntries, {}},
      {"bbffffffffffffffff", CborError::TooManyEntries, {}},
      {"8a0102030405", CborError::UnexpectedEnd, {}},
  };
  for (const auto& c : cases) {
    auto got = decode_hex(c.hex, 4, 1024);
    if (c.error) {
      ASSERT_FALSE(got) << c.hex;
      EXPECT_EQ(got.error(), *c.error) << c.hex << " gave " << message(got.error());
    } else {
      ASSERT_TRUE(got) << c.hex << ": " << message(got.error());
      EXPECT_EQ(*got, c.value) << c.hex;
    }
  }
}

TEST(CborDecode, CallerLimitsOnEntriesAndDepth) {
  std::vector<std::uint8_t> array64 = {0x98, 64};
  array64.resize(2 + 64, 0x01);
  EXPECT_TRUE(decode(array64, 4, 64));
  // A head announcing 65 items is refused before its items are looked at.
  std::vector<std::uint8_t> array65 = {0x98, 65};
  array65.resize(2 + 65, 0x01);
  EXPECT_EQ(decode(array65, 4, 64).error(), CborError::TooManyEntries);
  std::vector<std::uint8_t> map65 = {0xb8, 65};
  for (std::uint8_t k = 0; k < 65; ++k) map65.insert(map65.end(), {k < 24 ? k : std::uint8_t{0x18}, k, 0});
  EXPECT_EQ(decode(map65, 4, 64).error(), CborError::TooManyEntries);

  EXPECT_TRUE(decode_hex("81818181f6", 4, 64));
  EXPECT_EQ(decode_hex("8181818181f6", 4, 64).error(), CborError::TooDeep);
  EXPECT_EQ(decode_hex("8181a1018181f6", 4, 64).error(), CborError::TooDeep);  // a map is a level too
  EXPECT_TRUE(decode_hex("8181a101f6", 4, 64));
  // Depth is checked before the count is read.
  EXPECT_EQ(decode_hex("818181819f", 4, 64).error(), CborError::TooDeep);
  EXPECT_EQ(decode_hex("80", 0, 64).error(), CborError::TooDeep);
  EXPECT_TRUE(decode_hex("00", 0, 0));
}

TEST(CborEncode, HeadsInShortestForm) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "00"},
      {23, "17"},
      {24, "1818"},
      {255, "18ff"},
      {256, "190100"},
      {65535, "19ffff"},
      {65536, "1a00010000"},
      {0xffffffffu, "1affffffff"},
      {1ull << 32, "1b0000000100000000"},
      {~0ull, "1bffffffffffffffff"},
  };
  for (auto [n, hex] : cases) {
    EXPECT_EQ(to_hex(encode(Value::uint(n))), hex) << n;
    EXPECT_EQ(head_len(n), std::string_view(hex).size() / 2) << n;
  }
  std::vector<std::uint8_t> out;
  write_head(out, 7, 22);
  write_head(out, 2, 300);
  EXPECT_EQ(to_hex(out), "f659012c");
}

TEST(CborEncode, MapsInKeyOrderLengthsExactAndRoundTrip) {
  Value unordered = Value::map({{2, Value::text("b")}, {1, Value::text("a")}});
  EXPECT_EQ(to_hex(encode(unordered)), "a2016161026162");
  ASSERT_EQ(unordered.as_map()->front().key, 2u);  // the value itself keeps its order

  std::vector<Value> values = {Value::null(), Value::boolean(true), Value::map({}), Value::array({})};
  for (std::size_t len : {0u, 23u, 24u, 255u, 256u, 65535u, 65536u}) {
    values.push_back(Value::bytes(std::vector<std::uint8_t>(len, 0xab)));
    values.push_back(Value::text(std::string(len, 'x')));
    values.push_back(Value::array(std::vector<Value>(len % 300, Value::uint(len))));
  }
  values.push_back(Value::map({{7, Value::array({Value::uint(1ull << 40), Value::map({{0, Value::null()}})})},
                               {3, Value::bytes(std::vector<std::uint8_t>(30, 1))},
                               {1ull << 33, Value::text("k")}}));
  for (const Value& v : values) {
    auto bytes = encode(v);
    EXPECT_EQ(encoded_len(v), bytes.size());
    auto back = decode(bytes, 8, 1ull << 20);
    ASSERT_TRUE(back) << message(back.error());
    if (v.as_map() && v.as_map()->size() > 1) {
      auto keys = *back->as_map();
      EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end(), [](auto& a, auto& b) { return a.key < b.key; }));
      EXPECT_EQ(encode(*back), bytes);
    } else {
      EXPECT_EQ(*back, v);
    }
  }
}

TEST(CborValue, WipeZeroesTheBufferBeforeRelease) {
  Value text = Value::text(std::string(100, 's'));
  alloc_watch::watch(text.as_text()->data(), text.as_text()->capacity());
  text.wipe();
  EXPECT_TRUE(text.is_null());
  EXPECT_EQ(alloc_watch::released_zeroed(), std::optional<bool>(true));

  Value nested = Value::map({{1, Value::array({Value::uint(5), Value::bytes(std::vector<std::uint8_t>(40, 0xee))})}});
  auto& inner = (*(*nested.as_map())[0].value.as_array())[1];
  alloc_watch::watch(inner.as_bytes()->data(), 40);
  nested.wipe();
  EXPECT_TRUE(nested.is_null());
  EXPECT_EQ(alloc_watch::released_zeroed(), std::optional<bool>(true));
}

TEST(CborValue, WithinEntryLimit) {
  Value three = Value::map({{1, Value::null()}, {2, Value::null()}, {3, Value::null()}});
  EXPECT_FALSE(within_entry_limit(Value::array({three}), 2));
  EXPECT_TRUE(within_entry_limit(Value::map({}), 2));
  EXPECT_TRUE(within_entry_limit(Value::array({three}), 3));
}

TEST(CborError, Messages) {
  EXPECT_EQ(message(CborError::UnexpectedEnd), "input ends inside a data item");
  EXPECT_EQ(message(CborError::SimpleValue), "undefined and unassigned simple values are not allowed");
  EXPECT_EQ(message(CborError::TooManyEntries), "too many entries in a map or array");
}

}  // namespace cbor_test
