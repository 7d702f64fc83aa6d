#include "weftline_discovery/matcher.hpp"

#include <span>

#include "weftline_crypto/derive.hpp"

namespace weftline_discovery::matcher {

void TagTable::rebuild(std::uint64_t hour) {
  cache_.clear();
  cache_.reserve(peers_.size() * 3);
  const std::uint64_t first = hour == 0 ? 0 : hour - 1;
  for (std::size_t i = 0; i < peers_.size(); ++i) {
    for (std::uint64_t h = first; h <= hour + 1; ++h) {
      ++derivations_;
      auto tag = weftline_crypto::derive::discovery_tag(peers_[i].secret.bytes(), h);
      if (tag) cache_.push_back({i, std::move(*tag)});
    }
  }
  cached_hour_ = hour;
}

std::optional<std::string> TagTable::lookup(std::string_view tag, std::uint64_t now_secs) {
  const std::uint64_t hour = now_secs / 3600;
  if (cached_hour_ != hour) rebuild(hour);
  const auto wanted = std::span(reinterpret_cast<const std::uint8_t*>(tag.data()), tag.size());
  std::optional<std::size_t> found;
  for (const auto& e : cache_) {
    const auto have = std::span(reinterpret_cast<const std::uint8_t*>(e.tag.data()), e.tag.size());
    // Every entry is compared, so the time taken does not tell which one matched.
    const bool eq = weftline_protocol::secret::constant_time_equal(have, wanted);
    if (eq && !found) found = e.peer;
  }
  if (!found) return std::nullopt;
  return peers_[*found].peer;
}

}  // namespace weftline_discovery::matcher
