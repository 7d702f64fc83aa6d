/*
 * Reads and writes the update settings as a small JSON file in the data directory. Loading is
 * forgiving: a missing, oversized or malformed file gives a default store, and a bad member falls
 * back on its own. Saving writes a temporary file, flushes it and renames it over the old one, so
 * a reader finds either the old content or the new. Without a data directory, loading gives
 * defaults and saving fails.
 */
#include "quillmar_desktop/update_notice/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <nlohmann/json.hpp>
#include <system_error>

#include "weftline_core/detail/fs_util.hpp"

namespace quillmar_desktop::update_notice {

namespace {

namespace fs = std::filesystem;
using weftline_core::detail::Fd;

// A missing member, one that is not a string and a string that is no version all read as absent.
std::optional<Version> version_member(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return parse_version(it->get_ref<const std::string&>());
}

Store decode(const nlohmann::json& object) {
  Store store;
  if (auto it = object.find("update_check"); it != object.end() && it->is_boolean())
    store.update_check = it->get<bool>();
  // Unsigned only: negative numbers and fractions are absent.
  if (auto it = object.find("last_attempt"); it != object.end() && it->is_number_unsigned())
    store.last_attempt = it->get<std::uint64_t>();
  store.last_seen_version = version_member(object, "last_seen_version");
  store.dismissed_version = version_member(object, "dismissed_version");
  store.last_run_version = version_member(object, "last_run_version");
  if (auto it = object.find("offer_state");
      it != object.end() && it->is_string() && it->get_ref<const std::string&>() == "answered")
    store.offer_state = OfferState::Answered;
  // An owed offer only has meaning while no version is recorded, so it is dropped otherwise;
  // encode applies the same rule when writing.
  if (!store.last_run_version) {
    if (auto it = object.find("offer_owed"); it != object.end() && it->is_boolean()) store.offer_owed = it->get<bool>();
  }
  return store;
}

// Called on a path that already reports failure, so an error here adds nothing.
void remove_quietly(const fs::path& path) {
  std::error_code ignored;
  fs::remove(path, ignored);
}

}  // namespace

// Empty optionals are left out instead of written as null, and decode reads a missing member as
// empty.
std::string encode(const Store& s) {
  // nlohmann's sorted map writes the keys in byte order.
  nlohmann::json j = nlohmann::json::object();
  if (s.dismissed_version) j["dismissed_version"] = to_string(*s.dismissed_version);
  if (s.last_attempt) j["last_attempt"] = *s.last_attempt;
  if (s.last_run_version) j["last_run_version"] = to_string(*s.last_run_version);
  if (s.last_seen_version) j["last_seen_version"] = to_string(*s.last_seen_version);
  if (s.offer_owed && !s.last_run_version) j["offer_owed"] = true;
  j["offer_state"] = s.offer_state == OfferState::Answered ? "answered" : "pending";
  j["update_check"] = s.update_check;
  return j.dump();
}

Store load_store(const std::optional<fs::path>& data_dir) {
  if (!data_dir) return {};
  // O_NONBLOCK keeps the open from hanging if the path is a FIFO; the check for a regular file
  // then turns such a path away.
  auto fd = weftline_core::detail::open_fd(*data_dir / kStoreFile, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (!fd) return {};
  auto st = weftline_core::detail::stat_fd(fd->get());
  if (!st || !S_ISREG(st->st_mode)) return {};
  // One byte more than the limit, so a file that is too long shows itself by filling the buffer:
  // exactly kStoreLimit bytes are accepted, one more is refused.
  std::array<std::uint8_t, kStoreLimit + 1> buffer{};
  auto n = weftline_core::detail::read_full(fd->get(), buffer);
  if (!n || *n > kStoreLimit) return {};
  // The parser refuses bytes that are not UTF-8.
  auto value = nlohmann::json::parse(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n), nullptr, false);
  if (!value.is_object()) return {};
  return decode(value);
}

// On a false return the previous settings file is still in place, since only the rename replaces
// it.
bool save_store(const std::optional<fs::path>& data_dir, const Store& store) {
  if (!data_dir) return false;
  std::error_code ec;
  fs::create_directories(*data_dir, ec);
  if (ec) return false;
  const auto text = encode(store);
  const auto path = *data_dir / kStoreFile;
  auto tmp = path;
  tmp += ".tmp";
  // O_TRUNC reuses a temporary file left behind by an interrupted save.
  auto fd = weftline_core::detail::open_fd(tmp, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NOCTTY, 0666);
  // A symbolic link at the temporary name fails the open and is left alone.
  if (!fd) return false;
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  // The content must reach the disk before the rename, or a power loss could leave the final name
  // on an incomplete file.
  bool ok = weftline_core::detail::write_all(fd->get(), {bytes, text.size()}).has_value() &&
            weftline_core::detail::full_flush(fd->get()).has_value();
  fd->reset();
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    remove_quietly(tmp);
    return false;
  }
  (void)weftline_core::detail::flush_dir(*data_dir);
  // The new file is already in place, so a failed directory flush does not count as a failed save.
  return true;
}

}  // namespace quillmar_desktop::update_notice
