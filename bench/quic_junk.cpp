// What a junk datagram costs the network thread: one listener endpoint with one established
// connection (a client dialed it through a relay in this process, which kept copies of the
// client's short-header packets), fed datagrams straight into its handler on its strand, 256 a
// batch (read once on that thread first, as the socket's receive would leave them in its
// cache), in ns per datagram. The bench runs in a network namespace of its own, on an address of
// a veth link (10.207.0.1/24), so that packets have a network path's size (1,452 bytes), not
// loopback's 61,440. The baseline, in the same run: a copy of a genuine
// packet of the connection, which opens (one header-protection mask and one AEAD open) and is
// then dropped as a duplicate. The kinds:
//   random          random bytes, 1,200-1,400 of them
//   short_unknown   a short header with the fixed bit and an 18-byte id nobody holds (answered
//                   with a stateless reset within its sender's budget)
//   version         a long header of an unknown version, 1,200 bytes (version negotiation, the
//                   same budget)
//   initial_short   an Initial of 1,100 bytes
//   initial         a full-size Initial with a new id each time (the endpoint holds 256 attempts
//                   that nobody accepts here; the rest are dropped at that cap)
//   mutated         the genuine copies with one payload byte changed (fail their AEAD check)
// Answers go to a socket of the bench's that never reads.
#include <benchmark/benchmark.h>
#include <sched.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quic/endpoint.hpp"
#include "link_bench.hpp"
#include "weftline_transport/quic.hpp"

namespace {

namespace asio = boost::asio;
namespace quic = weftline_transport::quic;
using Datagram = std::vector<std::uint8_t>;

constexpr std::size_t kBatch = 256;
const auto kHere = asio::ip::make_address("10.207.0.1");

// One listener with one connection dialed through a relay socket that copies what the client
// sends; everything on one io_context thread.
struct Rig {
  asio::io_context io;
  std::thread thread;
  std::optional<quic::QuicListener> listener;
  std::optional<quic::QuicStream> dialed, accepted;
  asio::ip::udp::socket relay{io, {kHere, 0}};
  asio::ip::udp::socket sink{io, {kHere, 0}};
  asio::ip::udp::endpoint client;
  std::vector<Datagram> genuine;  // the client's short-header packets
  std::array<std::uint8_t, 65536> buf{};

  void relay_next() {
    relay.async_receive_from(asio::buffer(buf), client_or_server_, [this](boost::system::error_code ec, std::size_t n) {
      if (ec) return;
      const auto server = *listener->local_addr();
      if (client_or_server_ == server) {
        relay.send_to(asio::buffer(buf.data(), n), client);
      } else {
        client = client_or_server_;
        if (n >= 1200 && (buf[0] & 0x80) == 0 && genuine.size() < kBatch) genuine.emplace_back(buf.data(), buf.data() + n);
        relay.send_to(asio::buffer(buf.data(), n), server);
      }
      relay_next();
    });
  }

