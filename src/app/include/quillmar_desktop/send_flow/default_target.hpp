// The default send target and the last used peer: the peer id check, the file
// `default-target.json` in the data directory, and the record that changes only through
// `DefaultTargetStore::store`.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "quillmar_desktop/seams.hpp"
#include "weftline_core/detail/fs_util.hpp"

namespace quillmar_desktop::send_flow {

inline constexpr std::string_view kDefaultTargetFile = "default-target.json";
inline constexpr std::string_view kDefaultTargetTemp = "default-target.json.tmp";
// The largest file that is read; anything longer gives no target.
inline constexpr std::size_t kDefaultTargetMaxBytes = 1024;

// 32 bytes of the lower-case base32 alphabet ("a" to "z", "2" to "7").
bool is_peer_id(std::string_view text) noexcept;

// The file's text: {"last_used":"…","peer_id":"…"} with absent members left out.
std::string file_text(const DefaultTarget& target);

// The reading rules: at most 1024 bytes of a regular file holding a JSON object; each member
// kept only when it is a text that passes `is_peer_id`. Anything wrong gives no target. Never
// blocks on a FIFO.
DefaultTarget load_default_target(const std::optional<std::filesystem::path>& data_dir);

// The file operations a save makes, replaceable so that tests can make each one fail. Errors
// are errno values.
class FileOps {
 public:
  virtual ~FileOps() = default;
  virtual std::expected<weftline_core::detail::Fd, int> open(const std::filesystem::path& path, int flags, mode_t mode);
  virtual std::expected<void, int> write(int fd, std::span<const std::uint8_t> bytes);
  virtual std::expected<void, int> flush(int fd);
  virtual std::expected<void, int> rename(const std::filesystem::path& from, const std::filesystem::path& to);
  // Removes a name; an absent name is success.
  virtual std::expected<void, int> remove(const std::filesystem::path& path);
};

// Writes the target to `default-target.json` (through a `.tmp` file that is flushed, renamed
// over it, and its folder flushed) or, when both values are none, deletes the file. Without a
// data directory nothing is done and the save succeeds. Blocking.
bool save_default_target(const std::optional<std::filesystem::path>& data_dir, const DefaultTarget& target,
                         FileOps& ops);

// The record and its file. Readers take the record's mutex only to copy it; changes are
// serialized by a writer lock held across the save, so they run on the blocking pool and a
// reader never waits for a flush.
class DefaultTargetStore {
 public:
  enum class Stored : std::uint8_t { Unchanged, Changed, Failed };

  DefaultTargetStore(std::optional<std::filesystem::path> data_dir, DefaultTarget initial,
                     std::shared_ptr<FileOps> ops = std::make_shared<FileOps>());

  DefaultTarget get() const;

  // Forms the new record from the current one and saves it. A failed save keeps the old record
  // (Failed) unless the change removes a value: then it warns and takes the change anyway.
  // Blocking.
  Stored store(const std::function<DefaultTarget(const DefaultTarget&)>& change);

 private:
  const std::optional<std::filesystem::path> data_dir_;
  const std::shared_ptr<FileOps> ops_;
  std::mutex writer_;
  mutable std::mutex record_mutex_;
  DefaultTarget record_;
};

}  // namespace quillmar_desktop::send_flow
