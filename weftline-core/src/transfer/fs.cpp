/*
 * Implements file access for transfers on POSIX calls, with routines to copy, hash and read chunks
 * on top. NativeFs hands out open files as FsFile objects, and each NativeFile owns its
 * descriptor. Reads and writes name their offset, so they do not depend on a shared file position.
 * The routines at the end use only the Fs and FsFile interfaces, so they work with other
 * implementations too.
 */
#include "weftline_core/transfer/fs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <thread>

#include "weftline_core/detail/fs_util.hpp"
#include "native_file.hpp"
#include "weftline_core/transfer/fsops.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_protocol/chunk_pool.hpp"

namespace weftline_core::transfer::fs {
namespace {

using detail::Fd;

constexpr std::size_t kMaxIo = 0x7fffffff;

IoError err(int e) { return IoError::from_errno(e); }
IoError write_zero() { return IoError::other("failed to write whole buffer"); }
IoError unexpected_eof() { return IoError::other("failed to fill whole buffer"); }

// Gives no time when the nanoseconds lie outside 0 to 999,999,999, so a Time made here has a valid
// fraction.
std::optional<Time> time_of(const struct stat& st) {
  if (st.st_mtim.tv_nsec < 0 || st.st_mtim.tv_nsec >= 1'000'000'000) return std::nullopt;
  return Time{static_cast<std::int64_t>(st.st_mtim.tv_sec), static_cast<std::uint32_t>(st.st_mtim.tv_nsec)};
}

class NativeFile final : public FsFile {
 public:
  explicit NativeFile(Fd fd) : fd_(std::move(fd)) {}

  // Makes a single pread: the count may be short, 0 means end of file for a non-empty buffer, and
  // EINTR goes back to the caller. Offsets above INT64_MAX are refused because off_t is signed.
  IoResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> buffer) override {
    if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(err(EINVAL));
    const ssize_t n = ::pread(fd_.get(), buffer.data(), std::min(buffer.size(), kMaxIo), static_cast<off_t>(offset));
    if (n < 0) return std::unexpected(err(errno));
    return static_cast<std::size_t>(n);
  }

  // Loops until all bytes are written, so success yields data.size(). After an error, earlier
  // bytes may already be in the file. The offset is checked on each pass because it moves forward.
  IoResult<std::size_t> write_at(std::uint64_t offset, std::span<const std::uint8_t> data) override {
    const std::size_t total = data.size();
    while (!data.empty()) {
      if (offset > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(err(EFBIG));
      const ssize_t n = ::pwrite(fd_.get(), data.data(), std::min(data.size(), kMaxIo), static_cast<off_t>(offset));
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(err(errno));
      }
      // A zero count with data left would otherwise repeat forever.
      if (n == 0) return std::unexpected(write_zero());
      offset += static_cast<std::uint64_t>(n);
      data = data.subspan(static_cast<std::size_t>(n));
    }
    return total;
  }

  IoResult<std::uint64_t> len() override {
    auto st = detail::stat_fd(fd_.get());
    if (!st) return std::unexpected(err(st.error()));
    return static_cast<std::uint64_t>(st->st_size);
  }

  IoResult<void> set_len(std::uint64_t len) override {
    if (len > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(err(EINVAL));
    while (::ftruncate(fd_.get(), static_cast<off_t>(len)) != 0) {
      if (errno != EINTR) return std::unexpected(err(errno));
    }
    return {};
  }

  IoResult<void> sync() override {
    if (auto r = detail::full_flush(fd_.get()); !r) return std::unexpected(err(r.error()));
    return {};
  }

  std::optional<Time> modified() override {
    auto st = detail::stat_fd(fd_.get());
    if (!st) return std::nullopt;
    return time_of(*st);
  }

  IoResult<std::unique_ptr<FsFile>> try_clone() override {
    // The duplicate refers to the same open file but is closed on its own. The lower bound of 3
    // keeps it off the standard stream numbers.
    const int dup = ::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 3);
    if (dup < 0) return std::unexpected(err(errno));
    return std::make_unique<NativeFile>(Fd(dup));
  }

 private:
  Fd fd_;
};

}  // namespace

// A missing time or one before 1970 gives 0, and a value too large stops at INT64_MAX. The
// division check lets through at most 9,223,372,036 seconds; with that many, nanoseconds above
// 854,775,807 still exceed the limit, which the last line catches.
std::int64_t mtime_ns(std::optional<Time> t) noexcept {
  if (!t || t->sec < 0) return 0;
  const auto sec = static_cast<std::uint64_t>(t->sec);
  constexpr auto limit = static_cast<std::uint64_t>(INT64_MAX);
  if (sec > limit / 1'000'000'000) return INT64_MAX;
  const std::uint64_t ns = sec * 1'000'000'000 + t->nsec;
  return ns > limit ? INT64_MAX : static_cast<std::int64_t>(ns);
}

// Gives an existing target and a move between file systems their own kinds; other failures keep
// their IoError.
PromoteError PromoteError::from(IoError e) {
  if (e.code == std::errc::file_exists) return exists();
  if (e.code == std::errc::cross_device_link) return cross_device();
  return PromoteError{Kind::Io, std::move(e), {}};
}

namespace native {
std::unique_ptr<FsFile> wrap(Fd fd) { return std::make_unique<NativeFile>(std::move(fd)); }
}  // namespace native

IoResult<Opened> NativeFs::create_new(const path& p) {
  // O_EXCL makes this fail if the name is taken, even by a dangling link.
  auto fd = detail::open_fd(p, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!fd) return std::unexpected(err(fd.error()));
  return Opened{native::wrap(std::move(*fd)), 0};
}
IoResult<Opened> NativeFs::open_existing(const path& p) { return fsops::open_existing(p); }
IoResult<Opened> NativeFs::open_read(const path& p) { return fsops::open_read_nofollow(p); }
IoResult<Opened> NativeFs::open_source(const std::optional<path>& root, const path& p) {
  return root ? fsops::open_below(*root, p) : fsops::open_read_nofollow(p);
}
bool NativeFs::exists(const path& p) {
  struct stat st {};
  // stat follows links, so a dangling link counts as absent, as does a path that cannot be
  // examined.
  return ::stat(p.c_str(), &st) == 0;
}
std::expected<path, std::string_view> NativeFs::regular_file_below(const path& base, const path& p) {
  return fsops::regular_file_below(base, p);
}
IoResult<void> NativeFs::remove_file(const path& p) {
  if (::unlink(p.c_str()) != 0) return std::unexpected(err(errno));
  return {};
}
IoResult<void> NativeFs::create_dir_all(const path& p) {
  std::error_code ec;
  std::filesystem::create_directories(p, ec);
  if (ec) return std::unexpected(IoError{ec, {}});
  return {};
}
IoResult<FileMeta> NativeFs::symlink_metadata(const path& p) {
  struct stat st {};
  // lstat describes a link itself, so for a link both type flags are false.
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(err(errno));
  return FileMeta{time_of(st), static_cast<std::uint64_t>(st.st_size), S_ISREG(st.st_mode), S_ISDIR(st.st_mode)};
}
IoResult<std::vector<path>> NativeFs::read_dir(const path& dir) {
  auto fd = detail::open_fd(dir, O_RDONLY | O_DIRECTORY | O_NONBLOCK);
  if (!fd) return std::unexpected(err(fd.error()));
  DIR* d = ::fdopendir(fd->get());
  if (d == nullptr) return std::unexpected(err(errno));
  // Once fdopendir succeeds, closedir closes the descriptor; without the release it would be
  // closed twice.
  fd->release();
  std::vector<path> out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.push_back(dir / std::string(name));
  }
  ::closedir(d);
  return out;
}
IoResult<void> NativeFs::sync_dir(const path& dir) {
  if (auto r = detail::flush_dir(dir); !r) return std::unexpected(err(r.error()));
  return {};
}
std::expected<void, PromoteError> NativeFs::rename_no_replace(const path& from, const path& to,
                                                              detail::RenameStrategy s, const CrashCheck& check) {
  return fsops::rename_no_replace_via(from, to, s, check, calls_);
}
bool NativeFs::same_file(const path& a, const path& b) { return fsops::same_file(a, b); }

IoResult<std::uint64_t> SystemFreeSpace::available(const path& p) {
  // c_str() would end at an embedded NUL, and the query would be about a different path.
  if (p.native().find('\0') != std::string::npos) return std::unexpected(err(EINVAL));
  struct statvfs v {};
  if (::statvfs(p.c_str(), &v) != 0) return std::unexpected(err(errno));
  std::uint64_t out = 0;
  // Counts the space open to unprivileged users: 1,000 blocks of 4,096 bytes give 4,096,000. A
  // product beyond 64 bits becomes UINT64_MAX.
  if (__builtin_mul_overflow(static_cast<std::uint64_t>(v.f_bavail), static_cast<std::uint64_t>(v.f_frsize), &out)) {
    return UINT64_MAX;
  }
  return out;
}

// The target must not exist yet. If it does, the function returns before fail can run, so that
// file is left alone; failures after creation remove the partial copy. Success means the data was
// synced as well.
IoResult<void> copy_new_synced(Fs& fs, const path& from, const path& to) {
  auto src = fs.open_read(from);
  if (!src) return std::unexpected(src.error());
  auto dst = fs.create_new(to);
  if (!dst) return std::unexpected(dst.error());
  auto fail = [&](IoError e) -> IoResult<void> {
    // The file is closed before its removal, and the result of the removal is dropped so that the
    // caller gets the first error.
    dst->file.reset();
    (void)fs.remove_file(to);
    return std::unexpected(std::move(e));
  };
  std::vector<std::uint8_t> buf(kIoBuffer);
  std::uint64_t rpos = src->pos;
  std::uint64_t wpos = dst->pos;
  for (;;) {
    auto n = src->file->read_at(rpos, buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    rpos = rpos + *n < rpos ? UINT64_MAX : rpos + *n;
    auto w = dst->file->write_at(wpos, std::span<const std::uint8_t>(buf.data(), *n));
    if (!w) return fail(w.error());
    wpos = wpos + *n < wpos ? UINT64_MAX : wpos + *n;
  }
  if (auto s = dst->file->sync(); !s) return fail(s.error());
  return {};
}

// Hashes up to the length seen at the start, so bytes appended meanwhile are left out. If the file
// shrinks, reading ends early, and the returned count says how much was really hashed.
IoResult<HashedFile> hash_path(Fs& fs, const path& p) {
  auto f = fs.open_read(p);
  if (!f) return std::unexpected(f.error());
  auto len = f->file->len();
  if (!len) return std::unexpected(len.error());
  weftline_crypto::hash::Blake3Hasher h;
  std::vector<std::uint8_t> buf(kIoBuffer);
  std::uint64_t done = 0;
  while (done < *len) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), *len - done));
    auto n = f->file->read_at(done, std::span(buf.data(), want));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    h.update(std::span<const std::uint8_t>(buf.data(), *n));
    done += *n;
  }
  return HashedFile{h.finalize(), done};
}

// Reads chunks that lie back to back: start 10 with lengths 4 and 2 covers bytes 10 to 13 and 14
// to 15. Short reads are continued and interrupted ones repeated. A file that ends too soon fails
// the whole call, and the chunks already read are dropped.
IoResult<std::vector<std::vector<std::uint8_t>>> read_chunks(FsFile& file, std::uint64_t start,
                                                             std::span<const std::uint64_t> lengths) {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(lengths.size());
  std::uint64_t off = start;
  for (const std::uint64_t len : lengths) {
    // Every byte of it is read over before it is used.
    std::vector<std::uint8_t> buf = weftline_protocol::chunk_pool::take(static_cast<std::size_t>(len));
    std::size_t got = 0;
    while (got < buf.size()) {
      auto n = file.read_at(off + got, std::span(buf.data() + got, buf.size() - got));
      if (!n) {
        if (n.error().code == std::errc::interrupted) continue;
        return std::unexpected(n.error());
      }
      if (*n == 0) return std::unexpected(unexpected_eof());
      got += *n;
    }
    off = off + len < off ? UINT64_MAX : off + len;
    out.push_back(std::move(buf));
  }
  return out;
}

}  // namespace weftline_core::transfer::fs
