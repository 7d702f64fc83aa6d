// The file a transfer benchmark sends: pseudo-random bytes (incompressible, the same each run),
// and the BLAKE3 of a file, to check what arrived.
#pragma once

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <span>
#include <vector>

#include "weftline_crypto/hash.hpp"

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

}  // namespace bench_payload
