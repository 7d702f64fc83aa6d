#include "weftline_protocol/ipc/settings_params.hpp"

#include <algorithm>

#include "ipc/record_fields.hpp"

namespace weftline_protocol::ipc {

using namespace detail;
using settings::SettingChange;
using settings::SettingItem;
using settings::SettingSource;
using settings::SettingType;
using settings::SettingValue;

namespace {

constexpr std::uint64_t kMaxSettingId = 65'535;
constexpr std::uint64_t kSourceCount = 3;

Value setting_value(const SettingValue& v) {
  switch (v.type()) {
    case SettingType::Bool:
      return Value::boolean(v.as_bool());
    case SettingType::Int:
      return Value::uint(v.as_int());
    case SettingType::Text:
      return Value::text(v.as_text());
  }
  return Value::null();
}

// A setting value as it travels: boolean, unsigned integer or text; none for anything else.
std::optional<SettingValue> setting_from(Value& v) {
  if (auto b = v.as_bool()) return SettingValue::Bool(*b);
  if (auto n = v.as_unsigned()) return SettingValue::Int(*n);
  if (auto t = v.as_text()) return SettingValue::Text(std::move(*t));
  return std::nullopt;
}

// The items in ascending id order, one per id: a map with a repeated key is refused by every
// decoder, so where the list repeats an id the last entry for it wins (as if the entries were
// applied in turn).
template <class T>
std::vector<const T*> by_id(const std::vector<T>& items) {
  std::vector<const T*> sorted;
  sorted.reserve(items.size());
  for (const auto& i : items) sorted.push_back(&i);
  std::stable_sort(sorted.begin(), sorted.end(), [](const T* a, const T* b) { return a->id < b->id; });
  std::vector<const T*> out;
  out.reserve(sorted.size());
  for (const T* i : sorted) {
    if (!out.empty() && out.back()->id == i->id) {
      out.back() = i;
    } else {
      out.push_back(i);
    }
  }
  return out;
}

// Every key of a map being read, so that its entries can be taken one by one (whatever is not
// taken is wiped with the reader).
std::vector<std::uint64_t> keys_of(const MapReader& r) {
  std::vector<std::uint64_t> keys;
  keys.reserve(r.size());
  for (const auto& e : r.entries()) keys.push_back(e.key);
  return keys;
}

}  // namespace

MapEntries settings_get_params(const std::optional<std::vector<std::uint16_t>>& ids) {
  MapBuilder m;
  if (ids) {
    std::vector<Value> items;
    items.reserve(ids->size());
    for (auto id : *ids) items.push_back(Value::uint(id));
    m.add(1, Value::array(std::move(items)));
  }
  return std::move(m).entries();
}

MapEntries settings_set_params(const std::vector<SettingChange>& changes) {
  MapBuilder inner;
  for (const auto* c : by_id(changes)) inner.add(c->id, c->value ? setting_value(*c->value) : Value::null());
  MapBuilder m;
  m.add(1, std::move(inner).build());
  return std::move(m).entries();
}

MapEntries clip_send_current_params(const std::optional<std::vector<PeerId>>& peers) {
  MapBuilder m;
  if (peers) m.add(1, peer_list_value(*peers));
  return std::move(m).entries();
}

std::expected<std::optional<std::vector<std::uint16_t>>, DecodeError> parse_settings_get_params(MapEntries params) {
  MapReader r(std::move(params));
  if (!has(r, 1)) return std::nullopt;
  IPC_TRY(auto ids, fields::take_u16_list(r, 1));
  return std::optional(std::move(ids));
}

std::expected<std::vector<SettingChange>, DecodeError> parse_settings_set_params(MapEntries params) {
  MapReader r(std::move(params));
  IPC_TRY(auto changes, fields::take_map(r, 1));
  if (changes.empty()) return std::unexpected(DecodeError::length_violation(1));
  std::vector<SettingChange> out;
  out.reserve(changes.size());
  for (auto id : keys_of(changes)) {
    auto value = *changes.take(id);
    if (id > kMaxSettingId) return fields::reject(value, DecodeError::out_of_range(id));
    if (value.is_null()) {
      out.push_back({static_cast<std::uint16_t>(id), std::nullopt});
      continue;
    }
    auto v = setting_from(value);
    if (!v) return fields::reject(value, DecodeError::wrong_type(id));
    out.push_back({static_cast<std::uint16_t>(id), std::move(v)});
  }
  return out;
}

std::expected<std::optional<std::vector<PeerId>>, DecodeError> clip_send_current_peers(MapEntries params) {
  MapReader r(std::move(params));
  IPC_TRY(auto peers, take_opt_peer_list(r, 1));
  if (peers && peers->empty()) return std::unexpected(DecodeError::length_violation(1));
  return peers;
}

std::vector<SettingItem> settings_visible_at(const std::vector<SettingItem>& items, IpcMinor minor) {
  std::vector<SettingItem> out;
  for (const auto& item : items) {
    const auto* d = settings::descriptor(item.id);
    if (d && d->min_minor <= minor) out.push_back(item);
  }
  return out;
}

Value settings_map_to_value(const std::vector<SettingItem>& items) {
  MapBuilder m;
  for (const auto* i : by_id(items)) {
    MapBuilder inner;
    inner.add(1, setting_value(i->value)).add_uint(2, code(i->source));
    m.add(i->id, std::move(inner).build());
  }
  return std::move(m).build();
}

std::expected<std::vector<SettingItem>, DecodeError> settings_map_from_value(Value value, std::uint64_t key) {
  IPC_TRY(auto outer, nested_record(std::move(value), key));
  std::vector<SettingItem> out;
  out.reserve(outer.size());
  for (auto id : keys_of(outer)) {
    if (id > kMaxSettingId) return std::unexpected(DecodeError::out_of_range(key));
    IPC_TRY(auto inner, nested_record(*outer.take(id), id));
    auto raw = inner.take(1);
    if (!raw) return std::unexpected(DecodeError::missing_field(1));
    auto v = setting_from(*raw);
    if (!v) return fields::reject(*raw, DecodeError::wrong_type(1));
    IPC_TRY(auto source, take_as_is<SettingSource>(inner, 2, kSourceCount));
    out.push_back({static_cast<std::uint16_t>(id), std::move(*v), source});
  }
  return out;
}

}  // namespace weftline_protocol::ipc
