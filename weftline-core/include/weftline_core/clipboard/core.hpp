// The bookkeeping of clipboard sharing: local texts become items stamped with a hybrid logical
// clock value, a random id and a BLAKE3 digest; items from peers are judged for size,
// integrity, clock drift, the receiving switch, the sender's policy, duplicates and order.
// The core has no lock of its own: its caller holds the clipboard lock for every call, on a
// blocking-pool thread, since the stores below block on SQLite.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "weftline_core/error/state_error.hpp"
#include "weftline_core/transfer/model.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::clipboard {

using weftline_protocol::secret::SecretString;
using ItemId = std::array<std::uint8_t, 16>;
using Digest = std::array<std::uint8_t, 32>;
using StateError = error::StateError;

// Clock values never exceed what a signed SQLite INTEGER holds.
inline constexpr std::uint64_t kHlcMax = 0x7FFF'FFFF'FFFF'FFFFull;
// The largest physical time (ms) taken from the wall clock.
inline constexpr std::int64_t kPhysicalMax = (std::int64_t{1} << 48) - 1;
// How far ahead of our wall clock a peer's item may be.
inline constexpr std::int64_t kMaxAheadMs = 900'000;
// How many received item ids the engine remembers.
inline constexpr std::size_t kRecentIds = 1024;

struct ClipboardItem {
  SecretString text;
  ItemId id{};
  std::uint64_t hlc = 0;
  Digest digest{};
  ClipboardItem clone() const { return ClipboardItem{text.clone(), id, hlc, digest}; }
};

// The last item accepted from a peer.
struct LastReceived {
  SecretString text;
  std::string from;
  std::int64_t received_at = 0;  // ms since the Unix epoch
  ItemId id{};
  LastReceived clone() const { return LastReceived{text.clone(), from, received_at, id}; }
};

struct ClipPolicy {
  bool send = false;
  bool receive = false;
  friend bool operator==(const ClipPolicy&, const ClipPolicy&) = default;
};

enum class ReceiveOutcome : std::uint8_t {
  Refused = 0,
  Duplicate = 1,
  Stale = 2,
  Accepted = 3,
  TooLarge = 5,
  DigestMismatch = 6,
  TooFarAhead = 7,
};

// The clipboard's error: a text too large for every peer it was meant for, sharing switched
// off, or a failure of state.db or of the random source.
class ClipboardError {
 public:
  enum class Kind : std::uint8_t { TooLarge = 0, SyncOff = 1, State = 2 };
  static ClipboardError too_large() { return ClipboardError(Kind::TooLarge); }
  static ClipboardError sync_off() { return ClipboardError(Kind::SyncOff); }
  ClipboardError(StateError e) : kind_(Kind::State), state_(std::move(e)) {}  // NOLINT: implicit by design

  Kind kind() const noexcept { return kind_; }
  const StateError* state() const noexcept { return state_ ? &*state_ : nullptr; }
  std::string message() const;
  friend bool operator==(const ClipboardError&, const ClipboardError&) = default;

 private:
  explicit ClipboardError(Kind k) : kind_(k) {}
  Kind kind_;
  std::optional<StateError> state_;
};

// Where the clock value lives between runs.
class ClockStore {
 public:
  virtual ~ClockStore() = default;
  virtual std::expected<std::uint64_t, StateError> load() = 0;
  virtual std::expected<void, StateError> save(std::uint64_t value) = 0;
};

// A peer's clipboard policy; both flags false for an unknown or revoked peer.
class PolicySource {
 public:
  virtual ~PolicySource() = default;
  virtual std::expected<ClipPolicy, StateError> policy(std::string_view peer_id) = 0;
};

class ClipboardCore {
 public:
  static std::expected<ClipboardCore, StateError> with_capacity(std::string own_peer_id,
                                                                 std::shared_ptr<ClockStore> clock_store,
                                                                 std::shared_ptr<PolicySource> policy,
                                                                 std::shared_ptr<const transfer::model::Clock> clock,
                                                                 std::size_t capacity);

  // A new item for a local text. The text's size is the caller's concern.
  std::expected<ClipboardItem, ClipboardError> originate(std::string_view text);
  // Judges an item from `from`, in this order: size, digest, drift, then (the clock merged and
  // stored) the receiving switch, policy, duplicates and order.
  std::expected<ReceiveOutcome, ClipboardError> on_receive_with(std::string_view from, std::uint64_t max_len,
                                                                bool receiving, const ClipboardItem& item);

  std::uint64_t hlc() const noexcept { return hlc_; }
  PolicySource& policy() const noexcept { return *policy_; }
  const std::string& own_peer_id() const noexcept { return own_peer_id_; }

  // Read and written by their users under the same lock.
  std::optional<LastReceived> last_received;
  // The digest of the last received text handed to a sink that reports its own writes back.
  std::optional<Digest> applied_digest;

 private:
  struct IdHash {
    std::size_t operator()(const ItemId& id) const noexcept;
  };
  struct Newest {
    std::uint64_t hlc;
    std::string origin;
  };

  ClipboardCore() = default;
  // Remembers an id; true when it was known already.
  bool remember(const ItemId& id);

  std::string own_peer_id_;
  std::deque<ItemId> recent_queue_;
  std::unordered_set<ItemId, IdHash> recent_set_;
  std::size_t capacity_ = 1;
  std::optional<Newest> newest_;
  std::shared_ptr<ClockStore> clock_store_;
  std::shared_ptr<PolicySource> policy_;
  std::shared_ptr<const transfer::model::Clock> clock_;
  std::uint64_t hlc_ = 0;
};

}  // namespace weftline_core::clipboard
