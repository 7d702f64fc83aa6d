#include "weftline_core/engine/relay_gate.hpp"

#include <cstdint>

#include "weftline_protocol/cbor.hpp"

namespace weftline_core::engine::relay_gate {

namespace {
constexpr std::string_view scheme = "wss://";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A port text of one or more digits with a value from 1 to 65535 (leading zeros allowed).
std::optional<std::uint32_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
  if (!url.starts_with(scheme)) return std::nullopt;
  const auto rest = url.substr(scheme.size());
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  for (char ch : authority) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '@' || c == '\\' || c >= 0x80 || c < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }

  std::string_view host;
  std::optional<std::string_view> port_text;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
  } else {
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;

  std::optional<std::uint32_t> port;
  if (port_text) {
    port = parse_port(*port_text);
    if (!port) return std::nullopt;
  }

  std::string origin(scheme);
  for (char c : host) origin.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  if (port && *port != 443) {
    origin.push_back(':');
    origin += std::to_string(*port);
  }
  return origin;
}

std::string record_key(std::string_view url) {
  if (!url.starts_with(scheme)) return std::string(url);
  const auto rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  const bool bare = slash == std::string_view::npos || slash == rest.size() - 1;
  if (!bare || url.find_first_of("?#") != std::string_view::npos) return std::string(url);
  auto origin = origin_of(url);
  return origin ? std::move(*origin) : std::string(url);
}

}  // namespace weftline_core::engine::relay_gate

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
  if (!value || value->as_array() == nullptr) return out;
  for (const auto& item : *value->as_array()) {
    const auto* text = item.as_text();
    if (text == nullptr) continue;
    if (auto origin = origin_of(*text); origin && *origin == *text) out.insert(*text);
  }
  return out;
}

OriginSet origins_of(const std::vector<std::string>& urls) {
  OriginSet out;
  for (const auto& url : urls)
    if (auto o = origin_of(url)) out.insert(std::move(*o));
  return out;
}

bool RelayGate::is_confirmed(std::string_view origin) const {
  std::lock_guard lock(confirmed_mutex_);
  return confirmed_.contains(origin);
}

bool RelayGate::first_ask(std::string_view origin) {
  std::lock_guard lock(asked_mutex_);
  return asked_.emplace(origin).second;
}

bool admit_supplied(const Admission& rules, std::string_view peer_id, std::string_view url) {
  const auto origin = origin_of(url);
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
