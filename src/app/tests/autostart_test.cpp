/*
 * Checks switching autostart on and off and reading it back, on real files in a temporary folder.
 * The environment is a lookup function over a map, so the tests decide where the entry belongs
 * without touching the process's own variables. One test has GLib launch the written entry and
 * compares the arguments the program received; others write entries by hand and look only at what
 * get makes of them.
 */
#include "quillmar_desktop/autostart.hpp"

#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "process_recorder.hpp"
#include "temp_dir.hpp"

namespace autostart = quillmar_desktop::autostart;
namespace fs = std::filesystem;
namespace ts = weftline_core::test_support;
namespace qs = quillmar_desktop::test_support;

namespace {

// The lookup owns its map. A missing name reads as unset, while a name mapped to "" reads as set
// but empty, a difference the tests can use.
weftline_core::state::EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(std::string(name));
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string read_file(const fs::path& p) {
  // A file that cannot be opened reads as "", so this can also be used in failure messages.
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Each member is built from the one before it, dir, config, entry, env, so their order must stay.
class Autostart : public ::testing::Test {
 protected:
  ts::TempDir dir;
  fs::path config = dir.path() / "config";
  fs::path entry = config / "autostart" / "app.quillmar.desktop.desktop";
  weftline_core::state::EnvLookup env = env_of({{"XDG_CONFIG_HOME", config.string()}, {"HOME", "/nonexistent"}});

  void write_entry(const std::string& text) {
    fs::create_directories(entry.parent_path());
    // Replaces any earlier text, and the temporary stream is closed at the end of the statement,
    // so the file is complete before it is read.
    std::ofstream(entry, std::ios::binary) << text;
  }
};

TEST_F(Autostart, EntryLaunchesTheProgramAtAnOddPathWithOnlyTheFlag) {
  // The program lives where the characters that are special to the Exec line occur, with and
  // without a '%'; GLib's own launcher must start it with exactly [path, "--autostart"].
  const char* names[] = {"odd dir %f $HOME \"q\" `b` \\x/quill mar %u\\$x", "odd dir $HOME \"q\" `b` \\x/quill mar"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const char* name = names[i];
    // The names contain a '/', so both the folder and the program get odd characters and the
    // folder has to be created first.
    const fs::path program = dir.path() / name;
    // A folder for each round, so the second round cannot find the first program's run.
    const fs::path records = dir.path() / "records" / std::to_string(i);
    fs::create_directories(program.parent_path());
    qs::write_recorder(program, records);

    ASSERT_EQ(autostart::set(true, env, program), autostart::Outcome::Done) << name;
    EXPECT_TRUE(autostart::get(env));
    // Written whole: the entry and nothing else (no temporary file left beside it).
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(entry.parent_path())) files.push_back(e.path());
    EXPECT_EQ(files, std::vector<fs::path>{entry});

    GDesktopAppInfo* info = g_desktop_app_info_new_from_filename(entry.c_str());
    ASSERT_NE(info, nullptr) << read_file(entry);
    GError* error = nullptr;
    // Launched without files: a "%f" or "%u" left unescaped in the entry would be taken as a field
    // code and vanish from the path, and the comparison of the arguments below would fail.
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, nullptr, &error);
    // Released before the assertion, which leaves the function when it fails.
    g_object_unref(info);
    ASSERT_TRUE(launched) << (error != nullptr ? error->message : "");

    const auto run = qs::first_run(records);
    ASSERT_TRUE(run) << read_file(entry);
    EXPECT_EQ(run->argv, (std::vector<std::string>{program.string(), "--autostart"})) << read_file(entry);
  }

  // Switching off removes the entry, and again when it is already gone.
  EXPECT_EQ(autostart::set(false, env, "/usr/bin/quillmar-desktop"), autostart::Outcome::Done);
  EXPECT_FALSE(fs::exists(entry));
  EXPECT_FALSE(autostart::get(env));
  EXPECT_EQ(autostart::set(false, env, "/usr/bin/quillmar-desktop"), autostart::Outcome::Done);
}

