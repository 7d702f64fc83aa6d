// Two session hubs in one process over QUIC on 127.0.0.1, state.db on disk, one run time of
// SESSION_BENCH_THREADS workers (4 by default) for every figure:
// - establishment: begin_attempt to SessionUp on both sides, 200 times, split into QUIC, Noise
//   and opening (with its store writes), beside a bare QUIC dial with an echoed byte and one
//   durable state.db commit;
// - throughput: 1 GiB of data messages of 1,048,544 bytes on one transfer stream, each send
//   awaiting admission, against a bare QUIC stream carrying 1 GiB; CPU seconds per GiB;
// - latency: a 1 KiB clipboard item from A's send to B's Inbound, 10,000 times;
// - memory: peak RSS of a 128 MiB run and of the 1 GiB run; CPU of two idle hubs.
#include <fmt/format.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "weftline_async/runtime.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/session/hub.hpp"
#include "weftline_transport/quic.hpp"

namespace {

namespace asio = boost::asio;
namespace db = weftline_core::db;
namespace hub = weftline_core::session::hub;
namespace ev = weftline_core::session::hub::event;
namespace msg = weftline_protocol::message;
namespace quic = weftline_transport::quic;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Covers every thread of the process, so the work of both hubs is in one figure. Callers use the
// difference of two readings.
double cpu_seconds() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// Finds the line that starts with key, colon included, and parses the number after it; stol skips
// the padding and stops at the unit. A line "VmHWM:   2048 kB" gives 2048. Returns 0 if no line
// matches.
long status_kib(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(std::string(key).size()));
  }
  return 0;
}

// On Linux, writing 5 here resets the peak resident size (VmHWM) to the current one, so each
// throughput run gets a peak of its own.
void reset_peak() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Takes a copy because it sorts. 200 samples give index 190, the 191st smallest; 20 samples give
// index 19, the largest. An empty list gives 0.
double p95(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 95 / 100)];
}

// One end of the benchmark. The optional members stay empty until setup fills them. The accept
// loop keeps a raw pointer to its Node, so a Node must stay in place while that loop runs.
struct Node {
  std::filesystem::path dir;
  std::shared_ptr<const weftline_crypto::identity::StaticKeypair> identity;
  std::string id;
  db::dbq::StateDbHandle db;
  std::optional<quic::QuicListener> listener;
  quic::SocketAddr addr;
  std::optional<hub::StartedHub> hub;
  weftline_async::TaskHandle<void> acceptor;
  std::shared_ptr<weftline_async::Semaphore> permits = std::make_shared<weftline_async::Semaphore>(64);
};

// Member order matters: the clock is built from rt's executor, and members are destroyed in
// reverse, so the runtime outlives the clock and both nodes.
struct Bench {
  weftline_async::Runtime rt{weftline_async::Runtime::Options{[] {
                                                                const char* v = std::getenv("SESSION_BENCH_THREADS");
                                                                return v ? std::stoul(v) : 4ul;
                                                              }(),
                                                              4}};
  std::shared_ptr<weftline_async::SystemClock> clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  Node a, b;

  template <typename T>
  T run(asio::awaitable<T> aw) {
    // Blocks the calling thread until the coroutine finishes. It is called from main's thread and
    // from the consumer thread of session_throughput, not from inside coroutines.
    return weftline_async::block_on(rt.executor(), std::move(aw));
  }

