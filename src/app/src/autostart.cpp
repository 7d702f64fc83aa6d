// Start at login through an XDG autostart entry that this program owns alone: it is written
// whole (temporary file, flush, rename, directory flush), read only from its own place and
// removed to switch it off.
#include "quillmar_desktop/autostart.hpp"

#include <fcntl.h>
#include <glib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/env_path.hpp"
#include "weftline_protocol/utf8.hpp"

namespace quillmar_desktop::autostart {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxEntryBytes = 64 * 1024;
constexpr const char* kGroup = "Desktop Entry";

struct KeyFileFree {
  void operator()(GKeyFile* k) const { g_key_file_free(k); }
};
using KeyFile = std::unique_ptr<GKeyFile, KeyFileFree>;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and answers whether the close succeeded (a late write error shows here).
  bool close() { return ::close(std::exchange(fd_, -1)) == 0; }

 private:
  int fd_;
};

// $XDG_CONFIG_HOME/autostart/<bundle id>.desktop when that variable is absolute, else under
// $HOME/.config; none without either.
std::optional<fs::path> entry_path(const weftline_core::state::EnvLookup& env) {
  fs::path dir;
  if (auto config = absolute_var(env, "XDG_CONFIG_HOME")) {
    dir = *config / "autostart";
  } else if (auto home = absolute_var(env, "HOME")) {
    dir = *home / ".config" / "autostart";
  } else {
    return std::nullopt;
  }
  return dir / (std::string(context::identity.bundle_id) + ".desktop");
}

// Desktop-entry values are UTF-8 text without control characters; such a program path has no
// faithful Exec form.
bool representable(std::string_view program) {
  if (!weftline_protocol::utf8::valid(reinterpret_cast<const std::uint8_t*>(program.data()), program.size())) {
    return false;
  }
  for (char c : program) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  }
  return true;
}

// One Exec argument, quoted: inside the quotes '"', '`', '$' and '\\' are escaped, and '%' is
// doubled so that no field code is expanded. The key file adds its own escaping of backslashes
// when the value is stored.
std::string quoted(std::string_view arg) {
  std::string out = "\"";
  for (char c : arg) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  out += '"';
  return out;
}

// The program, then "--autostart". GLib's launcher checks that the Exec program exists before
// it expands "%%", so it would never start a program whose path holds a '%': such a path is
// handed to the shell as an argument instead, and the shell starts it with the same argv.
std::string exec_value(std::string_view program) {
  if (program.find('%') == std::string_view::npos) return quoted(program) + " --autostart";
  return "/bin/sh -c " + quoted("exec \"$0\" --autostart") + " " + quoted(program);
}

std::string entry_text(std::string_view program) {
  KeyFile file(g_key_file_new());
  const std::string name(context::identity.product_name);
  const std::string exec = exec_value(program);
  g_key_file_set_string(file.get(), kGroup, "Type", "Application");
  g_key_file_set_string(file.get(), kGroup, "Name", name.c_str());
  g_key_file_set_string(file.get(), kGroup, "Exec", exec.c_str());
  g_key_file_set_boolean(file.get(), kGroup, "Terminal", FALSE);
  g_key_file_set_boolean(file.get(), kGroup, "X-GNOME-Autostart-enabled", TRUE);
  gsize length = 0;
  std::unique_ptr<gchar, decltype(&g_free)> data(g_key_file_to_data(file.get(), &length, nullptr), g_free);
  return std::string(data.get(), length);
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool flush(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool flush_dir(const fs::path& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd.get() >= 0 && flush(fd.get());
}

// The entry appears whole or not at all: a temporary file beside it, flushed, renamed over it
// (replacing a link rather than writing through it), and the directory flushed.
bool write_entry(const fs::path& path, std::string_view text) {
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return false;
  std::string temp = (path.parent_path() / ("." + path.filename().string() + ".XXXXXX")).string();
  Fd fd(::mkostemp(temp.data(), O_CLOEXEC));
  if (fd.get() < 0) return false;
  const bool written = write_all(fd.get(), text) && flush(fd.get()) && fd.close() &&
                       ::rename(temp.c_str(), path.c_str()) == 0;
  if (!written) {
    ::unlink(temp.c_str());
    return false;
  }
  return flush_dir(path.parent_path());
}

bool remove_entry(const fs::path& path) {
  if (::unlink(path.c_str()) != 0) return errno == ENOENT;
  return flush_dir(path.parent_path());
}

// The entry's bytes when it is a regular file of at most 64 KiB (never through a link).
std::optional<std::string> read_entry(const fs::path& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string data(kMaxEntryBytes + 1, '\0');
  std::size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::read(fd.get(), data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got > kMaxEntryBytes) return std::nullopt;
  data.resize(got);
  return data;
}

// A boolean key that may be absent (then `absent`); a value that is not a boolean is odd.
std::optional<bool> flag(GKeyFile* file, const char* key, bool absent) {
  if (!g_key_file_has_key(file, kGroup, key, nullptr)) return absent;
  GError* error = nullptr;
  const gboolean value = g_key_file_get_boolean(file, kGroup, key, &error);
  if (error != nullptr) {
    g_error_free(error);
    return std::nullopt;
  }
  return value != FALSE;
}

}  // namespace

bool get(const weftline_core::state::EnvLookup& env) {
  const auto path = entry_path(env);
  if (!path) return false;
  const auto data = read_entry(*path);
  if (!data) return false;
  KeyFile file(g_key_file_new());
  GError* error = nullptr;
  if (!g_key_file_load_from_data(file.get(), data->data(), data->size(), G_KEY_FILE_NONE, &error)) {
    g_error_free(error);
    return false;
  }
  if (!g_key_file_has_key(file.get(), kGroup, "Exec", nullptr)) return false;
  const auto hidden = flag(file.get(), "Hidden", false);
  const auto enabled = flag(file.get(), "X-GNOME-Autostart-enabled", true);
  return hidden && enabled && !*hidden && *enabled;
}

Outcome set(bool enabled, const weftline_core::state::EnvLookup& env, const std::filesystem::path& program) {
  const auto path = entry_path(env);
  if (!path) return Outcome::Failed;
  if (!enabled) return remove_entry(*path) ? Outcome::Done : Outcome::Failed;
  const std::string& native = program.native();
  if (!program.is_absolute() || !representable(native)) return Outcome::Failed;
  return write_entry(*path, entry_text(native)) ? Outcome::Done : Outcome::Failed;
}

}  // namespace quillmar_desktop::autostart
