/*
 * Tracks, for each peer, the ids of its live sessions, which of them are relayed, and whether a
 * connection attempt is running, and derives the link state from these. An entry exists only while
 * the peer is connecting or has a live session, so absence means offline. Changes are made under
 * mutex_, and the change counter is raised after that lock is released.
 */
#include "weftline_core/engine/sessions.hpp"

#include <algorithm>

namespace weftline_core::engine::sessions {

Sessions::Sessions() : changes_(weftline_async::make_watch<std::uint64_t>(0).first) {}

// Returns true only if the flag really changed. Clearing the flag of an unknown peer creates no
// entry and raises no change.
bool Sessions::set_connecting(std::string_view peer_id, bool connecting) {
  bool did_change = false;
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(std::string(peer_id));
    if (it != peers_.end()) {
      did_change = it->second.connecting != connecting;
      it->second.connecting = connecting;
      if (!connecting && it->second.live.empty()) peers_.erase(it);
    } else if (connecting) {
      peers_[std::string(peer_id)].connecting = true;
      did_change = true;
    }
  }
  if (did_change) changed();
  return did_change;
}

void Sessions::up(std::string_view peer_id, std::uint64_t session, bool relayed) {
  {
    std::lock_guard lock(mutex_);
    auto& entry = peers_[std::string(peer_id)];
    entry.live.insert(session);
    if (relayed) entry.relayed.insert(session);
  }
  changed();
}

void Sessions::down(std::string_view peer_id, std::uint64_t session) {
  {
    std::lock_guard lock(mutex_);
    auto it = peers_.find(std::string(peer_id));
    if (it != peers_.end()) {
      it->second.live.erase(session);
      it->second.relayed.erase(session);
      // A peer whose last session ends during a new attempt keeps its entry and reads as
      // Connecting.
      if (it->second.live.empty() && !it->second.connecting) peers_.erase(it);
    }
  }
  changed();
}

bool Sessions::is_up(std::string_view peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(std::string(peer_id));
  return it != peers_.end() && !it->second.live.empty();
}

LinkState Sessions::state(std::string_view peer_id) const {
  std::lock_guard lock(mutex_);
  auto it = peers_.find(std::string(peer_id));
  if (it == peers_.end()) return LinkState::Offline;
  const auto& e = it->second;
  if (e.live.empty()) return e.connecting ? LinkState::Connecting : LinkState::Offline;
  // One direct session is enough: live {1, 2} with relayed {1} gives Direct, and relayed {1, 2}
  // gives Relay.
  const bool any_direct = std::any_of(e.live.begin(), e.live.end(), [&](auto n) { return !e.relayed.contains(n); });
  return any_direct ? LinkState::Direct : LinkState::Relay;
}

std::uint64_t Sessions::connected_count() const {
  std::lock_guard lock(mutex_);
  return static_cast<std::uint64_t>(
      std::count_if(peers_.begin(), peers_.end(), [](const auto& p) { return !p.second.live.empty(); }));
}

void Sessions::changed() {
  // Reading and sending happen under one lock, so two concurrent changes cannot both send the same
  // number.
  std::lock_guard lock(changes_mutex_);
  changes_.send(changes_.borrow() + 1);
}

}  // namespace weftline_core::engine::sessions