TEST_F(Autostart, ProgramPathsWithoutAFaithfulExecFormFail) {
  // A byte that is not UTF-8, a line break, which would end the Exec line early, and a path that
  // is not absolute.
  for (const std::string& bad : {std::string("/opt/q\xff/quillmar"), std::string("/opt/q\nx/quillmar"),
                                std::string("relative/quillmar")}) {
    EXPECT_EQ(autostart::set(true, env, fs::path(bad)), autostart::Outcome::Failed) << bad;
  }
  // A refusal must come before anything is written.
  EXPECT_FALSE(fs::exists(entry));
}

TEST_F(Autostart, EntryPlace) {
  // A relative XDG_CONFIG_HOME is ignored for HOME's .config; with neither, nothing is written.
  const auto home = dir.path() / "home";
  const auto relative = env_of({{"XDG_CONFIG_HOME", "config"}, {"HOME", home.string()}});
  ASSERT_EQ(autostart::set(true, relative, "/usr/bin/quillmar-desktop"), autostart::Outcome::Done);
  EXPECT_TRUE(fs::is_regular_file(home / ".config/autostart/app.quillmar.desktop.desktop"));
  EXPECT_TRUE(autostart::get(relative));

  // An empty HOME counts as no home at all.
  const auto none = env_of({{"HOME", ""}});
  EXPECT_EQ(autostart::set(true, none, "/usr/bin/quillmar-desktop"), autostart::Outcome::Failed);
  EXPECT_FALSE(autostart::get(none));
}

TEST_F(Autostart, ReadsOnlyAPlainEnabledEntryAsEnabled) {
  // Reads as enabled on its own, so each case below turns on what it adds or takes away. The
  // padding leaves out two bytes for the '#' and the line break, so the file has exactly the size
  // asked for.
  const std::string head = "[Desktop Entry]\nType=Application\nName=quillmar\nExec=/usr/bin/quillmar --autostart\n";
  // Padded by one comment line to an exact size.
  auto sized = [&](std::size_t size) { return head + "#" + std::string(size - head.size() - 2, 'x') + "\n"; };
  const struct {
    const char* name;
    std::string text;
    bool enabled;
  } cases[] = {
      {"plain", head, true},
      {"enabled by the GNOME key", head + "X-GNOME-Autostart-enabled=true\n", true},
      {"hidden", head + "Hidden=true\n", false},
      {"disabled by the GNOME key", head + "X-GNOME-Autostart-enabled=false\n", false},
      {"a flag that is not a boolean", head + "Hidden=yes\n", false},
      {"no Exec", "[Desktop Entry]\nType=Application\nName=quillmar\n", false},
      {"another group only", "[Other]\nExec=/usr/bin/quillmar\n", false},
      {"not a key file", "Exec=/usr/bin/quillmar\n\x01\x02", false},
      {"empty", "", false},
      {"exactly 64 KiB", sized(64 * 1024), true},
      {"one byte more", sized(64 * 1024 + 1), false},
  };
  // All cases go through the same path, each overwriting the one before.
  for (const auto& c : cases) {
    write_entry(c.text);
    EXPECT_EQ(autostart::get(env), c.enabled) << c.name;
  }
}

TEST_F(Autostart, ReadsNothingButARegularFileAtItsOwnPath) {
  // A link to a good entry and a folder in its place read as not enabled; writing replaces the
  // link instead of writing through it.
  const auto elsewhere = dir.path() / "elsewhere.desktop";
  std::ofstream(elsewhere) << "[Desktop Entry]\nType=Application\nName=x\nExec=/usr/bin/x\n";
  fs::create_directories(entry.parent_path());
  fs::create_symlink(elsewhere, entry);
  // The link's target is a complete entry, so the answer comes from the link and not from the text
  // behind it.
  EXPECT_FALSE(autostart::get(env));
  ASSERT_EQ(autostart::set(true, env, "/usr/bin/quillmar-desktop"), autostart::Outcome::Done);
  EXPECT_FALSE(fs::is_symlink(entry));
  // The target still has its old text, so the write did not go through the link.
  EXPECT_EQ(read_file(elsewhere), "[Desktop Entry]\nType=Application\nName=x\nExec=/usr/bin/x\n");

  // By now a regular file stands here, and it has to go before a folder can take its name.
  fs::remove(entry);
  fs::create_directory(entry);
  EXPECT_FALSE(autostart::get(env));
  // Unlike an entry that is already gone, a folder in its place makes switching off fail.
  EXPECT_EQ(autostart::set(false, env, "/usr/bin/quillmar-desktop"), autostart::Outcome::Failed);
}

}  // namespace
