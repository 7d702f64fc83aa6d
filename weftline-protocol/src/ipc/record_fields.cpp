#include "ipc/record_fields.hpp"

namespace weftline_protocol::ipc::detail {

MapBuilder& MapBuilder::add(std::uint64_t key, Value value) {
  entries_.push_back({key, std::move(value)});
  return *this;
}

MapBuilder& MapBuilder::add_uint(std::uint64_t key, std::uint64_t n) {
  entries_.emplace_back();
  entries_.back().key = key;
  entries_.back().value = Value::uint(n);
  return *this;
}

Value peer_list_value(const std::vector<PeerId>& peers) {
  std::vector<Value> items;
  items.reserve(peers.size());
  for (const auto& p : peers) items.push_back(Value::text(p.text));
  return Value::array(std::move(items));
}

void wipe(MapEntries& entries) noexcept {
  for (auto& e : entries) e.value.wipe();
  entries.clear();
}

Result<MapReader> nested_record(Value value, std::uint64_t key) {
  if (!value.as_map()) return fields::reject(value, DecodeError::wrong_type(key));
  return MapReader(std::move(*value.as_map()));
}

bool has(const MapReader& r, std::uint64_t key) {
  const auto& es = r.entries();
  auto it =
      std::lower_bound(es.begin(), es.end(), key, [](const cbor::Entry& e, std::uint64_t k) { return e.key < k; });
  return it != es.end() && it->key == key;
}

namespace {
std::vector<PeerId> to_peer_ids(std::vector<std::string> texts) {
  std::vector<PeerId> out;
  out.reserve(texts.size());
  for (auto& t : texts) out.push_back(PeerId{std::move(t)});
  return out;
}
}  // namespace

Result<PeerId> take_peer_id(MapReader& r, std::uint64_t key) {
  IPC_TRY(auto t, fields::take_text_range(r, key, PeerId::kLength, PeerId::kLength));
  return PeerId{std::move(t)};
}

Result<std::optional<PeerId>> take_opt_peer_id(MapReader& r, std::uint64_t key) {
  IPC_TRY(auto t, fields::take_opt_text_range(r, key, PeerId::kLength, PeerId::kLength));
  if (!t) return std::optional<PeerId>();
  return std::optional<PeerId>(PeerId{std::move(*t)});
}

Result<std::vector<PeerId>> take_peer_list(MapReader& r, std::uint64_t key) {
  IPC_TRY(auto texts, fields::take_text_list(r, key, PeerId::kLength));
  return to_peer_ids(std::move(texts));
}

Result<std::optional<std::vector<PeerId>>> take_opt_peer_list(MapReader& r, std::uint64_t key) {
  IPC_TRY(auto texts, fields::take_opt_text_list(r, key, PeerId::kLength));
  if (!texts) return std::optional<std::vector<PeerId>>();
  return std::optional<std::vector<PeerId>>(to_peer_ids(std::move(*texts)));
}

}  // namespace weftline_protocol::ipc::detail
