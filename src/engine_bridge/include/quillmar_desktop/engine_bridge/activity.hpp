// The short log of recent clipboard activity beside the snapshot: text received, text sent,
// text not sent because it was too large.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmar_desktop/engine_bridge/model.hpp"

namespace quillmar_desktop::engine_bridge::model {

enum class ActivityKind : std::uint8_t { Received, Sent, NotSent };
std::string_view name(ActivityKind v) noexcept;

struct ClipboardActivity {
  std::uint64_t seq = 0;
  ActivityKind kind = ActivityKind::Received;
  std::uint64_t at = 0;  // milliseconds since the Unix epoch
  std::vector<std::string> peers;
  std::uint32_t len = 0;
  std::optional<std::string> event_id;  // 32 lowercase hexadecimal digits
  bool applied = false;
  std::optional<std::uint64_t> limit;
  friend bool operator==(const ClipboardActivity&, const ClipboardActivity&) = default;
};

Json to_json(const ClipboardActivity& a);

struct ActivityLimits {
  std::size_t max_entries = 20;
};

struct ClipboardActivityLog {
  std::deque<ClipboardActivity> entries;  // oldest first
  std::uint64_t next_seq = 0;
  ActivityLimits limits{};

  // Empties the queue; the numbering goes on.
  void clear() noexcept { entries.clear(); }
};

// Records one clipboard event (kinds 7 and 12; anything else records nothing) and returns a
// copy of the new entry. A send result that names no peer at all records nothing.
std::optional<ClipboardActivity> record_clipboard_activity(ClipboardActivityLog& log, const ipc::IpcEvent& event,
                                                           std::uint64_t limit, std::uint64_t now_ms);

// The log behind its own mutex, independent of the snapshot's.
class SharedActivityLog {
 public:
  std::optional<ClipboardActivity> record(const ipc::IpcEvent& event, std::uint64_t limit, std::uint64_t now_ms) {
    std::lock_guard lock(mutex_);
    return record_clipboard_activity(log_, event, limit, now_ms);
  }
  void clear() {
    std::lock_guard lock(mutex_);
    log_.clear();
  }
  std::vector<ClipboardActivity> entries() const {
    std::lock_guard lock(mutex_);
    return {log_.entries.begin(), log_.entries.end()};
  }
  // The JSON array the page reads, oldest entry first.
  Json to_json() const;

 private:
  mutable std::mutex mutex_;
  ClipboardActivityLog log_;
};

}  // namespace quillmar_desktop::engine_bridge::model
