// Test support: a private X server (Xvfb) per test and a way to run X clients such as xclip
// against it. Header-only; used by the tests of every library that touches the clipboard.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace weftline_clipboard::testing {

inline bool program_exists(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  while (start <= dirs.size()) {
    const auto end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return false;
}

// One Xvfb server that picks its own display number (-displayfd) and is ended by its pid.
class Xvfb {
 public:
  // None when Xvfb is not installed or did not come up.
  static std::optional<Xvfb> start() {
    if (!program_exists("Xvfb")) return std::nullopt;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    const std::string fd = std::to_string(fds[1]);  // built before the fork, as below
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
      ::fcntl(fds[1], F_SETFD, 0);  // the one descriptor the server must inherit
      const int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
      if (devnull >= 0) {
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
      }
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-nolisten", "tcp", "-noreset", "-screen", "0",
               "64x64x24", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    while (::poll(&p, 1, 20'000) > 0) {
      char c = 0;
      if (::read(fds[0], &c, 1) != 1 || c == '\n') break;
      number.push_back(c);
    }
    ::close(fds[0]);
    Xvfb x(pid, ":" + number);
    if (number.empty()) return std::nullopt;
    return x;
  }

  Xvfb(Xvfb&& o) noexcept : pid_(o.pid_), display_(std::move(o.display_)) { o.pid_ = -1; }
  Xvfb& operator=(Xvfb&& o) noexcept {
    if (this != &o) {
      kill();
      pid_ = o.pid_;
      display_ = std::move(o.display_);
      o.pid_ = -1;
    }
    return *this;
  }
  ~Xvfb() { kill(); }

  const std::string& display() const { return display_; }
  pid_t pid() const { return pid_; }

  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  Xvfb(pid_t pid, std::string display) : pid_(pid), display_(std::move(display)) {}
  pid_t pid_ = -1;
  std::string display_;
};

struct RunResult {
  int status = -1;  // the exit status, or -1 when the program did not exit normally
  std::string out;
};

// Runs a program with DISPLAY set and waits for it; its standard output is captured unless
// `capture` is false (a program that leaves a child behind, as `xclip -i` does, would keep the
// pipe open).
inline RunResult run_x(const std::string& display, std::vector<std::string> argv, bool capture = true) {
  // Everything the child needs is built here: between fork and exec a child of a threaded
  // process may not allocate (another thread may have held the allocator's lock at the fork).
  std::string timeout = "timeout", limit = "20";  // no X client may hang a test
  std::vector<char*> args{timeout.data(), limit.data()};
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env{"DISPLAY=" + display};
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2] = {-1, -1};
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t pid = ::fork();
  if (pid < 0) return {};
  if (pid == 0) {
    const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (devnull >= 0) {
      ::dup2(devnull, 0);
      ::dup2(devnull, 2);
      if (!capture) ::dup2(devnull, 1);
    }
    if (capture) ::dup2(fds[1], 1);
    ::execvpe(args[0], args.data(), envp.data());
    ::_exit(127);
  }
  RunResult r;
  if (capture) {
    ::close(fds[1]);
    char buf[65536];
    for (;;) {
      const auto n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      r.out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

}  // namespace weftline_clipboard::testing
