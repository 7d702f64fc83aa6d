/*
 * Builds short notices from offers, clipboard changes and tray answers and shows them on one
 * background thread. The public methods put a notice into a bounded queue under the mutex and
 * return; run takes them out in order and calls the port without holding the lock, so a slow
 * notification server does not hold up callers. Text from peers is cleaned and shortened when the
 * notice is built, and escaped just before showing if the port reads markup. Without a port there
 * is no thread and the methods do nothing.
 */
#include "quillmar_desktop/notify.hpp"

#include <pthread.h>

#include <array>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "weftline_log/log.hpp"
#include "weftline_protocol/utf8.hpp"

namespace quillmar_desktop::notify {

namespace {

// Counts decoded characters, not bytes, and leaves out the ellipsis, so a shortened text has 81.
constexpr std::size_t kMaxChars = 80;

constexpr const char* kTarget = "quillmar_desktop::notify";

std::string_view failure_message(Kind kind) {
  switch (kind) {
    case Kind::Offer:
      return "the notification of an offer could not be shown";
    case Kind::Clipboard:
      return "the clipboard notification could not be shown";
    case Kind::TrayAnswer:
      break;
  }
  return "the notification of a tray answer could not be shown";
}

}  // namespace

// Characters that would hide, reorder or garble what is shown.
bool hidden_character(char32_t c) noexcept {
  // Takes in tabs and line breaks, so cleaned text stays on one line.
  if (c < 0x20 || (c >= 0x7f && c <= 0x9f)) return true;
  if (c == 0xad || c == 0x61c || c == 0x180e || c == 0xfeff) return true;
  return (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) ||
         (c >= 0xfff9 && c <= 0xfffb) || (c >= 0xe000 && c <= 0xf8ff) || c >= 0xf0000;
}

std::string clean_text(std::string_view text) {
  std::string out;
  std::size_t taken = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    // Also moves i past the character it read, which is why skipping a hidden one does not loop
    // forever.
    const char32_t c = weftline_protocol::utf8::decode_lossy(text, i);
    if (hidden_character(c)) continue;
    // Tested only when another visible character has turned up: 80 visible ones followed by hidden
    // ones get no ellipsis.
    if (taken == kMaxChars) {
      out += "…";
      break;
    }
    weftline_protocol::utf8::append(out, c);
    ++taken;
  }
  return out;
}

std::string format_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::array<std::string_view, 5> kUnits{"KiB", "MiB", "GiB", "TiB", "PiB"};
  double value = static_cast<double>(bytes) / 1024.0;
  std::size_t unit = 0;
  // Stops at the last unit, so larger values just grow in PiB.
  while (value >= 1024.0 && unit + 1 < kUnits.size()) {
    value /= 1024.0;
    ++unit;
  }
  // KiB, and MiB from 10 up, are shown without decimals: 1536 bytes is "2 KiB", 5.5 MiB keeps its
  // decimal, 12 GiB is "12.0 GiB".
  if (unit == 0 || (unit == 1 && value >= 10.0)) return fmt::format("{:.0f} {}", value, kUnits[unit]);
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

std::string clipboard_size_text(std::uint32_t bytes) {
  if (bytes == 1) return "1 byte";
  if (bytes <= 1023) return fmt::format("{} bytes", bytes);
  return format_size(bytes);
}

std::string escape_markup(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // One pass over the input, so the "&" of an entity just written is not escaped again.
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

Notice offer_notice(const std::optional<std::string>& sender_name, std::string_view file_name, std::uint64_t size) {
  const std::string name = sender_name ? clean_text(*sender_name) : std::string("A device");
  return {"Incoming file", fmt::format("{} wants to send {} ({}).", name, clean_text(file_name), format_size(size)),
          Kind::Offer};
}

Notice clipboard_notice(const std::optional<std::string>& sender_name, std::uint32_t length) {
  std::string size = clipboard_size_text(length);
  if (sender_name) return {"Clipboard updated", fmt::format("From {} · {}", clean_text(*sender_name), size), Kind::Clipboard};
  return {"Clipboard updated", std::move(size), Kind::Clipboard};
}

Notice tray_answer_notice(std::string text) { return {std::move(text), std::nullopt, Kind::TrayAnswer}; }

Notifications::Notifications(std::shared_ptr<NotificationPort> port, std::shared_ptr<ShellPort> shell,
                             std::size_t capacity)
    : port_(std::move(port)), shell_(std::move(shell)), capacity_(capacity) {
  if (!port_) return;
  try {
    // Started in the body, when all members are initialised, because run uses the mutex and the
    // queue straight away.
    thread_ = std::thread([this] { run(); });
    ::pthread_setname_np(thread_.native_handle(), "notify");
  } catch (const std::system_error&) {
    weftline_log::warn(kTarget, "the notification thread could not be started");
    // Without a thread nothing would empty the queue; dropping the port turns later calls into
    // no-ops.
    port_.reset();
  }
}

Notifications::~Notifications() {
  {
    // Set under the lock, or the thread could test the flag, miss the wake-up and sleep on while
    // the destructor waits in join.
    std::lock_guard lock(mutex_);
    closing_ = true;
  }
  wake_.notify_all();
  // Waits until the notices still queued have been handed to the port.
  if (thread_.joinable()) thread_.join();
}

void Notifications::offer(const engine_bridge::model::PendingOffer& offer, const std::optional<std::string>& peer_name) {
  if (!port_) return;
  // The user is looking at the application, which shows the offer itself.
  if (shell_ && shell_->main_window_focused()) return;
  enqueue(offer_notice(peer_name, offer.file_name, offer.file_size));
}

void Notifications::clipboard(const std::optional<std::string>& sender_name, std::uint32_t length) {
  if (!port_) return;
  enqueue(clipboard_notice(sender_name, length));
}

void Notifications::tray_answer(std::string text) {
  if (!port_) return;
  enqueue(tray_answer_notice(std::move(text)));
}

void Notifications::enqueue(Notice notice) {
  {
    std::lock_guard lock(mutex_);
    if (queue_.size() >= capacity_) {
      // One warning per spell of a full queue: a flood of offers must not flood the log too.
      if (std::exchange(overflowing_, true)) return;
    } else {
      queue_.push_back(std::move(notice));
      wake_.notify_one();
      return;
    }
  }
  // Logged after the lock is released, so writing the log does not hold up run.
  weftline_log::warn(kTarget, "a notification was dropped: too many are waiting to be shown",
                     {{"capacity", capacity_}});
}

void Notifications::run() {
  for (;;) {
    Notice notice;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closing_ || !queue_.empty(); });
      // The wait ends with an empty queue only when closing, so waiting notices are still shown
      // before the thread returns.
      if (queue_.empty()) return;
      notice = std::move(queue_.front());
      queue_.pop_front();
      // Taking a notice makes room and ends the spell; the next full queue warns again.
      overflowing_ = false;
    }
    bool shown = false;
    // An exception leaving a thread's function would end the process, so a throwing port counts as
    // a notice not shown.
    try {
      // Without escaping, a server that reads markup would take a peer's name for tags or links.
      if (notice.body && port_->body_markup()) notice.body = escape_markup(*notice.body);
      shown = port_->show(notice);
    } catch (...) {
      shown = false;
    }
    if (!shown) weftline_log::warn(kTarget, failure_message(notice.kind));
  }
}

}  // namespace quillmar_desktop::notify
