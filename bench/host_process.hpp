// The test host as a benchmark's child process: start it on a directory, read its ready line,
// stop it; and a directory filled with peers and transfer rows before the host opens it.
#pragma once

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_core/state/state.hpp"

namespace bench_host {

using namespace weftline_core;

[[noreturn]] inline void die(std::string_view what) {
  std::fprintf(stderr, "bench: %.*s\n", static_cast<int>(what.size()), what.data());
  std::abort();
}

struct Process {
  pid_t pid = -1;
  int out = -1;
};

// The engine-host program: the build's own, or QUILLMAR_BENCH_ENGINE_HOST (another build's, e.g.
// the release preset's, timed by this benchmark build).
inline std::string engine_host_program() {
  const char* other = std::getenv("QUILLMAR_BENCH_ENGINE_HOST");
  return other && *other ? other : ENGINE_HOST_PATH;
}

// With a `prefix` (a command line), the host runs under it: `ip netns exec`, `taskset` and the
// like, which all exec the next program in their place, so the pid stays the host's. `program`:
// the engine-host to run (default `engine_host_program()`).
inline Process spawn_host(std::vector<std::string> args, std::vector<std::string> prefix = {},
                          std::string program = {}) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) std::abort();
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  args.insert(args.begin(), program.empty() ? engine_host_program() : std::move(program));
  args.insert(args.begin(), prefix.begin(), prefix.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env{"QUILLMAR_KEY_STORE=file", "QUILLMAR_LOG=error", "HOME=/nonexistent"};
  // Allocator settings to try on the hosts (e.g. glibc.malloc.trim_threshold) pass through.
  if (const char* t = std::getenv("GLIBC_TUNABLES")) env.push_back(std::string("GLIBC_TUNABLES=") + t);
  // The prefix's programs find the next one on the path.
  if (const char* path = std::getenv("PATH"); path && !prefix.empty()) env.push_back(std::string("PATH=") + path);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  Process proc;
  if (posix_spawnp(&proc.pid, argv[0], &fa, nullptr, argv.data(), envp.data()) != 0) std::abort();
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  proc.out = p[0];
  return proc;
}

inline std::string ready_line(int fd) {
  std::string line;
  char c;
  for (;;) {
    line.clear();
    while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
    if (line.empty() || line.starts_with("ready ")) return line;
  }
}

inline void stop(Process& p) {
  ::kill(p.pid, SIGTERM);
  int status = 0;
  ::waitpid(p.pid, &status, 0);
  ::close(p.out);
}

// Opens a directory once (making its keys and state.db) and fills it.
// `peers` trusted peers, `transfers` completed incoming rows and `outgoing` completed outgoing rows.
inline void populate(const std::filesystem::path& dir, int peers, int transfers, int outgoing = 0) {
  keystore::FileKeyStore store(dir / "keys.cbor");
  auto opened = state::LocalState::open_stepped(dir, store);
  if (!opened) die(opened.error().error.message());
  auto& c = opened->db.connection();
  auto run = [&](const std::string& sql) {
    if (auto r = c.execute_batch(sql); !r) die(r.error().text + ": " + sql);
  };
  if (peers == 0) return;
  run("BEGIN");
  run(
      fmt::format("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
                  "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) "
                  "SELECT printf('%032d', i), randomblob(32), 'Peer ' || i, 'trusted', i FROM n",
                  peers));
  run(fmt::format(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
      "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, "
      "part_id, state, created_at, updated_at, last_activity_at, expires_at) "
      "SELECT printf('%032d', 1 + i % {}), randomblob(16), 'file-' || i, 1000, 1, randomblob(32), 65536, "
      "randomblob(16), 'completed', i, i, i, 4102444800000 FROM n",
      transfers, peers));
  if (outgoing > 0)
    run(fmt::format(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < {}) "
        "INSERT INTO outgoing_transfers(transfer_id, peer_id, source_path, file_name, file_size, source_mtime_ns, "
        "hash_alg, file_hash, chunk_size, acked_offset, state, created_at, updated_at, last_activity_at, expires_at) "
        "SELECT randomblob(16), printf('%032d', 1 + i % {}), '/src/file-' || i, 'file-' || i, 1000, 0, 1, "
        "randomblob(32), 65536, 1000, 'completed', i, i, i, 4102444800000 FROM n",
        outgoing, peers));
  run("COMMIT");
}

}  // namespace bench_host
