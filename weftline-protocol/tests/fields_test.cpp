#include "weftline_protocol/fields.hpp"

#include <gtest/gtest.h>

#include "alloc_watch.hpp"

namespace fields_test {

using namespace weftline_protocol::fields;
using weftline_protocol::error::DecodeError;

namespace {

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill = 0x5a) {
  return std::vector<std::uint8_t>(n, fill);
}

MapReader reader(std::vector<Entry> entries) { return MapReader(std::move(entries)); }

// Watches the heap buffer of the byte string or text under `key` in the reader.
void watch_entry(const MapReader& r, std::uint64_t key) {
  for (const Entry& e : r.entries()) {
    if (e.key != key) continue;
    if (auto* b = e.value.as_bytes()) return alloc_watch::watch(b->data(), b->capacity());
    if (auto* t = e.value.as_text()) return alloc_watch::watch(t->data(), t->capacity());
  }
  FAIL() << "no buffer under key " << key;
}

const auto kZeroed = std::optional<bool>(true);

}  // namespace

TEST(MapReader, TakeFindsEveryKeyOnceAndLeavesTheRestAlone) {
  std::vector<Entry> entries;
  for (std::uint64_t k = 0; k < 40; k += 3) entries.push_back({k, Value::uint(k * 10)});
  MapReader r(std::move(entries));
  EXPECT_FALSE(r.take(4));
  EXPECT_FALSE(r.take(1000));
  EXPECT_EQ(r.size(), 14u);
  for (std::uint64_t k : {39u, 0u, 21u, 3u, 36u, 18u}) {
    auto v = r.take(k);
    ASSERT_TRUE(v) << k;
    EXPECT_EQ(*v->as_unsigned(), k * 10);
    EXPECT_FALSE(r.take(k)) << k;
  }
  EXPECT_EQ(r.size(), 8u);
  EXPECT_FALSE(MapReader().take(0));
}

TEST(MapReader, NonMapIsRefusedAndLeftoverEntriesAreWipedOnDrop) {
  EXPECT_EQ(MapReader::from_value(Value::array({})).error(), DecodeError::not_a_map());
  auto r = std::make_unique<MapReader>(reader({{1, Value::uint(1)}, {9, Value::bytes(bytes_of(48))}}));
  watch_entry(*r, 9);
  EXPECT_TRUE(take_u64(*r, 1));
  r.reset();
  EXPECT_EQ(alloc_watch::released_zeroed(), kZeroed);
}

TEST(FieldReaders, TextBoundsAreCountedInBytes) {
  std::string e_acute_22;
  for (int i = 0; i < 22; ++i) e_acute_22 += "\xe2\x82\xac";  // 22 three-byte characters
  struct Case {
    Value value;
    std::optional<DecodeError> error;
  };
  const Case cases[] = {
      {Value::text(std::string(64, 'a')), {}},
      {Value::text(std::string(65, 'a')), DecodeError::length_violation(3)},
      {Value::text(e_acute_22), DecodeError::length_violation(3)},
      {Value::text(""), DecodeError::length_violation(3)},
      {Value::bytes(bytes_of(5)), DecodeError::wrong_type(3)},
  };
  for (const auto& c : cases) {
    auto r = reader({{3, c.value}});
    watch_entry(r, 3);
    const bool on_heap = c.value.as_bytes() || c.value.as_text()->size() > 15;
    auto got = take_text_range(r, 3, 1, 64);
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error) << got.error().message();
      if (on_heap) {
        EXPECT_EQ(alloc_watch::released_zeroed(), kZeroed);
      }
    } else {
      EXPECT_EQ(*got, *c.value.as_text());
    }
  }
  auto r = reader({});
  EXPECT_EQ(take_text_range(r, 4, 1, 128).error(), DecodeError::missing_field(4));
  EXPECT_EQ(*take_opt_text_range(r, 8, 1, 127), std::nullopt);
}

TEST(FieldReaders, Id16WipesItsBufferWhateverTheOutcome) {
  {
    auto r = reader({{1, Value::bytes(bytes_of(15))}});
    watch_entry(r, 1);
    EXPECT_EQ(take_id16(r).error(), DecodeError::length_violation(1));
    EXPECT_EQ(alloc_watch::released_zeroed(), kZeroed);
  }
  {
    auto r = reader({{1, Value::bytes(bytes_of(16, 7))}});
    watch_entry(r, 1);
    auto id = take_id16(r);
    ASSERT_TRUE(id);
    EXPECT_EQ((*id)[15], 7);
    EXPECT_EQ(alloc_watch::released_zeroed(), kZeroed);
  }
  {
    auto r = reader({{1, Value::text(std::string(16, 'x'))}});
    watch_entry(r, 1);
    EXPECT_EQ(take_id16(r).error(), DecodeError::wrong_type(1));
    EXPECT_EQ(alloc_watch::released_zeroed(), kZeroed);
  }
  auto r = reader({{2, Value::bytes(bytes_of(32, 9))}});
  watch_entry(r, 2);
  EXPECT_EQ((*take_bytes32(r, 2))[0], 9);
  EXPECT_EQ(alloc_watch::released_zeroed(), kZeroed);
  EXPECT_EQ(take_id16(r).error(), DecodeError::missing_field(1));
  EXPECT_EQ(*take_opt_bytes32(r, 2), std::nullopt);
}

