// Throughput of one QUIC stream on 127.0.0.1 against TLS 1.3 over TCP (OpenSSL) in the same
// run: 1 GiB each, reporting MB/s, CPU seconds per GiB and peak memory growth.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "weftline_transport/quic.hpp"

namespace {

namespace asio = boost::asio;
using namespace boost::asio::experimental::awaitable_operators;
namespace quic = weftline_transport::quic;

constexpr std::uint64_t kTotal = 1ULL << 30;
constexpr std::size_t kChunk = 256 * 1024;
// Threads of the run time: the two endpoints' strands and the reading and writing tasks.
const std::size_t kThreads = [] {
  const char* v = std::getenv("QUIC_BENCH_THREADS");
  return v ? std::stoul(v) : 2ul;
}();

double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Peak resident memory in KiB since the last reset.
long peak_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
long current_rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}
void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

struct Measurement {
  double seconds = 0;
  double cpu = 0;
  long peak_growth_kib = 0;
  std::uint64_t bytes = 0;
};

void report(benchmark::State& state, const Measurement& m) {
  state.SetIterationTime(m.seconds);
  state.counters["MB_per_s"] = static_cast<double>(m.bytes) / m.seconds / 1e6;
  state.counters["cpu_s_per_GiB"] = m.cpu / (static_cast<double>(m.bytes) / static_cast<double>(1ULL << 30));
  state.counters["peak_MiB"] = static_cast<double>(m.peak_growth_kib) / 1024.0;
  if (m.bytes != kTotal) state.SkipWithError("short transfer");
}

// ---- QUIC ----------------------------------------------------------------------------------

Measurement run_quic() {
  Measurement m;
  asio::thread_pool pool(kThreads);
  reset_peak_rss();
  const long base_rss = current_rss_kib();
  auto body = [&]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = quic::QuicListener::bind(ex, {asio::ip::make_address("127.0.0.1"), 0});
    if (!listener) throw std::runtime_error(listener.error().display());
    const auto addr = *listener->local_addr();
    std::chrono::steady_clock::time_point start;
    double cpu_start = 0;
    auto server = [&]() -> asio::awaitable<std::uint64_t> {
      auto incoming = co_await listener->accept();
      auto stream = co_await quic::accept_stream(std::move(*incoming));
      if (!stream) throw std::runtime_error(stream.error().display());
      stream->take_window_hook().run();
      std::vector<std::byte> buf(1 << 20);
      std::uint64_t got = 0;
      for (;;) {
        auto n = co_await stream->read_some(buf);
        if (!n) throw std::runtime_error(n.error().text);
        if (*n == 0) break;
        got += *n;
      }
      co_return got;
    };
    auto client = [&]() -> asio::awaitable<void> {
      auto stream = co_await quic::connect(addr);
      if (!stream) throw std::runtime_error(stream.error().display());
      stream->take_window_hook().run();
      std::vector<std::byte> chunk(kChunk, std::byte{0x5a});
      start = std::chrono::steady_clock::now();
      cpu_start = cpu_seconds();
      std::uint64_t sent = 0;
      while (sent < kTotal) {
        auto n = co_await stream->write_some(std::span(chunk).first(std::min<std::uint64_t>(kChunk, kTotal - sent)));
        if (!n) throw std::runtime_error(n.error().text);
        sent += *n;
      }
      (void)co_await stream->shutdown();
    };
    auto results = co_await (server() && client());
    m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    m.cpu = cpu_seconds() - cpu_start;
    m.bytes = results;
    co_await listener->close();
  };
  asio::co_spawn(pool, body(), asio::use_future).get();
  pool.join();
  m.peak_growth_kib = peak_rss_kib() - base_rss;
  return m;
}

// ---- TLS 1.3 over TCP ------------------------------------------------------------------------

struct TlsIdentity {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  TlsIdentity() {
    key = EVP_EC_gen("P-256");
    cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
    X509_set_pubkey(cert, key);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("weftline"), -1, -1, 0);
    X509_set_issuer_name(cert, name);
    X509_sign(cert, key, EVP_sha256());
  }
  ~TlsIdentity() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

Measurement run_tls_tcp() {
  Measurement m;
  reset_peak_rss();
  const long base_rss = current_rss_kib();
  TlsIdentity id;
  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX* cctx = SSL_CTX_new(TLS_client_method());
  for (auto* ctx : {sctx, cctx}) {
    SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  }
  SSL_CTX_use_certificate(sctx, id.cert);
  SSL_CTX_use_PrivateKey(sctx, id.key);
  SSL_CTX_set_verify(cctx, SSL_VERIFY_NONE, nullptr);

  const int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t salen = sizeof sa;
  ::bind(lfd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::listen(lfd, 1);
  ::getsockname(lfd, reinterpret_cast<sockaddr*>(&sa), &salen);

  std::uint64_t received = 0;
  std::thread server([&] {
    const int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    SSL* ssl = SSL_new(sctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) {
      std::vector<char> buf(1 << 20);
      for (;;) {
        const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
        if (n <= 0) break;
        received += static_cast<std::uint64_t>(n);
      }
    }
    SSL_free(ssl);
    ::close(fd);
  });

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  SSL* ssl = SSL_new(cctx);
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) throw std::runtime_error("TLS handshake failed");
  std::vector<char> chunk(kChunk, 0x5a);
  const auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  std::uint64_t sent = 0;
  while (sent < kTotal) {
    const int n = SSL_write(ssl, chunk.data(), static_cast<int>(std::min<std::uint64_t>(kChunk, kTotal - sent)));
    if (n <= 0) throw std::runtime_error("TLS write failed");
    sent += static_cast<std::uint64_t>(n);
  }
  SSL_shutdown(ssl);
  ::shutdown(fd, SHUT_WR);
  server.join();
  m.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  m.cpu = cpu_seconds() - cpu_start;
  m.bytes = received;
  SSL_free(ssl);
  ::close(fd);
  ::close(lfd);
  SSL_CTX_free(sctx);
  SSL_CTX_free(cctx);
  m.peak_growth_kib = peak_rss_kib() - base_rss;
  return m;
}

void BM_QuicOneStream1GiB(benchmark::State& state) {
  for (auto _ : state) report(state, run_quic());
}
void BM_TlsOverTcp1GiB(benchmark::State& state) {
  for (auto _ : state) report(state, run_tls_tcp());
}

BENCHMARK(BM_QuicOneStream1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TlsOverTcp1GiB)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
