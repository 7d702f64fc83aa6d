// The duplicate arbiter of one peer: which of the peer's established sessions carries traffic,
// and which surplus sessions close. Both devices decide alike from the order of the two peer
// ids and the sessions' times, without a message.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "weftline_core/session/machine.hpp"

namespace weftline_core::session::duplicates {

using machine::Instant;

struct Sess {
  Instant established_at{};
  Instant last_frame_at{};
  std::uint64_t session = 0;
  bool dialed = false;
  bool closing = false;
  bool dead = false;  // dropped as left by its peer (below)
};

// `dead`: the session is dropped at once, without the closing exchange, since its peer no longer
// answers on it; otherwise it is closed with `code`.
struct CloseOrder {
  std::uint64_t session = 0;
  std::uint32_t code = 0;
  bool dead = false;
  friend bool operator==(const CloseOrder&, const CloseOrder&) = default;
};

// Whether this device's id sorts before the peer's (byte-wise, the shorter first on a prefix).
bool prefer_dialed(std::string_view own_id, std::string_view peer_id) noexcept;

// A peer that restarted, or came back on another road, brings up a new session while this side
// still holds the old one, which nothing will ever arrive on again. The hub asks every older
// session for a keep-alive answer when a newer one comes up; an older session (live or already
// closing) that carried nothing in the `answer` time after a newer one was established is dead,
// whatever the other rules would wait for.
class Arbiter {
 public:
  explicit Arbiter(bool prefer_dialed, std::chrono::seconds window = std::chrono::seconds(15),
                   std::chrono::milliseconds answer = std::chrono::seconds(1))
      : prefer_dialed_(prefer_dialed), window_(window), answer_(answer) {}

  void add(Sess s) { sessions_.push_back(s); }
  // Removes a session; true when another live session remains.
  bool remove(std::uint64_t session);
  void frame_seen(std::uint64_t session, Instant at);
  std::size_t live() const noexcept;
  bool empty() const noexcept { return sessions_.empty(); }

  std::optional<std::uint64_t> send_session() const;
  std::optional<Instant> next_deadline() const;
  std::vector<CloseOrder> evaluate(Instant now);

  bool prefers_dialed() const noexcept { return prefer_dialed_; }
  const std::vector<Sess>& sessions() const noexcept { return sessions_; }

 private:
  bool within(Instant a, Instant b) const noexcept;
  // When `s` counts as dead, if a newer live session came up after its last frame.
  std::optional<Instant> silent_until(const Sess& s) const;
  bool prefer_dialed_;
  std::chrono::seconds window_;
  std::chrono::milliseconds answer_;
  std::vector<Sess> sessions_;
};

}  // namespace weftline_core::session::duplicates
