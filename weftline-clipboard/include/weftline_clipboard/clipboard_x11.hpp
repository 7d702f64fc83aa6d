// The X11 CLIPBOARD selection through XCB and XFixes. One handle owns its own connection, a
// hidden window and the thread "clipboard-x11", which serves our selection, watches for other
// clients' copies and carries out every read and write. Callers reach the thread with commands
// whose waits are bounded, so a silent or slow client never holds a caller for long.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "weftline_clipboard/clipboard.hpp"

namespace weftline_clipboard {

struct X11Limits {
  // How long another client may take to answer one conversion or to deliver one INCR chunk.
  std::chrono::milliseconds step_timeout{1000};
  // How long one read may take altogether.
  std::chrono::milliseconds read_timeout{4000};
  // How long a caller waits for the thread to carry out its command.
  std::chrono::milliseconds command_wait{5000};
  // The wake-up while a change is unresolved (a first read found nothing, or the clipboard
  // changed during a read).
  std::chrono::milliseconds recheck{250};
  // How long a requestor may take to fetch one chunk of text we serve incrementally.
  std::chrono::milliseconds serve_timeout{5000};
  // Served text larger than this goes by INCR (also capped by the server's request size).
  std::size_t serve_chunk = 256 * 1024;
  // At most this many incremental transfers are served at once.
  std::size_t max_serving = 8;
};

class X11Clipboard final : public Clipboard {
 public:
  // Connects to `display` (DISPLAY when absent). Never fails: a missing or unreachable server,
  // or a Wayland session without an X server, shows in `capabilities().unavailable`.
  static std::shared_ptr<X11Clipboard> open(std::optional<std::string> display = std::nullopt,
                                            X11Limits limits = {});
  ~X11Clipboard() override;

  Capabilities capabilities() const override;
  void start(std::shared_ptr<ChangeSink> sink, bool watching) override;
  void set_watching(bool on) override;
  Classified read_text() override;
  bool write_text(std::string_view text) override;
  void clear_if_holds(TextPredicate predicate) override;
  void stop() override;

  struct Impl;

 private:
  explicit X11Clipboard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The hint target that keeps clipboard managers away from a text, and its value.
inline constexpr std::string_view kHintTarget = "x-kde-passwordManagerHint";
inline constexpr std::string_view kHintValue = "secret";
inline constexpr std::string_view kTextPlainUtf8 = "text/plain;charset=utf-8";
inline constexpr std::string_view kThreadName = "clipboard-x11";

}  // namespace weftline_clipboard
