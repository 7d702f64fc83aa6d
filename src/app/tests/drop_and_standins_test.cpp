/*
 * Tests what happens to dropped paths, how services behave when no desktop facilities stand behind
 * them, and the notice, autostart and page commands. Commands run through the fixture's call,
 * which takes a name and JSON arguments and returns the outcome kind with its body text. The
 * surroundings are real: file system entries in a temporary directory, environment variables, and
 * a recorder program found through PATH. State builds up within a test, so expected drop ids,
 * event counts and seq numbers hold only in the written order of calls.
 */
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <fstream>

#include "app_fixture.hpp"
#include "process_recorder.hpp"
#include "quillmar_desktop/context/context.hpp"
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
    // mkdtemp overwrites the X characters in place, so the template has to live in a modifiable
    // string, not in a temporary or a literal.
    path = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // The error_code overload keeps a failed cleanup from throwing out of the destructor, which
    // would end the whole test program.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

// Of the seven paths, the file and the link to it count as files and the folder as a folder. The
// dangling link, fifo, socket and missing path count as neither, which gives 2 and 1.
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
  // Binding is what creates the socket entry on disk, and the entry outlasts the closed
  // descriptor.
  const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy stops one byte short of the array, so the zero from the initialiser stays as
  // terminator.
  std::strncpy(addr.sun_path, socket_path.c_str(), sizeof(addr.sun_path) - 1);
  ASSERT_EQ(::bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);

  qd::transfer_ui::classify_drop(f.app, {file, folder, link, dangling, fifo, socket_path, dir.path / "gone"});
  ::close(s);
  EXPECT_EQ(
      f.shell->events(),
      (std::vector<std::pair<std::string, std::string>>{{"transfer-drop", R"({"dropId":1,"files":2,"folders":1})"}}));
  auto staged = f.app.staging->take_drop(1);
  ASSERT_TRUE(staged);
  // The link is staged under its own path, not its target's, and the folder is counted in the
  // event but missing from the list.
  EXPECT_EQ(staged->files, (std::vector<fs::path>{file, link}));

  // Ids follow one another, and a folder choice in between takes one of them.
  qd::transfer_ui::classify_drop(f.app, {folder});
  f.shell->script_folder(folder);
  // All three sources draw on one counter: drop 1, the folder-only drop 2, this choice 3, and the
  // next drop 4.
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
  // Commands look their services up in f.app, so swapping the pointers sends the calls below to
  // the real ones. The fixture's staging stays in use.
  f.app.send = services.send;
  f.app.notice = services.notice;
  f.app.tray = services.tray;

  // The real tray, without an indicator to show it in.
  weftline_log::CaptureSink logs;
  // The failure shows twice, as a false result and as one log record, which the sink catches
  // because it was created first.
  EXPECT_FALSE(services.tray->install({}));
  ASSERT_EQ(logs.find("the tray icon could not be created").size(), 1u);
  EXPECT_EQ(logs.find("the tray icon could not be created")[0].target, "quillmar_desktop::tray");
  EXPECT_EQ(f.call("tray_status"), (Answer{"resolve", "\"unavailable\""}));

  // The send flow is the real one, without a data directory: nothing to load, nothing saved.
  EXPECT_EQ(f.call("default_target_get"), (Answer{"resolve", R"({"defaultPeer":null,"lastUsed":null})"}));
  EXPECT_EQ(f.call("default_target_set", R"({"peerId":null})"), (Answer{"resolve", "null"}));
  f.set_phase_running_with({});
  // Staging is filled directly, without classify_drop, so no transfer-drop event precedes
  // send-choose. The first id of a new fixture is 1, which the call then names as dropId.
  f.app.staging->set_drop({f.app.staging->next_id(), {"/d/one"}});
  EXPECT_EQ(f.call("send_dropped_start", R"({"dropId":1,"folders":0})"), (Answer{"resolve", "null"}));
  EXPECT_EQ(
      f.shell->events(),
      (std::vector<std::pair<std::string, std::string>>{{"send-choose", R"({"id":1,"files":1,"firstName":"one"})"}}));

  // The update notice is the real one: without a data directory nothing can be saved.
  EXPECT_EQ(f.call("update_notice_set_enabled", R"({"enabled":true})"), (Answer{"object", R"({"error":"storage"})"}));
  auto offer = parsed(f.call("update_notice_dismiss", R"({"kind":"offer"})").second);
  EXPECT_EQ(offer["offer"], false);
  // Still off: the refused switch above changed nothing in the view.
  EXPECT_EQ(offer["enabled"], false);
  const auto events = f.shell->events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().first, "update-notice-state");
  // The view a command answers is also the body of the last event, so the page sees the same state
  // by either route.
  EXPECT_EQ(parsed(events.back().second), offer);
}

