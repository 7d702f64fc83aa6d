// Every disk access of the transfer code goes through `Fs` and `FsFile`, so tests can record,
// fail or replace it. `NativeFs` is the Linux implementation.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_core/detail/rename.hpp"
#include "weftline_core/error/state_error.hpp"
#include "weftline_core/transfer/model.hpp"

namespace weftline_core::transfer::fs {

using error::IoError;
using std::filesystem::path;
template <typename T>
using IoResult = std::expected<T, IoError>;

// A modification time: seconds and nanoseconds since the Unix epoch.
struct Time {
  std::int64_t sec = 0;
  std::uint32_t nsec = 0;
  friend bool operator==(const Time&, const Time&) = default;
};

// Nanoseconds since the epoch: 0 for none or before the epoch, saturating at 2^63 - 1.
std::int64_t mtime_ns(std::optional<Time> t) noexcept;

class FsFile {
 public:
  virtual ~FsFile() = default;
  // One positioned read of at most min(buffer, 2^31 - 1) bytes; 0 at end of file.
  virtual IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) = 0;
  // Writes all of the data; a write that stores nothing fails ("failed to write whole buffer").
  virtual IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) = 0;
  virtual IoResult<std::uint64_t> len() = 0;
  virtual IoResult<void> set_len(std::uint64_t len) = 0;
  virtual IoResult<void> sync() = 0;
  virtual std::optional<Time> modified() = 0;
  // A second handle on the same open file.
  virtual IoResult<std::unique_ptr<FsFile>> try_clone() = 0;
};

// An opened file and the position sequential reading or writing starts at.
struct Opened {
  std::unique_ptr<FsFile> file;
  std::uint64_t pos = 0;
};

struct FileMeta {
  std::optional<Time> modified;
  std::uint64_t len = 0;
  bool is_file = false;  // a regular file (the link itself for a symbolic link)
  bool is_dir = false;
};

// The failure of a rename that never replaces.
struct PromoteError {
  enum class Kind : std::uint8_t { Exists, CrossDevice, Io, InjectedCrash } kind = Kind::Io;
  IoError io;
  model::CrashPoint point = model::CrashPoint::BeforeOpen;

  static PromoteError exists() { return {Kind::Exists, {}, {}}; }
  static PromoteError cross_device() { return {Kind::CrossDevice, {}, {}}; }
  static PromoteError crash(model::CrashPoint p) { return {Kind::InjectedCrash, {}, p}; }
  // Already exists and crosses devices keep their meaning; anything else is Io.
  static PromoteError from(IoError e);
};

// Asked at a crash point inside a rename: true means stop there.
using CrashCheck = std::function<bool(model::CrashPoint)>;

class Fs {
 public:
  virtual ~Fs() = default;
  virtual IoResult<Opened> create_new(const path& p) = 0;
  virtual IoResult<Opened> open_existing(const path& p) = 0;
  virtual IoResult<Opened> open_read(const path& p) = 0;
  virtual IoResult<Opened> open_source(const std::optional<path>& root, const path& p) = 0;
  // Hooks of hosts whose sources are exports, or whose storage is limited.
  virtual std::optional<std::string> source_name(const path&) { return std::nullopt; }
  virtual bool storage_full() { return false; }
  virtual bool limited_storage() { return false; }
  virtual bool exists(const path& p) = 0;
  // The canonical path of a regular file below the base, or a fixed reason text.
  virtual std::expected<path, std::string_view> regular_file_below(const path& base, const path& p) = 0;
  virtual IoResult<void> remove_file(const path& p) = 0;
  virtual IoResult<void> create_dir_all(const path& p) = 0;
  virtual IoResult<FileMeta> symlink_metadata(const path& p) = 0;
  virtual IoResult<std::vector<path>> read_dir(const path& dir) = 0;
  virtual IoResult<void> sync_dir(const path& dir) = 0;
  virtual std::expected<void, PromoteError> rename_no_replace(const path& from, const path& to,
                                                              detail::RenameStrategy s, const CrashCheck& check) = 0;
  virtual bool same_file(const path& a, const path& b) = 0;
};

class NativeFs : public Fs {
 public:
  NativeFs() : calls_(detail::RenameCalls::native()) {}
  explicit NativeFs(detail::RenameCalls calls) : calls_(std::move(calls)) {}

  IoResult<Opened> create_new(const path& p) override;
  IoResult<Opened> open_existing(const path& p) override;
  IoResult<Opened> open_read(const path& p) override;
  IoResult<Opened> open_source(const std::optional<path>& root, const path& p) override;
  bool exists(const path& p) override;
  std::expected<path, std::string_view> regular_file_below(const path& base, const path& p) override;
  IoResult<void> remove_file(const path& p) override;
  IoResult<void> create_dir_all(const path& p) override;
  IoResult<FileMeta> symlink_metadata(const path& p) override;
  IoResult<std::vector<path>> read_dir(const path& dir) override;
  IoResult<void> sync_dir(const path& dir) override;
  std::expected<void, PromoteError> rename_no_replace(const path& from, const path& to, detail::RenameStrategy s,
                                                      const CrashCheck& check) override;
  bool same_file(const path& a, const path& b) override;

 private:
  detail::RenameCalls calls_;
};

class FreeSpace {
 public:
  virtual ~FreeSpace() = default;
  virtual IoResult<std::uint64_t> available(const path& p) = 0;
};

// statvfs: f_bavail x f_frsize, saturating.
class SystemFreeSpace final : public FreeSpace {
 public:
  IoResult<std::uint64_t> available(const path& p) override;
};

struct HashedFile {
  model::Digest digest{};
  std::uint64_t len = 0;  // bytes hashed
};

inline constexpr std::size_t kIoBuffer = 1'048'576;

// Copies a file into a new, synced file; a failed copy leaves no destination behind.
IoResult<void> copy_new_synced(Fs& fs, const path& from, const path& to);
// BLAKE3 of a regular file (no link followed) up to its length when opened.
IoResult<HashedFile> hash_path(Fs& fs, const path& p);
// Reads consecutive chunks of the given lengths from `start`; any failure fails the whole call.
IoResult<std::vector<std::vector<std::uint8_t>>> read_chunks(FsFile& file, std::uint64_t start,
                                                             std::span<const std::uint64_t> lengths);

}  // namespace weftline_core::transfer::fs
