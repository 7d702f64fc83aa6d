// bridge-run as the desktop will run the host: the process environment, the ports printed one
// call per line, requests on standard input, the exit request at the end of the input.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iterator>

#include "host_fixture.hpp"
#include "host_support.hpp"

namespace {

using namespace bridge_test;

// One bridge-run child with its standard input and output as pipes and its logs in a file.
class BridgeRun {
 public:
  BridgeRun(const StateHome& home, std::vector<std::string> args) : log_(home.tmp.path() / "bridge-run.log") {
    std::vector<std::string> env{"XDG_DATA_HOME=" + home.tmp.path().string(), "HOME=" + home.tmp.path().string(),
                                 "QUILLMAR_KEY_STORE=file", "QUILLMAR_LOG=info"};
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    args.insert(args.begin(), BRIDGE_RUN_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    const int err = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::dup2(err, 2);
      ::execve(BRIDGE_RUN_PATH, argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    ::close(err);
    in_ = in[1];
    out_ = out[0];
  }
  ~BridgeRun() {
    if (in_ >= 0) ::close(in_);
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(out_);
  }

  void send(std::string_view request) {
    std::string line(request);
    line += '\n';
    ASSERT_EQ(::write(in_, line.data(), line.size()), static_cast<ssize_t>(line.size()));
  }

  // Reads lines until one satisfies `pred` (generous real-time limit); every line is kept.
  std::optional<std::string> until(const std::function<bool(const std::string&)>& pred) {
    for (;;) {
      auto line = next_line();
      if (!line) return std::nullopt;
      if (pred(*line)) return line;
    }
  }

  // Closes standard input (the exit request), reads the rest, returns the exit status.
  int finish() {
    ::close(in_);
    in_ = -1;
    while (next_line()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }

  const std::vector<std::string>& lines() const { return lines_; }
  std::string logs() const {
    std::ifstream in(log_);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

 private:
  std::optional<std::string> next_line() {
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        lines_.push_back(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        return lines_.back();
      }
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60'000) <= 0) return std::nullopt;
      char chunk[4096];
      const ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::filesystem::path log_;
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  std::vector<std::string> lines_;
};

bool has(const std::string& line, std::string_view part) { return line.find(part) != std::string::npos; }

bool state_with(const std::string& line, std::initializer_list<std::string_view> parts) {
  if (!line.starts_with("engine-state ")) return false;
  for (auto p : parts)
    if (!has(line, p)) return false;
  return true;
}

std::size_t count_prefix(const std::vector<std::string>& lines, std::string_view prefix) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); }));
}

// Every snapshot goes to the page, then to the tray; the default target follows every running
// one, and the update offer comes once per process, with the first running snapshot. Replies to
// requests are written by the request's own task and may fall between the ports' lines.
void expect_state_ports_in_order(const std::vector<std::string>& all) {
  std::vector<std::string> lines;
  std::copy_if(all.begin(), all.end(), std::back_inserter(lines),
               [](const std::string& l) { return !l.starts_with("reply "); });
  bool offered = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("engine-state ")) continue;
    SCOPED_TRACE(lines[i]);
    ASSERT_LT(i + 1, lines.size());
    EXPECT_TRUE(lines[i + 1].starts_with("tray ")) << lines[i + 1];
    if (!has(lines[i], "\"phase\":\"running\"")) continue;
    std::size_t at = i + 2;
    if (!offered) {
      ASSERT_LT(at, lines.size());
      EXPECT_EQ(lines[at], "update-offer null");
      offered = true;
      ++at;
    }
    ASSERT_LT(at, lines.size());
    EXPECT_EQ(lines[at], "default-target null");
  }
  EXPECT_EQ(count_prefix(lines, "update-offer "), 1u);
}

TEST(BridgeRun, WithoutADaemonTheEngineRunsInTheProgramAndAnswersAnInvitation) {
  StateHome home;
  const auto socket = weftline_core::ipc::endpoint::endpoint_of(home.state_dir, ::geteuid()).socket;
  BridgeRun run(home, {});
  ASSERT_TRUE(run.until([](const std::string& l) { return l == "engine-transfers-reset null"; }));
  EXPECT_TRUE(std::filesystem::exists(socket));

  run.send("invite");
  auto reply = run.until([](const std::string& l) { return l.starts_with("reply invite "); });
  ASSERT_TRUE(reply);
  EXPECT_TRUE(has(*reply, "\"handle\":\"")) << *reply;
  EXPECT_TRUE(has(*reply, "\"path\":\"M0 0h7v1h-7z")) << *reply;
  EXPECT_TRUE(has(*reply, "\"canCopy\":false")) << *reply;  // no clipboard backend was opened
  // The snapshot with the pairing follows the invitation by the bridge's refresh delay: it is
  // awaited before the program is asked to end, so that ending first cannot hide it.
  auto pairing_shown = [](const std::string& l) {
    return state_with(l, {"\"mode\":\"embedded\"", "\"state\":\"waiting\""});
  };
  if (std::none_of(run.lines().begin(), run.lines().end(), pairing_shown)) {
    ASSERT_TRUE(run.until(pairing_shown));
  }

  EXPECT_EQ(run.finish(), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));  // stopped before the program ended
  const auto& lines = run.lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(state_with(lines.front(), {"\"phase\":\"starting\"", "\"mode\":null"})) << lines.front();
  expect_state_ports_in_order(lines);
  // A pairing in view appears in a snapshot after the invitation.
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
    return state_with(l, {"\"mode\":\"embedded\"", "\"state\":\"waiting\""});
  }));
  const auto logs = run.logs();
  EXPECT_TRUE(has(logs, "the engine runs in this app")) << logs;
}

TEST(BridgeRun, RidesOutTheDaemonsExitAndThenStartsTheEngineHereOnRequest) {
  StateHome home;
  auto daemon = host_support::spawn_host({home.state_dir.string(), "--listen", "127.0.0.1:0", "--no-discovery"});
  ASSERT_FALSE(host_support::ready_line(daemon).empty());

  BridgeRun run(home, {"--probe-window-ms", "5000", "--reconnect-base-ms", "20"});
  ASSERT_TRUE(run.until([](const std::string& l) {
    return state_with(l, {"\"phase\":\"running\"", "\"mode\":\"attached\""});
  }));

  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(host_support::wait_exit(daemon), 0);
  ASSERT_TRUE(run.until([](const std::string& l) {
    return state_with(l, {"\"connection\":\"reconnecting\"", "\"reconnectAttempt\":2"});
  }));

  run.send("start-here");
  ASSERT_TRUE(run.until([](const std::string& l) { return l.starts_with("reply start-here "); }));
  EXPECT_EQ(run.lines().back(), "reply start-here null");
  ASSERT_TRUE(run.until([](const std::string& l) {
    return state_with(l, {"\"phase\":\"running\"", "\"mode\":\"embedded\"", "\"connection\":\"connected\""});
  })) << "last line: " << run.lines().back() << "\n" << run.logs();

  EXPECT_EQ(run.finish(), 0) << run.logs();
  const auto& lines = run.lines();
  expect_state_ports_in_order(lines);
  // Straight from reconnecting to the engine here: the starting form only at the very start.
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return state_with(l, {"\"phase\":\"starting\",\"mode\":null"}); }),
            1);
  const auto logs = run.logs();
  EXPECT_TRUE(has(logs, "attached to a daemon")) << logs;
  EXPECT_TRUE(has(logs, "the connection to the daemon was lost")) << logs;
  EXPECT_TRUE(has(logs, "the engine runs in this app")) << logs;
}

}  // namespace
