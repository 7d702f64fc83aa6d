#include "weftline_discovery/matcher.hpp"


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
      if (!tag || tag->size() != kTagLength) continue;
      Expected e{i, {}};
      std::copy(tag->begin(), tag->end(), e.tag.begin());
      cache_.push_back(e);
    }
  }
  cached_hour_ = hour;
}

std::optional<std::string> TagTable::lookup(std::string_view tag, std::uint64_t now_secs) {
  const std::uint64_t hour = now_secs / 3600;
  if (cached_hour_ != hour) rebuild(hour);
  // Every tag is 16 characters; lengths are not secret.
  if (tag.size() != kTagLength) return std::nullopt;
  std::array<std::uint8_t, kTagLength> wanted;
  std::copy(tag.begin(), tag.end(), wanted.begin());
  // Every entry is compared whole, without stopping at a match, so the time taken does not
  // tell which entry matched or how far the bytes agreed.
  std::size_t found = cache_.size();
  for (std::size_t k = cache_.size(); k-- > 0;) {
    std::uint8_t diff = 0;
    for (std::size_t j = 0; j < kTagLength; ++j) diff |= static_cast<std::uint8_t>(cache_[k].tag[j] ^ wanted[j]);
    // All ones when the entry matched, else zero; the earliest match in cache order wins.
    const std::size_t mask = static_cast<std::size_t>(0) - static_cast<std::size_t>(diff == 0);
    found = (k & mask) | (found & ~mask);
  }
  if (found == cache_.size()) return std::nullopt;
  return peers_[cache_[found].peer].peer;
}

}  // namespace weftline_discovery::matcher
