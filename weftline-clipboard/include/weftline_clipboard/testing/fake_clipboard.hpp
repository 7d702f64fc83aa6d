// Test support: an in-memory clipboard. Tests set its capabilities, read what was written,
// put text on it as another application would, and make writes block.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "weftline_clipboard/clipboard.hpp"

namespace weftline_clipboard::testing {

// Holds one text, a flag for whether it is marked, and a log of writes, all under one mutex. Text
// placed by write_text counts as marked, so read_text hides it, whereas copy stores unmarked text
// and hands it to the sink.
class FakeClipboard final : public Clipboard {
 public:
  explicit FakeClipboard(Capabilities caps = {true, true, true, WatchMode::EventDriven, std::nullopt})
      : caps_(caps) {}

  Capabilities capabilities() const override { return caps_; }
  void start(std::shared_ptr<ChangeSink> sink, bool watching) override {
    std::lock_guard lock(m_);
    if (started_) return;
    started_ = true;
    sink_ = std::move(sink);
    watching_ = watching;
  }
  void set_watching(bool on) override {
    std::lock_guard lock(m_);
    watching_ = on;
  }
  Classified read_text() override {
    std::lock_guard lock(m_);
    if (!current_ || hinted_) return Classified::nothing();
    return Classified::text(SecretString(std::string_view(*current_)));
  }
  // The attempt is counted before the wait, so a test can see that a writer is held by block(true)
  // while writes() is still unchanged.
  bool write_text(std::string_view text) override {
    std::unique_lock lock(m_);
    ++writes_started_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !blocked_; });
    // Checked after the wait, so a refusal set while the write was held still applies; the text
    // and the log stay as they were.
    if (refuse_) return false;
    current_ = std::string(text);
    hinted_ = true;
    writes_.emplace_back(text);
    return true;
  }
  void clear_if_holds(TextPredicate predicate) override {
    std::lock_guard lock(m_);
    // Ignores hinted_, so marked text is cleared too. The predicate runs with m_ held and must not
    // call back into this object.
    if (current_ && predicate(*current_)) current_.reset();
  }
  void stop() override {
    std::lock_guard lock(m_);
    stopped_ = true;
  }

  // Another application copies `text`: it is reported while watching.
  void copy(const std::string& text) {
    // The sink is copied under the lock and called after its release, so it may call this
    // clipboard without deadlocking on m_.
    std::shared_ptr<ChangeSink> s;
    {
      std::lock_guard lock(m_);
      current_ = text;
      hinted_ = false;
      if (watching_) s = sink_;
    }
    if (s) s->text(SecretString(std::string_view(text)));
  }
  std::shared_ptr<ChangeSink> sink() {
    std::lock_guard lock(m_);
    return sink_;
  }
  // Writes wait while blocked.
  void block(bool on) {
    {
      std::lock_guard lock(m_);
      blocked_ = on;
    }
    changed_.notify_all();
  }
  void refuse(bool on) {
    std::lock_guard lock(m_);
    refuse_ = on;
  }
  std::optional<std::string> current() {
    std::lock_guard lock(m_);
    return current_;
  }
  std::vector<std::string> writes() {
    std::lock_guard lock(m_);
    return writes_;
  }
  int writes_started() {
    std::lock_guard lock(m_);
    return writes_started_;
  }
  bool watching() {
    std::lock_guard lock(m_);
    return watching_;
  }
  bool stopped() {
    std::lock_guard lock(m_);
    return stopped_;
  }

 private:
  Capabilities caps_;
  std::mutex m_;
  std::condition_variable changed_;
  bool started_ = false, watching_ = false, blocked_ = false, refuse_ = false, hinted_ = false, stopped_ = false;
  int writes_started_ = 0;
  std::shared_ptr<ChangeSink> sink_;
  std::optional<std::string> current_;
  std::vector<std::string> writes_;
};

}  // namespace weftline_clipboard::testing
