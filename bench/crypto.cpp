// Cryptography throughput against baselines measured in the same run:
// - sealing and opening 64 MiB through the Noise transport (enveloped records, in place) against
//   its primitive, OpenSSL's EVP ChaCha20-Poly1305 with one context per direction, raw over the
//   same record-sized pieces of the same buffers;
// - that raw round trip against the same through libsodium's ChaCha20-Poly1305;
// - BLAKE3 over a 1 GiB file read with plain reads against `b3sum --num-threads 1 --no-mmap`.
// A summary of the three ratios follows the table. On a busy machine run it with
// --benchmark_repetitions=5 --benchmark_enable_random_interleaving=true: the medians are compared.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "weftline_crypto/hash.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_crypto/noise.hpp"

extern char** environ;

namespace {

using namespace weftline_crypto;

constexpr std::size_t stream_size = 64u << 20;
constexpr std::size_t file_size = 1u << 30;

std::vector<std::uint8_t> pattern_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  std::uint32_t x = 2463534242u;
  for (auto& b : v) {
    x ^= x << 13, x ^= x >> 17, x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return v;
}

std::pair<noise::Transport, noise::Transport> transports() {
  std::array<std::uint8_t, 32> ik{}, rk{};
  ik.fill(1);
  rk.fill(2);
  auto i = *noise::Handshake::create(noise::pattern_ik, true, ik, identity::public_from_private(rk));
  auto r = *noise::Handshake::create(noise::pattern_ik, false, rk, std::nullopt);
  (void)r.read_message(*i.write_message({}));
  (void)i.read_message(*r.write_message({}));
  return {std::move(std::move(i).finish()->first), std::move(std::move(r).finish()->first)};
}

// One round trip: seal the whole stream into `wire`, then open every envelope into `plain`.
bool noise_round_trip(noise::Transport& a, noise::Transport& b, const std::vector<std::uint8_t>& data,
                      std::vector<std::uint8_t>& wire, std::vector<std::uint8_t>& plain) {
  wire.clear();
  plain.clear();
  if (!a.seal_stream_enveloped_into(data, wire)) return false;
  plain.reserve(data.size());
  for (std::size_t off = 0; off < wire.size();) {
    const std::size_t len = static_cast<std::size_t>(wire[off]) << 8 | wire[off + 1];
    if (!b.open_record_into(std::span(wire).subspan(off + 2, len), plain)) return false;
    off += 2 + len;
  }
  return true;
}

void BM_NoiseSealOpen64MiB(benchmark::State& state) {
  const auto data = pattern_bytes(stream_size);
  auto [a, b] = transports();
  std::vector<std::uint8_t> wire, plain;
  // An untimed first round maps the buffers' pages, as the baseline's buffers are mapped
  // before its loop.
  if (!noise_round_trip(a, b, data, wire, plain)) state.SkipWithError("round trip failed");
  for (auto _ : state) {
    if (!noise_round_trip(a, b, data, wire, plain)) state.SkipWithError("round trip failed");
    benchmark::DoNotOptimize(plain.data());
  }
  if (!std::equal(plain.begin(), plain.end(), data.begin(), data.end())) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_size));
}

