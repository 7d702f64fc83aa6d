#include "weftline_log/log.hpp"

#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>

#include <gtest/gtest.h>

namespace wl = weftline_log;

TEST(LogFilter, DirectivesAndFallback) {
  struct Case {
    const char* env;
    const char* target;
    wl::Level level;
    bool enabled;
  };
  const Case cases[] = {
      {nullptr, "a", wl::Level::info, true},
      {nullptr, "a", wl::Level::debug, false},
      {"", "a", wl::Level::info, true},
      {"debug", "a", wl::Level::debug, true},
      {"debug", "a", wl::Level::trace, false},
      {"warn,weftline_core=trace", "weftline_core::engine::pump", wl::Level::trace, true},
      {"warn,weftline_core=trace", "weftline_protocol", wl::Level::info, false},
      // The longest matching prefix wins, whatever the order of the directives.
      {"weftline_core::engine=error,weftline_core=debug", "weftline_core::engine::pump", wl::Level::warn, false},
      {"weftline_core=debug,weftline_core::engine=error", "weftline_core::db", wl::Level::debug, true},
      // Only target directives: other targets are off.
      {"weftline_core=debug", "quillmar_desktop::tray", wl::Level::error, false},
      // One bad directive makes the whole filter "info".
      {"debug,nonsense", "a", wl::Level::debug, false},
      {"debug,nonsense", "a", wl::Level::info, true},
      {"weftline_core=loud", "weftline_core", wl::Level::info, true},
      {"=debug", "a", wl::Level::debug, false},
      {" debug , x=trace ", "x::y", wl::Level::trace, true},
      {"off", "a", wl::Level::error, false},
  };
  for (const auto& c : cases) {
    auto f = wl::Filter::from_env_value(c.env);
    EXPECT_EQ(f.enabled(c.level, c.target), c.enabled)
        << "env=" << (c.env ? c.env : "(absent)") << " target=" << c.target << " level=" << wl::level_name(c.level);
  }
}

TEST(LogRecord, RendersOneLineAndCaptures) {
  wl::set_filter(wl::Filter::info());
  wl::set_colour(false);
  wl::CaptureSink sink;
  wl::info("weftline_core::engine::pump", "peer connected", {{"peer", "abc"}, {"count", 3}, {"ok", true}, {"why", "two words"}});
  wl::debug("weftline_core::engine::pump", "filtered out");
  auto recs = sink.records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].line, R"(INFO weftline_core::engine::pump: peer connected peer=abc count=3 ok=true why="two words")");
  EXPECT_EQ(recs[0].field("count"), "3");
  EXPECT_EQ(recs[0].field("absent"), std::nullopt);
  EXPECT_EQ(sink.find("peer connected").size(), 1u);
}

TEST(LogRecord, EscapesControlCharactersInValues) {
  auto line = wl::render(wl::Level::warn, "t", "m", {{"v", "a\nb\"c"}, {"e", ""}});
  EXPECT_EQ(line, R"(WARN t: m v="a\nb\"c" e="")");
}

// The process-wide set-up from the environment, as the application installs it: what reaches
// standard output, and whether the level carries colour escapes.
TEST(LogInit, FilterAndColourFromEnvironment) {
  struct Case {
    const char* log;       // QUILLMAR_LOG, nullptr: absent
    const char* no_color;  // NO_COLOR, nullptr: absent
    bool debug_shown;
    bool colour;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, true},
      {"debug", "", true, true},  // an empty NO_COLOR keeps colour
      {"debug,nonsense", "1", false, false},
      {"error,weftline_core=debug", "no", true, false},
  };
  auto set = [](const char* name, const char* value) {
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  };
  for (const auto& c : cases) {
    set("QUILLMAR_LOG", c.log);
    set("NO_COLOR", c.no_color);
    wl::init_from_env();
    testing::internal::CaptureStdout();
    wl::debug("weftline_core::db", "looked", {{"rows", 2}});
    wl::info("weftline_core::db", "opened");
    const std::string out = testing::internal::GetCapturedStdout();
    const std::string ctx = std::string("QUILLMAR_LOG=") + (c.log ? c.log : "(absent)") +
                            " NO_COLOR=" + (c.no_color ? c.no_color : "(absent)") + "\n" + out;
    EXPECT_EQ(out.find("weftline_core::db: looked rows=2") != std::string::npos, c.debug_shown) << ctx;
    EXPECT_NE(out.find("weftline_core::db: opened\n"), std::string::npos) << ctx;
    EXPECT_EQ(out.find("\x1b[") != std::string::npos, c.colour) << ctx;
    if (!c.colour) {
      // Time, level, target, message: one plain line per record.
      static const std::regex line(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z  INFO weftline_core::db: opened\n)");
      EXPECT_TRUE(std::regex_search(out, line)) << ctx;
    }
  }
  unsetenv("QUILLMAR_LOG");
  unsetenv("NO_COLOR");
  wl::set_filter(wl::Filter::info());
  wl::set_colour(false);
}

namespace {

// What a terminal's other end has received so far.
std::string read_terminal(int master) {
  std::string got;
  char buf[512];
  for (int wait_ms = 1000;; wait_ms = 0) {
    pollfd p{master, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) return got;
    const ssize_t n = ::read(master, buf, sizeof buf);
    if (n <= 0) return got;
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

// A program whose standard output is read by another logs to standard error: nothing of the
// log reaches standard output, and the level carries colour only on a terminal, and there not
// under NO_COLOR.
TEST(LogInit, StandardErrorTakesTheLinesInColourOnlyOnATerminal) {
  struct Case {
    bool terminal;
    const char* no_color;  // nullptr: absent
    bool colour;
  };
  const Case cases[] = {{false, nullptr, false}, {true, nullptr, true}, {true, "", true}, {true, "1", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.terminal ? "terminal" : "pipe") + " NO_COLOR=" + (c.no_color ? c.no_color : "(absent)"));
    if (c.no_color) {
      setenv("NO_COLOR", c.no_color, 1);
    } else {
      unsetenv("NO_COLOR");
    }
    std::string err;
    testing::internal::CaptureStdout();
    if (c.terminal) {
      int master = -1, terminal = -1;
      ASSERT_EQ(::openpty(&master, &terminal, nullptr, nullptr, nullptr), 0);
      const int saved = ::dup(STDERR_FILENO);
      ::dup2(terminal, STDERR_FILENO);
      wl::init_from_env(wl::Output::Stderr);
      wl::info("weftline_core::db", "opened");
      ::dup2(saved, STDERR_FILENO);
      ::close(saved);
      ::close(terminal);
      err = read_terminal(master);
      ::close(master);
    } else {
      testing::internal::CaptureStderr();
      wl::init_from_env(wl::Output::Stderr);
      wl::info("weftline_core::db", "opened");
      err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_NE(err.find("weftline_core::db: opened"), std::string::npos) << err;
    EXPECT_EQ(err.find("\x1b[") != std::string::npos, c.colour) << err;
  }
  unsetenv("NO_COLOR");
  wl::init_from_env();
  wl::set_colour(false);
}
