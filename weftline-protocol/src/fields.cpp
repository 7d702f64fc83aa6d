#include "weftline_protocol/fields.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

namespace weftline_protocol::fields {

std::unexpected<DecodeError> reject(Value& v, DecodeError e) noexcept {
  v.wipe();
  return std::unexpected(e);
}

Result<MapReader> MapReader::from_value(Value value) {
  auto* entries = value.as_map();
  if (!entries) return reject(value, DecodeError::not_a_map());
  return MapReader(std::move(*entries));
}

MapReader& MapReader::operator=(MapReader&& other) noexcept {
  if (this != &other) {
    wipe_all();
    entries_ = std::move(other.entries_);
    other.entries_.clear();
  }
  return *this;
}

void MapReader::wipe_all() noexcept {
  for (Entry& e : entries_) e.value.wipe();
  entries_.clear();
}

std::optional<Value> MapReader::take(std::uint64_t key) {
  if (entries_.empty()) return std::nullopt;
  std::size_t base = 0;
  std::size_t size = entries_.size();
  while (size > 1) {
    const std::size_t half = size / 2;
    if (entries_[base + half].key <= key) base += half;
    size -= half;
  }
  if (entries_[base].key != key) return std::nullopt;
  Value v = std::move(entries_[base].value);
  entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(base));
  return v;
}

Result<std::string> text_range(Value value, std::uint64_t key, std::size_t min, std::size_t max) {
  auto* t = value.as_text();
  if (!t) return reject(value, DecodeError::wrong_type(key));
  if (t->size() < min || t->size() > max) return reject(value, DecodeError::length_violation(key));
  return std::move(*t);
}

Result<std::vector<std::uint8_t>> bytes_range(Value value, std::uint64_t key, std::size_t min, std::size_t max) {
  auto* b = value.as_bytes();
  if (!b) return reject(value, DecodeError::wrong_type(key));
  if (b->size() < min || b->size() > max) return reject(value, DecodeError::length_violation(key));
  return std::move(*b);
}

Result<std::string> text_any(Value value, std::uint64_t key) {
  return text_range(std::move(value), key, 0, std::numeric_limits<std::size_t>::max());
}

Result<std::vector<std::uint8_t>> bytes_any(Value value, std::uint64_t key) {
  return bytes_range(std::move(value), key, 0, std::numeric_limits<std::size_t>::max());
}

namespace {

template <std::size_t N>
Result<std::array<std::uint8_t, N>> fixed_bytes(Value& value, std::uint64_t key) {
  auto* b = value.as_bytes();
  if (!b) return reject(value, DecodeError::wrong_type(key));
  if (b->size() != N) return reject(value, DecodeError::length_violation(key));
  std::array<std::uint8_t, N> out;
  std::copy(b->begin(), b->end(), out.begin());
  value.wipe();
  return out;
}

// Reads an optional field with a check that takes the value and its key.
template <class Check>
auto optional_field(MapReader& r, std::uint64_t key, Check&& check)
    -> Result<std::optional<typename decltype(check(std::declval<Value&>(), key))::value_type>> {
  auto v = r.take(key);
  if (!v) return std::nullopt;
  auto out = check(*v, key);
  if (!out) return std::unexpected(out.error());
  return std::optional(std::move(*out));
}

template <class Check>
auto required_field(MapReader& r, std::uint64_t key, Check&& check) -> decltype(check(std::declval<Value&>(), key)) {
  auto v = r.take(key);
  if (!v) return std::unexpected(DecodeError::missing_field(key));
  return check(*v, key);
}

void wipe_texts(std::vector<std::string>& texts) noexcept {
  for (auto& t : texts) secret::wipe(t);
}

// Reads an array field item by item; the first failing item's error names the array's key and
// every item not taken into the result is wiped.
template <class T, class Check>
Result<std::vector<T>> array_field(Value& v, std::uint64_t key, Check&& check) {
  auto* items = v.as_array();
  if (!items) return reject(v, DecodeError::wrong_type(key));
  std::vector<T> out;
  out.reserve(items->size());
  for (Value& item : *items) {
    auto one = check(item, key);
    if (!one) {
      v.wipe();
      if constexpr (std::is_same_v<T, std::string>) wipe_texts(out);
      return std::unexpected(one.error());
    }
    out.push_back(std::move(*one));
  }
  v.wipe();
  return out;
}

Result<std::uint64_t> any_unsigned(Value& v, std::uint64_t key) {
  const auto* n = v.as_unsigned();
  if (!n) return reject(v, DecodeError::wrong_type(key));
  return *n;
}

Result<std::uint64_t> unsigned_below(Value& v, std::uint64_t key, std::uint64_t limit) {
  auto n = any_unsigned(v, key);
  if (n && *n >= limit) return std::unexpected(DecodeError::out_of_range(key));
  return n;
}

Result<std::uint64_t> enum_strict(Value& v, std::uint64_t key, std::uint64_t lo, std::uint64_t hi) {
  const auto* n = v.as_unsigned();
  if (!n) return reject(v, DecodeError::wrong_type(key));
  if (*n < lo || *n > hi) return std::unexpected(DecodeError::unknown_enum(key));
  return *n;
}

Result<std::optional<std::uint64_t>> enum_lenient(Value& v, std::uint64_t key, std::uint64_t lo, std::uint64_t hi) {
  const auto* n = v.as_unsigned();
  if (!n) return reject(v, DecodeError::wrong_type(key));
  if (*n < lo || *n > hi) return std::optional<std::uint64_t>();
  return std::optional(*n);
}

Result<bool> boolean(Value& v, std::uint64_t key) {
  const bool* b = v.as_bool();
  if (!b) return reject(v, DecodeError::wrong_type(key));
  return *b;
}

Result<std::string> text_of(Value& v, std::uint64_t key, std::size_t min, std::size_t max) {
  return text_range(std::move(v), key, min, max);
}

}  // namespace

