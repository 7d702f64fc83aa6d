// The clipboard's state.db side (the clock value and the peers' clipboard policy), the
// clipboard lock around the core, and the blocking operations that clipboard tasks hand to
// the blocking pool. Lock order: the clipboard lock, then the state.db mutex (taken inside the
// store's methods); the backend operations take neither.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "weftline_core/clipboard/backend.hpp"
#include "weftline_core/clipboard/core.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"

namespace weftline_core::clipboard {

inline constexpr std::string_view kClipboardMutexPoisoned = "clipboard mutex poisoned";

// The settings clipboard sync reads, each at the moment of use.
struct ClipboardRuntime {
  std::atomic<std::uint64_t> max_clipboard_size{262'144};
  std::atomic<bool> clipboard_sync{true};
  std::atomic<bool> deliver_latest_on_reconnect{false};
};

// The state.db implementation of both stores the core needs.
class SqliteClipboardStore final : public ClockStore, public PolicySource {
 public:
  explicit SqliteClipboardStore(db::dbq::StateDbHandle db) : db_(std::move(db)) {}
  // The stored value; 0 without a row, and for a negative one. A value of another type fails.
  std::expected<std::uint64_t, StateError> load() override;
  // Stores the value, capped at 2^63 - 1.
  std::expected<void, StateError> save(std::uint64_t value) override;
  std::expected<ClipPolicy, StateError> policy(std::string_view peer_id) override;

 private:
  db::dbq::StateDbHandle db_;
};

// The core behind the clipboard lock. The lock is poisoned for good when an exception leaves
// a holder; every later use that needs the core then fails with "clipboard mutex poisoned".
class ClipboardLock {
 public:
  explicit ClipboardLock(ClipboardCore core) : core_(std::move(core)) {}

  // Runs `f(core)`, which answers a std::expected<T, ClipboardError>.
  template <class F>
  auto with(F&& f) -> std::invoke_result_t<F&, ClipboardCore&> {
    using R = std::invoke_result_t<F&, ClipboardCore&>;
    std::lock_guard lock(mutex_);
    if (poisoned_) return R(std::unexpected(poisoned_error()));
    try {
      return f(core_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

  // Runs `f(core)` unless the lock is poisoned; answers whether it ran.
  template <class F>
  bool if_sound(F&& f) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return false;
    try {
      f(core_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
    return true;
  }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  static ClipboardError poisoned_error() {
    return ClipboardError(StateError::io_other(std::string(kClipboardMutexPoisoned)));
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  ClipboardCore core_;
};

struct ReceiveReport {
  ReceiveOutcome outcome = ReceiveOutcome::Refused;
  bool applied = false;           // the sink took the text
  std::uint64_t len = 0;          // the item's text length in bytes
  std::int64_t last_received_at = 0;  // of the core's last received item after the call; 0 without one
};

// The blocking operations. Each runs on a blocking-pool thread.

// Judges an item from `from` against the smaller of `limit` and the current size setting,
// with the sync setting as the receiving switch, and hands an accepted text to the sink.
std::expected<ReceiveReport, ClipboardError> receive_locked(ClipboardLock& lock, const ClipboardRuntime& runtime,
                                                            ClipboardSink* sink, std::string_view from,
                                                            const ClipboardItem& item, std::uint64_t limit);
// An item for a text the system clipboard reported, or none when it is a received text that
// was just applied and came back.
std::expected<std::optional<ClipboardItem>, ClipboardError> originate_local(ClipboardLock& lock, SecretString text);
// An item for a text a local client sent, or for the current clipboard text.
std::expected<ClipboardItem, ClipboardError> originate_text(ClipboardLock& lock, SecretString text);
std::expected<ClipboardItem, ClipboardError> originate_current(ClipboardLock& lock, SecretString text);
// One `send` flag per peer, in order; the first error ends the pass.
std::expected<std::vector<bool>, ClipboardError> send_flags(ClipboardLock& lock, const std::vector<std::string>& peers);
// Forgets the applied digest; silent on a poisoned lock.
void forget_applied(ClipboardLock& lock);

// The backend operations: one call each, no lock of this subsystem.
Classified read_now(ClipboardBackend& backend);
void clear_if_holds(ClipboardBackend& backend, const Digest& digest);
bool write_private(ClipboardBackend& backend, SecretString text);
void stop(ClipboardBackend& backend);

}  // namespace weftline_core::clipboard
