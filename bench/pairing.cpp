// Two devices pairing in one process: each with its own identity and state.db on disk, QUIC on
// 127.0.0.1, SAS hooks that accept at once, the system clock.
// - 200 pairings: from the join's start until both trusted rows are committed, median and p95,
//   split into handshake (to the claim), bound (to the joiner's SAS), SAS and saved (to both
//   sides' end); beside a QUIC dial to the same listener plus a bare Noise XX handshake over it;
// - RSS and open descriptors after 20 pairings and after all 200;
// - stress: 50 bogus loopback sessions on one invitation: the fifth onward is refused at once,
//   every admission slot and accept permit comes back, and a real joiner still pairs.
#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench_dir.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/pairing/inviter.hpp"
#include "weftline_core/pairing/race.hpp"
#include "weftline_core/session/channel.hpp"
#include "weftline_crypto/noise.hpp"
#include "weftline_protocol/secret.hpp"
#include "weftline_transport/quic.hpp"

namespace {

namespace asio = boost::asio;
namespace db = weftline_core::db;
namespace pairing = weftline_core::pairing;
namespace quic = weftline_transport::quic;
using Clock = std::chrono::steady_clock;
using R = std::expected<pairing::PairingOutcome, pairing::PairingError>;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

// Uses a plain integer index: with 200 values, p = 95 gives 200 * 95 / 100 = 190, the 191st
// smallest, and p = 50 gives index 100. The min keeps p = 100 inside the vector.
double percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * static_cast<std::size_t>(p) / 100)];
}

long rss_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// The iterator's own descriptor for the directory is counted too. It adds the same one to every
// reading, so comparisons between readings hold.
std::size_t open_fds() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// Only the first byte comes from n; the other 31 are random. Two calls with the same n therefore
// give different keys, and n beyond 255 simply wraps in that byte.
pairing::Identity identity_of(std::uint32_t n) {
  std::array<std::uint8_t, 32> k{};
  (void)weftline_protocol::secret::fill_random(k);
  k[0] = static_cast<std::uint8_t>(n);
  return std::make_shared<const weftline_crypto::identity::StaticKeypair>(
      weftline_crypto::identity::StaticKeypair::from_private(k));
}

// Members are destroyed in reverse order, so the store and the database go before the directory
// that holds their files.
struct Device {
  BenchDir dir;
  std::shared_ptr<db::dbq::SharedStateDb> db;
  std::optional<pairing::SqlitePairingStore> store;
};

// When the phases of one pairing ended, as the hooks saw them.
struct Marks {
  std::mutex mutex;
  Clock::time_point bound, sas;
};

// take() is called when an attempt claims the pairing, which ends the handshake phase. It can
// agree without any check because each race here is given a single address.
struct Gate final : pairing::joiner::BindingGate {
  std::shared_ptr<Marks> marks;
  bool take() override {
    std::lock_guard held(marks->mutex);
    marks->bound = Clock::now();
    return true;
  }
};

// Tells the accept loop which responder an incoming stream gets. It must match what the main
// thread is about to dial.
enum class Mode : std::uint8_t { Pair, Noise };

// Shared state of both devices and the accept loop. The runtime is declared first and so outlives
// everything that uses its executors. Coroutines hold a raw pointer to this object, so it must
// stay where it is until the destructor has stopped them.
struct Bench {
  weftline_async::Runtime rt{{.workers = 2}};
  std::shared_ptr<weftline_async::SystemClock> clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  Device inviter, joiner;
  std::optional<quic::QuicListener> listener;
  quic::SocketAddr address;
  std::shared_ptr<weftline_async::Semaphore> permits = std::make_shared<weftline_async::Semaphore>(64);
  std::shared_ptr<pairing::Inviter> invitation;  // the one the accept loop serves
  std::mutex invitation_mutex;
  std::atomic<Mode> mode = Mode::Pair;
  // Carries one result for each session that serve_one finishes. Whoever starts sessions must
  // receive exactly as many results, or a leftover would be taken for the next pairing's.
  std::optional<weftline_async::Sender<R>> served_tx;
  std::optional<weftline_async::Receiver<R>> served_rx;
  weftline_async::TaskHandle<void> acceptor;
  pairing::Identity inviter_identity = identity_of(1);
  std::vector<double> refused_ms;  // stress: accept to refusal
  std::mutex refused_mutex;

