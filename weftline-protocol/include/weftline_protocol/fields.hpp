// Reading a decoded CBOR map field by field. Every failure is a DecodeError naming the key;
// texts and byte strings a reader rejects or discards are wiped before they are released.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/error.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_protocol::fields {

using cbor::Entry;
using cbor::Value;
using error::DecodeError;

template <class T>
using Result = std::expected<T, DecodeError>;

// Wipes a value and releases it; the error is handed back for `return reject(v, e);`.
std::unexpected<DecodeError> reject(Value& v, DecodeError e) noexcept;

// The entries of one decoded map, keys strictly ascending (values built in memory must be
// encoded and decoded again first). Entries still held when the reader is dropped are wiped.
class MapReader {
 public:
  MapReader() = default;
  explicit MapReader(std::vector<Entry>&& entries) noexcept : entries_(std::move(entries)) {}
  // NotAMap unless the value is a map; a non-map is wiped and released.
  static Result<MapReader> from_value(Value value);

  ~MapReader() { wipe_all(); }
  MapReader(MapReader&& other) noexcept : entries_(std::move(other.entries_)) { other.entries_.clear(); }
  MapReader& operator=(MapReader&& other) noexcept;
  MapReader(const MapReader&) = delete;
  MapReader& operator=(const MapReader&) = delete;

  // Removes and returns the entry with this key; none (and no change) when absent.
  std::optional<Value> take(std::uint64_t key);

  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }
  const std::vector<Entry>& entries() const noexcept { return entries_; }
  // Hands the remaining entries over, e.g. to rebuild a map; the reader is left empty.
  std::vector<Entry> release() noexcept { return std::exchange(entries_, {}); }

 private:
  void wipe_all() noexcept;
  std::vector<Entry> entries_;
};

// Checking one value taken from key `key`.
Result<std::string> text_range(Value value, std::uint64_t key, std::size_t min, std::size_t max);
Result<std::vector<std::uint8_t>> bytes_range(Value value, std::uint64_t key, std::size_t min, std::size_t max);
Result<std::string> text_any(Value value, std::uint64_t key);
Result<std::vector<std::uint8_t>> bytes_any(Value value, std::uint64_t key);
// The source buffer is wiped in every case, after a successful copy too.
Result<std::array<std::uint8_t, 32>> bytes32(Value value, std::uint64_t key);

using Id16 = std::array<std::uint8_t, 16>;
using Bytes32 = std::array<std::uint8_t, 32>;

// A relay a peer shares: its wss:// address and its access token.
struct RelayEntry {
  std::string url;
  secret::SecretBytes token;

  RelayEntry clone() const { return RelayEntry{url, token.clone()}; }
  friend bool operator==(const RelayEntry& a, const RelayEntry& b) { return a.url == b.url && a.token == b.token; }
};

// Texts.
Result<std::string> take_text(MapReader& r, std::uint64_t key);
Result<std::optional<std::string>> take_opt_text(MapReader& r, std::uint64_t key);
Result<std::string> take_text_range(MapReader& r, std::uint64_t key, std::size_t min, std::size_t max);
Result<std::optional<std::string>> take_opt_text_range(MapReader& r, std::uint64_t key, std::size_t min,
                                                       std::size_t max);
// An array of texts of exactly `item_len` bytes each.
Result<std::vector<std::string>> take_text_list(MapReader& r, std::uint64_t key, std::size_t item_len = 32);
Result<std::optional<std::vector<std::string>>> take_opt_text_list(MapReader& r, std::uint64_t key,
                                                                   std::size_t item_len = 32);

// Byte strings.
Result<std::vector<std::uint8_t>> take_bytes(MapReader& r, std::uint64_t key);
Result<Id16> take_id16(MapReader& r, std::uint64_t key = 1);
Result<std::optional<Id16>> take_opt_id16(MapReader& r, std::uint64_t key);
Result<Bytes32> take_bytes32(MapReader& r, std::uint64_t key);
Result<std::optional<Bytes32>> take_opt_bytes32(MapReader& r, std::uint64_t key);
Result<std::vector<Bytes32>> take_bytes32_list(MapReader& r, std::uint64_t key);

