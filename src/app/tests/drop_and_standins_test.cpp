#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "app_fixture.hpp"
#include "quillmar_desktop/transfer_ui/staging.hpp"
#include "weftline_log/log.hpp"

namespace {

using namespace app_test;
namespace fs = std::filesystem;
using Answer = std::pair<std::string, std::string>;

struct TempDir {
  fs::path path;
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "quillmar-drop-XXXXXX").string();
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

TEST(Drop, ClassifiesByWhatPathsPointToAndStagesFilesUnderTheirOwnPaths) {
  AppFixture f;
  TempDir dir;
  const auto file = dir.path / "a.txt";
  std::ofstream(file) << "x";
  const auto folder = dir.path / "folder";
  fs::create_directory(folder);
  const auto link = dir.path / "link-to-file";
  fs::create_symlink(file, link);
  const auto dangling = dir.path / "dangling";
  fs::create_symlink(dir.path / "missing", dangling);
  const auto fifo = dir.path / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);  // only stat'ed: opening it would block
  const auto socket_path = dir.path / "sock";
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  qd::transfer_ui::classify_drop(f.app, {file, folder, link, dangling, fifo, socket_path, dir.path / "gone"});
  ::close(s);
  EXPECT_EQ(
      f.shell->events(),
      (std::vector<std::pair<std::string, std::string>>{{"transfer-drop", R"({"dropId":1,"files":2,"folders":1})"}}));
  auto staged = f.app.staging->take_drop(1);
  ASSERT_TRUE(staged);
  EXPECT_EQ(staged->files, (std::vector<fs::path>{file, link}));

  // Ids follow one another, and a folder choice in between takes one of them.
  qd::transfer_ui::classify_drop(f.app, {folder});
  f.shell->script_folder(folder);
  EXPECT_EQ(parsed(f.call("transfer_choose_folder").second)["id"], 3);
  qd::transfer_ui::classify_drop(f.app, {file});
  const auto events = f.shell->events();
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].second, R"({"dropId":2,"files":0,"folders":1})");
  EXPECT_EQ(events[2].second, R"({"dropId":4,"files":1,"folders":0})");
  EXPECT_FALSE(f.app.staging->take_drop(2));  // replaced by the newer drop
  EXPECT_TRUE(f.app.staging->take_drop(4));

  f.app.staging.reset();  // not registered: nothing is staged or announced
  qd::transfer_ui::classify_drop(f.app, {file});
  EXPECT_EQ(f.shell->events().size(), 3u);
}

TEST(Services, WithoutDesktopFacilitiesRunTheirDegradedPaths) {
  AppFixture f;
  auto services = qd::make_services(f.shell, std::nullopt);
  f.app.send = services.send;
  f.app.notice = services.notice;
  f.app.tray = services.tray;

  // The real tray, without an indicator to show it in.
  weftline_log::CaptureSink logs;
  EXPECT_FALSE(services.tray->install({}));
  ASSERT_EQ(logs.find("the tray icon could not be created").size(), 1u);
  EXPECT_EQ(logs.find("the tray icon could not be created")[0].target, "quillmar_desktop::tray");
  EXPECT_EQ(f.call("tray_status"), (Answer{"resolve", "\"unavailable\""}));

  // The send flow is the real one, without a data directory: nothing to load, nothing saved.
  EXPECT_EQ(f.call("default_target_get"), (Answer{"resolve", R"({"defaultPeer":null,"lastUsed":null})"}));
  EXPECT_EQ(f.call("default_target_set", R"({"peerId":null})"), (Answer{"resolve", "null"}));
  f.set_phase_running_with({});
  f.app.staging->set_drop({f.app.staging->next_id(), {"/d/one"}});
  EXPECT_EQ(f.call("send_dropped_start", R"({"dropId":1,"folders":0})"), (Answer{"resolve", "null"}));
  EXPECT_EQ(
      f.shell->events(),
      (std::vector<std::pair<std::string, std::string>>{{"send-choose", R"({"id":1,"files":1,"firstName":"one"})"}}));

  // The update notice is the real one: without a data directory nothing can be saved.
  EXPECT_EQ(f.call("update_notice_set_enabled", R"({"enabled":true})"), (Answer{"object", R"({"error":"storage"})"}));
  auto offer = parsed(f.call("update_notice_dismiss", R"({"kind":"offer"})").second);
  EXPECT_EQ(offer["offer"], false);
  EXPECT_EQ(offer["enabled"], false);
  const auto events = f.shell->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "update-notice-state");
  EXPECT_EQ(parsed(events.back().second), offer);
}

TEST(NoticeCommands, RunTheirOperationAndAnswerItsView) {
  AppFixture f;
  EXPECT_EQ(f.call("update_notice_set_enabled", R"({"enabled":false})").second, R"({"seq":1,"op":"disable"})");
  EXPECT_EQ(f.call("update_notice_dismiss", R"({"kind":"notice"})").second, R"({"seq":2,"op":"dismiss notice"})");
  EXPECT_EQ(f.call("update_notice_check_now").second, R"({"seq":3,"op":"check"})");
  for (auto [name, args] :
       std::vector<std::pair<const char*, const char*>>{{"update_notice_set_enabled", R"({"enabled":"no"})"},
                                                        {"update_notice_dismiss", R"({"kind":"banner"})"},
                                                        {"update_notice_dismiss", "{}"}})
    EXPECT_EQ(f.call(name, args).first, "text") << name << args;
  EXPECT_EQ(f.notice->taken().size(), 3u);
  EXPECT_EQ(f.call("update_install_apply"), (Answer{"object", R"({"error":"unsupported"})"}));
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":1})").first, "text");

  f.app.notice.reset();
  EXPECT_EQ(f.call("update_notice_get"),
            (Answer{"text", "state `notice` is not managed for command `update_notice_get`"}));
}

}  // namespace
