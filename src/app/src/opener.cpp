// Opening web pages with the desktop's opener and showing received files in the file manager.
// A received file is never handed to the opener: its name and type are the peer's choice, so
// opening it would start whatever handler the peer picked. Without a file manager on the bus
// only its folder is opened.
#include "quillmar_desktop/opener.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quillmar_desktop {
namespace {

namespace fs = std::filesystem;

// How long the file manager may take to answer, including being started by the bus.
constexpr int kFileManagerTimeoutMs = 5000;

// Starts `program`, searched on PATH, with exactly `args`: standard input, output and error on
// /dev/null, no other inherited descriptor, default signal handling, in a session of its own.
// A detached thread reaps it. False when it cannot be started.
bool start_detached(const char* program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSID);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, program, &actions, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  try {
    std::thread([pid] {
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

std::optional<std::string> file_uri(const fs::path& path) {
  std::unique_ptr<gchar, decltype(&g_free)> uri(g_filename_to_uri(path.c_str(), nullptr, nullptr), g_free);
  if (!uri) return std::nullopt;
  return std::string(uri.get());
}

// Asks org.freedesktop.FileManager1 on the session bus to show the file. A connection of its
// own each time: no state is kept, and the bus in effect is the one the environment names now.
bool show_in_file_manager(const std::string& uri) {
  GError* error = nullptr;
  std::unique_ptr<gchar, decltype(&g_free)> address(g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error),
                                                    g_free);
  if (!address) {
    g_error_free(error);
    return false;
  }
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      address.get(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) {
    g_error_free(error);
    return false;
  }
  const gchar* uris[] = {uri.c_str(), nullptr};
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                                                "org.freedesktop.FileManager1", "ShowItems",
                                                g_variant_new("(^ass)", uris, ""), G_VARIANT_TYPE_UNIT,
                                                G_DBUS_CALL_FLAGS_NONE, kFileManagerTimeoutMs, nullptr, &error);
  const bool shown = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  if (error != nullptr) g_error_free(error);
  g_dbus_connection_close_sync(bus, nullptr, nullptr);
  g_object_unref(bus);
  return shown;
}

}  // namespace

namespace opener {

bool open_url(std::string_view url) { return start_detached("xdg-open", {std::string(url)}); }

}  // namespace opener

namespace transfer_ui {

std::expected<void, engine_bridge::TransferCommandError> reveal(const std::filesystem::path& file) {
  using Kind = engine_bridge::TransferCommandError::Kind;
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    return std::unexpected(engine_bridge::TransferCommandError{Kind::Refused, "E_NOT_FOUND"});
  }
  std::error_code ec;
  fs::path path = fs::absolute(file, ec).lexically_normal();
  if (ec) return std::unexpected(engine_bridge::TransferCommandError{Kind::Local, {}});
  if (!path.has_filename()) path = path.parent_path();  // "/dir/" names "/dir"

  if (auto uri = file_uri(path); uri && show_in_file_manager(*uri)) return {};
  auto folder = file_uri(path.parent_path());
  if (!folder || !start_detached("xdg-open", {*folder})) {
    return std::unexpected(engine_bridge::TransferCommandError{Kind::Local, {}});
  }
  return {};
}

}  // namespace transfer_ui
}  // namespace quillmar_desktop
