// Relayed throughput: records of 65,535 bytes from a dialer to an acceptor through the test
// relay (a process of its own) over TLS on 127.0.0.1, against a plain TLS 1.3 stream over TCP
// with the same records in the same run. Prints MB/s, CPU seconds per GiB of this process
// (both ends), peak RSS after a 64-MiB and a 1-GiB run, and the p99 round trip of a
// 100-byte record through each.
//
//   bench_relay_throughput [MIB]   (default 1024)
#include <fcntl.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ssl.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "test_ca.hpp"
#include "weftline_relay_client/connect.hpp"
#include "weftline_relay_client/token_api.hpp"
#include "weftline_transport/byte_stream.hpp"
#include "weftline_transport/tls_client.hpp"
#include "weftline_transport/ws.hpp"

// The relay started by start_relay inherits this process's environment through posix_spawn, which
// takes it as an explicit argument.
extern char** environ;

namespace asio = boost::asio;
namespace rc = weftline_relay_client;
namespace relay = weftline_protocol::relay;
using namespace boost::asio::experimental::awaitable_operators;
using tcp = asio::ip::tcp;
using Steady = std::chrono::steady_clock;

namespace {

// Largest length that fits the two-byte prefix written by prefixed_record, so a bulk record
// occupies 65,537 bytes on the stream.
constexpr std::size_t kRecord = 65'535;

// Adds user and system time over all threads of this process. Both ends of a stream run here, so
// both are counted, while the relay is a separate process and is not. Callers subtract two
// readings.
double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}
// A high-water mark for the whole life of the process: it never falls, which is why main does the
// small run before the large one. Linux reports ru_maxrss in KiB.
long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Builds a big-endian two-byte length followed by n filler bytes. For n = 65,535 the prefix is ff
// ff, for n = 100 it is 00 64 and the vector holds 102 bytes. n must fit in 16 bits, since the
// higher bits would be lost from the prefix.
std::vector<std::byte> prefixed_record(std::size_t n) {
  std::vector<std::byte> r(n + 2, std::byte{0x5a});
  r[0] = static_cast<std::byte>(n >> 8);
  r[1] = static_cast<std::byte>(n & 0xff);
  return r;
}

// The zeros double as the result of a failed run: measure and relayed return a default Figures
// when a step fails, and main checks for zero before dividing.
struct Figures {
  double mb_s = 0;
  double cpu_per_gib = 0;
  double p99_ms = 0;
};

// Streams `mib` MiB of records from `a` to `b`, then 1,000 round trips of a 100-byte record.
using weftline_transport::ByteStream;

