// The network-namespace harness of the LAN discovery tests and benchmarks: namespaces named
// after this process (so a parallel run never meets them and a later run sweeps those of a
// process that is gone), veth pairs made inside them, and probe processes run in them. The
// calling process never enters a namespace.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "spawn.hpp"

namespace quillmar_test::netns {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline int sh(const std::string& cmd) {
  const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

inline std::string sh_out(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

inline constexpr const char* kPrefix = "qm-mdns-";

// Namespaces of test processes that are gone (a crash or a kill skips their clean-up).
inline void sweep_stale_namespaces() {
  std::istringstream list(sh_out("ip netns list 2>/dev/null"));
  for (std::string line; std::getline(list, line);) {
    const std::string name = line.substr(0, line.find(' '));
    if (!name.starts_with(kPrefix)) continue;
    const std::string rest = name.substr(std::string(kPrefix).size());
    const pid_t pid = static_cast<pid_t>(std::atol(rest.substr(0, rest.find('-')).c_str()));
    if (pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH) sh("ip netns del " + name);
  }
}

#ifdef QUILLMAR_MDNS_PROBE
// A child process: the probe in a namespace, or the probe alone; lines from its stdout.
class Probe {
 public:
  Probe(const std::optional<std::string>& ns, const std::vector<std::string>& args) {
    // A probe that has exited must not take this process with it when it is written to.
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> argv;
    if (ns) argv = {"ip", "netns", "exec", *ns};
    argv.push_back(QUILLMAR_MDNS_PROBE);
    argv.insert(argv.end(), args.begin(), args.end());
    const auto c = test_spawn::start(std::move(argv), {.in = true, .out = true});
    if (c.pid < 0) throw std::runtime_error("pipe");
    pid_ = c.pid;
    to_ = c.in;
    from_ = c.out;
  }
  ~Probe() {
    send("quit");
    ::close(to_);
    to_ = -1;
    if (!wait_exit(5s)) {
      ::kill(pid_, SIGKILL);
      (void)wait_exit(5s);
    }
    ::close(from_);
  }
  Probe(const Probe&) = delete;
  Probe& operator=(const Probe&) = delete;

  void send(const std::string& line) {
    if (to_ < 0) return;
    const std::string l = line + "\n";
    (void)!::write(to_, l.data(), l.size());
  }

  // The first line from now on that matches `re`, waiting up to `limit`; every line read is
  // kept in `lines()`.
  std::optional<std::string> expect(const std::string& re, Clock::duration limit = 10s) {
    const std::regex pattern(re);
    const auto until = Clock::now() + limit;
    for (;;) {
      while (cursor_ < lines_.size()) {
        const auto& l = lines_[cursor_++];
        if (std::regex_search(l.text, pattern)) return l.text;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || !read_some(static_cast<int>(left))) return std::nullopt;
    }
  }
  // Reads whatever comes within `d`.
  void drain(Clock::duration d) {
    const auto until = Clock::now() + d;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
      if (left <= 0 || !read_some(static_cast<int>(left))) return;
    }
  }
  struct Line {
    Clock::time_point at;
    std::string text;
  };
  const std::deque<Line>& lines() const { return lines_; }
  void skip_seen() { cursor_ = lines_.size(); }
  pid_t pid() const { return pid_; }
  std::optional<int> exit_code(Clock::duration limit) {
    if (!wait_exit(limit)) return std::nullopt;
    return status_;
  }

 private:
  bool read_some(int timeout_ms) {
    pollfd p{from_, POLLIN, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return false;
    char buf[65536];
    const ssize_t n = ::read(from_, buf, sizeof buf);
    if (n <= 0) return false;
    partial_.append(buf, static_cast<std::size_t>(n));
    for (std::size_t nl; (nl = partial_.find('\n')) != std::string::npos;) {
      lines_.push_back({Clock::now(), partial_.substr(0, nl)});
      partial_.erase(0, nl + 1);
    }
    return true;
  }
  bool wait_exit(Clock::duration limit) {
    if (exited_) return true;
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        exited_ = true;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
        return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  bool exited_ = false;
  int status_ = -1;
  std::string partial_;
  std::deque<Line> lines_;
  std::size_t cursor_ = 0;
};
#endif


// Two namespaces, A and B, joined by veth0: 192.0.2.1 and 2001:db8::1 in A, .2 and ::2 in B
// (or the networks `make` is given), IPv6 duplicate address detection off. Both go when the pair
// goes.
class Pair {
 public:
  Pair() = default;
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;
  ~Pair() {
    for (const auto& ns : made_) sh("ip netns del " + ns);
  }

  // Makes the namespaces and the first link; the reason when that failed.
  std::optional<std::string> make(const std::string& v4 = "192.0.2", const std::string& v6 = "2001:db8::") {
    sweep_stale_namespaces();
    static int counter = 0;
    const std::string base = kPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    a = base + "-a";
    b = base + "-b";
    for (const auto& ns : {a, b}) {
      if (sh("ip netns add " + ns) != 0) return "ip netns add failed";
      made_.push_back(ns);
      if (sh("ip netns exec " + ns + " sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0") != 0 ||
          sh("ip -n " + ns + " link set lo up") != 0) {
        return "cannot set up " + ns;
      }
    }
    return link("veth0", v4, v6);
  }

  // A veth pair made inside A with its peer moved to B, addressed <v4>.1/24 and <v6>1/64 in A,
  // .2 and ::2 in B; waits until both ends are up with their link-local addresses.
  std::optional<std::string> link(const std::string& dev, const std::string& v4, const std::string& v6) {
    if (sh("ip -n " + a + " link add " + dev + " type veth peer name " + dev + " netns " + b) != 0) {
      return "cannot make " + dev;
    }
    const std::pair<std::string, std::string> sides[] = {{a, "1"}, {b, "2"}};
    for (const auto& [ns, host] : sides) {
      if (sh("ip -n " + ns + " addr add " + v4 + "." + host + "/24 dev " + dev) != 0 ||
          sh("ip -n " + ns + " addr add " + v6 + host + "/64 dev " + dev + " nodad") != 0 ||
          sh("ip -n " + ns + " link set " + dev + " up") != 0) {
        return "cannot address " + dev + " in " + ns;
      }
    }
    for (const auto& [ns, host] : sides) {
      bool ready = false;
      for (int i = 0; i < 500 && !ready; ++i) {
        const auto out = sh_out("ip -n " + ns + " -6 addr show dev " + dev + " scope link 2>/dev/null");
        ready = out.find("fe80") != std::string::npos && out.find("tentative") == std::string::npos &&
                sh_out("ip -n " + ns + " link show " + dev).find("LOWER_UP") != std::string::npos;
        if (!ready) std::this_thread::sleep_for(10ms);
      }
      if (!ready) return dev + " in " + ns + " did not come up";
    }
    return std::nullopt;
  }

  std::string a, b;

 private:
  std::vector<std::string> made_;
};

}  // namespace quillmar_test::netns