// Seals the stream in record-sized pieces into `wire` (each piece followed by its tag), then
// opens every piece into `plain`, with the Noise nonces of both directions counting up from `n`.
// `seal(nonce, in, len, out, tag)` and `open(nonce, in, len, tag, out)` are one library's calls.
template <class Seal, class Open>
void raw_round_trips(benchmark::State& state, Seal seal, Open open) {
  const auto data = pattern_bytes(stream_size);
  const std::size_t chunk = noise::max_plaintext;
  const std::size_t chunks = (data.size() + chunk - 1) / chunk;
  std::vector<std::uint8_t> wire(data.size() + chunks * 16), plain(data.size());
  std::uint64_t n = 0;
  auto nonce_of = [](std::uint64_t counter) {
    std::array<std::uint8_t, 12> nonce{};
    std::memcpy(nonce.data() + 4, &counter, 8);
    return nonce;
  };
  for (auto _ : state) {
    std::uint64_t sent = n;
    for (std::size_t off = 0, w = 0; off < data.size(); off += chunk) {
      const std::size_t len = std::min(chunk, data.size() - off);
      if (!seal(nonce_of(sent++).data(), data.data() + off, len, wire.data() + w, wire.data() + w + len))
        state.SkipWithError("seal failed");
      w += len + 16;
    }
    for (std::size_t off = 0, w = 0; off < data.size(); off += chunk) {
      const std::size_t len = std::min(chunk, data.size() - off);
      if (!open(nonce_of(n++).data(), wire.data() + w, len, wire.data() + w + len, plain.data() + off))
        state.SkipWithError("open failed");
      w += len + 16;
    }
    benchmark::DoNotOptimize(plain.data());
  }
  if (plain != data) state.SkipWithError("round trip differs");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream_size));
}

constexpr std::array<std::uint8_t, 32> raw_key = [] {
  std::array<std::uint8_t, 32> k{};
  k.fill(7);
  return k;
}();

void BM_RawChaChaPolySealOpen64MiB(benchmark::State& state) {
  raw_round_trips(
      state,
      [](const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::uint8_t* tag) {
        return crypto_aead_chacha20poly1305_ietf_encrypt_detached(out, tag, nullptr, in, len, nullptr, 0, nullptr,
                                                                  nonce, raw_key.data()) == 0;
      },
      [](const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
         std::uint8_t* out) {
        return crypto_aead_chacha20poly1305_ietf_decrypt_detached(out, nullptr, in, len, tag, nullptr, 0, nonce,
                                                                  raw_key.data()) == 0;
      });
}

// OpenSSL's EVP ChaCha20-Poly1305 with one context per direction, keyed once and given only a
// new nonce per record.
void BM_EvpChaChaPolySealOpen64MiB(benchmark::State& state) {
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> enc(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free),
      dec(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!enc || !dec || EVP_EncryptInit_ex2(enc.get(), EVP_chacha20_poly1305(), raw_key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(dec.get(), EVP_chacha20_poly1305(), raw_key.data(), nullptr, nullptr) != 1) {
    state.SkipWithError("no EVP context");
    return;
  }
  raw_round_trips(
      state,
      [&](const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, std::uint8_t* out, std::uint8_t* tag) {
        int outl = 0, fin = 0;
        return EVP_EncryptInit_ex2(enc.get(), nullptr, nullptr, nonce, nullptr) == 1 &&
               EVP_EncryptUpdate(enc.get(), out, &outl, in, static_cast<int>(len)) == 1 &&
               EVP_EncryptFinal_ex(enc.get(), out + outl, &fin) == 1 &&
               EVP_CIPHER_CTX_ctrl(enc.get(), EVP_CTRL_AEAD_GET_TAG, 16, tag) == 1;
      },
      [&](const std::uint8_t* nonce, const std::uint8_t* in, std::size_t len, const std::uint8_t* tag,
          std::uint8_t* out) {
        int outl = 0, fin = 0;
        return EVP_DecryptInit_ex2(dec.get(), nullptr, nullptr, nonce, nullptr) == 1 &&
               EVP_DecryptUpdate(dec.get(), out, &outl, in, static_cast<int>(len)) == 1 &&
               EVP_CIPHER_CTX_ctrl(dec.get(), EVP_CTRL_AEAD_SET_TAG, 16, const_cast<std::uint8_t*>(tag)) == 1 &&
               EVP_DecryptFinal_ex(dec.get(), out + outl, &fin) == 1;
      });
}

std::string bench_file() {
  const char* env = std::getenv("QUILLMAR_BENCH_FILE");
  std::string path = env != nullptr && *env != '\0' ? env : "/tmp/quillmar-bench-blake3-1g.bin";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && static_cast<std::size_t>(st.st_size) == file_size) return path;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const auto block = pattern_bytes(8u << 20);
  for (std::size_t done = 0; fd >= 0 && done < file_size; done += block.size()) {
    if (::write(fd, block.data(), block.size()) != static_cast<ssize_t>(block.size())) break;
  }
  if (fd >= 0) ::close(fd);
  return path;
}

