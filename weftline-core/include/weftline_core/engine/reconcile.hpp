// The transfer records the engine reports to local clients, and the one order of every
// transfer list it reports.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "weftline_async/clock.hpp"
#include "weftline_async/mutex.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/engine/events.hpp"
#include "weftline_core/transfer/error.hpp"
#include "weftline_core/transfer/fs.hpp"

#include "weftline_core/engine/kind.hpp"
#include "weftline_core/transfer/model.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"

namespace weftline_core::engine::reconcile {

using weftline_protocol::ipc::TransferInfo;
using weftline_protocol::ipc::TransferState;

// The record's state code of a row state.
TransferState state_code(transfer::model::InState s) noexcept;
TransferState state_code(transfer::model::OutState s) noexcept;

// What the incoming record depends on besides its row.
struct IncomingView {
  EngineKind kind = EngineKind::Native;
  std::filesystem::path incoming_dir;  // Settings::incoming_dir: paths of other kinds are shown below it
};

// The browser host's file-system check: false when the source of an outgoing transfer is gone.
using SourceCheck = std::function<bool(const std::filesystem::path& source)>;

struct OutgoingView {
  EngineKind kind = EngineKind::Native;
  SourceCheck source_available;  // asked in the browser kind only, when set
};

// The view of an engine of this kind; with the host's file system, a source is there while that
// file system still names it (as the sender itself judges a host's source).
OutgoingView outgoing_view(EngineKind kind, std::shared_ptr<transfer::fs::Fs> host_fs);

TransferInfo incoming_info_of(const transfer::model::Incoming& row, const IncomingView& view);
TransferInfo outgoing_info_of(const transfer::model::Outgoing& row, const OutgoingView& view);

// Creation time ascending, then incoming before outgoing, then the transfer id byte by byte.
bool list_order(const TransferInfo& a, const TransferInfo& b) noexcept;

// The records of the incoming rows, then the outgoing rows, stably sorted by list_order.
std::vector<TransferInfo> infos(const std::vector<transfer::model::Incoming>& incoming,
                                const std::vector<transfer::model::Outgoing>& outgoing, const IncomingView& in_view,
                                const OutgoingView& out_view);

// ---- transfer events --------------------------------------------------------------------------

// The transfer engine's listings as the reconcile reads them.
class TransferListings {
 public:
  virtual ~TransferListings() = default;
  using Listing = std::expected<std::vector<TransferInfo>, transfer::TransferError>;
  // Every transfer of both directions, in list order.
  virtual boost::asio::awaitable<Listing> all_transfer_infos() = 0;
  // The transfers not yet finished, in list order.
  virtual boost::asio::awaitable<Listing> active_transfer_infos() = 0;
  // The final-state counter: raised whenever a transfer is stored final or rows are removed.
  virtual std::uint64_t final_count() const = 0;
  // Notified whenever a transfer's row changed. None: a listed record may change with no row
  // changing, so every transfer that is not final has to be looked at on the period.
  virtual std::shared_ptr<weftline_async::Notify> row_changes() const { return nullptr; }
};

// Peer id, transfer id, direction code (1 incoming, 2 outgoing).
struct Key {
  std::string peer;
  std::array<std::uint8_t, 16> transfer{};
  std::uint64_t direction = 0;
  friend bool operator==(const Key&, const Key&) = default;
};
Key key_of(const TransferInfo& info);

// A listed record's key, borrowed from the record: look-ups copy nothing.
struct KeyRef {
  std::string_view peer;
  const std::array<std::uint8_t, 16>* transfer = nullptr;
  std::uint64_t direction = 0;
};
KeyRef key_ref(const TransferInfo& info) noexcept;

// A hash keyed at random per process: transfer ids come from peers.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(const Key& k) const noexcept;
  std::size_t operator()(const KeyRef& k) const noexcept;
};
struct KeyEq {
  using is_transparent = void;
  bool operator()(const Key& a, const Key& b) const noexcept { return a == b; }
  bool operator()(const Key& a, const KeyRef& b) const noexcept {
    return a.direction == b.direction && a.transfer == *b.transfer && a.peer == b.peer;
  }
  bool operator()(const KeyRef& a, const Key& b) const noexcept { return (*this)(b, a); }
};

struct Seen {
  weftline_async::Clock::time_point progress_at{};
  std::uint64_t offset = 0;
  std::uint64_t published_offset = 0;
  std::uint64_t listed_in = 0;  // the last pass whose listing held this transfer
  std::optional<bool> sender_paused;
  std::optional<bool> receiver_paused;
  std::optional<weftline_protocol::ipc::ReceiverPauseReason> pause_reason;
  std::optional<std::uint32_t> reason;
  TransferState state = TransferState::Unknown;
};

// Periods of the reconcile; shrunk by tests.
struct Periods {
  weftline_async::Clock::duration tick = std::chrono::milliseconds(500);
  weftline_async::Clock::duration progress = std::chrono::milliseconds(500);
};

// What the transfer reconcile keeps between passes, and what it needs of the engine.
struct TransferReconcile {
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<weftline_async::Clock> clock;
  std::shared_ptr<TransferListings> listings;
  Periods periods;
  weftline_async::Notify wake;  // the engine's `reconcile_wake`
  std::optional<weftline_async::WatchReceiver<bool>> shutdown;

  weftline_async::Mutex pass_lock;                     // held by a pass from start to end
  std::optional<std::unordered_map<Key, Seen, KeyHash, KeyEq>> seen;  // guarded by pass_lock
  // How many transfers in `seen` are not final: a normal pass, which lists only those, has
  // seen them all unless one vanished.
  std::size_t live = 0;              // guarded by pass_lock
  std::uint64_t mark = 0;            // guarded by pass_lock
  std::uint64_t listing_number = 0;  // guarded by pass_lock; the last number in Seen::listed_in
  // Set by the task when its pass found nothing that moves without a wake-up (nobody
  // subscribed, no transfer that is not final, or, with the listings' row changes, none whose
  // data moves): it then waits for a wake-up or a row change alone.
  bool resting = false;  // guarded by pass_lock
};

// One pass: publishes offers, changes and progress since the last pass, and wakes a resting
// task when transfers are on the way. Never fails.
boost::asio::awaitable<void> reconcile_pass(std::shared_ptr<TransferReconcile> state);
// The reconcile task: a pass per wake-up, and per period while a transfer moves on its own
// (or a listing failed); between them it rests until woken or a row changes. A transfer moves
// on its own while its data moves (its count changes with no wake-up), or, when the listings
// announce no row changes, while it is not final.
boost::asio::awaitable<void> run(std::shared_ptr<TransferReconcile> state);

}  // namespace weftline_core::engine::reconcile
