#include "weftline_protocol/message.hpp"

#include <gtest/gtest.h>

#include <set>

#include "alloc_watch.hpp"
#include "sample_messages.hpp"
#include "test_bytes.hpp"

namespace message_test {

using namespace weftline_protocol::message;
using weftline_protocol::cbor::Entry;
using weftline_protocol::error::CborError;
namespace cbor = weftline_protocol::cbor;

using namespace sample_messages;

namespace {

Value bytes(std::size_t n, std::uint8_t fill = 0x11) { return Value::bytes(std::vector<std::uint8_t>(n, fill)); }
Value u(std::uint64_t n) { return Value::uint(n); }
Value text(std::string t) { return Value::text(std::move(t)); }
Value map(std::vector<Entry> entries) { return Value::map(std::move(entries)); }
// Decodes a payload as the frame layer would: encoded, decoded with the session limits, then read.
std::expected<Message, DecodeError> read(std::uint8_t type, const Value& payload) {
  auto decoded = cbor::decode(cbor::encode(payload), 4, 64);
  if (!decoded) return std::unexpected(DecodeError::cbor(decoded.error()));
  return Message::from_value(type, std::move(*decoded));
}

}  // namespace

TEST(Message, EveryKindRoundTripsThroughItsMap) {
  auto all = one_of_each_kind();
  std::set<std::uint8_t> types;
  for (const Message& m : all) {
    types.insert(m.frame_type());
    ASSERT_TRUE(m.validate()) << int(m.frame_type()) << ": " << m.validate().error().message();
    auto back = read(m.frame_type(), m.to_value());
    ASSERT_TRUE(back) << int(m.frame_type()) << ": " << back.error().message();
    EXPECT_TRUE(*back == m) << int(m.frame_type());
    EXPECT_TRUE(m.clone() == m);
  }
  EXPECT_EQ(types.size(), 20u);
}

TEST(Message, OptionalFieldsAreLeftOutNotNull) {
  Message m = TransferOpen{id16(3), "a", 0, b32(4), 0, false, std::nullopt};
  EXPECT_EQ(m.to_value().as_map()->size(), 7u);
  Message s = SecretsUpdate{4, std::nullopt, std::nullopt, false};
  EXPECT_EQ(test_bytes::to_hex(cbor::encode(s.to_value())), "a10104");
  Message answer = TransferAnswer{id16(0), std::nullopt};
  EXPECT_EQ(answer.to_value().as_map()->size(), 2u);
}

TEST(Message, ANonMapIsRefusedForEveryKind) {
  for (std::uint8_t type : kFrameTypes) {
    EXPECT_EQ(read(type, Value::array({})).error(), DecodeError::not_a_map()) << int(type);
    EXPECT_EQ(read(type, u(1)).error(), DecodeError::not_a_map()) << int(type);
  }
  EXPECT_EQ(Message::from_value(35, map({})).error(), DecodeError::unknown_message_type(35));
}

TEST(Message, DecodingFailuresNameTheirField) {
  auto hello = [](Value major, Value majors, Value name = text("n")) {
    return map({{1, std::move(major)},
                {2, u(0)},
                {3, std::move(name)},
                {4, text("s")},
                {5, u(1)},
                {6, u(0)},
                {7, std::move(majors)}});
  };
  auto caps = [](Value entry, std::uint64_t id = 1) { return map({{1, map({{id, std::move(entry)}})}}); };
  auto open = [](Value algorithm, Value name, std::optional<Value> media) {
    std::vector<Entry> e{
        {1, bytes(16)}, {2, std::move(name)},      {3, u(1)}, {4, std::move(algorithm)}, {5, bytes(32)},
        {6, u(0)},      {7, Value::boolean(false)}};
    if (media) e.push_back({8, std::move(*media)});
    return map(std::move(e));
  };
  auto relay_map = [](Value url, std::optional<std::size_t> token) {
    std::vector<Entry> e{{1, std::move(url)}};
    if (token) e.push_back({2, bytes(*token)});
    return map(std::move(e));
  };
  const auto kAscending = DecodeError::inconsistent("supported_majors not strictly ascending");
  const auto kAck = DecodeError::inconsistent("ACK offset present iff accepted");
  const auto kRemoved = DecodeError::inconsistent("relay_removed combined with relay config");
  struct Case {
    std::uint8_t type;
    Value payload;
    DecodeError error;
  };
  const Case cases[] = {
      {1, hello(u(65536), Value::array({u(1)})), DecodeError::out_of_range(1)},
      {1, hello(text("1"), Value::array({u(1)})), DecodeError::wrong_type(1)},
      {1, hello(u(1), Value::array({u(1), u(1)})), kAscending},
      {1, hello(u(1), Value::array({u(2), u(1)})), kAscending},
      {1, hello(u(1), Value::array({})), DecodeError::length_violation(7)},
      {1, hello(u(1), Value::array({u(1), text("2")})), DecodeError::wrong_type(7)},
      {1, hello(u(1), Value::array({u(1)}), text(std::string(65, 'n'))), DecodeError::length_violation(3)},
      {1, map({{1, u(1)}}), DecodeError::missing_field(2)},
      {2, caps(Value::array({Value::boolean(true)})), DecodeError::length_violation(1)},
      {2, caps(Value::array({Value::boolean(true), bytes(1)})), DecodeError::wrong_type(1)},
      {2, caps(Value::array({Value::boolean(true), Value::null()})), DecodeError::wrong_type(1)},
      {2, caps(Value::array({Value::boolean(true), map({})})), DecodeError::wrong_type(1)},
      {2, caps(Value::array({u(1), u(1)})), DecodeError::wrong_type(1)},
      {2, caps(Value::array({Value::boolean(true), Value::array({u(1), text("x")})})), DecodeError::wrong_type(1)},
      {2, caps(Value::array({Value::boolean(true), u(1)}), 70000), DecodeError::out_of_range(1)},
      {2, caps(u(1)), DecodeError::wrong_type(1)},
      {2, map({{1, Value::array({})}}), DecodeError::wrong_type(1)},
      {3, map({{1, u(1ull << 32)}, {2, Value::boolean(true)}}), DecodeError::out_of_range(1)},
      {3, map({{1, u(1)}, {2, Value::boolean(true)}, {3, text(std::string(513, 'e'))}}),
       DecodeError::length_violation(3)},
      {4, map({{1, Value::boolean(true)}}), DecodeError::wrong_type(1)},
      {5, map({}), DecodeError::missing_field(1)},
      {16, map({{1, bytes(16)}, {2, u(1)}, {3, bytes(31)}, {4, text("t")}}), DecodeError::length_violation(3)},
      {32, open(u(2), text("f"), std::nullopt), DecodeError::unknown_enum(4)},
      {32, open(u(1), text(std::string(256, 'f')), std::nullopt), DecodeError::length_violation(2)},
      {32, open(u(1), text("f"), text("")), DecodeError::length_violation(8)},
      {32, open(u(1), text("f"), text(std::string(128, 't'))), DecodeError::length_violation(8)},
      {33, map({{1, bytes(16)}, {2, u(1)}}), kAck},
      {33, map({{1, bytes(16)}, {2, u(0)}, {3, u(5)}}), kAck},
      {33, map({{1, bytes(16)}, {2, u(2)}}), DecodeError::unknown_enum(2)},
      {33, map({{1, bytes(16)}, {2, u(2)}, {3, u(5)}}), DecodeError::unknown_enum(2)},
      {34, map({{1, u(0)}, {2, text("x")}}), DecodeError::wrong_type(2)},
      {36, map({{1, bytes(17)}}), DecodeError::length_violation(1)},
      {37, map({{1, bytes(16)}, {2, u(1ull << 32)}}), DecodeError::out_of_range(2)},
      {38, map({{1, bytes(16)}, {2, u(1)}, {3, u(13)}}), DecodeError::unknown_enum(3)},
      {38, map({{1, bytes(16)}, {2, u(2)}}), DecodeError::unknown_enum(2)},
      {38, map({{1, bytes(16)}, {2, u(1)}}), DecodeError::missing_field(3)},
      {48, map({{1, bytes(32)}, {2, text("")}}), DecodeError::length_violation(2)},
      {49, map({{1, text("x")}}), DecodeError::wrong_type(1)},
      {50, map({{1, u(1)}}), DecodeError::wrong_type(1)},
      {51, map({{1, bytes(32)}, {2, bytes(31)}}), DecodeError::length_violation(2)},
      {51, map({{1, bytes(32)}, {3, relay_map(text("https://relay.example"), 16)}}), DecodeError::out_of_range(1)},
      {51, map({{1, bytes(32)}, {3, relay_map(text("wss://relay.example"), std::nullopt)}}),
       DecodeError::missing_field(2)},
      {51, map({{1, bytes(32)}, {3, relay_map(text("wss://relay.example"), 15)}}), DecodeError::length_violation(2)},
      {51, map({{1, bytes(32)}, {3, text("wss://relay.example")}}), DecodeError::wrong_type(3)},
      {51, map({{1, bytes(32)}, {4, text(std::string(65, 'a'))}}), DecodeError::length_violation(4)},
      {64, map({{1, u(1)}, {4, Value::boolean(false)}}), DecodeError::out_of_range(4)},
      {64, map({{1, u(1)}, {3, relay_map(text("wss://relay.example"), 16)}, {4, Value::boolean(true)}}), kRemoved},
      {65, map({{1, Value::null()}}), DecodeError::wrong_type(1)},
  };
  for (const auto& c : cases) {
    auto got = read(c.type, c.payload);
    ASSERT_FALSE(got) << int(c.type) << " decoded unexpectedly";
    EXPECT_EQ(got.error(), c.error) << int(c.type) << ": got \"" << got.error().message() << "\", want \""
                                    << c.error.message() << "\"";
  }
}

TEST(Message, LenientCases) {
  // An unknown platform keeps its number.
  auto hello = read(1, map({{1, u(1)},
                            {2, u(0)},
                            {3, text("-")},
                            {4, text("weftline")},
                            {5, u(200)},
                            {6, u(0)},
                            {7, Value::array({u(1)})}}));
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->get<Hello>()->platform.is_known());
  EXPECT_EQ(*hello->to_value().as_map()->at(4).value.as_unsigned(), 200u);
  // Variant 0 of the report ignores keys 3 and 4.
  auto report = read(38, map({{1, bytes(16)}, {2, u(0)}, {3, u(99)}, {4, text("x")}}));
  ASSERT_TRUE(report);
  EXPECT_FALSE(report->get<TransferReport>()->detail);
  // Unknown keys are ignored; an empty data chunk is fine.
  auto data = read(34, map({{1, u(5)}, {2, bytes(0)}, {77, text("later")}}));
  ASSERT_TRUE(data);
  EXPECT_TRUE(data->get<TransferData>()->data.empty());
  // Capability id 0 travels like any other id; the capability set decides what it means.
  auto caps = read(2, map({{1, map({{0, Value::array({Value::boolean(false), u(0)})}})}}));
  ASSERT_TRUE(caps);
  EXPECT_EQ(caps->get<CapabilityList>()->capabilities.size(), 1u);
}

