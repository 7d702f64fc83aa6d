/*
 * Queues outgoing frames between the code that pushes them and a reader that awaits next(),
 * limiting how many bytes may pile up. The mutex guards the queue, its byte count and the closed
 * flag; an atomic copy of that flag answers is_closed() without the lock. Wake-ups assume a single
 * waiting reader.
 */
#include "weftline_core/ipc/outbox.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace weftline_core::ipc {

PushOutcome Outbox::push(SecretBytes frame, bool droppable) {
  std::deque<SecretBytes> discarded;  // wiped after the lock is released
  PushOutcome outcome = PushOutcome::Queued;
  {
    std::lock_guard lock(mutex_);
    if (closed_) return PushOutcome::Closed;
    // Tests what is already queued, not the new frame, so one frame may overshoot. With a budget
    // of 100 and 90 queued, a frame of 50 is accepted and makes 140; the next push is dropped if
    // droppable, otherwise it closes the outbox and discards the queue.
    if (queued_ <= budget_) {
      const std::uint64_t n = frame.size();
      queued_ = n > std::numeric_limits<std::uint64_t>::max() - queued_ ? std::numeric_limits<std::uint64_t>::max()
                                                                          : queued_ + n;
      const bool was_empty = queue_.empty();
      queue_.push_back(std::move(frame));
      // The reader waits only after it found the queue empty, so only the push that ends an
      // empty queue has to wake it.
      if (!was_empty) return PushOutcome::Queued;
    } else if (droppable) {
      return PushOutcome::Dropped;
    } else {
      closed_ = true;
      closed_seen_.store(true, std::memory_order_release);
      discarded.swap(queue_);
      queued_ = 0;
      outcome = PushOutcome::Closed;
    }
  }
  wake_.notify_one();
  return outcome;
}

// Frames already queued stay and can still be popped; only later pushes are refused.
void Outbox::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    closed_seen_.store(true, std::memory_order_release);
  }
  wake_.notify_one();
}

bool Outbox::is_closed() const { return closed_seen_.load(std::memory_order_acquire); }

std::optional<SecretBytes> Outbox::try_pop() {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) return std::nullopt;
  SecretBytes frame = std::move(queue_.front());
  queue_.pop_front();
  // The sum in push may have been capped, so the subtraction is clamped to keep it from wrapping
  // below zero.
  queued_ -= std::min<std::uint64_t>(queued_, frame.size());
  return frame;
}

boost::asio::awaitable<std::optional<SecretBytes>> Outbox::next() {
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (!queue_.empty()) {
        SecretBytes frame = std::move(queue_.front());
        queue_.pop_front();
        queued_ -= std::min<std::uint64_t>(queued_, frame.size());
        co_return frame;
      }
      // Checked after the queue, so remaining frames are delivered before the end is reported.
      if (closed_) co_return std::nullopt;
    }
    // A wake-up may be stale, for instance when try_pop already took the frame, so the loop looks
    // at the queue again.
    co_await wake_.notified();
  }
}

std::uint64_t Outbox::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_;
}

}  // namespace weftline_core::ipc