  // Blocks the calling thread until the coroutine ends, so it belongs on the main thread. On one
  // of the two workers it would hold up the very threads that have to finish the work.
  template <typename T>
  T run(asio::awaitable<T> aw) {
    return weftline_async::block_on(rt.executor(), std::move(aw));
  }

  Bench() {
    auto [tx, rx] = weftline_async::unbounded_channel<R>();
    served_tx.emplace(std::move(tx));
    served_rx.emplace(std::move(rx));
    setup(inviter, 11);
    setup(joiner, 12);
    // Port 0 lets the system choose a free port; the real one is read back afterwards, because
    // both the link and the dials need it.
    listener.emplace(
        quic::QuicListener::bind(rt.executor(), quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)).value());
    address = listener->local_addr().value();
    // Spawned last, since the loop may run at once on another thread and uses the listener, the
    // channel and the permits.
    acceptor = weftline_async::spawn(rt.executor(), accept_loop(this));
  }
  ~Bench() {
    // The order matters: the loop is aborted first so it takes no more streams, and closing the
    // listener still needs a running runtime, so the runtime is stopped last.
    acceptor.abort();
    run(listener->close());
    rt.stop();
  }

  void setup(Device& d, std::uint8_t fill) {
    std::array<std::uint8_t, 32> sk{};
    sk.fill(fill);
    // A database that cannot be opened throws here through value() and ends the bench early. The
    // store gets the blocking executor, which keeps disk work off the threads that drive QUIC.
    d.db = std::make_shared<db::dbq::SharedStateDb>(
        weftline_core::db::StateDb::open(d.dir.path, weftline_core::db::StateKey(sk)).value());
    d.store.emplace(rt.blocking_executor(), d.db);
  }

  pairing::LinkClocks clocks() const { return pairing::LinkClocks{clock}; }
  static pairing::MachineConfig info(std::string name) {
    pairing::MachineConfig c;
    c.platform = 1;
    c.name = std::move(name);
    c.descriptor = "bench";
    return c;
  }

  std::shared_ptr<pairing::Inviter> invite() {
    std::array<std::uint8_t, 16> cap{};
    (void)weftline_protocol::secret::fill_random(cap);
    // The inviter's key is renewed with each invitation. It is kept in the member because
    // link_for() puts its public half in the link, and that must be the key the invitation was
    // made with.
    inviter_identity = identity_of(1);
    pairing::InviterConfig cfg{.local_info = info("Inviter"),
                               .identity = inviter_identity,
                               .capability = weftline_protocol::secret::Secret<16>(cap),
                               .expiry = clock->now() + std::chrono::seconds(180),
                               .store = *inviter.store,
                               .clocks = clocks(),
                               .link_limits = {},
                               .handshake_limits = {},
                               .exchange_limits = {},
                               .admission_limits = {}};
    auto inv = std::make_shared<pairing::Inviter>(std::move(cfg));
    // The accept loop copies this pointer under the same mutex. Sessions already running keep
    // their own reference, so replacing the invitation does not pull it away from them.
    std::lock_guard held(invitation_mutex);
    invitation = inv;
    return inv;
  }

  static asio::awaitable<void> serve_one(Bench* b, std::shared_ptr<pairing::Inviter> inv, pairing::ByteStream stream,
                                         pairing::IpAddress source, weftline_async::SemaphorePermit permit,
                                         Clock::time_point accepted) {
    // The hooks get only a raw pointer to this flag. The shared pointer stays in the coroutine's
    // frame, so the flag lives until serving has ended.
    auto consumed = std::make_shared<std::atomic<bool>>(false);
    pairing::inviter::SessionHooks hooks{[](pairing::SasDetails) -> asio::awaitable<bool> { co_return true; }, [] {},
                                         consumed.get()};
    auto serving = pairing::inviter::serve(inv, std::move(stream), std::nullopt, b->clock->now(), source,
                                           std::move(hooks));
    auto r = co_await std::move(serving);
    // The refusal time is stored and the permit given back before the result is sent. A reader
    // that has received a result can thus rely on both, and stress() does so when it counts
    // permits and reads refused_ms.
    if (!r && (r.error().kind() == pairing::PairingError::Kind::TooManySessions)) {
      std::lock_guard held(b->refused_mutex);
      b->refused_ms.push_back(ms_between(accepted, Clock::now()));
    }
    { auto gone = std::move(permit); }
    (void)b->served_tx->try_send(std::move(r));
  }

  // The bare baseline's responder: Noise XX over the accepted stream, no payloads.
  static asio::awaitable<void> noise_respond(pairing::Identity own, pairing::ByteStream stream) {
    namespace noise = weftline_crypto::noise;
    namespace channel = weftline_core::session::channel;
    // false makes this side the responder. XX has three messages, so it reads, writes and reads,
    // in mirror image of dial_and_noise(). Nothing is sent to the results channel, so a Noise dial
    // has no result to collect.
    auto hs = noise::Handshake::create(noise::pattern_xx, false, own->private_key().bytes(), std::nullopt).value();
    auto m1 = co_await channel::read_frame(stream);
    if (!m1 || !hs.read_message(*m1)) co_return;
    auto m2 = hs.write_message({}).value();
    auto writing = channel::write_frame(stream, m2);
    if (!co_await std::move(writing)) co_return;
    auto m3 = co_await channel::read_frame(stream);
    if (!m3 || !hs.read_message(*m3)) co_return;
    auto done = std::move(hs).finish();
    (void)done;
    // Wait for the dialer to go.
    std::array<std::byte, 1> b{};
    (void)co_await stream.read_some(b);
  }

  static asio::awaitable<void> accept_loop(Bench* b) {
    for (;;) {
      auto incoming = co_await b->listener->accept();
      // A failed accept ends the loop for good, while a connection that fails to open its stream
      // costs only itself.
      if (!incoming) co_return;
      // The address has to be read now, because the connection is moved away on the next line.
      const auto source = incoming->remote_addr().address();
      auto s = co_await quic::accept_stream(std::move(*incoming));
      if (!s) continue;
      // Refusal times count from here, so the QUIC handshake is not part of them.
      const auto accepted = Clock::now();
      auto ex = co_await asio::this_coro::executor;
      if (b->mode == Mode::Noise) {
        weftline_async::spawn(ex, noise_respond(b->inviter_identity, pairing::ByteStream(std::move(*s))));
        continue;
      }
      auto permit = b->permits->try_acquire(1);
      // With no permit left the stream is dropped and no result is posted. The stress test stays
      // clear of this case: its 50 sessions fit in the 64 permits, so it can expect 50 results.
      if (!permit) continue;
      std::shared_ptr<pairing::Inviter> inv;
      {
        // The lock covers only the copy of the pointer. The session then owns its reference,
        // whatever invitation comes next.
        std::lock_guard held(b->invitation_mutex);
        inv = b->invitation;
      }
      weftline_async::spawn(ex, serve_one(b, inv, pairing::ByteStream(std::move(*s)), source, std::move(*permit),
                                          accepted));
    }
  }

  // Call this only after invite(), which sets the identity whose public key goes in the link. The
  // capability is taken from the invitation itself, so the two sides agree.
  weftline_protocol::uri::PairingUri link_for(const pairing::Inviter& inv) const {
    weftline_protocol::uri::PairingUri link;
    link.pk = inviter_identity->public_key();
    link.cap = inv.config().capability.clone();
    link.name = "Inviter";
    std::array<std::uint8_t, 4> lo{127, 0, 0, 1};
    link.addrs.push_back(weftline_protocol::uri::SocketAddress::v4(lo, address.port()));
    return link;
  }

  // The phases follow each other without a gap, so handshake, bound and saved add up to total: 8,
  // 1 and 3 ms make 12. If ok is false the times stay at 0 and must not be used.
  struct Figures {
    bool ok = false;
    double total = 0, handshake = 0, bound = 0, sas = 0, saved = 0;
  };

  // One pairing; the joiner has a new identity each time, so both sides insert new rows.
  Figures pair_once(std::uint32_t n) {
    auto inv = invite();
    auto marks = std::make_shared<Marks>();
    auto gate = std::make_shared<Gate>();
    gate->marks = marks;
    auto sas = [marks](pairing::SasDetails) -> asio::awaitable<bool> {
      {
        std::lock_guard held(marks->mutex);
        marks->sas = Clock::now();
      }
      co_return true;
    };
    auto parts = std::make_shared<pairing::joiner::JoinParts>(
        pairing::joiner::JoinParts{.link = link_for(*inv),
                                   .own_info = info("Joiner"),
                                   .identity = identity_of(n + 2),
                                   .store = *joiner.store,
                                   .sas = sas,
                                   .clocks = clocks(),
                                   .link_limits = {},
                                   .handshake_limits = {},
                                   .exchange_limits = {}});
    // The clock starts after the invitation, the keys and the link have been made, so their cost
    // is left out.
    const auto t0 = Clock::now();
    // Everything the coroutine needs is passed as a parameter and so is kept in its frame; the
    // lambda captures nothing whose lifetime would depend on the closure object.
    auto joined = run([](std::shared_ptr<const pairing::joiner::JoinParts> p, std::shared_ptr<Gate> g,
                         quic::SocketAddr a, std::shared_ptr<weftline_async::Clock> c) -> asio::awaitable<R> {
      // The race and its attempts must share the same claim record and slot counter, so both are
      // created once here and handed to each. They are new for every pairing.
      auto claim = std::make_shared<pairing::race::ClaimRecord>();
      auto slots = std::make_shared<std::atomic<std::uint32_t>>(0);
      pairing::race::Starters starters;
      starters.direct = [p, g, claim, slots](std::uint64_t num, std::size_t i, pairing::race::Address addr) {
        return pairing::race::direct_attempt(num, i, addr, p, g, claim, slots);
      };
      auto racing = pairing::race::run({a}, std::move(starters), claim, slots, std::move(c));
      auto r = co_await std::move(racing);
      if (!r.outcome) co_return R(std::unexpected(std::move(r.outcome.error())));
      co_return R(std::move(r.outcome->first));
    }(parts, gate, address, clock));
    // The joiner's end is only half of the measurement: waiting for the inviter's result makes t1
    // the later of the two ends. It also takes this session's one result out of the channel.
    auto served = run([](Bench* b) -> asio::awaitable<R> {
      auto got = co_await b->served_rx->recv();
      co_return std::move(*got);
    }(this));
    const auto t1 = Clock::now();
    Figures f;
    f.ok = joined.has_value() && served.has_value();
    if (!f.ok) {
      std::fprintf(stderr, "pairing %u failed: %s / %s\n", n, joined ? "ok" : joined.error().message().c_str(),
                   served ? "ok" : served.error().message().c_str());
      return f;
    }
    std::lock_guard held(marks->mutex);
    f.total = ms_between(t0, t1);
    // The claim ends the handshake and the joiner's SAS hook ends the bound phase; what remains up
    // to t1 is the SAS exchange and saving.
    f.handshake = ms_between(t0, marks->bound);
    f.bound = ms_between(marks->bound, marks->sas);
    f.saved = ms_between(marks->sas, t1);
    return f;
  }

  // The baseline: a QUIC dial to the same listener and a bare Noise XX handshake over it.
  double dial_and_noise() {
    // Needs Mode::Noise, as the listener would otherwise start a pairing session. Every failed
    // step returns -1, which the caller filters out, so a broken dial cannot pass for a fast one.
    return run([](Bench* b) -> asio::awaitable<double> {
      namespace noise = weftline_crypto::noise;
      namespace channel = weftline_core::session::channel;
      const auto t0 = Clock::now();
      auto dialing = quic::connect(b->address);
      auto s = co_await std::move(dialing);
      if (!s) co_return -1;
      pairing::ByteStream stream(std::move(*s));
      auto own = identity_of(99);
      auto hs = noise::Handshake::create(noise::pattern_xx, true, own->private_key().bytes(), std::nullopt).value();
      auto m1 = hs.write_message({}).value();
      auto w1 = channel::write_frame(stream, m1);
      if (!co_await std::move(w1)) co_return -1;
      auto m2 = co_await channel::read_frame(stream);
      if (!m2 || !hs.read_message(*m2)) co_return -1;
      auto m3 = hs.write_message({}).value();
      auto w3 = channel::write_frame(stream, m3);
      if (!co_await std::move(w3)) co_return -1;
      auto done = std::move(hs).finish();
      if (!done) co_return -1;
      // The dialer is done once its third message is written and its keys are split; it does not
      // wait for the other side to read it. Returning drops the stream, which releases the
      // responder's last read.
      co_return ms_between(t0, Clock::now());
    }(this));
  }

  // 50 sessions from 127.0.0.1 that connect, send the pairing kind byte and nothing more.
  void stress() {
    // A new invitation starts with no sessions of its own, so the counts below come from this test
    // alone.
    auto inv = invite();
    // Holding the streams keeps the admitted sessions waiting. If each were dropped at once, its
    // slot could come free and a later session would be admitted instead of refused.
    std::vector<pairing::ByteStream> bogus;
    for (int i = 0; i < 50; ++i) {
      auto s = run(quic::connect(address));
      if (!s) continue;
      pairing::ByteStream kind_only(std::move(*s));
      const std::array<std::byte, 1> kind{std::byte{1}};
      (void)run(weftline_transport::write_all(kind_only, kind));
      (void)run(kind_only.flush());
      bogus.push_back(std::move(kind_only));
    }
    // 46 refusals come back at once; the 4 admitted sessions wait in their handshake.
    std::size_t refused = 0;
    const auto deadline = Clock::now() + std::chrono::seconds(30);
    while (refused < 46 && Clock::now() < deadline) {
      auto r = run([](Bench* b) -> asio::awaitable<R> {
        auto got = co_await b->served_rx->recv();
        co_return std::move(*got);
      }(this));
      // Only refusals for too many sessions count. With four admitted, 50 - 4 = 46 are expected.
      if (!r && r.error().kind() == pairing::PairingError::Kind::TooManySessions) ++refused;
    }
    std::uint64_t running = 0;
    {
      // The session count may be changed by the workers, so it is read under the inviter's own
      // lock, which is released again before the streams are dropped.
      auto held = pairing::inviter::lock(inv->guarded());
      running = inv->guarded().shared.running;
    }
    // Refused sessions have returned their permits by now, so this should show only the admitted
    // ones: 64 - 60 = 4.
    const auto permits_held = 64 - permits->available();
    // Dropping the bogus streams ends the admitted sessions' handshakes.
    bogus.clear();
    // Takes one result for each admitted session, however it ended. After the fourth, all permits
    // are back and the channel is empty for the pairing that follows.
    for (std::size_t ended = 0; ended < 4;) {
      (void)run([](Bench* b) -> asio::awaitable<R> {
        auto got = co_await b->served_rx->recv();
        co_return std::move(*got);
      }(this));
      ++ended;
    }
    std::uint64_t after = 0;
    {
      auto held = pairing::inviter::lock(inv->guarded());
      after = inv->guarded().shared.running;
    }
    // refused_ms can be read without its mutex here: every session has reported, and each stores
    // its time before it reports.
    std::printf("stress: %zu of 50 refused (stream accepted to refusal: median %.3f ms, p95 %.3f ms); while held: %llu "
                "counted sessions, %zu permits; afterwards: %llu counted sessions, %zu of 64 permits free, "
                "invitation open: %s\n",
                refused, percentile(refused_ms, 50), percentile(refused_ms, 95),
                static_cast<unsigned long long>(running), permits_held, static_cast<unsigned long long>(after),
                permits->available(), inv->is_open() ? "yes" : "no");
  }
};

}  // namespace