TEST(Message, UnreadEntriesAreWipedAfterDecoding) {
  for (bool fail : {false, true}) {
    auto payload =
        cbor::decode(cbor::encode(map({{1, bytes(32)}, {2, bytes(fail ? 31 : 32)}, {9, bytes(40, 0xcc)}})), 4, 64);
    ASSERT_TRUE(payload);
    const auto& leftover = *payload->as_map()->back().value.as_bytes();
    alloc_watch::watch(leftover.data(), leftover.capacity());
    auto m = Message::from_value(51, std::move(*payload));
    EXPECT_EQ(m.has_value(), !fail);
    EXPECT_EQ(alloc_watch::released_zeroed(), std::optional<bool>(true)) << fail;
  }
}

TEST(Message, ValidationFailuresAndTheirTexts) {
  std::vector<std::pair<Message, std::string>> cases;
  cases.emplace_back(Hello{1, 0, "", "s", {}, 0, {1}}, "field 3 violates its length constraint");
  cases.emplace_back(Hello{1, 0, "n", std::string(129, 's'), {}, 0, {1}}, "field 4 violates its length constraint");
  cases.emplace_back(Hello{1, 0, "n", "s", {}, 0, {}}, "field 7 violates its length constraint");
  cases.emplace_back(Hello{1, 0, "n", "s", {}, 0, {2, 2}},
                     "inconsistent fields: supported_majors not strictly ascending");
  cases.emplace_back(CapabilityList{{{2, true, false}, {1, true, false}}},
                     "inconsistent fields: capability IDs not strictly ascending");
  cases.emplace_back(CapabilityList{{{2, true, false}, {2, false, false}}},
                     "inconsistent fields: capability IDs not strictly ascending");
  cases.emplace_back(ErrorReport{1, false, std::string(513, 'e')}, "field 3 violates its length constraint");
  cases.emplace_back(TransferCancel{id16(1), 205, std::string(513, 'e')}, "field 3 violates its length constraint");
  cases.emplace_back(TransferOpen{id16(1), "", 0, b32(0), 0, false, {}}, "field 2 violates its length constraint");
  cases.emplace_back(TransferOpen{id16(1), std::string(256, 'f'), 0, b32(0), 0, false, {}},
                     "field 2 violates its length constraint");
  cases.emplace_back(TransferOpen{id16(1), "f", 0, b32(0), 0, false, ""}, "field 8 violates its length constraint");
  cases.emplace_back(PairingProof{b32(0), std::string(65, 'j')}, "field 2 violates its length constraint");
  cases.emplace_back(PairingSecrets{Secret32(b32(1)), {}, {}, ""}, "field 4 violates its length constraint");
  cases.emplace_back(PairingSecrets{Secret32(b32(1)), {}, relay("", 16), {}}, "field 1 violates its length constraint");
  cases.emplace_back(PairingSecrets{Secret32(b32(1)), {}, relay("wss://" + std::string(250, 'r'), 16), {}},
                     "field 1 violates its length constraint");
  cases.emplace_back(PairingSecrets{Secret32(b32(1)), {}, relay("ws://relay.example", 16), {}},
                     "field 1 is out of range");
  cases.emplace_back(PairingSecrets{Secret32(b32(1)), {}, relay("wss://relay.example", 65), {}},
                     "field 2 violates its length constraint");
  cases.emplace_back(SecretsUpdate{1, {}, relay("wss://relay.example", 16), true},
                     "inconsistent fields: relay_removed combined with relay config");
  cases.emplace_back(SecretsUpdate{1, {}, relay("wss://relay.example", 15), false},
                     "field 2 violates its length constraint");
  for (const auto& [m, text] : cases) {
    auto v = m.validate();
    ASSERT_FALSE(v) << text;
    EXPECT_EQ(v.error().message(), text);
  }
}

