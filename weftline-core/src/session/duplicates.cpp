/*
 * Chooses among several sessions with the same peer: which one to send on, which to close, and
 * when. Establishment times and the frames reported through frame_seen feed the decisions;
 * evaluate carries them out and marks sessions closing or dead, while next_deadline tells when
 * time alone may change the outcome. These two must use the same limits, or the caller wakes too
 * late or for nothing. A closing session stays listed until remove is called for it.
 */
#include "weftline_core/session/duplicates.hpp"

#include <algorithm>

namespace weftline_core::session::duplicates {

namespace {

constexpr std::uint32_t kDuplicate = 8;
constexpr std::uint32_t kTimeout = 7;

// a is newer than b: established later, or at the same instant with a larger key.
bool newer(const Sess& a, const Sess& b) {
  if (a.established_at != b.established_at) return a.established_at > b.established_at;
  return a.session > b.session;
}

}  // namespace

bool prefer_dialed(std::string_view own_id, std::string_view peer_id) noexcept { return own_id < peer_id; }

bool Arbiter::within(Instant a, Instant b) const noexcept {
  const auto d = a > b ? a - b : b - a;
  return d <= window_;
}

bool Arbiter::remove(std::uint64_t session) {
  sessions_.erase(
      std::remove_if(sessions_.begin(), sessions_.end(), [&](const Sess& s) { return s.session == session; }),
      sessions_.end());
  return live() > 0;
}

void Arbiter::frame_seen(std::uint64_t session, Instant at) {
  for (auto& s : sessions_) {
    if (s.session == session) s.last_frame_at = at;
  }
}

std::size_t Arbiter::live() const noexcept {
  return static_cast<std::size_t>(
      std::count_if(sessions_.begin(), sessions_.end(), [](const Sess& s) { return !s.closing; }));
}

// Gives the time at which s counts as left by its peer: answer_ after the earliest live newer
// session came up, provided s has had no frame since. If s last heard something at 10, a newer
// session came up at 12 and answer_ is 5, the result is 17; a frame at 12 or later clears it.
std::optional<Instant> Arbiter::silent_until(const Sess& s) const {
  std::optional<Instant> since;
  for (const auto& n : sessions_) {
    // A frame at the instant the newer came up counts as an answer: on a clock that stands still
    // the answer to the keep-alive arrives at that very instant.
    if (n.closing || !newer(n, s) || s.last_frame_at >= n.established_at) continue;
    if (!since || n.established_at < *since) since = n.established_at;
  }
  if (!since) return std::nullopt;
  return *since + answer_;
}

std::optional<std::uint64_t> Arbiter::send_session() const {
  const Sess* n = nullptr;
  for (const auto& s : sessions_) {
    if (!s.closing && (n == nullptr || newer(s, *n))) n = &s;
  }
  if (n == nullptr) return std::nullopt;
  const Sess* best = nullptr;
  for (const auto& s : sessions_) {
    // Keeping to one direction makes both ends pick the same connection of a crossed pair, since
    // what one side dialed the other accepted. With no match near the newest session, the newest
    // itself is used.
    if (s.closing || s.dialed != prefer_dialed_ || !within(s.established_at, n->established_at)) continue;
    if (best == nullptr || newer(s, *best)) best = &s;
  }
  return (best != nullptr ? best : n)->session;
}

std::optional<Instant> Arbiter::next_deadline() const {
  std::optional<Instant> d;
  auto consider = [&](Instant t) {
    if (!d || t < *d) d = t;
  };
  for (const auto& s : sessions_) {
    if (s.dead) continue;
    if (auto t = silent_until(s)) consider(*t);
  }
  // The limits below matter between rivals; a lone live session is not closed for being idle.
  if (live() < 2) return d;
  for (const auto& s : sessions_) {
    if (s.closing) continue;
    consider(machine::add_seconds(s.last_frame_at, window_.count()));
    if (prefer_dialed_ && !s.dialed) consider(machine::add_seconds(s.established_at, window_.count()));
  }
  return d;
}

std::vector<CloseOrder> Arbiter::evaluate(Instant now) {
  std::vector<CloseOrder> orders;
  auto close = [&](Sess& s, std::uint32_t code) {
    s.closing = true;
    orders.push_back({s.session, code});
  };
  // Older sessions left by their peer, live or closing.
  for (auto& s : sessions_) {
    if (s.dead) continue;
    if (auto t = silent_until(s); t && now >= *t) {
      s.closing = true;
      s.dead = true;
      orders.push_back({s.session, kTimeout, true});
    }
  }
  // Accepted duplicates: keep only the newest.
  std::vector<Sess*> accepted;
  for (auto& s : sessions_) {
    if (!s.closing && !s.dialed) accepted.push_back(&s);
  }
  if (accepted.size() >= 2) {
    // Sorted oldest first, and the loop stops short of the last: of sessions up at 10, 20 and 30,
    // the first two are closed.
    std::sort(accepted.begin(), accepted.end(), [](const Sess* a, const Sess* b) { return newer(*b, *a); });
    for (std::size_t i = 0; i + 1 < accepted.size(); ++i) close(*accepted[i], kDuplicate);
  }
  // Crossed connections: the side with the smaller id keeps what it dialed.
  if (prefer_dialed_) {
    for (auto& x : sessions_) {
      if (x.closing || !x.dialed) continue;
      for (auto& y : sessions_) {
        if (x.closing) break;
        if (y.closing || y.dialed) continue;
        // Far apart, the older goes. Close together, the dialed x wins once a frame has come in on
        // it after y was up; if none has by the end of y's window, y wins. Until then both stay,
        // and next_deadline covers the wait.
        if (!within(x.established_at, y.established_at)) {
          close(x.established_at < y.established_at ? x : y, kDuplicate);
        } else if (x.last_frame_at > y.established_at) {
          close(y, kDuplicate);
        } else if (now >= machine::add_seconds(y.established_at, window_.count())) {
          close(x, kDuplicate);
        }
      }
    }
  }
  // Idle duplicates: never the last live session.
  std::vector<Sess*> idle;
  for (auto& s : sessions_) {
    if (!s.closing && machine::add_seconds(s.last_frame_at, window_.count()) <= now) idle.push_back(&s);
  }
  std::sort(idle.begin(), idle.end(), [](const Sess* a, const Sess* b) {
    if (a->last_frame_at != b->last_frame_at) return a->last_frame_at < b->last_frame_at;
    return a->session < b->session;
  });
  for (Sess* s : idle) {
    // live() is counted afresh for each candidate, so closing stops at one session even when all
    // are idle.
    if (live() > 1) close(*s, kTimeout);
  }
  return orders;
}

}  // namespace weftline_core::session::duplicates