TEST(FieldReaders, NumberRanges) {
  auto r = reader({{1, Value::uint(4294967295u)},
                   {2, Value::uint(4294967296u)},
                   {3, Value::uint(65535)},
                   {4, Value::uint(65536)},
                   {5, Value::text("7")},
                   {6, Value::uint(~0ull)}});
  EXPECT_EQ(*take_u32(r, 1), 4294967295u);
  EXPECT_EQ(take_u32(r, 2).error(), DecodeError::out_of_range(2));
  EXPECT_EQ(*take_u16(r, 3), 65535);
  EXPECT_EQ(take_u16(r, 4).error(), DecodeError::out_of_range(4));
  EXPECT_EQ(take_u64(r, 5).error(), DecodeError::wrong_type(5));
  EXPECT_EQ(*take_u64(r, 6), ~0ull);
  EXPECT_EQ(take_u64(r, 6).error(), DecodeError::missing_field(6));
  EXPECT_EQ(*take_opt_u32(r, 6), std::nullopt);
}

TEST(FieldReaders, FlagsNullablesAndEnumerations) {
  auto r = reader({{1, Value::null()},
                   {2, Value::uint(0)},
                   {3, Value::boolean(false)},
                   {4, Value::uint(9)},
                   {5, Value::uint(9)},
                   {6, Value::uint(3)},
                   {7, Value::uint(0)},
                   {8, Value::array({Value::uint(1), Value::uint(3), Value::uint(4)})}});
  using Nullable = std::optional<std::optional<std::uint64_t>>;
  EXPECT_EQ(*take_nullable_u64(r, 1), Nullable(std::optional<std::uint64_t>()));
  EXPECT_EQ(*take_nullable_u64(r, 2), Nullable(0));
  EXPECT_EQ(*take_nullable_u64(r, 1), Nullable());
  EXPECT_EQ(take_true_flag(r, 3).error(), DecodeError::out_of_range(3));
  EXPECT_EQ(*take_true_flag(r, 3), false);
  EXPECT_EQ(*take_opt_enum(r, 4, 1, 7), Nullable(std::optional<std::uint64_t>()));  // present, unknown
  EXPECT_EQ(*take_opt_enum_or_zero(r, 5, 1, 7), std::optional<std::uint64_t>(0));
  EXPECT_EQ(*take_enum(r, 6, 1, 3), 3u);
  EXPECT_EQ(take_opt_enum_strict(r, 7, 1, 2).error(), DecodeError::unknown_enum(7));
  EXPECT_EQ(take_opt_enum_list(r, 8, 1, 3).error(), DecodeError::unknown_enum(8));

  auto flags = reader({{4, Value::boolean(true)}});
  EXPECT_EQ(*take_true_flag(flags), true);
  auto wrong = reader({{4, Value::uint(1)}});
  EXPECT_EQ(take_true_flag(wrong).error(), DecodeError::wrong_type(4));
}

TEST(FieldReaders, ArraysReportTheArrayKeyAndWipeTheirItems) {
  auto list = Value::array({Value::text(std::string(32, 'a')), Value::text(std::string(32, 'b')), Value::uint(3)});
  auto r = reader({{5, list}, {7, Value::array({Value::uint(1), Value::uint(70000)})}, {9, Value::uint(1)}});
  const auto& second = *(*r.entries()[0].value.as_array())[1].as_text();
  alloc_watch::watch(second.data(), second.capacity());
  EXPECT_EQ(take_text_list(r, 5).error(), DecodeError::wrong_type(5));
  EXPECT_EQ(alloc_watch::released_zeroed(), kZeroed);
  EXPECT_EQ(take_u16_list(r, 7).error(), DecodeError::out_of_range(7));
  EXPECT_EQ(take_u16_list(r, 9).error(), DecodeError::wrong_type(9));

  auto ok = reader({{1, Value::array({Value::bytes(bytes_of(32, 1)), Value::bytes(bytes_of(32, 2))})},
                    {7, Value::array({Value::uint(1), Value::uint(65535)})}});
  EXPECT_EQ(take_bytes32_list(ok, 1)->size(), 2u);
  EXPECT_EQ(*take_u16_list(ok, 7), (std::vector<std::uint16_t>{1, 65535}));
}