Result<std::string> take_text(MapReader& r, std::uint64_t key) {
  return take_text_range(r, key, 0, std::numeric_limits<std::size_t>::max());
}

Result<std::optional<std::string>> take_opt_text(MapReader& r, std::uint64_t key) {
  return take_opt_text_range(r, key, 0, std::numeric_limits<std::size_t>::max());
}

Result<std::string> take_text_range(MapReader& r, std::uint64_t key, std::size_t min, std::size_t max) {
  return required_field(r, key, [&](Value& v, std::uint64_t k) { return text_of(v, k, min, max); });
}

Result<std::optional<std::string>> take_opt_text_range(MapReader& r, std::uint64_t key, std::size_t min,
                                                       std::size_t max) {
  return optional_field(r, key, [&](Value& v, std::uint64_t k) { return text_of(v, k, min, max); });
}

namespace {
Result<std::vector<std::string>> text_list(Value& v, std::uint64_t key, std::size_t item_len) {
  return array_field<std::string>(v, key,
                                  [&](Value& item, std::uint64_t k) { return text_of(item, k, item_len, item_len); });
}
}  // namespace

Result<std::vector<std::string>> take_text_list(MapReader& r, std::uint64_t key, std::size_t item_len) {
  return required_field(r, key, [&](Value& v, std::uint64_t k) { return text_list(v, k, item_len); });
}

Result<std::optional<std::vector<std::string>>> take_opt_text_list(MapReader& r, std::uint64_t key,
                                                                   std::size_t item_len) {
  return optional_field(r, key, [&](Value& v, std::uint64_t k) { return text_list(v, k, item_len); });
}

Result<std::vector<std::uint8_t>> take_bytes(MapReader& r, std::uint64_t key) {
  return required_field(r, key, [](Value& v, std::uint64_t k) { return bytes_any(std::move(v), k); });
}

Result<Id16> take_id16(MapReader& r, std::uint64_t key) {
  return required_field(r, key, [](Value& v, std::uint64_t k) { return fixed_bytes<16>(v, k); });
}

Result<std::optional<Id16>> take_opt_id16(MapReader& r, std::uint64_t key) {
  return optional_field(r, key, [](Value& v, std::uint64_t k) { return fixed_bytes<16>(v, k); });
}

Result<Bytes32> bytes32(Value value, std::uint64_t key) { return fixed_bytes<32>(value, key); }

Result<Bytes32> take_bytes32(MapReader& r, std::uint64_t key) {
  return required_field(r, key, [](Value& v, std::uint64_t k) { return fixed_bytes<32>(v, k); });
}

Result<std::optional<Bytes32>> take_opt_bytes32(MapReader& r, std::uint64_t key) {
  return optional_field(r, key, [](Value& v, std::uint64_t k) { return fixed_bytes<32>(v, k); });
}

Result<std::vector<Bytes32>> take_bytes32_list(MapReader& r, std::uint64_t key) {
  return required_field(r, key, [](Value& v, std::uint64_t k) {
    return array_field<Bytes32>(v, k, [](Value& item, std::uint64_t ik) { return fixed_bytes<32>(item, ik); });
  });
}

Result<std::uint64_t> take_u64(MapReader& r, std::uint64_t key) { return required_field(r, key, any_unsigned); }

Result<std::optional<std::uint64_t>> take_opt_u64(MapReader& r, std::uint64_t key) {
  return optional_field(r, key, any_unsigned);
}

Result<std::optional<std::optional<std::uint64_t>>> take_nullable_u64(MapReader& r, std::uint64_t key) {
  return optional_field(r, key, [](Value& v, std::uint64_t k) -> Result<std::optional<std::uint64_t>> {
    if (v.is_null()) return std::optional<std::uint64_t>();
    auto n = any_unsigned(v, k);
    if (!n) return std::unexpected(n.error());
    return std::optional(*n);
  });
}