TEST(NoticeCommands, RunTheirOperationAndAnswerItsView) {
  AppFixture f;
  EXPECT_EQ(f.call("update_notice_set_enabled", R"({"enabled":false})").second, R"({"seq":1,"op":"disable"})");
  EXPECT_EQ(f.call("update_notice_dismiss", R"({"kind":"notice"})").second, R"({"seq":2,"op":"dismiss notice"})");
  EXPECT_EQ(f.call("update_notice_check_now").second, R"({"seq":3,"op":"check"})");
  // A wrong type, an unknown kind and a missing kind are each refused while the arguments are
  // read, so none of them reaches the notice and its count stays at 3.
  for (auto [name, args] :
       std::vector<std::pair<const char*, const char*>>{{"update_notice_set_enabled", R"({"enabled":"no"})"},
                                                        {"update_notice_dismiss", R"({"kind":"banner"})"},
                                                        {"update_notice_dismiss", "{}"}})
    EXPECT_EQ(f.call(name, args).first, "text") << name << args;
  EXPECT_EQ(f.notice->taken().size(), 3u);
  EXPECT_EQ(f.call("update_install_apply"), (Answer{"object", R"({"error":"unsupported"})"}));
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":1})").first, "text");

  // Without the state, the command answers a text naming what is missing, not an error object.
  f.app.notice.reset();
  EXPECT_EQ(f.call("update_notice_get"),
            (Answer{"text", "state `notice` is not managed for command `update_notice_get`"}));
}

namespace qs = quillmar_desktop::test_support;

TEST(AutostartCommands, TurnTheEntryOnAndOffAndReadIt) {
  AppFixture f;
  TempDir dir;
  // Points the configuration at the temporary directory, so the user's own autostart entry is left
  // alone. The directory does not exist yet, and turning the entry on has to create it.
  qs::ScopedEnv config("XDG_CONFIG_HOME", (dir.path / "config").string());
  const auto entry = dir.path / "config" / "autostart" / "app.quillmar.desktop.desktop";
  EXPECT_EQ(f.call("autostart_get"), (Answer{"resolve", "false"}));
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":true})"), (Answer{"resolve", "null"}));
  ASSERT_TRUE(fs::exists(entry));
  // The entry starts this very program, with the flag that keeps its window hidden.
  std::ifstream in(entry);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // /proc/self/exe links to the running binary. The newline in the searched text makes --autostart
  // the last thing on its line.
  EXPECT_NE(text.find("Exec=\"" + fs::read_symlink("/proc/self/exe").string() + "\" --autostart\n"), std::string::npos)
      << text;
  EXPECT_EQ(f.call("autostart_get"), (Answer{"resolve", "true"}));
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":false})"), (Answer{"resolve", "null"}));
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_EQ(f.call("autostart_get"), (Answer{"resolve", "false"}));
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":false})"), (Answer{"resolve", "null"}));  // nothing to remove

  // Nowhere to keep an entry: turning it on fails, and it reads as off.
  qs::ScopedEnv no_config("XDG_CONFIG_HOME", std::nullopt);
  // Both variables must go, because an unset XDG_CONFIG_HOME falls back to .config under HOME.
  qs::ScopedEnv no_home("HOME", std::nullopt);
  EXPECT_EQ(f.call("autostart_set", R"({"enabled":true})"), (Answer{"object", R"({"error":"failed"})"}));
  EXPECT_EQ(f.call("autostart_get"), (Answer{"resolve", "false"}));
}

TEST(PageCommands, EachOpensItsPageOfTheSiteAndFailsWithoutAnOpener) {
  AppFixture f;
  TempDir dir;
  const auto bin = dir.path / "bin";
  fs::create_directories(bin);
  const char* system = std::getenv("PATH");
  // Copied before PATH is changed, since the pointer from getenv may not survive a change to the
  // environment.
  const std::string system_path = system ? system : "/usr/bin:/bin";
  const std::vector<std::pair<std::string, std::string>> pages{
      {"update_notice_open_help_page", "/help/"},
      {"update_notice_open_terms_page", "/legal/terms/"},
      {"update_notice_open_privacy_page", "/privacy/desktop/"},
      {"update_notice_open_download_page", "/download/"},
  };
  for (const auto& [command, path] : pages) {
    SCOPED_TRACE(command);
    // One record file per command, so first_run cannot pick up the run of an earlier page.
    const auto records = dir.path / ("runs-" + command);
    qs::write_recorder(bin / "xdg-open", records);
    // The recorder's directory comes first and so wins over an installed xdg-open, while ordinary
    // programs stay reachable behind it.
    qs::ScopedEnv with_opener("PATH", bin.string() + ":" + system_path);
    EXPECT_EQ(f.call(command), (Answer{"resolve", "null"}));
    const auto run = qs::first_run(records);
    ASSERT_TRUE(run);
    EXPECT_EQ(run->argv,
              (std::vector<std::string>{(bin / "xdg-open").string(),
                                        "https://" + std::string(quillmar_desktop::context::site_host) + path}));
  }
  // This directory was never created, so the search for xdg-open finds nothing.
  qs::ScopedEnv without_opener("PATH", (dir.path / "nothing").string());
  EXPECT_EQ(f.call("update_notice_open_privacy_page"), (Answer{"object", R"({"error":"opener"})"}));
}

}  // namespace