  Rig() {
    listener.emplace(*quic::QuicListener::bind(io.get_executor(), {kHere, 0}));
    relay_next();
    auto work = asio::make_work_guard(io);
    thread = std::thread([this] { io.run(); });
    auto done = asio::co_spawn(
        io,
        [this]() -> asio::awaitable<void> {
          using namespace boost::asio::experimental::awaitable_operators;
          auto accept = [this]() -> asio::awaitable<void> {
            auto incoming = co_await listener->accept();
            auto s = co_await quic::accept_stream(std::move(*incoming));
            accepted.emplace(std::move(*s));
            std::vector<std::byte> in(1 << 16);
            for (std::size_t got = 0; got < (4u << 20);) got += *co_await accepted->read_some(in);
          };
          auto dial = [this]() -> asio::awaitable<void> {
            auto s = co_await quic::connect(relay.local_endpoint());
            dialed.emplace(std::move(*s));
            std::vector<std::byte> out(1 << 16, std::byte{7});
            for (int i = 0; i < 64; ++i) {
              std::span<const std::byte> left(out);
              while (!left.empty()) left = left.subspan(*co_await dialed->write_some(left));
            }
          };
          co_await (accept() && dial());
        },
        asio::use_future);
    done.get();
    work.reset();
  }
  // ns per datagram of handling `batch` on the endpoint's strand.
  double handle(const std::vector<Datagram>& batch, const asio::ip::udp::endpoint& from) {
    auto ep = listener->endpoint_for_testing();
    std::promise<double> took;
    asio::post(ep->strand(), [&] {
      std::uint64_t sum = 0;
      for (const auto& d : batch)
        for (const auto b : d) sum += b;
      benchmark::DoNotOptimize(sum);
      const auto t0 = std::chrono::steady_clock::now();
      for (const auto& d : batch) ep->handle_datagram(d.data(), d.size(), from);
      took.set_value(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
    });
    return took.get_future().get() / static_cast<double>(batch.size());
  }

 private:
  asio::ip::udp::endpoint client_or_server_;
};

// Left to the process's end: its sockets and threads go with it.
Rig& rig() {
  static Rig* r = new Rig;
  return *r;
}

std::mt19937_64 rng(42);
std::uint8_t byte() { return static_cast<std::uint8_t>(rng()); }

Datagram noise(std::size_t n) {
  Datagram d(n);
  for (auto& b : d) b = byte();
  return d;
}

Datagram long_header(std::uint32_t version, std::size_t size) {
  Datagram d{0xc0, static_cast<std::uint8_t>(version >> 24), static_cast<std::uint8_t>(version >> 16),
             static_cast<std::uint8_t>(version >> 8), static_cast<std::uint8_t>(version), 8};
  for (int i = 0; i < 8; ++i) d.push_back(byte());
  d.push_back(8);
  for (int i = 0; i < 8; ++i) d.push_back(byte());
  d.push_back(0);
  const std::size_t rest = size - d.size() - 2;
  d.push_back(static_cast<std::uint8_t>(0x40 | (rest >> 8)));
  d.push_back(static_cast<std::uint8_t>(rest));
  for (std::size_t i = 0; i < rest; ++i) d.push_back(byte());
  return d;
}

std::vector<Datagram> make(const std::string& kind) {
  std::vector<Datagram> out;
  const auto& genuine = rig().genuine;
  for (std::size_t i = 0; i < kBatch; ++i) {
    if (kind == "random") {
      out.push_back(noise(1200 + rng() % 201));
    } else if (kind == "short_unknown") {
      auto d = noise(1200);
      d[0] = static_cast<std::uint8_t>(0x40 | (d[0] & 0x3f));
      out.push_back(std::move(d));
    } else if (kind == "version") {
      out.push_back(long_header(0x1a2a3a4a, 1200));
    } else if (kind == "initial_short") {
      out.push_back(long_header(1, 1100));
    } else if (kind == "initial") {
      out.push_back(long_header(1, 1200));
    } else if (kind == "mutated") {
      auto d = genuine[i % genuine.size()];
      d[1 + 18 + 4 + rng() % (d.size() - 23)] ^= static_cast<std::uint8_t>(1 + rng() % 255);
      out.push_back(std::move(d));
    } else {
      out.push_back(genuine[i % genuine.size()]);
    }
  }
  return out;
}

void run(benchmark::State& state, const std::string& kind) {
  auto& r = rig();
  if (r.genuine.empty()) {
    state.SkipWithError("no packets captured");
    return;
  }
  // The genuine and mutated copies come from the relay, the connection's path; the rest from
  // the sink.
  const bool on_path = kind == "genuine" || kind == "mutated";
  const auto from = on_path ? r.relay.local_endpoint() : r.sink.local_endpoint();
  double total = 0, size = 0;
  std::size_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto batch = make(kind);
    for (const auto& d : batch) size += static_cast<double>(d.size());
    state.ResumeTiming();
    total += r.handle(batch, from);
    ++n;
  }
  state.counters["ns_per_datagram"] = total / static_cast<double>(n);
  state.counters["bytes"] = size / static_cast<double>(n * kBatch);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: a network namespace of this process's own, gone with it.
  if (::unshare(CLONE_NEWNET) != 0 || std::system("ip link set lo up && ip link add qj0 type veth peer name qj1 && "
                                                  "ip addr add 10.207.0.1/24 dev qj0 && ip link set qj1 up && ip link set qj0 up") != 0) {
    std::fprintf(stderr, "bench_quic_junk needs root (a network namespace of its own)\n");
    return 2;
  }
  benchmark::Initialize(&argc, argv);
  benchmark::AddCustomContext("cpu", bench_link::cpu_model());
  benchmark::AddCustomContext("load", bench_link::load());
  for (const char* kind : {"genuine", "random", "short_unknown", "version", "initial_short", "initial", "mutated"}) {
    benchmark::RegisterBenchmark((std::string("junk/") + kind).c_str(), [kind](benchmark::State& s) { run(s, kind); })
        ->Iterations(800);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
