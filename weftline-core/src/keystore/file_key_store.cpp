#include "weftline_core/keystore/file_key_store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>

#include "weftline_core/detail/fs_util.hpp"
#include "error/io_error.hpp"
#include "weftline_core/detail/rename.hpp"

namespace weftline_core::keystore {

using error::StateError;

using weftline_protocol::secret::wipe_memory;

namespace {

constexpr std::array<std::uint8_t, 6> kHead = {0xA3, 0x01, 0x01, 0x02, 0x58, 0x20};
constexpr std::array<std::uint8_t, 3> kStateKeyHead = {0x03, 0x58, 0x20};
constexpr std::size_t kIdentityAt = 6;
constexpr std::size_t kStateKeyHeadAt = 38;
constexpr std::size_t kStateKeyAt = 41;
// A file that fills this buffer is refused without reading further.
constexpr std::size_t kReadLimit = 128;

std::filesystem::path temp_path_of(const std::filesystem::path& key_file) {
  return std::filesystem::path(key_file).replace_extension("cbor.tmp");
}

std::filesystem::path dir_of(const std::filesystem::path& key_file) {
  auto parent = key_file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// Stores on the same key file share one lock for their changes.
std::shared_ptr<std::mutex> lock_for(const std::filesystem::path& key_file) {
  static std::mutex registry_mutex;
  static std::map<std::string, std::weak_ptr<std::mutex>> registry;
  std::error_code ec;
  auto key = std::filesystem::absolute(key_file, ec).lexically_normal().string();
  std::lock_guard guard(registry_mutex);
  auto& slot = registry[key];
  if (auto existing = slot.lock()) return existing;
  auto made = std::make_shared<std::mutex>();
  slot = made;
  return made;
}

// Rename that never replaces an existing key file.
int rename_noreplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  return detail::rename_no_replace(from, to);
}

}  // namespace

KeyFileImage build_key_file_image(const Key32& identity, const Key32& state_key) noexcept {
  KeyFileImage image;
  auto out = image.mutable_bytes();
  std::copy(kHead.begin(), kHead.end(), out.begin());
  std::copy(identity.bytes().begin(), identity.bytes().end(), out.begin() + kIdentityAt);
  std::copy(kStateKeyHead.begin(), kStateKeyHead.end(), out.begin() + kStateKeyHeadAt);
  std::copy(state_key.bytes().begin(), state_key.bytes().end(), out.begin() + kStateKeyAt);
  return image;
}

std::expected<std::optional<KeyFileContents>, StateError> read_key_file(const std::filesystem::path& path) {
  // Non-blocking: a FIFO planted under the name must not hang the start.
  auto fd = detail::open_fd(path, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) {
    if (fd.error() == ENOENT) return std::nullopt;
    return std::unexpected(error::io_error(fd.error()));
  }
  auto st = detail::stat_fd(fd->get());
  if (!st) return std::unexpected(error::io_error(st.error()));
  if ((st->st_mode & 077) != 0) return std::unexpected(StateError::permissions_too_open("keys.cbor"));
  if (S_ISDIR(st->st_mode)) return std::unexpected(error::io_error(EISDIR));
  if (!S_ISREG(st->st_mode)) return std::unexpected(StateError::io_other("keys.cbor is not a regular file"));

  std::array<std::uint8_t, kReadLimit> buffer{};
  struct Wiper {
    std::array<std::uint8_t, kReadLimit>& b;
    ~Wiper() { wipe_memory(b.data(), b.size()); }
  } wiper{buffer};
  auto got = detail::read_full(fd->get(), buffer);
  if (!got) return std::unexpected(error::io_error(got.error()));
  const bool well_formed = *got == kKeyFileSize && std::equal(kHead.begin(), kHead.end(), buffer.begin()) &&
                           std::equal(kStateKeyHead.begin(), kStateKeyHead.end(), buffer.begin() + kStateKeyHeadAt);
  if (!well_formed) return std::unexpected(StateError::entry_malformed());
  return KeyFileContents{Key32(std::span<const std::uint8_t, 32>(buffer.data() + kIdentityAt, 32)),
                         Key32(std::span<const std::uint8_t, 32>(buffer.data() + kStateKeyAt, 32))};
}

std::expected<void, StateError> write_key_file(const std::filesystem::path& path, const KeyFileImage& image,
                                               const CrashHook* hook) {
  const auto temp = temp_path_of(path);
  ::unlink(temp.c_str());  // a leftover of an interrupted write; failure is ignored
  bool keep_temp = false;
  auto result = [&]() -> std::expected<void, StateError> {
    auto fd = detail::open_fd(temp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (!fd) return std::unexpected(error::io_error(fd.error()));
    if (auto w = detail::write_all(fd->get(), image.bytes()); !w) return std::unexpected(error::io_error(w.error()));
    if (auto f = detail::full_flush(fd->get()); !f) return std::unexpected(error::io_error(f.error()));
    fd->reset();
    if (hook != nullptr) {
      if ((*hook)()) {
        keep_temp = true;
        return std::unexpected(StateError::io_other("simulated crash"));
      }
      if (::rename(temp.c_str(), path.c_str()) != 0) return std::unexpected(error::io_error(errno));
    } else {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0) return std::unexpected(StateError::key_store_inconsistent());
      // The rename itself refuses to replace, so a key file that appears meanwhile survives.
      if (int e = rename_noreplace(temp, path); e != 0) {
        if (e == EEXIST) return std::unexpected(StateError::key_store_inconsistent());
        return std::unexpected(error::io_error(e));
      }
    }
    if (auto f = detail::flush_dir(dir_of(path)); !f) return std::unexpected(error::io_error(f.error()));
    return {};
  }();
  if (!result && !keep_temp) ::unlink(temp.c_str());
  return result;
}

FileKeyStore::FileKeyStore(std::filesystem::path key_file) : KeyStore(lock_for(key_file)), path_(std::move(key_file)) {}

std::expected<std::optional<Key32>, StateError> FileKeyStore::read(KeyEntry entry) {
  auto contents = read_key_file(path_);
  if (!contents) return std::unexpected(std::move(contents.error()));
  if (!*contents) return std::optional<Key32>();
  return std::optional<Key32>(entry == KeyEntry::Identity ? std::move((*contents)->identity)
                                                          : std::move((*contents)->state_key));
}

std::expected<void, StateError> FileKeyStore::create_both(const Key32& identity, const Key32& state_key) {
  const KeyFileImage image = build_key_file_image(identity, state_key);
  return write_key_file(path_, image, nullptr);
}

std::expected<void, StateError> FileKeyStore::create_entry(KeyEntry, const Key32&) {
  // The key file holds both entries or neither.
  return std::unexpected(StateError::key_store_inconsistent());
}

std::expected<void, StateError> FileKeyStore::delete_all() {
  if (auto r = detail::wipe_and_remove(path_); !r) return std::unexpected(error::io_error(r.error()));
  if (auto f = detail::flush_dir(dir_of(path_)); !f) return std::unexpected(error::io_error(f.error()));
  const auto temp = temp_path_of(path_);
  struct stat st {};
  if (::lstat(temp.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (auto r = detail::wipe_and_remove(temp); !r) return std::unexpected(error::io_error(r.error()));
  return {};
}

std::expected<void, StateError> FileKeyStore::replace_state_key(const Key32& state_key) {
  static const CrashHook kNever = [] { return false; };
  return replace_state_key_with_hook(state_key, kNever);
}

std::expected<void, StateError> FileKeyStore::replace_state_key_with_hook(const Key32& state_key,
                                                                          const CrashHook& hook) {
  auto contents = read_key_file(path_);
  if (!contents) return std::unexpected(std::move(contents.error()));
  if (!*contents) return std::unexpected(StateError::entry_missing());
  const KeyFileImage image = build_key_file_image((*contents)->identity, state_key);
  return write_key_file(path_, image, &hook);
}

}  // namespace weftline_core::keystore
