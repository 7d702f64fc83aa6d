/*
 * Path and descriptor helpers for the transfer code: they recognise staging file names, open files
 * without following a final symlink, prove that a path lies below a base directory, and rename
 * without replacing the target. Both ways of opening end in the same check on the descriptor
 * itself, so the type that is tested belongs to the very file handed out. The rename functions
 * translate in both directions: the transfer's crash check goes in as a stop for the rename, and
 * the rename's failure comes back as a promotion error.
 */
#include "weftline_core/transfer/fsops.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "weftline_core/detail/fs_util.hpp"
#include "weftline_core/detail/rename.hpp"
#include "native_file.hpp"

namespace weftline_core::transfer::fsops {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Accepts just the exact shape of prefix, 32 hex digits and a five-character suffix. The length is
// tested first, which is what lets the substr calls and the hex indexing below go without range
// checks of their own.
std::optional<TempName> parse_temp_name(std::string_view name) noexcept {
  constexpr std::size_t kHexDigits = 32;
  constexpr std::size_t kLength = kTempPrefix.size() + kHexDigits + 5;  // 47
  if (name.size() != kLength || !name.starts_with(kTempPrefix)) return std::nullopt;
  const std::string_view suffix = name.substr(kTempPrefix.size() + kHexDigits);
  TempName out{};
  if (suffix == ".part") {
    out.kind = TempKind::Partial;
  } else if (suffix == ".copy") {
    out.kind = TempKind::Copy;
  } else {
    return std::nullopt;
  }
  const std::string_view hex = name.substr(kTempPrefix.size(), kHexDigits);
  // Two digits make one byte: "a3" gives 10 * 16 + 3 = 163. Upper and lower case are both
  // accepted, so two spellings can stand for one id.
  for (std::size_t i = 0; i < out.part_id.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.part_id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

namespace {

using detail::Fd;
using fs::IoError;
using fs::PromoteError;

IoError other(std::string_view text) { return IoError::other(std::string(text)); }

// Clears O_NONBLOCK once the descriptor is known to be a regular file.
fs::IoResult<fs::Opened> checked_regular(Fd fd) {
  auto st = detail::stat_fd(fd.get());
  if (!st) return std::unexpected(IoError::from_errno(st.error()));
  // Tested on the open descriptor rather than on the path, so a name that is swapped after the
  // open cannot change the answer.
  if (!S_ISREG(st->st_mode)) return std::unexpected(other(kNotRegular));
  // F_SETFL writes the status flags as a whole, so the current ones are read first and handed back
  // with the one bit cleared.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return fs::Opened{fs::native::wrap(std::move(fd)), 0};
}

// Compares component by component rather than as text, so /srv/inbox is not taken to be below
// /srv/in. On success rel holds what remains: base /srv/in and p /srv/in/x/y give x/y. Equal paths
// leave nothing over and count as not below.
bool below(const path& base, const path& p, path* rel) {
  auto b = base.begin();
  auto i = p.begin();
  for (; b != base.end(); ++b, ++i) {
    if (b->empty() && std::next(b) == base.end()) break;  // trailing separator
    if (i == p.end() || *i != *b) return false;
  }
  path r;
  for (; i != p.end(); ++i) r /= *i;
  if (r.empty()) return false;
  *rel = r;
  return true;
}

// Turns away names with which a single openat step could leave its directory or stay in it: empty,
// dot, dot-dot, or one with a slash inside.
bool plain_name(const path& c) { return !c.empty() && c != "." && c != ".." && c.native().find('/') == std::string::npos; }

}  // namespace

// Gives "." for a bare name, which has no parent part, and also for a path that ends in a
// separator, whose filename is empty: "a.part" and "in/" both give ".", while "in/a.part" gives
// "in".
path parent_of(const path& p) {
  const path last = p.filename();
  if (last.empty()) return ".";
  path parent = p.parent_path();
  if (parent.empty()) return ".";
  return parent;
}

// Follows symlinks and compares device and inode, so two hard links to one file count as the same.
// A failed stat on either side gives false, so false does not prove that the files differ.
bool same_file(const path& a, const path& b) noexcept {
  struct stat sa {};
  struct stat sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return static_cast<std::uint64_t>(sa.st_dev) == static_cast<std::uint64_t>(sb.st_dev) &&
         static_cast<std::uint64_t>(sa.st_ino) == static_cast<std::uint64_t>(sb.st_ino);
}

// A used-up disk quota counts as a full disk. EDQUOT has no std::errc name, so it is compared as a
// plain code of the system category.
bool is_out_of_space(const fs::IoError& e) noexcept {
  return e.code == std::errc::no_space_on_device || e.code == std::error_code(EDQUOT, std::system_category());
}

// O_NOFOLLOW fails the open when the last component is a symlink; links in parent directories are
// still followed. O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, which
// checked_regular then refuses by its type.
fs::IoResult<fs::Opened> open_regular(const path& p, int access_flags) {
  auto fd = detail::open_fd(p, access_flags | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) return std::unexpected(IoError::from_errno(fd.error()));
  return checked_regular(std::move(*fd));
}

fs::IoResult<fs::Opened> open_existing(const path& p) { return open_regular(p, O_RDWR); }
fs::IoResult<fs::Opened> open_read_nofollow(const path& p) { return open_regular(p, O_RDONLY); }

// The path is resolved twice: by canonical, to learn where it lies below the base, and then one
// directory at a time from the base's descriptor with O_NOFOLLOW. A component replaced by a
// symlink in between makes the open fail instead of leading elsewhere.
fs::IoResult<fs::Opened> open_below(const path& base, const path& p) {
  std::error_code ec;
  const path cbase = std::filesystem::canonical(base, ec);
  if (ec) return std::unexpected(IoError{ec, {}});
  struct stat st {};
  // canonical would follow a link at the end of p without a word, so the link is looked for
  // beforehand and refused with its own message.
  if (::lstat(p.c_str(), &st) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISLNK(st.st_mode)) return std::unexpected(other(kSymlink));
  const path cp = std::filesystem::canonical(p, ec);
  if (ec) return std::unexpected(IoError{ec, {}});
  path rel;
  if (!below(cbase, cp, &rel)) return std::unexpected(other(kNotBelow));
  std::vector<path> parts(rel.begin(), rel.end());
  for (const auto& c : parts) {
    if (!plain_name(c)) return std::unexpected(other(kNotBelow));
  }
  auto dir = detail::open_fd(cbase, O_RDONLY | O_DIRECTORY);
  if (!dir) return std::unexpected(IoError::from_errno(dir.error()));
  Fd handle = std::move(*dir);
  // For a remainder of x/y/z this opens x and y as directories; z is left for the file open below.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    auto next = detail::open_at(handle.get(), parts[i].c_str(), O_RDONLY | O_NOFOLLOW | O_DIRECTORY);
    if (!next) return std::unexpected(IoError::from_errno(next.error()));
    handle = std::move(*next);
  }
  // parts holds at least one name, because below() refuses an empty remainder, so back() is valid.
  auto f = detail::open_at(handle.get(), parts.back().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!f) return std::unexpected(IoError::from_errno(f.error()));
  return checked_regular(std::move(*f));
}

// Unlike open_below, this accepts a link at the end of p as long as its target lies below the
// base, and returns the resolved path rather than an open file. The answer describes the moment of
// the check.
std::expected<path, std::string_view> regular_file_below(const path& base, const path& p) {
  std::error_code ec;
  const path cbase = std::filesystem::canonical(base, ec);
  if (ec) return std::unexpected(kBaseUnavailable);
  const path cp = std::filesystem::canonical(p, ec);
  if (ec) return std::unexpected(kNotAFileBelow);
  path rel;
  if (!below(cbase, cp, &rel)) return std::unexpected(kNotBelow);
  struct stat st {};
  if (::stat(cp.c_str(), &st) != 0) return std::unexpected(kNotAFileBelow);
  if (!S_ISREG(st.st_mode)) return std::unexpected(kNotRegular);
  return cp;
}

namespace {

// The transfer's crash points inside a rename, and its error kinds for a failed one.
model::CrashPoint point_of(detail::RenameStep s) noexcept {
  return s == detail::RenameStep::AfterLink ? model::CrashPoint::PromotionAfterLink
                                             : model::CrashPoint::PromotionAfterPlaceholder;
}

// The callable holds check by reference, so check must outlive the rename; in both callers it is a
// parameter that lives for the whole call. An empty check becomes a null stop.
detail::RenameStop stop_of(const fs::CrashCheck& check) {
  if (!check) return nullptr;
  return [&check](detail::RenameStep s) { return check(point_of(s)); };
}

// A stop requested by the crash check is sorted out before real failures: it carries a step, while
// a failure carries an errno.
std::expected<void, PromoteError> promote_result(const std::expected<void, detail::RenameFailure>& r) {
  if (r) return {};
  if (r.error().stopped) return std::unexpected(PromoteError::crash(point_of(*r.error().stopped)));
  return std::unexpected(PromoteError::from(IoError::from_errno(r.error().error)));
}

}  // namespace

std::expected<void, PromoteError> rename_no_replace_via(const path& from, const path& to, detail::RenameStrategy s,
                                                        const fs::CrashCheck& check, const detail::RenameCalls& calls) {
  return promote_result(detail::rename_no_replace_via(from, to, s, stop_of(check), calls));
}

std::expected<void, PromoteError> claim_and_rename_with(const path& from, const path& to, const fs::CrashCheck& check,
                                                        const detail::RenameCalls& calls) {
  return promote_result(detail::claim_and_rename_with(from, to, stop_of(check), calls));
}

}  // namespace weftline_core::transfer::fsops
