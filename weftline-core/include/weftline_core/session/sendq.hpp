// The outgoing side of one session's channel pump: frames the hub handed over and the pump has
// not yet written. Control frames overtake file data; file data is admitted within a byte
// budget (the senders' back-pressure); sealed bytes wait in one buffer that is compacted in
// place. Plain data, owned by the pump task.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <memory>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "weftline_async/oneshot.hpp"
#include "weftline_crypto/error.hpp"

namespace weftline_crypto::noise {
class Transport;
}

namespace weftline_core::session::sendq {

using Reply = weftline_async::OneshotSender<std::uint8_t>;

inline constexpr std::uint8_t kAdmitted = 255;
inline constexpr std::uint8_t kDropped = 14;

struct Limits {
  std::uint64_t budget = 8'388'608;
  std::uint64_t high_water = 262'144;
};

struct Queued {
  std::optional<Reply> reply;
  std::vector<std::uint8_t> bytes;  // the encoded frame, not yet sealed
  std::uint64_t counted = 0;
  std::uint32_t stream = 0;
  std::vector<std::uint8_t> body;  // a data frame's chunk, sealed right after `bytes`
};

// Grows a byte vector without zero-filling: the sealed buffer's new bytes are written over at once.
template <class T>
struct UninitializedAllocator : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UninitializedAllocator<U>;
  };
  UninitializedAllocator() = default;
  template <class U>
  UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}  // NOLINT: rebinding
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

class SendQueue {
 public:
  explicit SendQueue(Limits limits = {}) : limits_(limits) {}
  ~SendQueue();
  SendQueue(SendQueue&&) noexcept = default;
  SendQueue& operator=(SendQueue&&) = delete;

  // `body`, when given, is the rest of the frame (a data frame's chunk), kept apart from its head.
  void push_data(std::optional<Reply> reply, std::vector<std::uint8_t> frame, std::uint32_t stream,
                 std::vector<std::uint8_t> body = {});
  void push_control(std::vector<std::uint8_t> frame, std::uint32_t stream, bool ends_stream);
  // The next item to seal, taken out of the queue; none when nothing may be sealed now.
  std::optional<Queued> next_to_seal();
  // Seals an item taken by next_to_seal into the output buffer. A failure answers its waiter 14.
  std::expected<void, weftline_crypto::CryptoError> seal(weftline_crypto::noise::Transport& transport, Queued item);
  void on_written(std::size_t n);

  // Sealed bytes not yet written.
  std::span<const std::uint8_t> unwritten() const noexcept { return std::span(out_).subspan(write_pos_); }
  bool flush_needed() const noexcept { return flush_needed_; }
  void flushed() noexcept { flush_needed_ = false; }
  // Nothing queued, nothing sealed left to write.
  bool empty() const noexcept { return control_.empty() && pending_.empty() && ready_.empty() && unwritten().empty(); }
  std::uint64_t in_flight() const noexcept { return in_flight_; }
  std::size_t pending_count() const noexcept { return pending_.size(); }
  std::size_t ready_count() const noexcept { return ready_.size(); }

 private:
  void admit();
  Limits limits_;
  std::deque<Queued> control_;
  std::deque<Queued> pending_;
  std::deque<Queued> ready_;
  std::uint64_t in_flight_ = 0;
  std::vector<std::uint8_t, UninitializedAllocator<std::uint8_t>> out_;
  std::size_t write_pos_ = 0;
  std::uint64_t sealed_total_ = 0;
  std::uint64_t written_total_ = 0;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> marks_;
  bool flush_needed_ = false;
};

}  // namespace weftline_core::session::sendq
