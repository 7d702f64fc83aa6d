// TagTable: recognises the hourly discovery tags of the trusted peers.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_protocol/secret.hpp"

namespace weftline_discovery::matcher {

using DiscoverySecret = weftline_protocol::secret::Secret<32>;

// One trusted peer: its id exactly as the engine gave it, and its discovery secret.
struct PeerSecret {
  std::string peer;
  DiscoverySecret secret;

  PeerSecret clone() const { return {peer, secret.clone()}; }
};

class TagTable {
 public:
  TagTable() = default;
  explicit TagTable(std::vector<PeerSecret> peers) : peers_(std::move(peers)) {}

  // The id of the first peer whose tag for the hour of `now_secs`, the one before or the one
  // after equals `tag`; the expected tags are derived once per hour number.
  std::optional<std::string> lookup(std::string_view tag, std::uint64_t now_secs);

  std::size_t peer_count() const { return peers_.size(); }
  // How many tag derivations this table has run (for tests of the cache).
  std::uint64_t derivations() const { return derivations_; }

 private:
  static constexpr std::size_t kTagLength = 16;
  struct Expected {
    std::size_t peer;
    std::array<std::uint8_t, kTagLength> tag;
  };
  void rebuild(std::uint64_t hour);

  std::vector<PeerSecret> peers_;
  std::optional<std::uint64_t> cached_hour_;
  std::vector<Expected> cache_;
  std::uint64_t derivations_ = 0;
};

}  // namespace weftline_discovery::matcher
