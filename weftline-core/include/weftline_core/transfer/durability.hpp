// Commits of the transfer sides that reach the disk after their side's lock is released.
//
// A synced commit waits for the disk, on a busy one for tens to hundreds of ms; under a side's
// lock, every other step of that side waited with it (a resynchronisation that the session hub
// awaits among them). So while a side's step runs, its commits go to SQLite's write-ahead log
// without a sync and are counted; once the step has let go of its lock, its runner syncs the log
// before any of the step's results (messages, jobs, answers) leave. What leaves is as durable as
// before, and the lock is held only for the commit itself.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "weftline_core/error/state_error.hpp"

struct sqlite3;

namespace weftline_core::transfer {

class Durability {
 public:
  using Result = std::expected<void, error::IoError>;
  // How the log is synced: `sync_file` unless a test puts its own in place.
  using SyncLog = std::function<Result(const std::string& log)>;
  static Result sync_file(const std::string& path);
  void sync_with(SyncLog sync);

  // Counts a commit made without a sync and answers its number. Called with the state.db mutex
  // held, right after the commit.
  std::uint64_t counted(sqlite3* db);
  // Makes every commit counted up to `number` durable with one sync of the log, which also
  // covers every commit counted before the sync began; callers that come while a sync runs
  // wait for it and sync again only when theirs came after it began.
  Result sync_through(std::uint64_t number);

 private:
  std::atomic<std::uint64_t> counted_{0};
  std::mutex sync_mutex_;
  std::uint64_t synced_ = 0;  // under sync_mutex_
  SyncLog sync_ = sync_file;  // under sync_mutex_
  std::mutex path_mutex_;
  std::string log_path_;  // under path_mutex_
};

// The commits of the side's step running on this thread, deferred to its runner.
struct DeferredCommits {
  Durability* durability = nullptr;
  std::uint64_t last = 0;  // the number of the step's last commit; 0 when none
  bool wrote = false;      // the step changed a row, synced or not
};

// Set by a step's runner while the step runs on this thread.
inline thread_local DeferredCommits* deferred_commits = nullptr;

}  // namespace weftline_core::transfer