  // Brings up one node: keys, database, hub, listener, accept loop. The hub has to exist before
  // the loop starts, because the loop hands streams to it. fill must differ between nodes, as it
  // determines both the identity and the directory name.
  void setup(Node& n, std::uint8_t fill) {
    n.dir = std::filesystem::temp_directory_path() / fmt::format("quillmar-bench-{}-{}", ::getpid(), fill);
    std::filesystem::create_directories(n.dir);
    std::array<std::uint8_t, 32> k{};
    k.fill(fill);
    n.identity = std::make_shared<const weftline_crypto::identity::StaticKeypair>(
        weftline_crypto::identity::StaticKeypair::from_private(k));
    n.id = weftline_crypto::identity::peer_id(n.identity->public_key());
    std::array<std::uint8_t, 32> sk{};
    // The database key differs from the identity key: node A, with fill 1, gets bytes of 2, and
    // node B, with fill 2, bytes of 3.
    sk.fill(static_cast<std::uint8_t>(fill + 1));
    n.db = std::make_shared<db::dbq::SharedStateDb>(
        weftline_core::db::StateDb::open(n.dir, weftline_core::db::StateKey(sk)).value());
    hub::HubConfig cfg;
    cfg.own.platform = 1;
    cfg.own.name = "bench";
    cfg.own.descriptor = "weftline bench";
    cfg.own_peer_id = n.id;
    cfg.identity = n.identity;
    cfg.store = std::make_shared<weftline_core::session::sqlite_store::SqlitePeerStore>(rt.blocking_executor(), n.db);
    cfg.clock = clock;
    n.hub.emplace(hub::start_hub(rt.executor(), std::move(cfg)));
    // Port 0 picks a free port; the real address is stored in n.addr, which establish dials.
    n.listener.emplace(
        quic::QuicListener::bind(rt.executor(), quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)).value());
    n.addr = n.listener->local_addr().value();
    // The lambda receives its pointers as arguments instead of capturing them, since the lambda
    // object is gone after this statement while the coroutine runs on. The loop ends when accept
    // returns nothing; a failed stream only skips to the next one.
    n.acceptor = weftline_async::spawn(rt.executor(), [](Bench* bench, Node* node) -> asio::awaitable<void> {
      for (;;) {
        auto incoming = co_await node->listener->accept();
        if (!incoming) co_return;
        auto s = co_await quic::accept_stream(std::move(*incoming));
        if (!s) continue;
        // With no permit free the new stream is dropped. A permit that was obtained moves into the
        // hub together with the stream.
        auto permit = node->permits->try_acquire(1);
        if (!permit) continue;
        // Taken out before the stream is moved into a ByteStream. The shared pointer lets the
        // non-mutable callback below consume the hook when it is called.
        auto hook = std::make_shared<quic::WindowHook>(s->take_window_hook());
        node->hub->handle.accept(
            weftline_transport::ByteStream(std::move(*s)), bench->clock->now(), std::move(*permit),
            [hook] { std::move(*hook).run(); }, false);
      }
    }(this, &n));
  }

  // Writes peer's row straight into at's database, in place of a pairing. It works in one
  // direction only, so main calls it both ways before the first establish.
  void trust(Node& at, const Node& peer) {
    std::string hex;
    // Two digits per byte, so that 0x0a becomes "0a"; a SQL blob literal needs an even number of
    // digits.
    for (auto byte : peer.identity->public_key()) hex += fmt::format("{:02x}", byte);
    auto sql = fmt::format(
        "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('{}', x'{}', 'p', "
        "'trusted', 1)",
        peer.id, hex);
    (void)run(db::dbq::run_job(rt.blocking_executor(), at.db, [sql](weftline_core::db::StateDb& d) {
      (void)d.connection().execute_batch(sql);
      return weftline_core::db::StateResult<void>{};
    }));
  }

  template <typename T>
  T wait_for(Node& n) {
    // Events of other types are taken off the queue and dropped, so the order of waits matters:
    // waiting for SessionUp discards an Inbound that came before it.
    for (;;) {
      auto e = run(n.hub->events.recv());
      if (!e) throw std::runtime_error("event queue closed");
      if (auto* t = std::get_if<T>(&*e)) return std::move(*t);
    }
  }

  // Only quic_ms and noise_ms are timed directly; opening_ms is what remains of total_ms.
  struct Split {
    double quic_ms, noise_ms, opening_ms, total_ms;
    std::uint64_t session;
  };
  // Dials from A to B in phases and ends once both hubs have reported SessionUp. The two hubs have
  // separate event queues, so waiting for A and then B measures up to the later of the two.
  Split establish() {
    const auto t0 = Clock::now();
    auto r = run([](Bench* bench) -> asio::awaitable<std::optional<std::tuple<double, double, std::uint64_t>>> {
      auto pending = co_await bench->a.hub->handle.begin_attempt(bench->b.id);
      if (!pending) co_return std::nullopt;
      const auto started = bench->clock->now();
      const auto q0 = Clock::now();
      auto s = co_await quic::connect(bench->b.addr);
      if (!s) co_return std::nullopt;
      const double quic_ms = ms_since(q0);
      // Taken before the stream moves into the ByteStream, and run only once the hub has answered
      // the Attach with true.
      auto hook = s->take_window_hook();
      weftline_transport::ByteStream stream(std::move(*s));
      const auto n0 = Clock::now();
      auto ch = co_await weftline_core::session::channel::initiate(stream, *bench->a.identity,
                                                                   pending->ticket().remote_static);
      if (!ch) co_return std::nullopt;
      const double noise_ms = ms_since(n0);
      // queue() is not awaited, so the hub's answer to the Attach comes back through this channel.
      auto [tx, rx] = weftline_async::make_oneshot<bool>();
      pending->mark_completed();
      bench->a.hub->handle.queue(hub::cmd::Attach{pending->ticket().attempt, std::move(tx), pending->peer(), started,
                                                  std::move(*ch), std::move(stream)});
      auto yes = co_await rx.recv();
      if (yes && *yes) std::move(hook).run();
      // The session number is left at 0 here; the caller takes it from A's SessionUp event.
      co_return std::tuple{quic_ms, noise_ms, std::uint64_t{0}};
    }(this));
    if (!r) throw std::runtime_error("dial failed");
    auto up = wait_for<ev::SessionUp>(a);
    (void)wait_for<ev::SessionUp>(b);
    const double total = ms_since(t0);
    // With 10 ms in total, 3 for QUIC and 2 for Noise, opening is 5 ms. That remainder also holds
    // begin_attempt and the time spent switching between threads.
    return Split{std::get<0>(*r), std::get<1>(*r), total - std::get<0>(*r) - std::get<1>(*r), total, up.session};
  }
  // Takes A's session number and waits for SessionDown on both sides, so the next establish starts
  // without a live session and without this event left in a queue.
  void end_session(std::uint64_t session) {
    a.hub->handle.close_session(session, 7);
    (void)wait_for<ev::SessionDown>(a);
    (void)wait_for<ev::SessionDown>(b);
  }
};