namespace {
template <class T>
auto narrow() {
  return [](Value& v, std::uint64_t k) -> Result<T> {
    auto n = unsigned_below(v, k, std::uint64_t{std::numeric_limits<T>::max()} + 1);
    if (!n) return std::unexpected(n.error());
    return static_cast<T>(*n);
  };
}
}  // namespace

Result<std::uint32_t> take_u32(MapReader& r, std::uint64_t key) {
  return required_field(r, key, narrow<std::uint32_t>());
}

Result<std::optional<std::uint32_t>> take_opt_u32(MapReader& r, std::uint64_t key) {
  return optional_field(r, key, narrow<std::uint32_t>());
}

Result<std::uint16_t> take_u16(MapReader& r, std::uint64_t key) {
  return required_field(r, key, narrow<std::uint16_t>());
}

Result<std::vector<std::uint16_t>> take_u16_list(MapReader& r, std::uint64_t key) {
  return required_field(
      r, key, [](Value& v, std::uint64_t k) { return array_field<std::uint16_t>(v, k, narrow<std::uint16_t>()); });
}

Result<bool> take_bool(MapReader& r, std::uint64_t key) { return required_field(r, key, boolean); }

Result<std::optional<bool>> take_opt_bool(MapReader& r, std::uint64_t key) { return optional_field(r, key, boolean); }

Result<bool> take_true_flag(MapReader& r, std::uint64_t key) {
  auto flag = optional_field(r, key, boolean);
  if (!flag) return std::unexpected(flag.error());
  if (!*flag) return false;
  if (!**flag) return std::unexpected(DecodeError::out_of_range(key));
  return true;
}

Result<std::uint64_t> take_enum(MapReader& r, std::uint64_t key, std::uint64_t lo, std::uint64_t hi) {
  return required_field(r, key, [&](Value& v, std::uint64_t k) { return enum_strict(v, k, lo, hi); });
}

Result<std::optional<std::uint64_t>> take_opt_enum_strict(MapReader& r, std::uint64_t key, std::uint64_t lo,
                                                          std::uint64_t hi) {
  return optional_field(r, key, [&](Value& v, std::uint64_t k) { return enum_strict(v, k, lo, hi); });
}

Result<std::optional<std::optional<std::uint64_t>>> take_opt_enum(MapReader& r, std::uint64_t key, std::uint64_t lo,
                                                                  std::uint64_t hi) {
  return optional_field(r, key, [&](Value& v, std::uint64_t k) { return enum_lenient(v, k, lo, hi); });
}

Result<std::optional<std::uint64_t>> take_opt_enum_or_zero(MapReader& r, std::uint64_t key, std::uint64_t lo,
                                                           std::uint64_t hi) {
  auto e = take_opt_enum(r, key, lo, hi);
  if (!e) return std::unexpected(e.error());
  if (!*e) return std::nullopt;
  return std::optional(e->value().value_or(0));
}

Result<std::optional<std::vector<std::uint64_t>>> take_opt_enum_list(MapReader& r, std::uint64_t key, std::uint64_t lo,
                                                                     std::uint64_t hi) {
  return optional_field(r, key, [&](Value& v, std::uint64_t k) {
    return array_field<std::uint64_t>(v, k,
                                      [&](Value& item, std::uint64_t ik) { return enum_strict(item, ik, lo, hi); });
  });
}

namespace {
Result<MapReader> nested_map(Value& v, std::uint64_t key) {
  auto* entries = v.as_map();
  if (!entries) return reject(v, DecodeError::wrong_type(key));
  return MapReader(std::move(*entries));
}
}  // namespace

Result<MapReader> take_map(MapReader& r, std::uint64_t key) { return required_field(r, key, nested_map); }

Result<std::optional<MapReader>> take_opt_map(MapReader& r, std::uint64_t key) {
  return optional_field(r, key, nested_map);
}

Result<std::optional<RelayEntry>> take_opt_relay_entry(MapReader& r, std::uint64_t key) {
  auto nested = take_opt_map(r, key);
  if (!nested) return std::unexpected(nested.error());
  if (!*nested) return std::nullopt;
  MapReader& entry = **nested;
  auto url = take_text_range(entry, 1, 1, 255);
  if (!url) return std::unexpected(url.error());
  if (!url->starts_with("wss://")) {
    secret::wipe(*url);
    return std::unexpected(DecodeError::out_of_range(1));
  }
  auto token = required_field(entry, 2, [](Value& v, std::uint64_t k) { return bytes_range(std::move(v), k, 16, 64); });
  if (!token) {
    secret::wipe(*url);
    return std::unexpected(token.error());
  }
  return std::optional(RelayEntry{std::move(*url), secret::SecretBytes(std::move(*token))});
}

}  // namespace weftline_protocol::fields
