// The seven capabilities a device learns from its peer's capability list, and the limits a
// session agrees on from both sides' sets.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "weftline_protocol/error.hpp"
#include "weftline_protocol/message.hpp"

namespace weftline_protocol::caps {

// A refused capability list.
struct CapsError {
  enum class Kind : std::uint8_t {
    UnknownCriticalCapability,  // an id outside 1 to 7 marked critical
    MissingCapability,          // one of 1 to 7 absent
    WrongCapabilityType,        // one of 1 to 7 with a value of another shape
  };
  Kind kind;
  std::uint16_t id;

  // The code the session answers with: 4, 2 and 6 for the three kinds.
  error::ErrorCode wire_code() const noexcept;
  friend bool operator==(const CapsError&, const CapsError&) = default;
};

struct CapabilitySet {
  std::uint64_t max_frame_payload = 0;         // 1
  bool clipboard = false;                      // 2
  std::uint64_t max_clipboard_size = 0;        // 3
  bool transfers = false;                      // 4
  bool resume = false;                         // 5
  std::uint64_t max_concurrent_transfers = 0;  // 6
  std::uint64_t transfer_window = 0;           // 7

  // Unknown ids are skipped unless marked critical; for a repeated id the first entry counts.
  static std::expected<CapabilitySet, CapsError> from_message(const std::vector<message::Capability>& list);
  friend bool operator==(const CapabilitySet&, const CapabilitySet&) = default;
};

// The limits in force for one session, agreed from both sides' capability sets by the session.
struct EffectiveLimits {
  std::uint64_t max_frame_payload = 0;  // the smaller capability 1
  std::uint64_t clipboard_limit = 0;    // the smaller capability 3, at most the frame maximum less 128
  std::uint64_t max_concurrent_transfers = 0;
  std::uint64_t transfer_window = 0;
  bool clipboard = false;  // both sides allow clipboard items
  bool transfers = false;
  bool resume = false;
  friend bool operator==(const EffectiveLimits&, const EffectiveLimits&) = default;
};

}  // namespace weftline_protocol::caps
