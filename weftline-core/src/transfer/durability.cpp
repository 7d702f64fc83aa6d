#include "weftline_core/transfer/durability.hpp"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <cerrno>

namespace weftline_core::transfer {

std::uint64_t Durability::counted(sqlite3* db) {
  {
    std::lock_guard lock(path_mutex_);
    if (log_path_.empty()) {
      if (const char* main = sqlite3_db_filename(db, "main"); main != nullptr && *main != '\0') {
        log_path_ = sqlite3_filename_wal(main);
      }
    }
  }
  return counted_.fetch_add(1) + 1;
}

Durability::Result Durability::sync_file(const std::string& path) {
  // The log is SQLite's, but no lock of SQLite's lives on it, so a descriptor of our own may
  // come and go: syncing through it syncs the file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(error::IoError::from_errno(errno));
  const int rc = ::fdatasync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return std::unexpected(error::IoError::from_errno(err));
  return {};
}

void Durability::sync_with(SyncLog sync) {
  std::lock_guard lock(sync_mutex_);
  sync_ = std::move(sync);
}

Durability::Result Durability::sync_through(std::uint64_t number) {
  std::lock_guard lock(sync_mutex_);
  if (synced_ >= number) return {};
  const std::uint64_t target = counted_.load();
  std::string path;
  {
    std::lock_guard plock(path_mutex_);
    path = log_path_;
  }
  if (path.empty()) return std::unexpected(error::IoError::other("state.db: no write-ahead log to sync"));
  if (auto r = sync_(path); !r) return r;
  synced_ = target;
  return {};
}

}  // namespace weftline_core::transfer
