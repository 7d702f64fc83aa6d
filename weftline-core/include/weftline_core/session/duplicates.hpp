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
};

struct CloseOrder {
  std::uint64_t session = 0;
  std::uint32_t code = 0;
  friend bool operator==(const CloseOrder&, const CloseOrder&) = default;
};

// Whether this device's id sorts before the peer's (byte-wise, the shorter first on a prefix).
bool prefer_dialed(std::string_view own_id, std::string_view peer_id) noexcept;

class Arbiter {
 public:
  explicit Arbiter(bool prefer_dialed, std::chrono::seconds window = std::chrono::seconds(15))
      : prefer_dialed_(prefer_dialed), window_(window) {}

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
  bool prefer_dialed_;
  std::chrono::seconds window_;
  std::vector<Sess> sessions_;
};

}  // namespace weftline_core::session::duplicates
