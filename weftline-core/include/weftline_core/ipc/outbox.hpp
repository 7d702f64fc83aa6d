// One local client's outbox: a bounded queue of ready-made IPC frames that the client's writer
// drains. Replies to requests and the engine's events go through the same outbox, so a client
// gets replies and events in one ordered stream.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "weftline_async/notify.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::ipc {

using weftline_protocol::secret::SecretBytes;

// The byte budget of every outbox unless the engine's start options give another.
inline constexpr std::uint64_t kDefaultOutboxBudget = 4'194'304;
// The one event kind a full outbox may drop (transfer progress).
inline constexpr std::uint16_t kDroppableKind = 6;
enum class PushOutcome : std::uint8_t {
  Queued,
  Dropped,  // full, and the frame was droppable; the outbox stays open
  Closed,   // not queued, and the outbox is now closed
};

// One client's queue of encoded frames. Shared (std::shared_ptr) by the client's serve loop,
// writer, API session and answer tasks; the bus holds only a weak reference. Every frame is a
// wiping buffer, so queued, refused and discarded frames are zeroed when they go.
class Outbox {
 public:
  explicit Outbox(std::uint64_t budget = kDefaultOutboxBudget) : budget_(budget) {}
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  static std::shared_ptr<Outbox> create(std::uint64_t budget = kDefaultOutboxBudget) {
    return std::make_shared<Outbox>(budget);
  }

  // Offers one frame (consumed in every case). A frame is accepted while the queue holds no
  // more than the budget before it, so the queue may exceed the budget by one frame. When it
  // is full, a droppable frame is dropped; any other frame closes the outbox and discards
  // everything queued.
  PushOutcome push(SecretBytes frame, bool droppable);
  // Closes the outbox; frames already queued stay for the reader.
  void close();
  bool is_closed() const;

  // The first queued frame, if any, without waiting.
  std::optional<SecretBytes> try_pop();
  // The next frame; waits while the queue is empty and the outbox open. None is the end: the
  // outbox is closed and everything queued before has been read. One reader at a time.
  boost::asio::awaitable<std::optional<SecretBytes>> next();

  std::uint64_t queued_bytes() const;
  std::uint64_t budget() const noexcept { return budget_; }

 private:
  mutable std::mutex mutex_;
  std::deque<SecretBytes> queue_;  // guarded by mutex_
  std::uint64_t queued_ = 0;       // guarded by mutex_
  bool closed_ = false;            // guarded by mutex_
  // A copy of closed_, written under mutex_, so the bus can skip closed outboxes without it.
  std::atomic<bool> closed_seen_{false};
  weftline_async::Notify wake_;
  const std::uint64_t budget_;
};

}  // namespace weftline_core::ipc
