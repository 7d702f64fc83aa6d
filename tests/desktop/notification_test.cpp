// The notifier through the real libnotify port, seen by the test notification server on a
// private session bus that this process starts for itself.
#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "desktop_harness.hpp"
#include "quillmar_desktop/notify.hpp"
#include "quillmar_desktop/shell/notifications.hpp"
#include "weftline_log/log.hpp"

namespace {

using app_test::offer_of;
using desktop_test::read_line;
using desktop_test::spawn;
using desktop_test::stop;
using Json = nlohmann::json;
namespace notify = quillmar_desktop::notify;
using namespace std::chrono_literals;

// Outside processes: real-time limits, generous for a loaded sanitizer build.
constexpr auto kLimit = 60s;

// One bus for the whole process: GLib keeps its session-bus connection for the process's life,
// so the address is set before the first notification and never changes.
class BusEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override {
    char tmpl[] = "/tmp/quillmar-notify-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    int p[2];
    ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
    bus_ = spawn({"dbus-daemon", "--session", "--nofork", "--print-address=" + std::to_string(p[1])},
                 {"PATH=/usr/bin:/bin", "HOME=" + dir_}, std::filesystem::path(dir_) / "dbus.log", p[1]);
    ::close(p[1]);
    address_ = read_line(p[0], kLimit);
    ::close(p[0]);
    ASSERT_FALSE(address_.empty()) << "dbus-daemon did not start";
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
  }
  void TearDown() override {
    stop(bus_);
    std::filesystem::remove_all(dir_);
  }
  static const std::string& address() { return address_; }

 private:
  std::string dir_;
  pid_t bus_ = -1;
  static inline std::string address_;
};

[[maybe_unused]] auto* const bus_environment = ::testing::AddGlobalTestEnvironment(new BusEnvironment);

// One round trip on this process's bus connection. Its messages are read in order, so when the
// answer is here the news of the service's new owner has reached libnotify's proxy: without
// it, a call could still go to the server of the previous test.
void sync_with_bus() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  ASSERT_NE(bus, nullptr);
  GVariant* id = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                             "org.freedesktop.DBus", "GetId", nullptr, nullptr,
                                             G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  ASSERT_NE(id, nullptr);
  g_variant_unref(id);
  g_object_unref(bus);
}

// The test server, its output read through a pipe.
class Server {
 public:
  explicit Server(std::vector<std::string> flags) {
    std::vector<std::string> argv{QUILLMAR_NOTIFICATION_SERVER_PATH, "--bus", BusEnvironment::address()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const auto c = test_spawn::start(std::move(argv), {.out = true});
    if (c.pid < 0) return;
    pid_ = c.pid;
    out_ = c.out;
    owned_ = Json::parse(read_line(out_, kLimit), nullptr, false) == Json{{"owned", "org.freedesktop.Notifications"}};
    if (owned_) sync_with_bus();
  }
  ~Server() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    ::close(out_);
  }
  bool owned() const { return owned_; }

  // The next Notify call the server took; null when none came in time.
  Json next() const { return Json::parse(read_line(out_, kLimit), nullptr, false); }
  // Whether another line is already waiting. A shown notification's line is written before
  // the call is answered, so once the notifier is gone every line is there.
  bool more() const {
    pollfd p{out_, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool owned_ = false;
};

void expect_plain(const Json& call, const std::string& summary, const std::string& body) {
  EXPECT_EQ(call.value("summary", ""), summary) << call;
  EXPECT_EQ(call.value("body", "-"), body) << call;
  EXPECT_EQ(call.value("actions", Json()), Json::array()) << call;
  EXPECT_EQ(call.value("app_icon", "-"), "") << call;
  for (const auto& key : call.value("hints", Json::array()))
    for (const char* image : {"image-data", "image_data", "image-path", "image_path", "icon_data"})
      EXPECT_NE(key, image) << call;
}

TEST(LibnotifyPort, ShowsEachKindAsTitleAndBodyOnly) {
  Server server({});
  ASSERT_TRUE(server.owned());
  auto shell = std::make_shared<app_test::RecordingShell>();
  {
    notify::Notifications n(quillmar_desktop::shell::make_libnotify_port(), shell);
    shell->set_focused(true);
    n.offer(offer_of("seen.txt", 1), std::string("Desk"));  // the user is looking: not shown
    shell->set_focused(false);
    n.offer(offer_of("a.txt", 1024), std::string("Desk"));
    n.clipboard(std::string("Desk"), 2048);
    n.tray_answer("Clipboard sent to Desk");
  }
  expect_plain(server.next(), "Incoming file", "Desk wants to send a.txt (1 KiB).");
  expect_plain(server.next(), "Clipboard updated", "From Desk \u00b7 2 KiB");
  expect_plain(server.next(), "Clipboard sent to Desk", "");
  EXPECT_FALSE(server.more());
}

TEST(LibnotifyPort, BodiesAreEscapedWhenTheServerListsBodyMarkup) {
  for (const bool markup : {false, true}) {
    Server server(markup ? std::vector<std::string>{"--markup"} : std::vector<std::string>{});
    ASSERT_TRUE(server.owned());
    {
      notify::Notifications n(quillmar_desktop::shell::make_libnotify_port(),
                              std::make_shared<app_test::RecordingShell>());
      n.offer(offer_of("a.txt", 1024), std::string("<b>&"));
    }
    const auto call = server.next();
    EXPECT_EQ(call.value("body", ""),
              markup ? "&lt;b&gt;&amp; wants to send a.txt (1 KiB)." : "<b>& wants to send a.txt (1 KiB).")
        << call;
  }
}

TEST(LibnotifyPort, AServerErrorGivesTheWarningOfItsKind) {
  Server server({"--fail"});
  ASSERT_TRUE(server.owned());
  weftline_log::CaptureSink logs;
  {
    notify::Notifications n(quillmar_desktop::shell::make_libnotify_port(),
                            std::make_shared<app_test::RecordingShell>());
    n.offer(offer_of("a.txt", 1), std::nullopt);
    n.clipboard(std::nullopt, 5);
    n.tray_answer("answer");
  }
  for (int i = 0; i < 3; ++i) EXPECT_FALSE(server.next().is_discarded());
  std::vector<std::string> warnings;
  for (const auto& r : logs.records())
    if (r.target == "quillmar_desktop::notify" && r.level == weftline_log::Level::warn) warnings.push_back(r.message);
  EXPECT_EQ(warnings, (std::vector<std::string>{"the notification of an offer could not be shown",
                                                "the clipboard notification could not be shown",
                                                "the notification of a tray answer could not be shown"}));
}

}  // namespace
