// The transfer rows as they live in memory, and the states stored in their `state` columns.
// Data only: the SQL that reads and writes them, and the operations on them, live beside it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "weftline_protocol/message.hpp"

namespace weftline_core::transfer::model {

using TransferIdBytes = std::array<std::uint8_t, 16>;
using PartIdBytes = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;

// The order is the order of the table's CHECK list; a state is terminal from `Completed` on,
// and code that asks whether a row is finished compares the value.
enum class InState : std::uint8_t {
  PendingAccept = 0,
  Receiving = 1,
  Paused = 2,
  Verifying = 3,
  Completed = 4,
  Cancelled = 5,
  Failed = 6,
};

enum class OutState : std::uint8_t {
  Hashing = 0,
  Queued = 1,
  Offered = 2,
  PendingAccept = 3,
  Sending = 4,
  Paused = 5,
  AwaitingVerify = 6,
  Completed = 7,
  Cancelled = 8,
  Failed = 9,
};

// Why the receiving side paused an incoming transfer.
enum class PauseReason : std::uint8_t { User = 0, Space = 1 };

// The text stored in the `state` / `receiver_pause_reason` columns.
std::string_view text(InState s) noexcept;
std::string_view text(OutState s) noexcept;
std::string_view text(PauseReason r) noexcept;

// Exact, case-sensitive match of the whole text; anything else gives nothing.
std::optional<InState> parse_in_state(std::string_view s) noexcept;
std::optional<OutState> parse_out_state(std::string_view s) noexcept;
std::optional<PauseReason> parse_pause_reason(std::string_view s) noexcept;

constexpr bool is_terminal(InState s) noexcept { return static_cast<std::uint8_t>(s) >= 4; }
constexpr bool is_terminal(OutState s) noexcept { return static_cast<std::uint8_t>(s) >= 7; }

// One row of `incoming_transfers`, fields in the order of the table's columns. The column
// `hash_alg` has no field: the only algorithm is 1 (BLAKE3 of the whole file).
struct Incoming {
  std::string peer_id;
  TransferIdBytes transfer_id{};
  std::string file_name;
  std::uint64_t file_size = 0;
  Digest expected_hash{};
  std::uint32_t chunk_size = 0;
  std::optional<std::string> mime_type;
  PartIdBytes part_id{};
  std::optional<std::filesystem::path> destination_dir;  // absent until accepted
  std::optional<std::filesystem::path> part_path;        // absent until the first write
  std::optional<std::filesystem::path> final_path;       // set when promotion starts
  std::uint64_t received_offset = 0;                     // bytes durably received
  InState state = InState::PendingAccept;
  bool sender_paused = false;
  std::optional<PauseReason> receiver_pause;  // present exactly when the receiving side paused
  std::optional<std::uint32_t> reason_code;   // of a cancelled or failed transfer
  std::int64_t created_at = 0;                // milliseconds since the Unix epoch
  std::int64_t updated_at = 0;
  std::int64_t last_activity_at = 0;
  std::int64_t expires_at = 0;
};

// One row of `outgoing_transfers`, fields in the order of the table's columns.
struct Outgoing {
  TransferIdBytes transfer_id{};
  std::string peer_id;
  std::filesystem::path source_path;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::int64_t source_mtime_ns = 0;
  std::optional<Digest> file_hash;  // absent while hashing
  std::uint32_t chunk_size = 0;
  std::uint64_t acked_offset = 0;
  OutState state = OutState::Hashing;
  bool sender_paused = false;    // this side paused
  bool receiver_paused = false;  // the peer paused
  std::optional<std::uint32_t> reason_code;
  std::int64_t created_at = 0;
  std::int64_t updated_at = 0;
  std::int64_t last_activity_at = 0;
  std::int64_t expires_at = 0;
};

// The monotonic instant the transfer engine passes to each operation that runs timers.
using Instant = std::chrono::steady_clock::time_point;

inline constexpr std::int64_t kRowLifetimeMs = 604'800'000;  // 7 days
inline constexpr std::int64_t kI64Max = INT64_MAX;

// now + 7 days, saturating at the largest signed 64-bit value.
constexpr std::int64_t expiry_after(std::int64_t now_ms) noexcept {
  return now_ms > kI64Max - kRowLifetimeMs ? kI64Max : now_ms + kRowLifetimeMs;
}

// The limits of one session; the defaults apply to a session nobody described.
struct SessionLimits {
  std::uint64_t max_frame = 1'048'576;
  std::uint64_t max_streams = 4;
  std::uint64_t window = 67'108'864;
  bool resume = true;

