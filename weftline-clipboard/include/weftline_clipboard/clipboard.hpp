// The system clipboard as the engine sees it: an abstract handle that watches for text the user
// copies, reads and writes text, and clears the clipboard when it still holds a given text.
// Every operation that may block is called from blocking code (the blocking pool or a thread of
// its own), never from an asynchronous worker.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "weftline_protocol/secret.hpp"

namespace weftline_clipboard {

using weftline_protocol::secret::SecretString;

// How changes are noticed.
enum class WatchMode : std::uint8_t { None = 0, EventDriven = 1, Polling = 2 };

// Why the clipboard cannot be used.
enum class Unavailable : std::uint8_t { NoSession = 0, UnsupportedSession = 1 };

struct Capabilities {
  bool apply = false;                  // received text can be placed on the clipboard
  bool concealed = false;              // text written here is marked private to clipboard managers
  bool own_writes_suppressed = false;  // the handle keeps its own writes out of what it reports
  WatchMode mode = WatchMode::None;
  std::optional<Unavailable> unavailable;
  friend bool operator==(const Capabilities&, const Capabilities&) = default;
};

// The result of a read: no usable text, a text, or a text too large to take (its size in bytes).
class Classified {
 public:
  struct Nothing {};
  struct Oversize {
    std::uint64_t size = 0;
  };

  Classified() = default;
  static Classified nothing() { return Classified(); }
  static Classified text(SecretString t) {
    Classified c;
    c.value_.emplace<SecretString>(std::move(t));
    return c;
  }
  static Classified oversize(std::uint64_t size) {
    Classified c;
    c.value_.emplace<Oversize>(Oversize{size});
    return c;
  }

  bool is_nothing() const noexcept { return std::holds_alternative<Nothing>(value_); }
  const SecretString* text() const noexcept { return std::get_if<SecretString>(&value_); }
  SecretString* text() noexcept { return std::get_if<SecretString>(&value_); }
  std::optional<std::uint64_t> oversize() const noexcept {
    if (auto* o = std::get_if<Oversize>(&value_)) return o->size;
    return std::nullopt;
  }

 private:
  std::variant<Nothing, SecretString, Oversize> value_;
};

// Where a watcher reports what it saw. Callable from any thread.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  virtual void text(SecretString text) = 0;
  virtual void oversize(std::uint64_t size) = 0;
  virtual void failed() = 0;
  virtual void recovered() = 0;
};

// Answers whether a text is the one looked for (the engine compares a digest).
using TextPredicate = std::function<bool(std::string_view text)>;

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  virtual Capabilities capabilities() const = 0;
  // Only the first call does anything: it installs the sink and starts watching (when
  // `watching`). Text already on the clipboard is never reported.
  virtual void start(std::shared_ptr<ChangeSink> sink, bool watching) = 0;
  // Turning watching on never reports what was copied while it was off.
  virtual void set_watching(bool on) = 0;
  // The current text; content marked private to clipboard managers reads as nothing.
  virtual Classified read_text() = 0;
  // Places the text, marked private to clipboard managers; true when it is on the clipboard.
  virtual bool write_text(std::string_view text) = 0;
  // Clears the clipboard when its text (marked or not) satisfies the predicate.
  virtual void clear_if_holds(TextPredicate predicate) = 0;
  // Ends watching and serving; safe to call more than once. A stopped handle stays stopped.
  virtual void stop() = 0;
};

}  // namespace weftline_clipboard