asio::awaitable<Figures> measure(ByteStream* a, ByteStream* b, std::size_t mib) {
  // Rounds down to whole records: 64 MiB gives 67,108,864 / 65,535 = 1,024 records, and 1,024 MiB
  // gives 16,384.
  const std::size_t records = mib * 1024 * 1024 / kRecord;
  const auto record = prefixed_record(kRecord);
  const double cpu0 = cpu_seconds();
  const auto t0 = Steady::now();
  // The coroutine lambdas take what they need as pointer parameters. The stream, the record and
  // the lambdas live in measure's frame, which stays suspended until both coroutines are done.
  auto writer = [](ByteStream* s, const std::vector<std::byte>* r, std::size_t n) -> asio::awaitable<bool> {
    for (std::size_t i = 0; i < n; ++i)
      if (!co_await weftline_transport::write_all(*s, *r)) co_return false;
    // The flush belongs to the timed work, so data still buffered in the stream is pushed out and
    // a failure there fails the run.
    co_return static_cast<bool>(co_await s->flush());
  };
  auto reader = [](ByteStream* s, std::size_t total) -> asio::awaitable<bool> {
    std::vector<std::byte> buf(131'072);
    std::size_t got = 0;
    while (got < total) {
      // A read may return any part of a record or several at once, so only bytes are counted. Zero
      // bytes means the stream ended before the total arrived, which counts as failure.
      auto n = co_await s->read_some(buf);
      if (!n || *n == 0) co_return false;
      got += *n;
    }
    co_return true;
  };
  // Both ends must run at the same time: a writer run alone would stall once the buffers between
  // the ends were full. The reader expects the prefixes too, so 1,024 records mean 1,024 * 65,537
  // = 67,109,888 bytes.
  auto [w, r] = co_await (writer(a, &record, records) && reader(b, records * (kRecord + 2)));
  const double secs = std::chrono::duration<double>(Steady::now() - t0).count();
  Figures f;
  if (!w || !r) co_return f;
  // Only payload counts towards the figures, without the two prefix bytes of each record. The rate
  // is in decimal megabytes, the CPU figure per binary GiB.
  const double bytes = static_cast<double>(records * kRecord);
  f.mb_s = bytes / 1e6 / secs;
  f.cpu_per_gib = (cpu_seconds() - cpu0) / (bytes / (1024.0 * 1024 * 1024));

  // Round trips: a -> b, b echoes.
  const auto small = prefixed_record(100);
  std::vector<double> rtts;
  // Sized for the 100-byte record plus its prefix, because read_exact fills the whole buffer and
  // would wait for bytes that never come if it were larger.
  std::vector<std::byte> buf(102);
  for (int i = 0; i < 1000; ++i) {
    const auto s = Steady::now();
    // One record is in flight at a time, so each sample is a full round trip without queueing
    // behind other records. A failed step ends the loop and the samples taken so far are still
    // used.
    if (!co_await weftline_transport::write_all(*a, small)) break;
    if (!co_await weftline_transport::read_exact(*b, buf)) break;
    if (!co_await weftline_transport::write_all(*b, buf)) break;
    if (!co_await weftline_transport::read_exact(*a, buf)) break;
    rtts.push_back(std::chrono::duration<double, std::milli>(Steady::now() - s).count());
  }
  std::sort(rtts.begin(), rtts.end());
  // With all 1,000 samples the index is 1000 * 99 / 100 = 990, the 991st smallest. With no samples
  // the figure stays 0.
  if (!rtts.empty()) f.p99_ms = rtts[rtts.size() * 99 / 100];
  co_return f;
}

// ---- the plain TLS 1.3 stream --------------------------------------------------------------

// A TLS stream with QuicStream's members, for the baseline.
class TlsStream {
 public:
  // Shares ownership of the TLS stream, so the socket lives as long as the ByteStream that wraps
  // this object.
  explicit TlsStream(std::shared_ptr<asio::ssl::stream<tcp::socket>> s) : s_(std::move(s)) {}
  asio::awaitable<std::expected<std::size_t, weftline_transport::IoError>> read_some(std::span<std::byte> b) {
    auto [ec, n] = co_await s_->async_read_some(asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
    // Every read error, an orderly close included, is reported as zero bytes, the end-of-stream
    // value that measure's reader turns into a failed run. Write errors are passed on as errors
    // instead.
    if (ec) co_return std::size_t{0};
    co_return n;
  }
  asio::awaitable<std::expected<std::size_t, weftline_transport::IoError>> write_some(std::span<const std::byte> b) {
    auto [ec, n] = co_await s_->async_write_some(asio::buffer(b.data(), b.size()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return std::unexpected(weftline_transport::IoError{weftline_transport::IoErrorKind::other, ec.message()});
    co_return n;
  }
  asio::awaitable<std::expected<std::size_t, weftline_transport::IoError>> write_vectored(
      std::span<const std::span<const std::byte>> b) {
    // Sends from the first span only and returns how much of it was taken, a partial write. The
    // list must not be empty, since front() is called without a check.
    auto r = co_await write_some(b.front());
    co_return r;
  }
  // Nothing is held back in this class: write_some hands its bytes straight to the TLS stream.
  asio::awaitable<std::expected<void, weftline_transport::IoError>> flush() { co_return std::expected<void, weftline_transport::IoError>{}; }
  asio::awaitable<std::expected<void, weftline_transport::IoError>> shutdown() { co_return std::expected<void, weftline_transport::IoError>{}; }

 private:
  std::shared_ptr<asio::ssl::stream<tcp::socket>> s_;
};

asio::awaitable<Figures> plain_tls(std::size_t mib) {
  auto ex = co_await asio::this_coro::executor;
  weftline_relay_testing::TestCa ca;
  auto cert = ca.issue({"localhost"}, {"127.0.0.1"});
  asio::ssl::context server_ctx(asio::ssl::context::tls_server);
  server_ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
  server_ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  // The minimum on the server side rules out older protocol versions, so the baseline is a TLS 1.3
  // connection or none.
  SSL_CTX_set_min_proto_version(server_ctx.native_handle(), TLS1_3_VERSION);
  std::vector<std::vector<std::uint8_t>> roots{ca.der()};
  auto client_tls = weftline_transport::tls::ClientTls::create(roots);
  // Port 0 lets the system choose a free port; the dialer learns it from local_endpoint() below.
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  auto server = std::make_shared<asio::ssl::stream<tcp::socket>>(tcp::socket(ex), server_ctx);
  auto client = std::make_shared<asio::ssl::stream<tcp::socket>>(tcp::socket(ex), client_tls->context());
  const auto endpoint = acceptor.local_endpoint();
  auto accept = [](tcp::acceptor* acc, asio::ssl::stream<tcp::socket>* s) -> asio::awaitable<void> {
    co_await acc->async_accept(s->next_layer(), asio::use_awaitable);
    // Without this, Nagle's algorithm could hold back small segments and distort the round trips
    // of the 100-byte record. Both ends set it before their handshake.
    s->next_layer().set_option(tcp::no_delay(true));
    co_await s->async_handshake(asio::ssl::stream_base::server, asio::use_awaitable);
  };
  auto dial = [](tcp::endpoint to, asio::ssl::stream<tcp::socket>* s) -> asio::awaitable<void> {
    co_await s->next_layer().async_connect(to, asio::use_awaitable);
    s->next_layer().set_option(tcp::no_delay(true));
    weftline_transport::tls::prepare_client_ssl(s->native_handle(), "127.0.0.1");
    co_await s->async_handshake(asio::ssl::stream_base::client, asio::use_awaitable);
  };
  // The two handshakes answer each other, so they have to run concurrently; awaiting one before
  // starting the other would never finish.
  co_await (accept(&acceptor, server.get()) && dial(endpoint, client.get()));
  ByteStream a{TlsStream(client)};
  ByteStream b{TlsStream(server)};
  auto f = co_await measure(&a, &b, mib);
  co_return f;
}

// ---- the relayed stream --------------------------------------------------------------------

struct RelayProcess {
  pid_t pid = -1;
  std::string url;
  std::vector<std::uint8_t> ca;
  ~RelayProcess() {
    // The test also keeps the initial -1 away from kill, where that value addresses every process
    // the caller may signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the relay with its stdout on a pipe, waits for the first line, which is its URL, and then
// loads the certificate the relay wrote to dir. Returns false if either is empty.
bool start_relay(RelayProcess& p, const std::string& dir) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The copy on descriptor 1 does not carry the close-on-exec flag, so the relay keeps it while
  // both original pipe ends close on exec.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  const std::string der = dir + "/relay-ca.der";
  const std::string pem = dir + "/relay-ca.pem";
  std::vector<std::string> args{QUILLMAR_TEST_RELAY, "--ca-der", der, "--ca-pem", pem};
  std::vector<char*> argv;
  // The pointers refer into the strings of args, so args must be complete before this loop and
  // unchanged until the spawn. The list ends with a null pointer.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int rc = posix_spawn(&p.pid, QUILLMAR_TEST_RELAY, &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent has to drop its write end, or the read loop below would never see end of file if
  // the relay exited without printing a line.
  close(fds[1]);
  if (rc != 0) return false;
  std::string line;
  char c;
  while (read(fds[0], &c, 1) == 1 && c != '\n') line.push_back(c);
  close(fds[0]);
  p.url = line;
  // Read only after the URL line has arrived, which relies on the relay having written the file
  // before printing it.
  std::ifstream f(der, std::ios::binary);
  p.ca.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  return !p.url.empty() && !p.ca.empty();
}

asio::awaitable<Figures> relayed(const RelayProcess& relay_process, std::size_t mib) {
  std::vector<std::vector<std::uint8_t>> roots{relay_process.ca};
  auto client = rc::connect::RelayClient::create(roots);
  if (!client) co_return Figures{};
  auto api = rc::token_api::ApiTarget::from_relay_url(relay_process.url);
  auto reg = co_await rc::token_api::register_token(*client, *api);
  if (reg.kind != rc::token_api::RegistrationOutcome::Kind::Registered) co_return Figures{};
  const std::vector<std::uint8_t> token(reg.token->token.data(), reg.token->token.data() + 32);
  // Builds a separate target, with its own token object, for each of the two sockets.
  auto target = [&] {
    rc::connect::RelayTarget t;
    t.url = relay_process.url;
    t.token.emplace(std::span<const std::uint8_t>(token));
    return t;
  };
  // A pairing slot joins the two ends: kind 1 from the acceptor, kind 2 from the dialer.
  std::vector<std::string> offers_a{"weftline.v1"};
  auto holder = co_await rc::connect::open_socket(*client, target(), std::move(offers_a), true);
  std::vector<std::string> offers_b{"weftline.v1"};
  auto joiner = co_await rc::connect::open_socket(*client, target(), std::move(offers_b), true);
  if (!holder || !joiner) co_return Figures{};
  relay::OpenSlot slot;
  RAND_bytes(slot.rendezvous.data(), 32);
  slot.ttl_secs = 600;
  const relay::RelayMessage open_slot = slot;
  // The holder opens the slot and awaits the waiting reply before the joiner sends JoinSlot with
  // the same rendezvous value, so the join does not reach the relay ahead of the slot.
  co_await rc::connect::send_message(holder->socket, open_slot);
  co_await rc::connect::expect_waiting(holder->socket);
  const relay::RelayMessage join = relay::JoinSlot{slot.rendezvous};
  co_await rc::connect::send_message(joiner->socket, join);
  if (!co_await rc::connect::expect_message(std::chrono::seconds(15), joiner->socket)) co_return Figures{};
  if (!co_await rc::connect::expect_message(std::chrono::seconds(15), holder->socket)) co_return Figures{};
  // The pairing messages are finished on both sockets by now; from here each is moved into a byte
  // stream and carries only stream data.
  weftline_transport::ByteStream dialer(weftline_transport::ws::WsStream::dialing(std::move(joiner->socket)));
  weftline_transport::ByteStream acceptor(weftline_transport::ws::WsStream::accepting(std::move(holder->socket)));
  const std::array<std::byte, 1> selector{std::byte{2}};
  // One byte crosses first and is taken off at the acceptor, so the byte count in measure starts
  // exactly at the first record.
  co_await weftline_transport::write_all(dialer, selector);
  std::array<std::byte, 1> got{};
  co_await weftline_transport::read_exact(acceptor, got);
  auto f = co_await measure(&dialer, &acceptor, mib);
  co_return f;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::stoul(argv[1]) : 1024;
  // mkdtemp replaces the X characters in place, so this must be a writable array, and dir points
  // into it.
  char dir_template[] = "/tmp/quillmar-relay-bench-XXXXXX";
  const char* dir = mkdtemp(dir_template);
  if (dir == nullptr) return 1;
  RelayProcess relay_process;
  if (!start_relay(relay_process, dir)) {
    std::fprintf(stderr, "the test relay did not start\n");
    return 1;
  }
  asio::thread_pool pool(2);
  auto run = [&](std::size_t n) {
    // Each get() blocks until its run is over, so the baseline and the relayed run never compete
    // for CPU. The peak is read after both.
    auto plain = asio::co_spawn(pool, plain_tls(n), asio::use_future).get();
    auto rel = asio::co_spawn(pool, relayed(relay_process, n), asio::use_future).get();
    std::printf("%5zu MiB  plain TLS: %8.1f MB/s %6.2f CPU s/GiB p99 %.3f ms | relayed: %8.1f MB/s %6.2f CPU s/GiB p99 %.3f ms"
                " | ratio %.2f, CPU %.2fx | peak RSS %ld KiB\n",
                n, plain.mb_s, plain.cpu_per_gib, plain.p99_ms, rel.mb_s, rel.cpu_per_gib, rel.p99_ms,
                plain.mb_s > 0 ? rel.mb_s / plain.mb_s : 0.0,
                plain.cpu_per_gib > 0 ? rel.cpu_per_gib / plain.cpu_per_gib : 0.0, peak_rss_kib());
  };
  // An argument of 32 gives a single run of 32 MiB, 64 a single run of 64, and the default 1,024 a
  // run of 64 followed by one of 1,024.
  run(std::min<std::size_t>(64, mib));
  if (mib > 64) run(mib);
  pool.join();
  std::remove((std::string(dir) + "/relay-ca.der").c_str());
  std::remove((std::string(dir) + "/relay-ca.pem").c_str());
  // rmdir removes only an empty directory, so the two certificate files go first.
  rmdir(dir);
  return 0;
}