  // The largest chunk size the session accepts.
  constexpr std::uint64_t max_chunk() const noexcept { return max_frame < 32 ? 0 : max_frame - 32; }
};

// Points at which a fault-injection hook may stop an operation; the text is the name.
enum class CrashPoint : std::uint8_t {
  BeforeOpen = 0,
  AfterOpenSent = 1,
  SourceChangedBeforeCommit = 2,
  SourceChangedAfterCommit = 3,
  MidChunk = 4,
  BeforeAckPersistence = 5,
  AfterAckPersistence = 6,
  BeforeFin = 7,
  PromotionStart = 8,
  PromotionAfterRename = 9,
  PromotionAfterCopy = 10,
  PromotionAfterLink = 11,
  PromotionAfterPlaceholder = 12,
  PromotionBeforeCommit = 13,
  RetentionAfterFileDelete = 14,
};
std::string_view text(CrashPoint p) noexcept;

// The wall clock every row timestamp comes from.
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since 1970-01-01 00:00 UTC; 0 before the epoch, at most 2^63 - 1.
  virtual std::int64_t now_ms() const = 0;
};
std::shared_ptr<Clock> system_clock();

// Fault injection: answers whether to stop at a point. The default hook never fires.
class CrashHook {
 public:
  virtual ~CrashHook() = default;
  virtual bool crash_at(CrashPoint) { return false; }
};

// Events a receiver or sender operation reports to the transfer engine.
namespace event {
struct Offered {
  std::string peer_id;
  std::string file_name;
  TransferIdBytes transfer_id{};
  std::uint64_t file_size = 0;
  friend bool operator==(const Offered&, const Offered&) = default;
};
struct Changed {
  std::string peer_id;
  TransferIdBytes transfer_id{};
  friend bool operator==(const Changed&, const Changed&) = default;
};
struct Received {
  std::string peer_id;
  std::filesystem::path final_path;
  TransferIdBytes transfer_id{};
  friend bool operator==(const Received&, const Received&) = default;
};
struct Delivered {
  std::string peer_id;
  TransferIdBytes transfer_id{};
  friend bool operator==(const Delivered&, const Delivered&) = default;
};
struct Cancelled {
  std::string peer_id;
  TransferIdBytes transfer_id{};
  std::uint32_t code = 0;
  friend bool operator==(const Cancelled&, const Cancelled&) = default;
};
struct Failed {
  std::string peer_id;
  TransferIdBytes transfer_id{};
  std::uint32_t code = 0;
  // The peer reported the failure with its cancel; otherwise it happened on this device.
  bool by_peer = false;
  friend bool operator==(const Failed&, const Failed&) = default;
};
// An incoming file's first data reached the disk and its row: this device writes received data.
struct Stored {
  std::string peer_id;
  TransferIdBytes transfer_id{};
  friend bool operator==(const Stored&, const Stored&) = default;
};
}  // namespace event
using TransferEvent = std::variant<event::Offered, event::Changed, event::Received, event::Delivered, event::Cancelled,
                                   event::Failed, event::Stored>;

// Where a message goes: to a peer (the engine picks a session) or onto a session's stream.
struct PeerRoute {
  std::string peer_id;
  friend bool operator==(const PeerRoute&, const PeerRoute&) = default;
};
struct StreamRoute {
  std::uint64_t session = 0;
  std::uint32_t stream = 0;
  friend bool operator==(const StreamRoute&, const StreamRoute&) = default;
  friend auto operator<=>(const StreamRoute&, const StreamRoute&) = default;
};
using OutRoute = std::variant<PeerRoute, StreamRoute>;

struct Outbound {
  OutRoute route;
  weftline_protocol::message::Message message;
  bool finish = false;  // the stream is finished after this message
};

// A session to close, with the error code.
struct SessionClose {
  std::uint64_t session = 0;
  std::uint32_t code = 0;
  friend bool operator==(const SessionClose&, const SessionClose&) = default;
};

}  // namespace weftline_core::transfer::model
