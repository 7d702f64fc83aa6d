/*
 * Checks how the shell reads three kinds of outside input: a URI list, the environment and the
 * command line. The functions take that input as arguments, and the environment comes through a
 * lookup callback, so the tests need not change the process's own variables.
 */
#include "quillmar_desktop/shell/paths.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <map>

#include "quillmar_desktop/shell/application.hpp"

namespace {

using namespace quillmar_desktop::shell;
namespace fs = std::filesystem;

TEST(Paths, OnlyFileUrisOfThisHostBecomePaths) {
  const std::string host = g_get_host_name();
  // Nine lines give four paths. The comment, the foreign host, the http address, the name with an
  // escaped slash (%2F) and the non-URI are skipped without ending the list; %20 is decoded, and a
  // bare newline ends a line as well as CRLF does.
  const std::string list =
      "# a comment\r\n"
      "file:///tmp/a%20b.txt\r\n"
      "file://localhost/tmp/c\r\n"
      "file://" +
      host +
      "/tmp/d\r\n"
      "file://other.example/tmp/e\r\n"
      "http://example.com/f\r\n"
      "file:///tmp/%E2%82%AC%2Fg\r\n"
      "not a uri\r\n"
      "file:///tmp/-h\n";
  const std::vector<fs::path> expected{"/tmp/a b.txt", "/tmp/c", "/tmp/d", "/tmp/-h"};
  EXPECT_EQ(paths_from_uri_list(list), expected);
  EXPECT_TRUE(paths_from_uri_list("").empty());
}

TEST(Paths, TheDataDirectoryFollowsXdgThenHome) {
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<fs::path> expected;
  };
  // An empty or relative XDG_DATA_HOME counts as unset and HOME is used; a relative HOME gives no
  // directory at all.
  const std::vector<Case> cases{
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, fs::path("/x/data/app.quillmar.desktop")},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, fs::path("/home/u/.local/share/app.quillmar.desktop")},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, fs::path("/home/u/.local/share/app.quillmar.desktop")},
      {{{"HOME", "rel"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto it = c.env.find(std::string(name));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(data_dir(env), c.expected);
  }
}

TEST(Paths, AutostartCountsAnywhereAfterTheProgramPathOnly) {
  EXPECT_TRUE(autostart_requested({"q", "--autostart"}));
  EXPECT_TRUE(autostart_requested({"q", "--version", "x", "--autostart"}));
  EXPECT_FALSE(autostart_requested({"--autostart"}));
  EXPECT_FALSE(autostart_requested({"q", "--Autostart", "--autostart=1", "autostart"}));
}

}  // namespace