// Each call binds a new listener and times a dial plus one echoed byte. Binding comes before the
// clock starts, shutdown and close after it stops.
double bare_quic_echo(Bench& bench) {
  return bench.run([](Bench* b) -> asio::awaitable<double> {
    auto l = quic::QuicListener::bind(co_await asio::this_coro::executor,
                                      quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0))
                 .value();
    auto addr = l.local_addr().value();
    auto server =
        weftline_async::spawn(co_await asio::this_coro::executor, [](quic::QuicListener* lis) -> asio::awaitable<void> {
          auto inc = co_await lis->accept();
          if (!inc) co_return;
          auto s = co_await quic::accept_stream(std::move(*inc));
          if (!s) co_return;
          std::array<std::byte, 1> one{};
          (void)co_await s->read_some(one);
          (void)co_await s->write_some(one);
          // This second read keeps the server's stream alive until the client shuts down, so the
          // echo is not cut off by the stream's destruction.
          std::array<std::byte, 1> end{};
          (void)co_await s->read_some(end);
        }(&l));
    const auto t0 = Clock::now();
    auto s = co_await quic::connect(addr);
    std::array<std::byte, 1> one{std::byte{1}};
    (void)co_await s->write_some(one);
    (void)co_await s->read_some(one);
    const double ms = ms_since(t0);
    (void)co_await s->shutdown();
    (void)co_await server.join();
    // The server task holds a pointer to l in this coroutine's frame, so it is joined before the
    // listener closes and goes away.
    co_await l.close();
    (void)b;
    co_return ms;
  }(&bench));
}

// FULL makes SQLite sync to disk at commit, and the UPDATE outside an explicit transaction commits
// by itself. The time includes the trip to the blocking executor. The setting belongs to the
// connection, so it lasts beyond this call.
double durable_commit(Bench& bench) {
  const auto t0 = Clock::now();
  (void)bench.run(db::dbq::run_job(bench.rt.blocking_executor(), bench.a.db, [](weftline_core::db::StateDb& d) {
    (void)d.connection().execute_batch("PRAGMA synchronous = FULL; UPDATE peers SET last_seen_at = 1");
    return weftline_core::db::StateResult<void>{};
  }));
  return ms_since(t0);
}

