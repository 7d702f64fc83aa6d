// The outgoing connection attempts in flight per peer, and which of them wins once handshakes
// complete. Owned and called by the hub task only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace weftline_core::session::attempts {

class Attempts {
 public:
  // A new attempt id, or none when the peer is busy (no id is used up then).
  std::optional<std::uint64_t> begin(const std::string& peer, bool busy);
  // The other attempts of the peer when this one wins; none when it lost or is unknown.
  std::optional<std::vector<std::uint64_t>> handshake_complete(const std::string& peer, std::uint64_t id);
  // Removes and returns the peer's attempts whose handshake is not complete.
  std::vector<std::uint64_t> on_established(const std::string& peer);
  void finish(const std::string& peer, std::uint64_t id);
  std::size_t peers() const noexcept { return by_peer_.size(); }

 private:
  struct Entry {
    std::uint64_t id;
    bool complete;
  };
  std::unordered_map<std::string, std::vector<Entry>> by_peer_;
  std::uint64_t next_id_ = 0;
};

}  // namespace weftline_core::session::attempts
