/*
 * Decides which of several parallel dials to one peer may go on to become a session. An attempt is
 * registered by begin, the first to report a finished handshake claims the peer, and later reports
 * are refused. Attempts leave the table through finish, by losing, or when on_established drops
 * those still incomplete; a peer with no attempts left has no map entry.
 */
#include "weftline_core/session/attempts.hpp"

#include <algorithm>

namespace weftline_core::session::attempts {

std::optional<std::uint64_t> Attempts::begin(const std::string& peer, bool busy) {
  if (busy) return std::nullopt;
  const std::uint64_t id = ++next_id_;
  by_peer_[peer].push_back({id, false});
  return id;
}

std::optional<std::vector<std::uint64_t>> Attempts::handshake_complete(const std::string& peer, std::uint64_t id) {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return std::nullopt;
  auto& list = it->second;
  auto self = std::find_if(list.begin(), list.end(), [id](const Entry& e) { return e.id == id; });
  const bool any_complete = std::any_of(list.begin(), list.end(), [](const Entry& e) { return e.complete; });
  // With attempts 3 and 4 listed, 4 completing first returns {3} and leaves just 4; a later report
  // from 3 finds no entry of its own and gets nullopt.
  if (self == list.end() || any_complete) {
    if (self != list.end()) list.erase(self);
    if (list.empty()) by_peer_.erase(it);
    return std::nullopt;
  }
  std::vector<std::uint64_t> others;
  for (const auto& e : list) {
    if (e.id != id) others.push_back(e.id);
  }
  list.assign(1, Entry{id, true});
  return others;
}

std::vector<std::uint64_t> Attempts::on_established(const std::string& peer) {
  std::vector<std::uint64_t> out;
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return out;
  auto& list = it->second;
  std::vector<Entry> keep;
  for (const auto& e : list) {
    if (e.complete) {
      keep.push_back(e);
    } else {
      out.push_back(e.id);
    }
  }
  list = std::move(keep);
  if (list.empty()) by_peer_.erase(it);
  return out;
}

void Attempts::finish(const std::string& peer, std::uint64_t id) {
  auto it = by_peer_.find(peer);
  if (it == by_peer_.end()) return;
  auto& list = it->second;
  list.erase(std::remove_if(list.begin(), list.end(), [id](const Entry& e) { return e.id == id; }), list.end());
  if (list.empty()) by_peer_.erase(it);
}

}  // namespace weftline_core::session::attempts
