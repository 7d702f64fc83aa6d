/*
 * Decides which relay origins may be used when a peer, not the user's own configuration, names
 * them. A supplied URL is reduced to its origin and passes if that origin is confirmed in the gate
 * or belongs to a configured relay. Otherwise it is refused, and the first refusal of an origin
 * can raise a question through a callback. The confirmed and the asked sets each have their own
 * mutex.
 */
#include "weftline_core/engine/relay_gate.hpp"

#include <cstdint>

#include "weftline_protocol/cbor.hpp"

namespace weftline_core::engine::relay_gate {


namespace {
constexpr std::uint64_t kMaxDepth = 8;
constexpr std::uint64_t kMaxEntries = 1'024;
}  // namespace

db::StateResult<OriginSet> load(db::StateDb& db) {
  auto st = db.connection().prepare_cached("SELECT value FROM meta WHERE key = ?1");
  if (!st) return std::unexpected(db::db_error(std::move(st.error())));
  if (auto b = (*st)->bind(1, std::string_view("confirmed_relays")); !b) return std::unexpected(db::db_error(b.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(db::db_error(std::move(row.error())));
  OriginSet out;
  if (!*row) return out;
  auto blob = (*st)->column_blob(0);
  if (!blob) return std::unexpected(db::db_error(std::move(blob.error())));
  auto value = weftline_protocol::cbor::decode(*blob, kMaxDepth, kMaxEntries);
  // A missing row or a value that is not a CBOR array means nothing is confirmed; only database
  // failures become errors.
  if (!value || value->as_array() == nullptr) return out;
  for (const auto& item : *value->as_array()) {
    const auto* text = item.as_text();
    if (text == nullptr) continue;
    // Lookups compare exact origins, so an entry that is not already in origin form is skipped.
    if (auto origin = db::dbq::origin_of(*text); origin && *origin == *text) out.insert(*text);
  }
  return out;
}

OriginSet origins_of(const std::vector<std::string>& urls) {
  OriginSet out;
  for (const auto& url : urls)
    if (auto o = db::dbq::origin_of(url)) out.insert(std::move(*o));
  return out;
}

bool RelayGate::is_confirmed(std::string_view origin) const {
  std::lock_guard lock(confirmed_mutex_);
  return confirmed_.contains(origin);
}

bool RelayGate::first_ask(std::string_view origin) {
  std::lock_guard lock(asked_mutex_);
  // Testing and marking happen in one insertion under the lock, so two threads cannot both be
  // first.
  return asked_.emplace(origin).second;
}

bool admit_supplied(const Admission& rules, std::string_view peer_id, std::string_view url) {
  const auto origin = db::dbq::origin_of(url);
  if (!origin) return false;
  if (rules.gate.is_confirmed(*origin) || rules.configured.contains(*origin)) return true;
  if (rules.gate.first_ask(*origin) && rules.ask) rules.ask(*origin, std::string(peer_id));
  return false;
}

void admit_setup(db::dbq::RelaySetup& setup, RelayGate& gate, const RelayQuestion& ask) {
  std::vector<std::string> urls;
  urls.reserve(setup.configured.size());
  for (const auto& c : setup.configured) urls.push_back(c.url);
  const auto configured = origins_of(urls);
  const Admission rules{gate, configured, ask};
  std::erase_if(setup.supplied, [&](const auto& s) { return !admit_supplied(rules, s.first, s.second.url); });
}

}  // namespace weftline_core::engine::relay_gate
