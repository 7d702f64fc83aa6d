// Building and reading the unsigned-keyed maps of the control channel's records: a map
// builder that adds entries in ascending key order, and the record-shaped readers on top of
// the map field readers (peer ids, enumerations travelling as their code or as code plus one).
#pragma once

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/fields.hpp"
#include "weftline_protocol/ipc/ids.hpp"
#include "weftline_protocol/ipc/ipc_message.hpp"

// Evaluates a std::expected; returns its error from the calling function, else assigns or
// declares `lhs` with the value (`IPC_TRY(auto x, f())` declares x in the current scope).
#define IPC_TRY_CONCAT_(a, b) a##b
#define IPC_TRY_NAME_(line) IPC_TRY_CONCAT_(ipc_try_result_, line)
#define IPC_TRY_IMPL_(lhs, expr, tmp)                       \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp.error())); \
  lhs = std::move(*tmp)
#define IPC_TRY(lhs, expr) IPC_TRY_IMPL_(lhs, expr, IPC_TRY_NAME_(__LINE__))

namespace weftline_protocol::ipc::detail {

using cbor::Value;
using fields::MapReader;
template <class T>
using Result = std::expected<T, DecodeError>;

inline Value text_value(std::string_view s) { return Value::text(std::string(s)); }
Value peer_list_value(const std::vector<PeerId>& peers);
void wipe(MapEntries& entries) noexcept;

template <class E>
std::uint64_t plus_one(E e) {
  return static_cast<std::uint64_t>(e) + 1;
}
template <class E>
std::uint64_t code(E e) {
  return static_cast<std::uint64_t>(e);
}

// Collects map entries; callers add them in ascending key order.
class MapBuilder {
 public:
  MapBuilder() = default;
  // Room for the record's largest form, so the entries are allocated once.
  explicit MapBuilder(std::size_t capacity) { entries_.reserve(capacity); }
  MapBuilder& add(std::uint64_t key, Value value);
  MapBuilder& add_uint(std::uint64_t key, std::uint64_t n);
  MapBuilder& add_text(std::uint64_t key, std::string_view s) { return add(key, text_value(s)); }
  MapBuilder& add_bool(std::uint64_t key, bool b) { return add(key, Value::boolean(b)); }
  MapBuilder& add_bytes(std::uint64_t key, std::span<const std::uint8_t> b) { return add(key, Value::bytes(b)); }
  template <class T>
  MapBuilder& add_opt_uint(std::uint64_t key, const std::optional<T>& n) {
    return n ? add_uint(key, static_cast<std::uint64_t>(*n)) : *this;
  }
  MapBuilder& add_opt_text(std::uint64_t key, const std::optional<std::string>& s) {
    return s ? add_text(key, *s) : *this;
  }
  MapBuilder& add_opt_bool(std::uint64_t key, const std::optional<bool>& b) { return b ? add_bool(key, *b) : *this; }

  MapEntries entries() && { return std::move(entries_); }
  Value build() && { return Value::map(std::move(entries_)); }

 private:
  MapEntries entries_;
};

// A record found under `key` of another map: a non-map is "field {key} has the wrong type".
Result<MapReader> nested_record(Value value, std::uint64_t key);
// Whether the reader still holds an entry with this key.
bool has(const MapReader& r, std::uint64_t key);

Result<PeerId> take_peer_id(MapReader& r, std::uint64_t key);
Result<std::optional<PeerId>> take_opt_peer_id(MapReader& r, std::uint64_t key);
// Arrays of peer ids; an element's failure reports the array's key.
Result<std::vector<PeerId>> take_peer_list(MapReader& r, std::uint64_t key);
Result<std::optional<std::vector<PeerId>>> take_opt_peer_list(MapReader& r, std::uint64_t key);

// An enumeration whose wire values are 1 to count (code plus one).
template <class E>
Result<E> take_plus_one(MapReader& r, std::uint64_t key, std::uint64_t count) {
  IPC_TRY(auto n, fields::take_enum(r, key, 1, count));
  return static_cast<E>(n - 1);
}
template <class E>
Result<std::optional<E>> take_opt_plus_one(MapReader& r, std::uint64_t key, std::uint64_t count) {
  IPC_TRY(auto n, fields::take_opt_enum_strict(r, key, 1, count));
  if (!n) return std::optional<E>();
  return std::optional<E>(static_cast<E>(*n - 1));
}
// An enumeration whose wire values are 0 to count - 1 (the code itself).
template <class E>
Result<E> take_as_is(MapReader& r, std::uint64_t key, std::uint64_t count) {
  IPC_TRY(auto n, fields::take_enum(r, key, 0, count - 1));
  return static_cast<E>(n);
}
template <class E>
Result<std::optional<E>> take_opt_as_is(MapReader& r, std::uint64_t key, std::uint64_t count) {
  IPC_TRY(auto n, fields::take_opt_enum_strict(r, key, 0, count - 1));
  if (!n) return std::optional<E>();
  return std::optional<E>(static_cast<E>(*n));
}
// A code-plus-one enumeration whose values a newer engine may extend: numbers outside 1 to count
// read as absent; only a non-integer fails.
template <class E>
Result<std::optional<E>> take_lenient_plus_one(MapReader& r, std::uint64_t key, std::uint64_t count) {
  IPC_TRY(auto n, fields::take_opt_enum(r, key, 1, count));
  if (!n || !*n) return std::optional<E>();
  return std::optional<E>(static_cast<E>(**n - 1));
}

// A nested record decoded by Record::from_value(value, key).
template <class Record>
Result<Record> take_record(MapReader& r, std::uint64_t key) {
  return fields::take_record(r, key, [](Value v, std::uint64_t k) { return Record::from_value(std::move(v), k); });
}
template <class Record>
Result<std::optional<Record>> take_opt_record(MapReader& r, std::uint64_t key) {
  return fields::take_opt_record(r, key, [](Value v, std::uint64_t k) { return Record::from_value(std::move(v), k); });
}

}  // namespace weftline_protocol::ipc::detail