// Sends `total` bytes as data messages on one transfer stream; B counts and drops them.
std::pair<double, double> session_throughput(Bench& bench, std::uint64_t total) {
  // The session is set up before the clocks start, so establishment is not part of the rate.
  auto split = bench.establish();
  msg::TransferOpen o;
  o.transfer_id[0] = 1;
  o.file_name = "bench";
  o.size = total;
  o.chunk_size = 1'048'544;
  auto opened = bench.run(bench.a.hub->handle.open_transfer(bench.b.id, std::move(o))).value();
  (void)bench.wait_for<ev::Inbound>(bench.b);
  const std::uint64_t chunk = 1'048'544;
  // Rounds up so that the messages cover total: 128 MiB takes 129 messages and 1 GiB takes 1,025.
  const std::uint64_t count = (total + chunk - 1) / chunk;
  std::atomic<std::uint64_t> received{0};
  // B has to be drained from another thread while main's thread is blocked in the send loop. The
  // open message's Inbound was taken above, so this counts data messages only.
  std::thread consumer([&] {
    while (received.load() < count) {
      auto e = bench.run(bench.b.hub->events.recv());
      if (!e) return;
      if (std::holds_alternative<ev::Inbound>(*e)) ++received;
    }
  });
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  bench.run([](hub::HubHandle h, std::uint64_t session, std::uint32_t stream, std::uint64_t n,
               std::uint64_t size) -> asio::awaitable<void> {
    const std::vector<std::uint8_t> data(size, 7);
    for (std::uint64_t i = 0; i < n; ++i) {
      // Awaiting each send before making the next paces the loop by what the session admits
      // instead of queueing all the messages at once.
      auto w = h.send_on_session(session, stream, 0, msg::TransferData{i * size, data});
      if (co_await std::move(w) != hub::kOk) co_return;
    }
  }(bench.a.hub->handle, opened.first, opened.second, count, chunk));
  // Joined before the clock is read, so the time runs until B has received the last message. It
  // also has to come before end_session, or this thread could take B's SessionDown.
  consumer.join();
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  bench.end_session(split.session);
  // The rate is in decimal megabytes and CPU time is scaled to one GiB: 0.5 s spent on 128 MiB
  // becomes 4.0 s per GiB.
  return {static_cast<double>(total) / secs / 1e6, cpu * static_cast<double>(1ULL << 30) / static_cast<double>(total)};
}

// The same figures for one plain stream. The clocks start before the coroutine, so binding,
// dialing and closing are within the time.
std::pair<double, double> bare_throughput(Bench& bench, std::uint64_t total) {
  const double c0 = cpu_seconds();
  const auto t0 = Clock::now();
  bench.run([](std::uint64_t n) -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto l = quic::QuicListener::bind(ex, quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)).value();
    auto addr = l.local_addr().value();
    auto server = weftline_async::spawn(ex, [](quic::QuicListener* lis, std::uint64_t want) -> asio::awaitable<void> {
      auto inc = co_await lis->accept();
      auto s = co_await quic::accept_stream(std::move(*inc));
      // Both ends run their window hook at once, as the session path does for its streams after
      // attaching.
      std::move(s->take_window_hook()).run();
      std::vector<std::byte> buf(256 * 1024);
      std::uint64_t got = 0;
      while (got < want) {
        auto r = co_await s->read_some(buf);
        if (!r || *r == 0) break;
        got += *r;
      }
    }(&l, n));
    auto s = co_await quic::connect(addr);
    std::move(s->take_window_hook()).run();
    std::vector<std::byte> buf(256 * 1024, std::byte{7});
    std::uint64_t sent = 0;
    while (sent < n) {
      // A write may take less than offered, so sent grows by the returned count. The last piece is
      // cut to n - sent, which keeps the total exact.
      auto r = co_await s->write_some(std::span(buf).first(std::min<std::uint64_t>(buf.size(), n - sent)));
      if (!r) break;
      sent += *r;
    }
    (void)co_await server.join();
    (void)co_await s->shutdown();
    co_await l.close();
  }(total));
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = cpu_seconds() - c0;
  return {static_cast<double>(total) / secs / 1e6, cpu * static_cast<double>(1ULL << 30) / static_cast<double>(total)};
}

}  // namespace