TEST(XxPayload, EncodesAndDecodesTheThirtyTwoBytes) {
  auto value = b32(0x42);
  auto encoded = XxMsg2Payload::encode(value);
  ASSERT_EQ(encoded.size(), 36u);
  EXPECT_EQ(test_bytes::to_hex(std::span(encoded).first(4)), "a1015820");
  EXPECT_EQ(*XxMsg3Payload::decode(encoded), value);
  // Other entries are ignored.
  EXPECT_EQ(*XxPayload::decode(cbor::encode(map({{1, bytes(32, 0x42)}, {2, text("x")}}))), value);

  auto trailing = encoded;
  trailing.push_back(0);
  EXPECT_EQ(XxPayload::decode(trailing).error(), DecodeError::cbor(CborError::TrailingBytes));
  EXPECT_EQ(XxPayload::decode(cbor::encode(map({{1, bytes(31)}}))).error(), DecodeError::length_violation(1));
  EXPECT_EQ(XxPayload::decode(cbor::encode(map({{1, text("x")}}))).error(), DecodeError::wrong_type(1));
  EXPECT_EQ(XxPayload::decode(cbor::encode(map({{2, bytes(32)}}))).error(), DecodeError::missing_field(1));
  EXPECT_EQ(XxPayload::decode(cbor::encode(bytes(32))).error(), DecodeError::not_a_map());
  EXPECT_EQ(XxPayload::decode({}).error(), DecodeError::cbor(CborError::UnexpectedEnd));
}

}  // namespace message_test
