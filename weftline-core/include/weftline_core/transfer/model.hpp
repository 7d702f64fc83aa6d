// The transfer rows as they live in memory, and the states stored in their `state` columns.
// Data only: the SQL that reads and writes them, and the operations on them, live beside it.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

}  // namespace weftline_core::transfer::model