hash::Digest hash_file(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::vector<std::uint8_t> buffer(1u << 20);
  hash::Blake3Hasher hasher;
  for (ssize_t got; fd >= 0 && (got = ::read(fd, buffer.data(), buffer.size())) > 0;)
    hasher.update(std::span(buffer).first(static_cast<std::size_t>(got)));
  if (fd >= 0) ::close(fd);
  return hasher.finalize();
}

void BM_Blake3File1GiB(benchmark::State& state) {
  const auto path = bench_file();
  (void)hash_file(path);  // warm the page cache for both contenders
  for (auto _ : state) benchmark::DoNotOptimize(hash_file(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

std::string hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  for (auto b : bytes) {
    char two[3];
    std::snprintf(two, sizeof two, "%02x", b);
    out += two;
  }
  return out;
}

void BM_B3sumFile1GiB(benchmark::State& state) {
  const auto path = bench_file();
  // Both contenders must compute the same digest, or the comparison means nothing.
  std::string theirs(64, '\0');
  if (FILE* p = ::popen(("b3sum --num-threads 1 --no-mmap --no-names " + path).c_str(), "r")) {
    theirs.resize(std::fread(theirs.data(), 1, theirs.size(), p));
    ::pclose(p);
  }
  if (theirs != hex(hash_file(path))) state.SkipWithError("b3sum disagrees with Blake3Hasher");
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const char* argv[] = {"b3sum", "--num-threads", "1", "--no-mmap", path.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    if (posix_spawnp(&pid, "b3sum", &actions, nullptr, const_cast<char**>(argv), environ) != 0) {
      state.SkipWithError("b3sum not found");
      break;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    posix_spawn_file_actions_destroy(&actions);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * file_size));
}

// Keeps each benchmark's throughput so the ratios can be printed after the table.
class Collect : public benchmark::ConsoleReporter {
 public:
  std::map<std::string, double> rate;
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs)
      if (r.counters.count("bytes_per_second")) rate[r.benchmark_name()] = r.counters.at("bytes_per_second");
    ConsoleReporter::ReportRuns(runs);
  }
};

}  // namespace

BENCHMARK(BM_NoiseSealOpen64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_RawChaChaPolySealOpen64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_EvpChaChaPolySealOpen64MiB)->Unit(benchmark::kMillisecond)->MinTime(2.0);
BENCHMARK(BM_Blake3File1GiB)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_B3sumFile1GiB)->Unit(benchmark::kMillisecond)->Iterations(5)->UseManualTime();

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  Collect reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  // With --benchmark_repetitions the medians are compared.
  auto find = [&](const std::string& name) {
    auto it = reporter.rate.find(name + "_median");
    return it != reporter.rate.end() ? it : reporter.rate.find(name);
  };
  auto ratio = [&](const char* ours, const char* base) {
    auto a = find(ours), b = find(base);
    if (a == reporter.rate.end() || b == reporter.rate.end() || b->second == 0) return;
    std::printf("%s / %s = %.3f\n", ours, base, a->second / b->second);
  };
  ratio("BM_NoiseSealOpen64MiB/min_time:2.000", "BM_EvpChaChaPolySealOpen64MiB/min_time:2.000");
  ratio("BM_EvpChaChaPolySealOpen64MiB/min_time:2.000", "BM_RawChaChaPolySealOpen64MiB/min_time:2.000");
  ratio("BM_Blake3File1GiB/iterations:5", "BM_B3sumFile1GiB/iterations:5/manual_time");
  benchmark::Shutdown();
  return 0;
}