TEST(FieldReaders, RelayEntry) {
  auto entry = [](Value url, std::optional<std::size_t> token_len) {
    std::vector<Entry> e{{1, std::move(url)}};
    if (token_len) e.push_back({2, Value::bytes(bytes_of(*token_len))});
    e.push_back({3, Value::text("ignored")});
    return reader({{3, Value::map(std::move(e))}});
  };
  struct Case {
    Value url;
    std::optional<std::size_t> token;
    std::optional<DecodeError> error;
  };
  const Case cases[] = {
      {Value::text("wss://relay.example"), 16, {}},
      {Value::text("wss://relay.example"), 64, {}},
      {Value::text("ws://relay.example"), 16, DecodeError::out_of_range(1)},
      {Value::text("WSS://relay.example"), 16, DecodeError::out_of_range(1)},
      {Value::text("wss://" + std::string(250, 'r')), 16, DecodeError::length_violation(1)},
      {Value::bytes(bytes_of(20)), 16, DecodeError::wrong_type(1)},
      {Value::text("wss://relay.example"), 15, DecodeError::length_violation(2)},
      {Value::text("wss://relay.example"), 65, DecodeError::length_violation(2)},
      {Value::text("wss://relay.example"), std::nullopt, DecodeError::missing_field(2)},
  };
  for (const auto& c : cases) {
    auto r = entry(c.url, c.token);
    auto got = take_opt_relay_entry(r);
    if (c.error) {
      EXPECT_EQ(got.error(), *c.error) << got.error().message();
    } else {
      ASSERT_TRUE(got && *got);
      EXPECT_EQ((*got)->url, *c.url.as_text());
      EXPECT_EQ((*got)->token.size(), *c.token);
    }
  }
  auto not_map = reader({{3, Value::text("wss://x")}});
  EXPECT_EQ(take_opt_relay_entry(not_map).error(), DecodeError::wrong_type(3));
  auto absent = reader({});
  EXPECT_EQ(*take_opt_relay_entry(absent), std::nullopt);

  // A token that fails its bounds is zeroed before release, and so is the address read before it.
  for (std::size_t watched : {1u, 2u}) {
    auto r = entry(Value::text("wss://relay.example/" + std::string(40, 'p')), 15);
    const auto& nested = *r.entries()[0].value.as_map();
    if (watched == 1) {
      alloc_watch::watch(nested[0].value.as_text()->data(), nested[0].value.as_text()->capacity());
    } else {
      alloc_watch::watch(nested[1].value.as_bytes()->data(), 15);
    }
    EXPECT_EQ(take_opt_relay_entry(r).error(), DecodeError::length_violation(2));
    EXPECT_EQ(alloc_watch::released_zeroed(), kZeroed) << watched;
  }
}

TEST(FieldReaders, NestedRecordsThroughTheirOwnDecoder) {
  struct Policy {
    bool clip_send = false;
    static Result<Policy> from_value(Value v, std::uint64_t key) {
      auto m = MapReader::from_value(std::move(v));
      if (!m) return std::unexpected(DecodeError::wrong_type(key));
      auto flag = take_opt_bool(*m, 5);
      if (!flag) return std::unexpected(flag.error());
      return Policy{flag->value_or(false)};
    }
  };
  auto r = reader({{8, Value::map({{5, Value::boolean(true)}})}});
  EXPECT_TRUE(take_record(r, 8, Policy::from_value)->clip_send);
  EXPECT_EQ(take_record(r, 8, Policy::from_value).error(), DecodeError::missing_field(8));
  EXPECT_EQ(*take_opt_record(r, 8, Policy::from_value), std::nullopt);
  auto bad = reader({{8, Value::map({{5, Value::uint(1)}})}, {9, Value::uint(1)}});
  EXPECT_EQ(take_record(bad, 8, Policy::from_value).error(), DecodeError::wrong_type(5));
  EXPECT_EQ(take_opt_record(bad, 9, Policy::from_value).error(), DecodeError::wrong_type(9));
}

TEST(DecodeError, DisplayTexts) {
  using weftline_protocol::error::CborError;
  EXPECT_EQ(DecodeError::cbor(CborError::TrailingBytes).message(), "cbor: bytes after the data item");
  EXPECT_EQ(DecodeError::unknown_message_type(35).message(), "unknown message type 0x23");
  EXPECT_EQ(DecodeError::unknown_message_type(0xab).message(), "unknown message type 0xab");
  EXPECT_EQ(DecodeError::unknown_relay_kind(99).message(), "unknown relay message kind 99");
  EXPECT_EQ(DecodeError::not_a_map().message(), "payload is not a map");
  EXPECT_EQ(DecodeError::missing_field(4).message(), "missing field 4");
  EXPECT_EQ(DecodeError::wrong_type(11).message(), "field 11 has the wrong type");
  EXPECT_EQ(DecodeError::out_of_range(1).message(), "field 1 is out of range");
  EXPECT_EQ(DecodeError::length_violation(2).message(), "field 2 violates its length constraint");
  EXPECT_EQ(DecodeError::unknown_enum(3).message(), "field 3 has an unknown enumeration value");
  EXPECT_EQ(DecodeError::inconsistent("ACK offset present iff accepted").message(),
            "inconsistent fields: ACK offset present iff accepted");
}

}  // namespace fields_test
