// Running the test host engine-host as a child process from a test.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace host_support {

struct Child {
  pid_t pid = -1;
  FILE* out = nullptr;  // the child's stdout
  int err = -1;         // the child's stderr
};

inline Child spawn_host(std::vector<std::string> args) {
  int out[2], err[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(err, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv{const_cast<char*>(ENGINE_HOST_PATH)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(ENGINE_HOST_PATH, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  return Child{pid, ::fdopen(out[0], "r"), err[0]};
}

inline int wait_exit(Child& c) {
  int status = 0;
  ::waitpid(c.pid, &status, 0);
  if (c.out) std::fclose(c.out);
  c.out = nullptr;
  ::close(c.err);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

inline std::string read_all(int fd) {
  std::string s;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
  return s;
}

// The ready line's text, or empty when the host ended first.
inline std::string ready_line(Child& c) {
  char line[512] = {};
  if (std::fgets(line, sizeof line, c.out) == nullptr) return {};
  return line;
}

}  // namespace host_support
