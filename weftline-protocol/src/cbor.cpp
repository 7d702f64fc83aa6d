#include "weftline_protocol/cbor.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include "weftline_protocol/utf8.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_protocol::cbor {

bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

void Value::wipe() noexcept {
  switch (kind()) {
    case Kind::Bytes:
      secret::wipe(*as_bytes());
      break;
    case Kind::Text:
      secret::wipe(*as_text());
      break;
    case Kind::Array:
      for (Value& item : *as_array()) item.wipe();
      break;
    case Kind::Map:
      for (Entry& e : *as_map()) e.value.wipe();
      break;
    default:
      break;
  }
  v_.emplace<6>();
}

namespace {

constexpr std::uint8_t kMajorShift = 5;

// Reads the argument of a head whose initial byte is `ib`, with the shortest-form rules.
inline std::expected<std::uint64_t, CborError> read_argument(Reader& r, std::uint8_t ib) {
  const std::uint8_t info = ib & 0x1f;
  if (info < 24) return info;
  if (info >= 28) return std::unexpected(info == 31 ? CborError::Indefinite : CborError::ReservedInfo);
  const std::size_t width = std::size_t{1} << (info - 24);
  if (r.input.size() - r.pos < width) return std::unexpected(CborError::UnexpectedEnd);
  std::uint64_t n = 0;
  const std::uint8_t* p = r.input.data() + r.pos;
  for (std::size_t i = 0; i < width; ++i) n = (n << 8) | p[i];
  r.pos += width;
  static constexpr std::uint64_t kMinimum[4] = {24, 0x100, 0x10000, 0x100000000ull};
  if (n < kMinimum[info - 24]) return std::unexpected(CborError::NotShortest);
  return n;
}

std::uint64_t remaining(const Reader& r) noexcept { return r.input.size() - r.pos; }

// A decode that fails part-way wipes what it built: the input may have carried secrets.
std::unexpected<CborError> abandon(std::vector<Value>& items, CborError e) noexcept {
  for (Value& v : items) v.wipe();
  return std::unexpected(e);
}
std::unexpected<CborError> abandon(std::vector<Entry>& entries, CborError e) noexcept {
  for (Entry& en : entries) en.value.wipe();
  return std::unexpected(e);
}

}  // namespace

std::expected<Value, CborError> decode_item(Reader& r, std::uint64_t depth) {
  if (r.pos >= r.input.size()) return std::unexpected(CborError::UnexpectedEnd);
  const std::uint8_t ib = r.input[r.pos++];
  const std::uint8_t major = static_cast<std::uint8_t>(ib >> kMajorShift);
  switch (major) {
    case 0: {
      auto n = read_argument(r, ib);
      if (!n) return std::unexpected(n.error());
      return Value::uint(*n);
    }
    case 1:
      return std::unexpected(CborError::NegativeInteger);
    case 2:
    case 3: {
      auto n = read_argument(r, ib);
      if (!n) return std::unexpected(n.error());
      if (remaining(r) < *n) return std::unexpected(CborError::UnexpectedEnd);
      const auto len = static_cast<std::size_t>(*n);
      const std::uint8_t* p = r.input.data() + r.pos;
      r.pos += len;
      if (major == 2) return Value::bytes(std::span<const std::uint8_t>(p, len));
      if (!utf8::valid(p, len)) return std::unexpected(CborError::InvalidUtf8);
      return Value::text(std::string(reinterpret_cast<const char*>(p), len));
    }
    case 4:
    case 5: {
      if (depth >= r.max_depth) return std::unexpected(CborError::TooDeep);
      auto n = read_argument(r, ib);
      if (!n) return std::unexpected(n.error());
      if (*n > r.max_entries) return std::unexpected(CborError::TooManyEntries);
      const std::uint64_t need =
          major == 4 ? *n
                     : (*n > std::numeric_limits<std::uint64_t>::max() / 2 ? std::numeric_limits<std::uint64_t>::max()
                                                                           : *n * 2);
      if (remaining(r) < need) return std::unexpected(CborError::UnexpectedEnd);
      const auto count = static_cast<std::size_t>(*n);
      if (major == 4) {
        std::vector<Value> items;
        items.reserve(count);
        for (std::size_t i = 0; i < count; ++i) {
          auto item = decode_item(r, depth + 1);
          if (!item) return abandon(items, item.error());
          items.push_back(std::move(*item));
        }
        return Value::array(std::move(items));
      }
      std::vector<Entry> entries;
      entries.reserve(count);
      for (std::size_t i = 0; i < count; ++i) {
        if (r.pos >= r.input.size()) return abandon(entries, CborError::UnexpectedEnd);
        const std::uint8_t kb = r.input[r.pos++];
        if (kb >= 0x20) return abandon(entries, CborError::KeyNotUnsigned);
        auto key = read_argument(r, kb);
        if (!key) return abandon(entries, key.error());
        if (i > 0) {
          const std::uint64_t prev = entries.back().key;
          if (*key == prev) return abandon(entries, CborError::DuplicateKey);
          if (*key < prev) return abandon(entries, CborError::KeysNotAscending);
        }
        auto value = decode_item(r, depth + 1);
        if (!value) return abandon(entries, value.error());
        entries.push_back(Entry{*key, std::move(*value)});
      }
      return Value::map(std::move(entries));
    }
    case 6:
      return std::unexpected(CborError::Tag);
    default: {
      switch (ib & 0x1f) {
        case 20:
          return Value::boolean(false);
        case 21:
          return Value::boolean(true);
        case 22:
          return Value::null();
        case 25:
        case 26:
        case 27:
          return std::unexpected(CborError::Float);
        default:
          return std::unexpected(CborError::SimpleValue);
      }
    }
  }
}

