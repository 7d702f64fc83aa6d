/*
 * Tests opening a URL and revealing a file, with a recording shell script standing in for xdg-open
 * and a fake file manager on a private bus. Each test steers the code through PATH and
 * DBUS_SESSION_BUS_ADDRESS alone, so it must set them before the call. What happened is read back
 * from two places: the script's record files, which turn up some time after the start and are
 * waited for, and the list of ShowItems calls kept by the fake, which its own thread fills under a
 * lock.
 */
#include "quillmar_desktop/opener.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "private_bus.hpp"
#include "process_recorder.hpp"
#include "temp_dir.hpp"

namespace fs = std::filesystem;
namespace ts = weftline_core::test_support;
namespace qs = quillmar_desktop::test_support;
using quillmar_desktop::engine_bridge::TransferCommandError;

namespace {

// org.freedesktop.FileManager1 on a bus, served from a thread of its own; records ShowItems.
class FakeFileManager {
 public:
  struct Call {
    std::vector<std::string> uris;
    std::string startup_id;
  };

  // Blocks until serve() has reported success or failure. The thread borrows the local promise by
  // reference, so the constructor must not return before that report.
  explicit FakeFileManager(const std::string& address) {
    std::promise<bool> ready;
    auto started = ready.get_future();
    thread_ = std::thread([this, address, &ready] { serve(address, ready); });
    serving_ = started.get();
  }
  // A null loop_ means serve() gave up and its thread ends by itself, so the join is enough.
  // Otherwise the loop runs until this quit, and serve() drops its reference only afterwards, so
  // the pointer is still valid here.
  ~FakeFileManager() {
    if (loop_ != nullptr) g_main_loop_quit(loop_);
    thread_.join();
  }
  FakeFileManager(const FakeFileManager&) = delete;
  FakeFileManager& operator=(const FakeFileManager&) = delete;

  bool serving() const { return serving_; }
  // Returns a copy taken under the lock, because on_call() may append from the serving thread.
  std::vector<Call> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
    auto* fm = static_cast<FakeFileManager*>(self);
    if (std::string(method) == "ShowItems") {
      gchar** uris = nullptr;
      const gchar* startup = nullptr;
      // "^as" allocates a string array that must be released with g_strfreev, while "&s" borrows
      // from the parameters. Both are therefore copied into the Call before the handler ends.
      g_variant_get(parameters, "(^as&s)", &uris, &startup);
      Call call{{}, startup};
      for (gchar** u = uris; *u != nullptr; ++u) call.uris.emplace_back(*u);
      g_strfreev(uris);
      std::lock_guard lock(fm->mutex_);
      fm->calls_.push_back(std::move(call));
    }
    // The reply goes out after the call is stored, so a caller that waited for it finds its entry
    // in calls().
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void serve(const std::string& address, std::promise<bool>& ready) {
    GMainContext* context = g_main_context_new();
    // GDBus dispatches calls on the context that is thread-default when the object is registered.
    // Pushing this one first makes on_call() run in the loop below.
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
        "</method></interface></node>",
        nullptr);
    static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
    bool owned = false;
    if (bus != nullptr &&
        g_dbus_connection_register_object(bus, "/org/freedesktop/FileManager1", node->interfaces[0], &vtable, this,
                                          nullptr, nullptr) != 0) {
      // The object is registered before the name is requested, so anyone who sees the name owned
      // can already call ShowItems on it.
      GVariant* reply = g_dbus_connection_call_sync(
          bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
          g_variant_new("(su)", "org.freedesktop.FileManager1", 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE,
          -1, nullptr, nullptr);
      if (reply != nullptr) {
        guint32 result = 0;
        g_variant_get(reply, "(u)", &result);
        // The bus answers 1 when the caller has become the primary owner. Any other code, like a
        // missing reply, leaves owned false.
        owned = result == 1;
        g_variant_unref(reply);
      }
    }
    if (owned) {
      loop_ = g_main_loop_new(context, FALSE);
      // Ready only once the loop runs, so that quitting it can never come first.
      GSource* idle = g_idle_source_new();
      g_source_set_callback(
          idle,
          [](gpointer p) -> gboolean {
            static_cast<std::promise<bool>*>(p)->set_value(true);
            return G_SOURCE_REMOVE;
          },
          &ready, nullptr);
      // The context takes its own reference to the source, so ours can be dropped at once.
      g_source_attach(idle, context);
      g_source_unref(idle);
      g_main_loop_run(loop_);
      g_main_loop_unref(loop_);
    } else {
      // The failure has to be reported too, or the constructor would wait forever.
      ready.set_value(false);
    }
    if (bus != nullptr) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      g_object_unref(bus);
    }
    g_dbus_node_info_unref(node);
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
  }

  // Started in the constructor's body, when the members declared below it already exist.
  std::thread thread_;
  // Written by the serving thread before the promise is set and read by the destructor after the
  // constructor's wait, which orders the two without the mutex.
  GMainLoop* loop_ = nullptr;
  bool serving_ = false;
  std::mutex mutex_;
  std::vector<Call> calls_;
};

// Gives each test a folder with a recording xdg-open in bin and nothing at all in empty_bin, so
// the choice of PATH decides whether an opener can be found.
class Opening : public ::testing::Test {
 protected:
  // Must stay first, as the paths below are built from it during construction.
  ts::TempDir dir;
  fs::path bin = dir.path() / "bin";
  fs::path empty_bin = dir.path() / "empty";
  fs::path records = dir.path() / "records";
  // Read while the fixture is constructed, before a test replaces PATH.
  std::string system_path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "/usr/bin:/bin";

