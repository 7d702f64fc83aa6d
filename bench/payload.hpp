// The file a transfer benchmark sends: pseudo-random bytes (incompressible, the same each run),
// the BLAKE3 of a file, to check what arrived, and the baseline: `cp` then `sync`.
#pragma once

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <vector>

#include "weftline_crypto/hash.hpp"

extern char** environ;

namespace bench_payload {

inline void make_file(const std::filesystem::path& p, std::uint64_t bytes) {
  std::ofstream out(p, std::ios::binary);
  std::mt19937_64 g(42);
  std::vector<std::uint64_t> block(1 << 17);
  for (std::uint64_t done = 0; done < bytes;) {
    for (auto& w : block) w = g();
    const auto n = std::min<std::uint64_t>(bytes - done, block.size() * 8);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(n));
    done += n;
  }
}

inline auto digest_of(const std::filesystem::path& p) {
  weftline_crypto::hash::Blake3Hasher h;
  std::ifstream in(p, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h.update(std::span(reinterpret_cast<const std::uint8_t*>(buf.data()), static_cast<std::size_t>(in.gcount())));
  }
  return h.finalize();
}

// Runs `argv` (looked up in PATH, no shell); true when it exits 0.
inline bool run(std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Seconds that `cp src dst` followed by `sync` takes, dst removed afterwards; none on failure.
inline std::optional<double> cp_and_sync(const std::filesystem::path& src, const std::filesystem::path& dst) {
  const auto t0 = std::chrono::steady_clock::now();
  if (!run({"cp", src.string(), dst.string()}) || !run({"sync"})) return std::nullopt;
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::filesystem::remove(dst);
  return took;
}

}  // namespace bench_payload