std::expected<Value, CborError> decode(std::span<const std::uint8_t> input, std::uint64_t max_depth,
                                       std::uint64_t max_entries) {
  Reader r(input, max_depth, max_entries);
  auto v = decode_item(r, 0);
  if (!v) return v;
  if (r.pos != input.size()) {
    v->wipe();
    return std::unexpected(CborError::TrailingBytes);
  }
  return v;
}

void write_head(std::vector<std::uint8_t>& out, std::uint8_t major, std::uint64_t n) {
  const auto mt = static_cast<std::uint8_t>(major << kMajorShift);
  const std::size_t len = head_len(n);
  const std::size_t at = out.size();
  out.resize(at + len);
  std::uint8_t* p = out.data() + at;
  if (len == 1) {
    p[0] = static_cast<std::uint8_t>(mt | n);
    return;
  }
  const std::size_t width = len - 1;
  p[0] = static_cast<std::uint8_t>(mt | (width == 1 ? 24 : width == 2 ? 25 : width == 4 ? 26 : 27));
  for (std::size_t i = 0; i < width; ++i) p[1 + i] = static_cast<std::uint8_t>(n >> (8 * (width - 1 - i)));
}

namespace {

void append(std::vector<std::uint8_t>& out, const void* data, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  if (n) std::memcpy(out.data() + at, data, n);
}

void encode_map(std::vector<std::uint8_t>& out, const std::vector<Entry>& entries) {
  write_head(out, 5, entries.size());
  const bool sorted =
      std::is_sorted(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.key < b.key; });
  if (sorted) {
    for (const Entry& e : entries) {
      write_head(out, 0, e.key);
      encode_into(out, e.value);
    }
    return;
  }
  std::vector<const Entry*> order;
  order.reserve(entries.size());
  for (const Entry& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](const Entry* a, const Entry* b) { return a->key < b->key; });
  for (const Entry* e : order) {
    write_head(out, 0, e->key);
    encode_into(out, e->value);
  }
}

std::size_t add(std::size_t a, std::size_t b) noexcept {
  std::size_t sum;
  if (__builtin_add_overflow(a, b, &sum)) return std::numeric_limits<std::size_t>::max();
  return sum;
}

}  // namespace

void encode_into(std::vector<std::uint8_t>& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Unsigned:
      write_head(out, 0, *value.as_unsigned());
      break;
    case Value::Kind::Bytes: {
      const auto& b = *value.as_bytes();
      write_head(out, 2, b.size());
      append(out, b.data(), b.size());
      break;
    }
    case Value::Kind::Text: {
      const auto& t = *value.as_text();
      write_head(out, 3, t.size());
      append(out, t.data(), t.size());
      break;
    }
    case Value::Kind::Array: {
      const auto& items = *value.as_array();
      write_head(out, 4, items.size());
      for (const Value& item : items) encode_into(out, item);
      break;
    }
    case Value::Kind::Map:
      encode_map(out, *value.as_map());
      break;
    case Value::Kind::Bool:
      out.push_back(*value.as_bool() ? 0xf5 : 0xf4);
      break;
    case Value::Kind::Null:
      out.push_back(0xf6);
      break;
  }
}

std::vector<std::uint8_t> encode(const Value& value) {
  std::vector<std::uint8_t> out;
  out.reserve(encoded_len(value));
  encode_into(out, value);
  return out;
}

std::size_t encoded_len(const Value& value) noexcept {
  switch (value.kind()) {
    case Value::Kind::Unsigned:
      return head_len(*value.as_unsigned());
    case Value::Kind::Bytes:
      return add(head_len(value.as_bytes()->size()), value.as_bytes()->size());
    case Value::Kind::Text:
      return add(head_len(value.as_text()->size()), value.as_text()->size());
    case Value::Kind::Array: {
      std::size_t n = head_len(value.as_array()->size());
      for (const Value& item : *value.as_array()) n = add(n, encoded_len(item));
      return n;
    }
    case Value::Kind::Map: {
      std::size_t n = head_len(value.as_map()->size());
      for (const Entry& e : *value.as_map()) n = add(add(n, head_len(e.key)), encoded_len(e.value));
      return n;
    }
    case Value::Kind::Bool:
    case Value::Kind::Null:
      return 1;
  }
  return 0;
}

bool within_entry_limit(const Value& value, std::uint64_t limit) noexcept {
  if (const auto* items = value.as_array()) {
    if (items->size() > limit) return false;
    return std::all_of(items->begin(), items->end(), [&](const Value& v) { return within_entry_limit(v, limit); });
  }
  if (const auto* entries = value.as_map()) {
    if (entries->size() > limit) return false;
    return std::all_of(entries->begin(), entries->end(),
                       [&](const Entry& e) { return within_entry_limit(e.value, limit); });
  }
  return true;
}

}  // namespace weftline_protocol::cbor
