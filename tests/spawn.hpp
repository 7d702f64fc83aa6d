// Starting a program from a test: argv[0] (looked up in PATH when it has no slash), with the
// given environment or the test's own, pipes for the standard streams asked for and, when
// asked, a process group of its own (so that the test can end it with everything it started).
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace test_spawn {

struct Options {
  bool in = false;
  bool out = false;
  bool err = false;
  bool own_group = false;
};

// The child's pid (-1 when no child could be made) and the test's ends of its pipes (-1 where
// none was asked for).
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
  int err = -1;
};

// `env`: the child's whole environment; none, the test's own.
inline Child start(std::vector<std::string> argv, Options options,
                   std::optional<std::vector<std::string>> env = std::nullopt) {
  // Everything the child needs is built before the fork: the test's other threads may hold the
  // allocator's lock at that moment, and a child that allocates would wait on it for ever.
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  std::vector<char*> cenv;
  if (env)
    for (auto& e : *env) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  char** envp = env ? cenv.data() : environ;
  int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
  if ((options.in && ::pipe2(in, O_CLOEXEC) != 0) || (options.out && ::pipe2(out, O_CLOEXEC) != 0) ||
      (options.err && ::pipe2(err, O_CLOEXEC) != 0)) {
    for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]})
      if (fd >= 0) ::close(fd);
    return {};
  }
  Child c;
  c.pid = ::fork();
  if (c.pid == 0) {
    if (options.own_group) ::setpgid(0, 0);
    if (options.in) ::dup2(in[0], 0);
    if (options.out) ::dup2(out[1], 1);
    if (options.err) ::dup2(err[1], 2);
    ::execvpe(cargv[0], cargv.data(), envp);
    ::_exit(127);
  }
  for (int fd : {in[0], out[1], err[1]})
    if (fd >= 0) ::close(fd);
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  return c;
}

}  // namespace test_spawn
