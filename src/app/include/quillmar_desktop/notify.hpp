// System notifications: an incoming offer, clipboard text received from another device, and
// the tray's answer. The texts are composed here, without GTK; the desktop's notification
// service is reached through `NotificationPort`, whose calls may block, so one notifier thread
// makes them, fed by a bounded queue.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "quillmar_desktop/app.hpp"
#include "quillmar_desktop/seams.hpp"

namespace quillmar_desktop::notify {

// Control, invisible, directional and private-use characters: never shown from outside text.
bool hidden_character(char32_t c) noexcept;

// Outside text made fit for a notification: hidden characters dropped, at most 80 characters
// kept and "…" added when more were left. Invalid UTF-8 bytes become U+FFFD.
std::string clean_text(std::string_view text);

// "1023 B", "2 KiB", "1.0 MiB", "10 MiB", "1.0 GiB" ... up to PiB.
std::string format_size(std::uint64_t bytes);

// "1 byte", "{n} bytes" up to 1023, then `format_size`.
std::string clipboard_size_text(std::uint32_t bytes);

// The text with &, <, >, ' and " written as XML references.
std::string escape_markup(std::string_view text);

enum class Kind : std::uint8_t { Offer, Clipboard, TrayAnswer };

struct Notice {
  std::string title;
  std::optional<std::string> body;
  Kind kind = Kind::Offer;
  friend bool operator==(const Notice&, const Notice&) = default;
};

Notice offer_notice(const std::optional<std::string>& sender_name, std::string_view file_name, std::uint64_t size);
Notice clipboard_notice(const std::optional<std::string>& sender_name, std::uint32_t length);
Notice tray_answer_notice(std::string text);

// The desktop's notification service. Both calls may block (a hung service holds each one
// for its time-out); they are made from the notifier thread only.
class NotificationPort {
 public:
  virtual ~NotificationPort() = default;
  // Whether the service reads bodies as markup ("body-markup"); false when it cannot say.
  virtual bool body_markup() = 0;
  // Shows the notice: title and body only. False when the service refused or failed.
  virtual bool show(const Notice& notice) = 0;
};

// The application's notifier. Composes on the caller's thread, never waits for the service:
// notices wait in a queue of at most `capacity` for the one thread that shows them, and a
// notice that finds the queue full is dropped with a warning. With a null port nothing is
// shown and no thread runs. Destruction shows what is queued, then joins the thread.
class Notifications final : public Notifier {
 public:
  static constexpr std::size_t kQueueCapacity = 32;

  Notifications(std::shared_ptr<NotificationPort> port, std::shared_ptr<ShellPort> shell,
                std::size_t capacity = kQueueCapacity);
  ~Notifications() override;
  Notifications(const Notifications&) = delete;
  Notifications& operator=(const Notifications&) = delete;

  // Not shown while the main window is visible and focused.
  void offer(const engine_bridge::model::PendingOffer& offer, const std::optional<std::string>& peer_name) override;
  void clipboard(const std::optional<std::string>& sender_name, std::uint32_t length) override;
  void tray_answer(std::string text) override;

 private:
  void enqueue(Notice notice);
  void run();

  std::shared_ptr<NotificationPort> port_;
  std::shared_ptr<ShellPort> shell_;
  std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Notice> queue_;
  bool closing_ = false;
  bool overflowing_ = false;  // a drop was logged and the queue has not had room since
  std::thread thread_;
};

}  // namespace quillmar_desktop::notify