// Numbers and flags.
Result<std::uint64_t> take_u64(MapReader& r, std::uint64_t key);
Result<std::optional<std::uint64_t>> take_opt_u64(MapReader& r, std::uint64_t key);
// Three outcomes: absent (outer none), null (inner none), a number.
Result<std::optional<std::optional<std::uint64_t>>> take_nullable_u64(MapReader& r, std::uint64_t key);
Result<std::uint32_t> take_u32(MapReader& r, std::uint64_t key);
Result<std::optional<std::uint32_t>> take_opt_u32(MapReader& r, std::uint64_t key);
Result<std::uint16_t> take_u16(MapReader& r, std::uint64_t key);
Result<std::vector<std::uint16_t>> take_u16_list(MapReader& r, std::uint64_t key);
Result<bool> take_bool(MapReader& r, std::uint64_t key);
Result<std::optional<bool>> take_opt_bool(MapReader& r, std::uint64_t key);
// A flag that may only be written as true; absent reads as false, an explicit false is OutOfRange.
Result<bool> take_true_flag(MapReader& r, std::uint64_t key = 4);

// Enumerations: wire numbers lo..hi; the result is the wire number.
Result<std::uint64_t> take_enum(MapReader& r, std::uint64_t key, std::uint64_t lo, std::uint64_t hi);
Result<std::optional<std::uint64_t>> take_opt_enum_strict(MapReader& r, std::uint64_t key, std::uint64_t lo,
                                                          std::uint64_t hi);
// Lenient: a number outside lo..hi is present but unknown (inner none), not an error.
Result<std::optional<std::optional<std::uint64_t>>> take_opt_enum(MapReader& r, std::uint64_t key, std::uint64_t lo,
                                                                  std::uint64_t hi);
// Lenient, with 0 standing for an unknown number.
Result<std::optional<std::uint64_t>> take_opt_enum_or_zero(MapReader& r, std::uint64_t key, std::uint64_t lo,
                                                           std::uint64_t hi);
Result<std::optional<std::vector<std::uint64_t>>> take_opt_enum_list(MapReader& r, std::uint64_t key, std::uint64_t lo,
                                                                     std::uint64_t hi);

// Nested maps, handed on as their entries.
Result<MapReader> take_map(MapReader& r, std::uint64_t key);
Result<std::optional<MapReader>> take_opt_map(MapReader& r, std::uint64_t key);

// Nested records, decoded by the record's own `from_value(Value, key)`.
template <class F>
auto take_record(MapReader& r, std::uint64_t key, F&& from_value) -> decltype(from_value(Value{}, key)) {
  auto v = r.take(key);
  if (!v) return std::unexpected(DecodeError::missing_field(key));
  if (!v->as_map()) return reject(*v, DecodeError::wrong_type(key));
  return from_value(std::move(*v), key);
}

template <class F>
auto take_opt_record(MapReader& r, std::uint64_t key, F&& from_value)
    -> Result<std::optional<typename decltype(from_value(Value{}, key))::value_type>> {
  auto v = r.take(key);
  if (!v) return std::nullopt;
  if (!v->as_map()) return reject(*v, DecodeError::wrong_type(key));
  auto record = from_value(std::move(*v), key);
  if (!record) return std::unexpected(record.error());
  return std::optional(std::move(*record));
}

// A relay entry {1: "wss://…" text of 1 to 255 bytes, 2: token of 16 to 64 bytes}; other
// entries of the nested map are wiped and ignored.
Result<std::optional<RelayEntry>> take_opt_relay_entry(MapReader& r, std::uint64_t key = 3);

}  // namespace weftline_protocol::fields