int main() {
  Bench bench;
  // Both nodes must be complete before trust, which reads one node's identity and writes to the
  // other's database.
  bench.setup(bench.a, 1);
  bench.setup(bench.b, 2);
  bench.trust(bench.a, bench.b);
  bench.trust(bench.b, bench.a);

  std::vector<double> total, quic_ms, noise_ms, opening_ms;
  for (int i = 0; i < 200; ++i) {
    auto s = bench.establish();
    total.push_back(s.total_ms);
    quic_ms.push_back(s.quic_ms);
    noise_ms.push_back(s.noise_ms);
    opening_ms.push_back(s.opening_ms);
    bench.end_session(s.session);
  }
  std::vector<double> bare;
  // With 20 samples the p95 is the slowest one, here and for the commits below.
  for (int i = 0; i < 20; ++i) bare.push_back(bare_quic_echo(bench));
  std::vector<double> commit;
  for (int i = 0; i < 20; ++i) commit.push_back(durable_commit(bench));
  fmt::print(
      "establishment (200): p95 {:.2f} ms (QUIC {:.2f}, Noise {:.2f}, opening and store {:.2f}); "
      "bare QUIC dial with echo p95 {:.2f} ms; durable state.db commit p95 {:.2f} ms\n",
      p95(total), p95(quic_ms), p95(noise_ms), p95(opening_ms), p95(bare), p95(commit));

  // Latency: 1 KiB from A's send to B's Inbound.
  auto up = bench.establish();
  std::vector<double> lat;
  const msg::ClipboardItem item{{}, 0, {}, weftline_protocol::secret::SecretString(std::string(1024, 'x'))};
  // The next item goes out only after B has reported this one, so no sample includes waiting
  // behind earlier items. Cloning the text and two blocking calls from main's thread are part of
  // each sample.
  for (int i = 0; i < 10'000; ++i) {
    const auto t0 = Clock::now();
    (void)bench.run(bench.a.hub->handle.send(
        bench.b.id, msg::Message(msg::ClipboardItem{item.id, item.clock, item.digest, item.text.clone()})));
    (void)bench.wait_for<ev::Inbound>(bench.b);
    lat.push_back(ms_since(t0));
  }
  fmt::print(
      "latency 1 KiB send to Inbound (10,000): p50 {:.3f} ms, p95 {:.3f} ms\n",
      [&] {
        auto v = lat;
        std::sort(v.begin(), v.end());
        // Index 5,000 of the 10,000 samples, the upper of the two middle values.
        return v[v.size() / 2];
      }(),
      p95(lat));

  // Idle: two hubs with a session, between keep-alives.
  const double idle0 = cpu_seconds();
  // The main thread uses no CPU while it sleeps, so the difference is what the runtime's threads
  // spend on both hubs.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  fmt::print("idle CPU over 3 s with one session: {:.4f} s\n", cpu_seconds() - idle0);
  bench.end_session(up.session);

  reset_peak();
  // One baseline serves both runs, so the printed peaks show growth over the same starting size.
  const long base = status_kib("VmRSS:");
  auto [small_mbps, small_cpu] = session_throughput(bench, 128ULL << 20);
  const long peak_small = status_kib("VmHWM:");
  reset_peak();
  // The peak was reset just before, so the 128 MiB run's high-water mark does not carry over into
  // this one.
  auto [mbps, cpu] = session_throughput(bench, 1ULL << 30);
  const long peak_big = status_kib("VmHWM:");
  // Runs after peak_big has been read, which keeps its memory out of the session's figure.
  auto [bare_mbps, bare_cpu] = bare_throughput(bench, 1ULL << 30);
  fmt::print(
      "throughput 1 GiB: session {:.0f} MB/s ({:.2f} CPU s/GiB), bare QUIC stream {:.0f} MB/s ({:.2f} CPU s/GiB), "
      "ratio {:.2f}\n",
      mbps, cpu, bare_mbps, bare_cpu, mbps / bare_mbps);
  fmt::print("peak RSS above start: 128 MiB run {} MiB ({:.0f} MB/s), 1 GiB run {} MiB\n", (peak_small - base) / 1024,
             small_mbps, (peak_big - base) / 1024);
  (void)small_cpu;

  for (Node* n : {&bench.a, &bench.b}) {
    // Stops the accept loop first, so no new stream reaches a hub that is shutting down, then
    // waits for the hub's task to end.
    n->acceptor.abort();
    n->hub->handle.shutdown();
    (void)bench.run(n->hub->task.join());
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));
  for (Node* n : {&bench.a, &bench.b}) {
    bench.run(n->listener->close());
    n->listener.reset();
    std::error_code ec;
    // The overload with an error code reports a failed removal without throwing, so the other node
    // is still cleaned up.
    std::filesystem::remove_all(n->dir, ec);
  }
  // Comes last because run, used above to close the listeners, needs the runtime working.
  bench.rt.stop();
  return 0;
}