  void SetUp() override {
    fs::create_directories(empty_bin);
    fs::create_directories(bin);
    qs::write_recorder(bin / "xdg-open", records);
  }
  // PATH with the recording xdg-open first (the recorder itself needs the system's tools).
  std::string path_with_opener() const { return bin.string() + ":" + system_path; }
  // Expects `relative` to be percent-encoded already, and puts the temporary folder's path in
  // unescaped.
  std::string uri_of(const std::string& relative) const { return "file://" + dir.path().string() + "/" + relative; }
};

TEST_F(Opening, PageOpensWithTheUrlAloneAndIsReaped) {
  qs::ScopedEnv path("PATH", path_with_opener());
  const std::string url = "https://quillmar.app/help/?a=1&b=$HOME x";
  ASSERT_TRUE(quillmar_desktop::opener::open_url(url));
  const auto run = qs::first_run(records);
  ASSERT_TRUE(run);
  // The space, the & and $HOME would be split or expanded by a shell. Arriving as one unchanged
  // argument shows that none was involved.
  EXPECT_EQ(run->argv, (std::vector<std::string>{(bin / "xdg-open").string(), url}));
  EXPECT_EQ(run->stdio, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
  // A zombie keeps its /proc entry until its parent waits for it, so the entry's disappearance is
  // the proof of reaping.
  EXPECT_TRUE(qs::reaped(run->pid)) << "xdg-open left as a zombie";
}

TEST_F(Opening, PageWithoutAnOpenerFails) {
  qs::ScopedEnv path("PATH", empty_bin.string());
  EXPECT_FALSE(quillmar_desktop::opener::open_url("https://quillmar.app/help/"));
}

TEST_F(Opening, RevealAsksTheFileManagerForTheFile) {
  // Names that look like options are only ever a URI; xdg-open is not on PATH, so success
  // shows it was not needed.
  ts::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  FakeFileManager fm(bus.address());
  ASSERT_TRUE(fm.serving());
  qs::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  qs::ScopedEnv path("PATH", empty_bin.string());
  fs::create_directories(dir.path() / "in box");
  // Each name is paired with its encoded form: in "-n x%.txt" the space becomes %20 and the
  // percent sign %25, giving "-n%20x%25.txt".
  const struct {
    const char* name;
    const char* uri;
  } cases[] = {{"-n x%.txt", "in%20box/-n%20x%25.txt"}, {"--", "in%20box/--"}, {"plain", "in%20box/plain"}};
  for (const auto& c : cases) {
    std::ofstream(dir.path() / "in box" / c.name) << "x";
    EXPECT_TRUE(quillmar_desktop::transfer_ui::reveal(dir.path() / "in box" / c.name)) << c.name;
  }
  const auto calls = fm.calls();
  // Asserted, not expected, because the loop below uses the same index for both lists.
  ASSERT_EQ(calls.size(), std::size(cases));
  for (std::size_t i = 0; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].uris, std::vector<std::string>{uri_of(cases[i].uri)});
    EXPECT_EQ(calls[i].startup_id, "");
  }
}

TEST_F(Opening, RevealWithoutAFileManagerOpensOnlyTheFolder) {
  // Either a bus without the service or no reachable bus: xdg-open gets the folder, never the
  // file (which would start whatever handler the file's name picks).
  ts::PrivateBus bus(dir.path());
  ASSERT_FALSE(bus.address().empty());
  fs::create_directories(dir.path() / "in box");
  const auto file = dir.path() / "in box" / "-rf.desktop";
  std::ofstream(file) << "x";
  qs::ScopedEnv path("PATH", path_with_opener());
  for (const std::string& address : {bus.address(), "unix:path=" + (dir.path() / "no-bus").string()}) {
    // first_run() returns whatever record it finds, so the previous pass's must go first. The
    // folder is made again because the script does not create it.
    fs::remove_all(records);
    fs::create_directories(records);
    qs::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", address);
    ASSERT_TRUE(quillmar_desktop::transfer_ui::reveal(file)) << address;
    const auto run = qs::first_run(records);
    ASSERT_TRUE(run) << address;
    EXPECT_EQ(run->argv, (std::vector<std::string>{(bin / "xdg-open").string(), uri_of("in%20box")})) << address;
    EXPECT_EQ(run->stdio, (std::vector<std::string>{"/dev/null", "/dev/null", "/dev/null"}));
    EXPECT_TRUE(qs::reaped(run->pid));
  }

  // Nothing to start at all is a local failure.
  qs::ScopedEnv env("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // Hides the recorder set by `path` above. The two are undone in reverse order, so the nesting
  // restores PATH correctly.
  qs::ScopedEnv no_opener("PATH", empty_bin.string());
  EXPECT_EQ(quillmar_desktop::transfer_ui::reveal(file),
            std::unexpected(TransferCommandError{TransferCommandError::Kind::Local, {}}));
}

TEST_F(Opening, RevealOfAMissingFileIsRefusedAndStartsNothing) {
  ts::PrivateBus bus(dir.path());
  FakeFileManager fm(bus.address());
  // The fake has to be reachable, or the empty call list at the end would prove nothing.
  ASSERT_TRUE(fm.serving());
  qs::ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", bus.address());
  // Without xdg-open a started fallback would answer Local, not the refusal.
  qs::ScopedEnv path("PATH", empty_bin.string());
  const auto file = dir.path() / "gone.txt";
  std::ofstream(file) << "x";
  fs::remove(file);
  // A link whose target does not exist is refused just like a missing file, although the link
  // itself is there.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  for (const auto& p : {file, dir.path() / "dangling"}) {
    EXPECT_EQ(quillmar_desktop::transfer_ui::reveal(p),
              std::unexpected(TransferCommandError{TransferCommandError::Kind::Refused, "E_NOT_FOUND"}))
        << p;
  }
  EXPECT_TRUE(fm.calls().empty());
}

}  // namespace
