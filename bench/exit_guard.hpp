// What a benchmark leaves on the machine (network namespaces, cgroups with processes in them, a
// directory) removed however it ends: a helper process forked before anything else is made hears
// of each such thing over a pipe and clears them all once the pipe closes, which happens when the
// benchmark returns, fails, aborts or is killed by a signal alike.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace bench_exit {

// Everything a run has made, cleared in the order that works: the processes of each cgroup
// killed (a namespace outlives its name while a process is in it), then the cgroups, the
// namespaces and the directory.
struct Leftovers {
  std::vector<std::string> cgroups;
  std::vector<std::string> namespaces;
  std::vector<std::string> dirs;

  void clear() const {
    for (const auto& cg : cgroups) {
      std::ofstream(cg + "/cgroup.kill") << "1";
      // Busy until the last killed process is gone.
      for (int i = 0; i < 500 && ::rmdir(cg.c_str()) != 0 && errno == EBUSY; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const auto& ns : namespaces) {
      const std::string cmd = "ip netns del " + ns + " >/dev/null 2>&1";
      (void)!std::system(cmd.c_str());
    }
    std::error_code ec;
    for (const auto& d : dirs) std::filesystem::remove_all(d, ec);
  }
};

class Guard {
 public:
  // Call first in main, before any thread or child exists.
  Guard() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      // Ctrl-C reaches the whole process group: this one stays to clear up after the others.
      for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_IGN);
      ::close(p[1]);
      watch(p[0]);
    }
    ::close(p[0]);
    to_ = p[1];
  }
  ~Guard() { finish(); }
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;

  void cgroup(const std::string& path) { tell("cg", path); }
  void netns(const std::string& name) { tell("ns", name); }
  void dir(const std::string& path) { tell("dir", path); }

  // Clears up now and waits until that is done.
  void finish() {
    if (to_ < 0) return;
    ::close(to_);
    to_ = -1;
    ::waitpid(pid_, nullptr, 0);
  }

 private:
  void tell(const char* kind, const std::string& what) {
    const std::string line = std::string(kind) + " " + what + "\n";
    (void)!::write(to_, line.data(), line.size());
  }
  [[noreturn]] static void watch(int fd) {
    Leftovers left;
    std::string buf;
    char chunk[512];
    for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) != 0;) {
      if (n < 0 && errno != EINTR) break;
      if (n > 0) buf.append(chunk, static_cast<std::size_t>(n));
    }
    for (std::size_t at = 0, nl; (nl = buf.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string line = buf.substr(at, nl - at);
      const auto sp = line.find(' ');
      const std::string kind = line.substr(0, sp), what = line.substr(sp + 1);
      (kind == "cg" ? left.cgroups : kind == "ns" ? left.namespaces : left.dirs).push_back(what);
    }
    left.clear();
    ::_exit(0);
  }

  pid_t pid_ = -1;
  int to_ = -1;
};

}  // namespace bench_exit
