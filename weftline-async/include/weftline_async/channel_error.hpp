// The errors of the one-shot and multi-producer channels.
#pragma once

#include <utility>

namespace weftline_async {

// Why nothing was received: `Empty` (only from a try_recv: nothing yet), `Closed` (every
// sender is gone and nothing is left).
enum class RecvError { Empty, Closed };

inline constexpr const char* message(RecvError e) noexcept {
  return e == RecvError::Empty ? "channel is empty" : "channel is closed";
}

// Why an item was not sent; the item comes back. `Full` only from try_send on a bounded
// channel; `Closed` when the receiver is gone.
template <class T>
struct SendError {
  enum class Kind { Full, Closed };
  Kind kind;
  T item;
  bool is_full() const noexcept { return kind == Kind::Full; }
  bool is_closed() const noexcept { return kind == Kind::Closed; }
};

}  // namespace weftline_async
