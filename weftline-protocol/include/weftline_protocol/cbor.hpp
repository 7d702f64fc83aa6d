// The strict, deterministic CBOR profile every structured message of the system travels in:
// unsigned integers, byte strings, texts, arrays, maps with unsigned keys, booleans and null.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "weftline_protocol/error.hpp"

namespace weftline_protocol::cbor {

using error::CborError;

struct Entry;

// One data item. Dropping a value releases it without wiping; owners that may hold secrets call
// wipe() first. Copies are deep.
class Value {
 public:
  enum class Kind : std::uint8_t { Unsigned, Bytes, Text, Array, Map, Bool, Null };
  struct NullTag {
    friend bool operator==(NullTag, NullTag) = default;
  };
  using Storage = std::variant<std::uint64_t, std::vector<std::uint8_t>, std::string, std::vector<Value>,
                               std::vector<Entry>, bool, NullTag>;

  Value() noexcept;

  static Value uint(std::uint64_t n);
  static Value bytes(std::vector<std::uint8_t> b);
  static Value bytes(std::span<const std::uint8_t> b);
  static Value text(std::string t);
  static Value array(std::vector<Value> items);
  static Value map(std::vector<Entry> entries);
  static Value boolean(bool b);
  static Value null();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }

  // Typed access: nullptr when the value is of another kind.
  const std::uint64_t* as_unsigned() const noexcept { return std::get_if<0>(&v_); }
  std::vector<std::uint8_t>* as_bytes() noexcept { return std::get_if<1>(&v_); }
  const std::vector<std::uint8_t>* as_bytes() const noexcept { return std::get_if<1>(&v_); }
  std::string* as_text() noexcept { return std::get_if<2>(&v_); }
  const std::string* as_text() const noexcept { return std::get_if<2>(&v_); }
  std::vector<Value>* as_array() noexcept { return std::get_if<3>(&v_); }
  const std::vector<Value>* as_array() const noexcept { return std::get_if<3>(&v_); }
  std::vector<Entry>* as_map() noexcept { return std::get_if<4>(&v_); }
  const std::vector<Entry>* as_map() const noexcept { return std::get_if<4>(&v_); }
  const bool* as_bool() const noexcept { return std::get_if<5>(&v_); }

  // Zeroes every byte string and text inside (length, then whole capacity), then releases the
  // storage and leaves the value Null. Integers, booleans and map keys are not overwritten.
  void wipe() noexcept;

  friend bool operator==(const Value& a, const Value& b);

 private:
  explicit Value(Storage s) noexcept;
  Storage v_;
};

struct Entry {
  std::uint64_t key;
  Value value;
  friend bool operator==(const Entry& a, const Entry& b) = default;
};

// Defined here, where Entry is complete.
inline Value::Value() noexcept : v_(NullTag{}) {}
inline Value::Value(Storage s) noexcept : v_(std::move(s)) {}
inline Value Value::uint(std::uint64_t n) { return Value(Storage(std::in_place_index<0>, n)); }
inline Value Value::bytes(std::vector<std::uint8_t> b) { return Value(Storage(std::in_place_index<1>, std::move(b))); }
inline Value Value::bytes(std::span<const std::uint8_t> b) {
  return Value(Storage(std::in_place_index<1>, b.begin(), b.end()));
}
inline Value Value::text(std::string t) { return Value(Storage(std::in_place_index<2>, std::move(t))); }
inline Value Value::array(std::vector<Value> items) { return Value(Storage(std::in_place_index<3>, std::move(items))); }
inline Value Value::map(std::vector<Entry> entries) {
  return Value(Storage(std::in_place_index<4>, std::move(entries)));
}
inline Value Value::boolean(bool b) { return Value(Storage(std::in_place_index<5>, b)); }
inline Value Value::null() { return Value(); }

// The decoder's cursor over borrowed input, with the caller's limits.
struct Reader {
  std::span<const std::uint8_t> input;
  std::size_t pos = 0;
  std::uint64_t max_depth = 0;    // arrays and maps nested inside one another
  std::uint64_t max_entries = 0;  // items of any one array or map

  Reader(std::span<const std::uint8_t> in, std::uint64_t depth_limit, std::uint64_t entry_limit) noexcept
      : input(in), max_depth(depth_limit), max_entries(entry_limit) {}
};

// Consumes exactly one data item at the reader's position. `depth` counts the arrays and maps
// enclosing the item (0 at the top). The recursion is bounded by the caller's depth limit.
std::expected<Value, CborError> decode_item(Reader& reader, std::uint64_t depth);

// Decodes a whole payload: exactly one item and nothing after it.
std::expected<Value, CborError> decode(std::span<const std::uint8_t> input, std::uint64_t max_depth,
                                       std::uint64_t max_entries);

// Appends the head of a data item (major type 0..7, argument in shortest form).
void write_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t argument);
// Bytes a head with this argument takes.
constexpr std::size_t head_len(std::uint64_t n) noexcept {
  return n < 24 ? 1 : n < 0x100 ? 2 : n < 0x10000 ? 3 : n <= 0xffffffffu ? 5 : 9;
}

// Appends the deterministic encoding (maps in ascending key order; the value is not changed).
void encode_into(std::vector<std::uint8_t>& out, const Value& value);
std::vector<std::uint8_t> encode(const Value& value);

// The exact size encode() produces, saturating instead of overflowing.
std::size_t encoded_len(const Value& value) noexcept;

// True when no array or map inside the value (itself included) has more than `limit` entries.
bool within_entry_limit(const Value& value, std::uint64_t limit) noexcept;

}  // namespace weftline_protocol::cbor