int main() {
  Bench bench;
  std::vector<double> total, handshake, bound, sas_to_saved;
  long rss_20 = 0, rss_100 = 0;
  std::size_t fds_20 = 0;
  int failed = 0;
  for (std::uint32_t i = 0; i < 200; ++i) {
    auto f = bench.pair_once(i);
    // A failed pairing adds nothing to the figures and also skips the memory samples below, but it
    // does count against the exit code.
    if (!f.ok) {
      ++failed;
      continue;
    }
    total.push_back(f.total);
    handshake.push_back(f.handshake);
    bound.push_back(f.bound);
    sas_to_saved.push_back(f.saved);
    if (i == 19) {
      // The sample after 20 pairings lets first-use allocations settle, so later growth points to
      // memory kept per pairing.
      rss_20 = rss_kib();
      fds_20 = open_fds();
    }
    if (i == 99) rss_100 = rss_kib();
  }
  // A dropped QUIC connection lingers a moment in its closing wait.
  std::this_thread::sleep_for(std::chrono::seconds(3));
  const long rss_200 = rss_kib();
  const std::size_t fds_200 = open_fds();

  // Every pairing has delivered its result by now, so no session is under way when the mode
  // changes. It is set back before the stress test, which needs real pairing sessions.
  bench.mode = Mode::Noise;
  std::vector<double> baseline;
  for (int i = 0; i < 200; ++i) {
    const double ms = bench.dial_and_noise();
    if (ms >= 0) baseline.push_back(ms);
  }
  bench.mode = Mode::Pair;

  std::printf("pairings: %zu done, %d failed\n", total.size(), failed);
  std::printf("join start to both trusted rows: median %.2f ms, p95 %.2f ms\n", percentile(total, 50),
              percentile(total, 95));
  std::printf("  handshake (QUIC and Noise to the claim): median %.2f, p95 %.2f ms\n", percentile(handshake, 50),
              percentile(handshake, 95));
  std::printf("  bound (claim to the joiner's SAS):       median %.2f, p95 %.2f ms\n", percentile(bound, 50),
              percentile(bound, 95));
  std::printf("  SAS to both rows saved:                  median %.2f, p95 %.2f ms\n", percentile(sas_to_saved, 50),
              percentile(sas_to_saved, 95));
  std::printf("baseline, QUIC dial + bare Noise XX: median %.2f ms, p95 %.2f ms\n", percentile(baseline, 50),
              percentile(baseline, 95));
  std::printf("RSS after 20 pairings %ld KiB, after 100 %ld KiB, after 200 %ld KiB; descriptors after 20 %zu, "
              "after 200 %zu\n",
              rss_20, rss_100, rss_200, fds_20, fds_200);
  bench.stress();
  // This one runs after the stress test so that it shows the listener still has slots and permits
  // to give. Its time is printed apart and is not in the medians.
  auto last = bench.pair_once(1000);
  std::printf("a real joiner after the stress: %s (%.2f ms)\n", last.ok ? "paired" : "FAILED", last.total);
  // The exit code depends on the pairings alone; failed baseline dials and the stress figures are
  // only printed.
  return failed == 0 && last.ok ? 0 : 1;
}
