/*
 * Keeps the default peer and the last used peer in a small JSON file and in memory. Loading turns
 * every failure into an empty record, while saving goes through a temporary file that is flushed
 * and then renamed over the real one. The store computes a change from its current record, saves
 * the result and then replaces the record. One mutex puts writers in a row and a second guards the
 * record, so readers do not wait for the disk.
 */
#include "quillmar_desktop/send_flow/default_target.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <system_error>

#include "weftline_log/log.hpp"

namespace quillmar_desktop::send_flow {

namespace fsu = weftline_core::detail;

// Accepts exactly 32 characters from a-z and 2-7. An upper-case letter, a "1" or a 33rd character
// fails, and so does a quote or backslash, which lets `file_text` skip escaping.
bool is_peer_id(std::string_view text) noexcept {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || (c >= '2' && c <= '7'))) return false;
  return true;
}

// Both values give {"last_used":"...","peer_id":"..."}, one value gives a single member without a
// comma, and none gives {}.
std::string file_text(const DefaultTarget& target) {
  // Every value has passed `is_peer_id`, so none needs escaping.
  std::string text = "{";
  if (target.last_used) text += "\"last_used\":\"" + *target.last_used + "\"";
  if (target.default_peer)
    text += std::string(target.last_used ? "," : "") + "\"peer_id\":\"" + *target.default_peer + "\"";
  return text + "}";
}

// The result can be partly filled: a member that is missing, not a string or not a peer id is
// dropped, and the other one still counts.
DefaultTarget load_default_target(const std::optional<std::filesystem::path>& data_dir) {
  if (!data_dir) return {};
  // Non-blocking, so a FIFO in its place cannot hold up set-up; only a regular file is read.
  auto fd = fsu::open_fd(*data_dir / kDefaultTargetFile, O_RDONLY | O_NONBLOCK);
  if (!fd) return {};
  auto st = fsu::stat_fd(fd->get());
  if (!st || !S_ISREG(st->st_mode)) return {};
  // One byte above the limit, so a file of exactly the limit is accepted while a longer one fills
  // the extra byte and is refused.
  std::array<std::uint8_t, kDefaultTargetMaxBytes + 1> buffer{};
  auto n = fsu::read_full(fd->get(), buffer);
  if (!n || *n > kDefaultTargetMaxBytes) return {};

  // With exceptions switched off, malformed text gives a discarded value, which is not an object
  // and so ends in an empty record.
  auto json = nlohmann::json::parse(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n), nullptr, false);
  if (!json.is_object()) return {};
  auto member = [&](const char* key) -> std::optional<std::string> {
    auto it = json.find(key);
    if (it == json.end() || !it->is_string()) return std::nullopt;
    auto text = it->get<std::string>();
    if (!is_peer_id(text)) return std::nullopt;
    return text;
  };
  // The file's "peer_id" is the default peer.
  return DefaultTarget{member("peer_id"), member("last_used")};
}

std::expected<fsu::Fd, int> FileOps::open(const std::filesystem::path& path, int flags, mode_t mode) {
  return fsu::open_fd(path, flags, mode);
}
std::expected<void, int> FileOps::write(int fd, std::span<const std::uint8_t> bytes) {
  return fsu::write_all(fd, bytes);
}
std::expected<void, int> FileOps::flush(int fd) { return fsu::full_flush(fd); }
std::expected<void, int> FileOps::rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return std::unexpected(errno);
  return {};
}
// A file that is already gone counts as removed.
std::expected<void, int> FileOps::remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return std::unexpected(errno);
  return {};
}

// Returns true once the record is in place, and also without a data folder, where it lives in
// memory only.
bool save_default_target(const std::optional<std::filesystem::path>& data_dir, const DefaultTarget& target,
                         FileOps& ops) {
  if (!data_dir) return true;
  // `c_str()` would end at the NUL, and the system calls would act on a shorter, different path.
  if (data_dir->native().find('\0') != std::string::npos) return false;
  const auto file = *data_dir / kDefaultTargetFile;
  // An empty record is stored as no file at all, which loads as an empty record again.
  if (!target.default_peer && !target.last_used) {
    if (!ops.remove(file)) return false;
    (void)fsu::flush_dir(*data_dir);
    return true;
  }
  // Checked before anything is created, because `file_text` writes the values unescaped.
  if ((target.default_peer && !is_peer_id(*target.default_peer)) ||
      (target.last_used && !is_peer_id(*target.last_used)))
    return false;

  std::error_code ec;
  std::filesystem::create_directories(*data_dir, ec);
  if (ec) return false;
  const auto temp = *data_dir / kDefaultTargetTemp;
  // A link planted at the temporary name fails the open instead of redirecting the write.
  auto fd = ops.open(temp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW, 0666);
  if (!fd) return false;
  const auto text = file_text(target);
  const auto bytes = std::as_bytes(std::span(text));
  auto written = ops.write(fd->get(), {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
  // A failed write passes its error on without a flush. The flush has to come before the rename,
  // or the real name could point to content that has not reached the disk.
  auto flushed = written ? ops.flush(fd->get()) : written;
  fd->reset();
  // On failure the temporary file goes and the previous file stays as it was.
  if (!flushed || !ops.rename(temp, file)) {
    (void)ops.remove(temp);
    return false;
  }
  // The rename took effect; a folder that cannot be flushed does not undo it.
  (void)fsu::flush_dir(*data_dir);
  return true;
}

DefaultTargetStore::DefaultTargetStore(std::optional<std::filesystem::path> data_dir, DefaultTarget initial,
                                       std::shared_ptr<FileOps> ops)
    : data_dir_(std::move(data_dir)), ops_(std::move(ops)), record_(std::move(initial)) {}

DefaultTarget DefaultTargetStore::get() const {
  std::lock_guard lock(record_mutex_);
  return record_;
}

// Runs `change` on a copy of the record under the writer lock, and takes the record lock again
// just for the swap.
DefaultTargetStore::Stored DefaultTargetStore::store(const std::function<DefaultTarget(const DefaultTarget&)>& change) {
  // Only changes take the writer lock, so the record cannot move between this copy and the
  // replacement below.
  std::lock_guard writer(writer_);
  const auto current = get();
  auto next = change(current);
  if (next == current) return Stored::Unchanged;
  if (!save_default_target(data_dir_, next, *ops_)) {
    // A failed save blocks a new value but not a removal. Setting a default where there was none
    // returns `Failed` and keeps the record; clearing default A still clears it in memory and
    // returns `Changed`. Going from A to B is not a removal.
    const bool removes = (current.default_peer && !next.default_peer) || (current.last_used && !next.last_used);
    if (!removes) return Stored::Failed;
    weftline_log::warn("quillmar_desktop::send_flow", "the default target could not be removed from its file");
  }
  std::lock_guard lock(record_mutex_);
  record_ = std::move(next);
  return Stored::Changed;
}

}  // namespace quillmar_desktop::send_flow
