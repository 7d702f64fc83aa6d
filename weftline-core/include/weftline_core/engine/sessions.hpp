// The session registry: the engine's view of which trusted peers are reachable right now and
// how. The hub-event pump reports sessions coming up and going down, the dialer marks the
// peers it is trying to reach; the registry answers whether a peer is up, its connection state,
// how many peers are connected, and signals every change. One small table behind one lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "weftline_async/watch.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"

namespace weftline_core::engine::sessions {

// 0 offline, 1 connecting, 2 direct, 3 relay: the value a peer record carries.
using LinkState = weftline_protocol::ipc::LinkState;

struct PeerSessions {
  std::unordered_set<std::uint64_t> live;
  std::unordered_set<std::uint64_t> relayed;  // a subset of live
  bool connecting = false;
};

class Sessions {
 public:
  Sessions();
  Sessions(const Sessions&) = delete;
  Sessions& operator=(const Sessions&) = delete;

  // Marks or unmarks a peer as being dialed; true when that changed anything.
  bool set_connecting(std::string_view peer_id, bool connecting);
  // A session of the peer came up (signals a change even when it was known).
  void up(std::string_view peer_id, std::uint64_t session, bool relayed);
  // A session went down (signals a change even for an unknown peer or session).
  void down(std::string_view peer_id, std::uint64_t session);

  bool is_up(std::string_view peer_id) const;
  LinkState state(std::string_view peer_id) const;
  // Peers with at least one live session (peers only being dialed do not count).
  std::uint64_t connected_count() const;

  // A receiver of the change counter that has seen the current count.
  weftline_async::WatchReceiver<std::uint64_t> subscribe() const { return changes_.subscribe(); }
  std::uint64_t change_count() const { return changes_.borrow(); }

 private:
  void changed();

  mutable std::mutex mutex_;
  std::unordered_map<std::string, PeerSessions> peers_;  // guarded by mutex_
  std::mutex changes_mutex_;                             // orders the counter's increments
  weftline_async::WatchSender<std::uint64_t> changes_;
};

}  // namespace weftline_core::engine::sessions
