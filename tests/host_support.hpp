// Running the test host engine-host as a child process from a test.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

#include <gtest/gtest.h>

#include "spawn.hpp"

namespace host_support {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's stdout
  int err = -1;         // the child's stderr
};

// `program` runs with the test's environment minus its QUILLMAR_ variables, keys in the state
// directory's key file and only warnings logged; with `netns`, inside that network namespace
// (`ip netns exec` runs the program in its own place, so the child's pid is the program's); with
// a `wrapper` (a command line), under that program, whose pid the child's is then.
inline Child spawn(const char* program, std::vector<std::string> args, const std::string& netns = {},
                   std::vector<std::string> wrapper = {}) {
  std::vector<std::string> env{"QUILLMAR_KEY_STORE=file", "QUILLMAR_LOG=warn"};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("QUILLMAR_")) env.emplace_back(*e);
  std::vector<std::string> argv;
  if (!netns.empty()) argv = {"ip", "netns", "exec", netns};
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.emplace_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  const auto c = test_spawn::start(std::move(argv), {.out = true, .err = true}, std::move(env));
  EXPECT_GT(c.pid, 0);
  // Unbuffered: what the child wrote is either read or still in the pipe, where poll sees it.
  FILE* read_out = c.out >= 0 ? ::fdopen(c.out, "r") : nullptr;
  if (read_out) std::setvbuf(read_out, nullptr, _IONBF, 0);
  return Child{c.pid, read_out, c.err};
}

// The test host on a state directory.
inline Child spawn_host(std::vector<std::string> args, const std::string& netns = {}) {
  return spawn(ENGINE_HOST_PATH, std::move(args), netns);
}

inline std::string read_all(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// The first child of `pid` (a wrapper's program), or 0.
inline pid_t first_child(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return 0;
  long child = 0;
  if (std::fscanf(f, "%ld", &child) != 1) child = 0;
  std::fclose(f);
  return static_cast<pid_t>(child);
}

inline int wait_exit(Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  if (c.out) std::fclose(c.out);
  c.out = nullptr;
  ::close(c.err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// What a debugger shows of every thread of `pid`, when gdb is there to ask.
inline std::string thread_stacks(pid_t pid) {
  if (::access("/usr/bin/gdb", X_OK) != 0) return "(no gdb to show where it stands)\n";
  const std::string cmd = "/usr/bin/gdb -p " + std::to_string(pid) + " -batch -ex 'thread apply all bt' 2>/dev/null";
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[512];
    while (std::fgets(buf, sizeof buf, p) != nullptr)
      if (buf[0] == '#' || std::string_view(buf).starts_with("Thread")) text += buf;
    ::pclose(p);
  }
  return text;
}

// Waits for a host asked to end: reads its standard error to the end, which comes when it
// exits. False when that takes longer than `limit`; `text` then holds what it logged and where
// its threads stand, and the host is killed.
inline bool exits_within(Child& c, std::chrono::milliseconds limit, std::string& text) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{c.err, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      text += "--- threads of the host that did not end ---\n" + thread_stacks(c.pid);
      ::kill(c.pid, SIGKILL);
      text += read_all(c.err);
      wait_exit(c);
      return false;
    }
    const ssize_t n = ::read(c.err, buf, sizeof buf);
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  wait_exit(c);
  return true;
}

// Ends a host that still runs: SIGTERM, then its exit status.
inline void stop_if_running(Child& c) {
  if (c.pid <= 0 || !c.out) return;
  ::kill(c.pid, SIGTERM);
  // Read its standard error to the end first: a child blocked writing to a full pipe (a long
  // report at exit) would never exit.
  (void)read_all(c.err);
  wait_exit(c);
}

// The ready line's text, passing over log lines; empty when the host ended first, or did not
// get ready within `limit` (it is then killed, after what its threads show goes to stderr).
inline std::string ready_line(Child& c, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char line[1024] = {};
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    pollfd p{::fileno(c.out), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) == 0) {
      std::fprintf(stderr, "host %d not ready within %lld ms:\n%s", static_cast<int>(c.pid),
                   static_cast<long long>(limit.count()), thread_stacks(c.pid).c_str());
      ::kill(c.pid, SIGKILL);
      return {};
    }
    if (std::fgets(line, sizeof line, c.out) == nullptr) return {};
    if (std::string_view(line).starts_with("ready ")) return line;
  }
}

}  // namespace host_support
