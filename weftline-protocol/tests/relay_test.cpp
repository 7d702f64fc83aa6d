#include "weftline_protocol/relay.hpp"

#include <gtest/gtest.h>

#include "cbor_build.hpp"
#include "test_bytes.hpp"

namespace relay_test {

using namespace weftline_protocol::relay;
using weftline_protocol::cbor::Entry;
using weftline_protocol::cbor::Value;
using weftline_protocol::error::CborError;
using weftline_protocol::error::DecodeError;

namespace {

using cbor_build::b;
using cbor_build::u;
std::vector<std::uint8_t> encode(std::vector<Entry> entries) { return cbor_build::encode_map(std::move(entries)); }
Bytes32 r32(std::uint8_t fill) { return cbor_build::filled<32>(fill); }
Id16 id16(std::uint8_t fill) { return cbor_build::filled<16>(fill); }

Value bytes32_list(std::size_t n) {
  std::vector<Value> items;
  for (std::size_t i = 0; i < n; ++i) items.push_back(b(32, static_cast<std::uint8_t>(i)));
  return Value::array(std::move(items));
}

}  // namespace

TEST(RelayMessage, EveryKindRoundTripsInOneExactBuffer) {
  const RelayMessage messages[] = {
      OpenSlot{r32(1), 180},
      OpenSlot{r32(1), 0xffffffff},
      JoinSlot{r32(2)},
      Dial{r32(3)},
      Accept{id16(4)},
      Register{{}},
      Register{{r32(5), r32(6), r32(7)}},
      Refuse{id16(8), RefuseReason::Busy},
      Refuse{id16(8), RefuseReason::Unsupported},
      Refuse{id16(8), static_cast<RefuseReason>(7)},
      Waiting{0},
      Waiting{~0ull},
      Joined{},
      Registered{1, 0xffffffff},
      Incoming{id16(9), r32(10), "weftline.v1"},
      Incoming{id16(9), r32(10), ""},
      ErrorReport{RelayErrorCode::Overloaded, std::nullopt, std::nullopt, std::nullopt},
      ErrorReport{RelayErrorCode::BadRequest, std::string(256, 'e'), id16(11), static_cast<RefuseReason>(1ull << 40)},
      ErrorReport{RelayErrorCode::NoListener, "", std::nullopt, RefuseReason::Unsupported},
  };
  for (const auto& m : messages) {
    auto bytes = m.encode_zeroizing();
    EXPECT_EQ(bytes.size(), weftline_protocol::cbor::encoded_len(m.to_value()));
    EXPECT_EQ(bytes.capacity(), bytes.size());
    auto back = RelayMessage::decode(bytes);
    ASSERT_TRUE(back) << test_bytes::to_hex(bytes) << ": " << back.error().message();
    EXPECT_TRUE(*back == m) << test_bytes::to_hex(bytes);
    EXPECT_EQ(back->kind(), m.kind());
  }
}

TEST(RelayMessage, WireFormIsAMapWithTheKindUnderKeyZero) {
  EXPECT_EQ(test_bytes::to_hex(RelayMessage(Waiting{5}).encode_zeroizing()), "a200100105");
  EXPECT_EQ(test_bytes::to_hex(RelayMessage(Joined{}).encode_zeroizing()), "a10011");
  // Kind 20 writes only the optional keys that are present: {0: 20, 1: 4, 4: 7}.
  EXPECT_EQ(test_bytes::to_hex(RelayMessage(ErrorReport{RelayErrorCode::NotFound, std::nullopt, std::nullopt,
                                                        static_cast<RefuseReason>(7)})
                                   .encode_zeroizing()),
            "a3001401040407");
  EXPECT_EQ(RelayMessage(Refuse{id16(1), RefuseReason::Busy}).kind(), Kind::Refuse);
  EXPECT_EQ(name(RelayErrorCode::RateLimited), "RateLimited");
  EXPECT_EQ(name(RelayErrorCode::VersionMismatch), "VersionMismatch");
}

TEST(RelayMessage, DecodeIgnoresKeysItDoesNotRead) {
  auto joined = RelayMessage::decode(encode({{0, u(17)}, {1, b(32)}, {9, Value::text("x")}}));
  ASSERT_TRUE(joined);
  EXPECT_EQ(*joined, RelayMessage(Joined{}));

  auto refuse = RelayMessage::decode(encode({{0, u(6)}, {1, b(16, 1)}, {2, u(7)}, {3, u(1)}}));
  ASSERT_TRUE(refuse);
  ASSERT_TRUE(refuse->get<Refuse>());
  EXPECT_EQ(static_cast<std::uint64_t>(refuse->get<Refuse>()->reason), 7u);
  // {0: 6, 1: h'01…01', 2: 7}
  EXPECT_EQ(test_bytes::to_hex(refuse->encode_zeroizing()),
            "a3000601500101010101010101010101010101010102"
            "07");
}

TEST(RelayMessage, DecodeRefusesWhatBreaksTheFormat) {
  std::vector<Entry> wide{{0, u(17)}};
  for (std::uint64_t k = 1; k <= 64; ++k) wide.push_back({k + 100, u(k)});  // 65 entries
  std::vector<Entry> inner_wide_map;
  for (std::uint64_t k = 0; k < 65; ++k) inner_wide_map.push_back({k, u(k)});
  std::vector<Value> deep{Value::array({Value::array({Value::array({})})})};  // 5 levels with the map

  auto with_trailing = encode({{0, u(17)}});
  with_trailing.push_back(0x00);

  struct Case {
    std::string what;
    std::vector<std::uint8_t> bytes;
    DecodeError error;
  };
  const Case cases[] = {
      {"empty", {}, DecodeError::cbor(CborError::UnexpectedEnd)},
      {"trailing byte", with_trailing, DecodeError::cbor(CborError::TrailingBytes)},
      {"not a map", test_bytes::from_hex("8100"), DecodeError::not_a_map()},
      {"negative key", test_bytes::from_hex("a12011"), DecodeError::cbor(CborError::KeyNotUnsigned)},
      {"too deep", encode({{0, u(17)}, {1, Value::array(deep)}}), DecodeError::cbor(CborError::TooDeep)},
      {"no kind", encode({{1, b(32)}}), DecodeError::missing_field(0)},
      {"kind as text", encode({{0, Value::text("1")}}), DecodeError::wrong_type(0)},
      {"kind 0", encode({{0, u(0)}}), DecodeError::unknown_relay_kind(0)},
      {"kind 7", encode({{0, u(7)}}), DecodeError::unknown_relay_kind(7)},
      {"kind 15", encode({{0, u(15)}}), DecodeError::unknown_relay_kind(15)},
      {"kind 21", encode({{0, u(21)}}), DecodeError::unknown_relay_kind(21)},
      {"65 entries", encode(wide), DecodeError::cbor(CborError::TooManyEntries)},
      {"65-entry inner map", encode({{0, u(17)}, {5, Value::map(inner_wide_map)}}),
       DecodeError::cbor(CborError::TooManyEntries)},
      {"long list in kind 2", encode({{0, u(2)}, {1, bytes32_list(1000)}}),
       DecodeError::cbor(CborError::TooManyEntries)},
      {"kind 5 list of 1025", encode({{0, u(5)}, {1, bytes32_list(1025)}}),
       DecodeError::cbor(CborError::TooManyEntries)},
      {"kind 5 list item too wide", encode({{0, u(5)}, {1, Value::array({Value::map(inner_wide_map)})}}),
       DecodeError::cbor(CborError::TooManyEntries)},
      {"kind 5 list item not bytes", encode({{0, u(5)}, {1, Value::array({b(32), u(1)})}}), DecodeError::wrong_type(1)},
      {"kind 5 list not an array", encode({{0, u(5)}, {1, b(32)}}), DecodeError::wrong_type(1)},
      {"kind 1 ttl of 2^32", encode({{0, u(1)}, {1, b(32)}, {2, u(1ull << 32)}}), DecodeError::out_of_range(2)},
      {"kind 1 without ttl", encode({{0, u(1)}, {1, b(32)}}), DecodeError::missing_field(2)},
      {"kind 1 short rendezvous", encode({{0, u(1)}, {1, b(31)}, {2, u(1)}}), DecodeError::length_violation(1)},
      {"kind 3 rendezvous as text", encode({{0, u(3)}, {1, Value::text(std::string(32, 'r'))}}),
       DecodeError::wrong_type(1)},
      {"kind 4 long id", encode({{0, u(4)}, {1, b(17)}}), DecodeError::length_violation(1)},
      {"kind 6 without reason", encode({{0, u(6)}, {1, b(16)}}), DecodeError::missing_field(2)},
      {"kind 16 without value", encode({{0, u(16)}}), DecodeError::missing_field(1)},
      {"kind 18 second above 32 bits", encode({{0, u(18)}, {1, u(1)}, {2, u(1ull << 32)}}),
       DecodeError::out_of_range(2)},
      {"kind 19 without subprotocol", encode({{0, u(19)}, {1, b(16)}, {2, b(32)}}), DecodeError::missing_field(3)},
      {"kind 19 subprotocol as bytes", encode({{0, u(19)}, {1, b(16)}, {2, b(32)}, {3, b(2)}}),
       DecodeError::wrong_type(3)},
      {"kind 20 code 0", encode({{0, u(20)}, {1, u(0)}, {2, u(1)}}), DecodeError::unknown_enum(1)},
      {"kind 20 code 12", encode({{0, u(20)}, {1, u(12)}}), DecodeError::unknown_enum(1)},
      {"kind 20 without code", encode({{0, u(20)}}), DecodeError::missing_field(1)},
      {"kind 20 text of 257 bytes", encode({{0, u(20)}, {1, u(11)}, {2, Value::text(std::string(257, 't'))}}),
       DecodeError::length_violation(2)},
      {"kind 20 about of 15 bytes", encode({{0, u(20)}, {1, u(11)}, {3, b(15)}}), DecodeError::length_violation(3)},
      {"kind 20 reason as text", encode({{0, u(20)}, {1, u(11)}, {4, Value::text("1")}}), DecodeError::wrong_type(4)},
  };
  for (const auto& c : cases) {
    auto r = RelayMessage::decode(c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what << ": " << r.error().message();
  }
}

TEST(RelayMessage, ListenerRegistrationListIsExemptFromTheSizeGuard) {
  for (std::size_t n : {std::size_t{64}, std::size_t{65}, std::size_t{1000}, std::size_t{1024}}) {
    auto r = RelayMessage::decode(encode({{0, u(5)}, {1, bytes32_list(n)}}));
    ASSERT_TRUE(r) << n << ": " << r.error().message();
    ASSERT_TRUE(r->get<Register>());
    EXPECT_EQ(r->get<Register>()->rendezvous.size(), n);
    EXPECT_EQ(r->get<Register>()->rendezvous[n - 1], r32(static_cast<std::uint8_t>(n - 1)));
  }
}

}  // namespace relay_test
