// The engine bridge: folding one event into a large snapshot and reporting it, against
// serialising that snapshot alone; a clipboard Get through EngineBridge and the request loop,
// against the same call on the in-process client; the host's start here and its attachment to
// the test host, each against the bare calls it makes; what 100 losses of the daemon leave
// behind, and how often an idle bridge wakes the process.
#include <benchmark/benchmark.h>

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_dir.hpp"
#include "bridge_rig.hpp"
#include "host_process.hpp"
#include "quillmar_desktop/engine_bridge/attach.hpp"
#include "quillmar_desktop/engine_bridge/fold.hpp"
#include "quillmar_desktop/engine_bridge/host.hpp"
#include "quillmar_desktop/engine_bridge/loop.hpp"
#include "scripted_engine.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/keystore/os.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"

namespace {

namespace bridge = quillmar_desktop::engine_bridge;
namespace model = bridge::model;
namespace ipc = weftline_protocol::ipc;
namespace ts = weftline_core::test_support;
using weftline_core::ipc::DispatchOutcome;
using weftline_protocol::cbor::Value;

// Each id is 32 characters long: the decimal digits of i written over a run of 'a', so peer(42)
// gets "42" followed by thirty 'a's. A digit never equals the filler, which keeps the ids distinct
// for different i.
ipc::PeerInfo peer(std::size_t i) {
  ipc::PeerInfo p;
  p.peer_id.text = std::string(32, 'a');
  const auto digits = std::to_string(i);
  std::copy(digits.begin(), digits.end(), p.peer_id.text.begin());
  p.name = "Device " + digits;
  p.fingerprint = "fp " + digits;
  // Every third peer is Direct: of the 200 that big_bundle() makes, the 67 with i = 0, 3, ... 198,
  // and the other 133 are Offline.
  p.link = i % 3 == 0 ? ipc::LinkState::Direct : ipc::LinkState::Offline;
  p.display_name = "Laptop " + digits;
  p.platform = ipc::Platform::Linux;
  return p;
}

// The large state both snapshot benchmarks start from, so that their times and payload compare.
// The contents are fixed, with nothing random, and runs therefore serialise the same data.
model::RefreshBundle big_bundle() {
  model::RefreshBundle b;
  b.status.peer_id.text = std::string(32, 'o');
  b.status.display_name = "Desk";
  for (std::size_t i = 0; i < 200; ++i) b.peers.push_back(peer(i));
  for (std::size_t i = 0; i < 20; ++i) {
    ipc::RelayInfo r;
    r.url = "wss://relay" + std::to_string(i) + ".example/";
    r.status = i % 2 ? ipc::RelayLinkStatus::Connected : ipc::RelayLinkStatus::Disconnected;
    b.relays.push_back(r);
  }
  for (std::uint8_t i = 0; i < 10; ++i) {
    ipc::PairingInfo p;
    // Only the first byte of the handle is set, which is enough to tell the ten pairings apart.
    p.handle.bytes[0] = i;
    p.state = ipc::PairingState::Sas;
    p.sas = "123456";
    b.pairings.push_back(p);
  }
  return b;
}

void BM_SerialiseSnapshot(benchmark::State& state) {
  model::EngineSnapshot s;
  // The snapshot is filled before the timed loop; an iteration pays for to_json and dump alone.
  model::full_refresh(s, big_bundle());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = model::dump(model::to_json(s));
    // The size is the same in each iteration as the snapshot does not change, so keeping the last
    // one is enough for the counter.
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerialiseSnapshot);

// Weighs one peer event from fold to report on a shared snapshot of the same size as in
// BM_SerialiseSnapshot. Comparing the two shows how much of the cost is more, or less, than
// writing out the whole state.
void BM_FoldPeerEventAndReport(benchmark::State& state) {
  model::SharedSnapshot shared;
  shared.change([](model::EngineSnapshot& s) { model::full_refresh(s, big_bundle()); });
  model::SharedActivityLog log;
  bridge::SinkPorts ports;
  // The port accepts each payload and drops it, so delivery to a window costs nothing here.
  // DoNotOptimize keeps the compiler from treating the payload as unused.
  ports.emit = [](std::string_view, const std::string& payload) {
    benchmark::DoNotOptimize(payload.data());
    return true;
  };
  bridge::PortSink sink(std::move(ports));
  std::vector<ipc::RelayInfo> relays = big_bundle().relays;
  bridge::fold::Folder folder{shared, log, sink, relays};
  // Peer 42 is one of the 200 already in the snapshot, so the events concern a known peer and do
  // not make the peer list longer as iterations go by.
  auto record = peer(42);
  bool direct = false;
  for (auto _ : state) {
    // Flipping the link makes each event differ from the one before. 42 is divisible by 3, so the
    // snapshot starts with this peer Direct; the first event repeats that state and from the
    // second on each one is a real change.
    direct = !direct;
    record.link = direct ? ipc::LinkState::Direct : ipc::LinkState::Offline;
    ipc::IpcEvent event{ipc::events::Peer{record}};
    auto fx = folder.fold(event);
    folder.report(event, fx, std::nullopt, 0);
  }
}
BENCHMARK(BM_FoldPeerEventAndReport);

// A scripted engine answering clip.get, and latencies in µs.
struct ClipRig : bench_rig::ScriptedRig {
  // The base constructor has by then registered the answers the request loop needs to come up;
  // this adds the one being measured. The reply is the same small map each time, so the engine's
  // share stays constant in both clip benchmarks.
  ClipRig() { engine->on(41, answer(Value::map({{1, Value::text("clipboard text")}, {2, Value::text(std::string(32, 'p'))}}))); }
};

// Nearest rank, rounded down, on a sorted copy; the caller's samples keep their order. With 3000
// samples p = 0.99 gives 0.99 * 2999 = 2969.01, hence index 2969, and p = 1.0 gives the maximum.
// The vector must hold at least one sample, as size() - 1 is unsigned and wraps at zero.
double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}

// The floor for BM_ClipGetThroughTheBridge: the same scripted answer fetched by the client
// directly. The hello is done before the loop, so the session's opening is in no sample.
void BM_ClipGetInProcessClient(benchmark::State& state) {
  ClipRig rig;
  auto attached = weftline_core::ipc::client::Client::attach_local(rig.engine->open(), rig.rt.executor(), rig.clock);
  (void)weftline_async::block_on(rig.rt.executor(), attached.client.hello("bench"));
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = weftline_async::block_on(rig.rt.executor(),
                                      attached.client.call_with_result(weftline_core::ipc::client::Method::ClipGet, {}));
    // The clock is read before the vector grows, so a reallocation shows in the library's own time
    // but not in the percentiles.
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  report(state, us);
}
// Both clip benchmarks run a fixed 3000 iterations, so their percentiles rest on equally many
// samples.
BENCHMARK(BM_ClipGetInProcessClient)->Iterations(3000);

void BM_ClipGetThroughTheBridge(benchmark::State& state) {
  ClipRig rig;
  // Declared after the rig so that it is destroyed first: its destructor still blocks on the rig's
  // runtime to end the request loop. The constructor returns once the phase is Running, which
  // keeps the start out of the samples.
  bench_rig::RunningBridge running(rig);
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // The request goes through the handle's channel to the request loop, which asks the engine
    // through its in-process client; what this takes beyond the direct call is the price of the
    // bridge.
    auto r = weftline_async::block_on(rig.rt.executor(), running.handle().clipboard_settings(bridge::clipboard::Get{}));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  report(state, us);
}
BENCHMARK(BM_ClipGetThroughTheBridge)->Iterations(3000);

// ---- The host over real engines: a state home whose config.toml keeps everything on loopback.

using Ms = std::chrono::duration<double, std::milli>;

struct BridgeHome {
  BenchDir dir;
  // Initialised from dir.path, so it has to stay declared after dir.
  std::filesystem::path state_dir = dir.path / "quillmar";

  BridgeHome() {
    std::filesystem::create_directories(state_dir);
    // Replace sets the mode to exactly 0700, whatever the umask left when the directory was
    // created.
    std::filesystem::permissions(state_dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    // The temporary stream closes at the end of the statement, so the file is complete before a
    // host reads it. Port 0 lets the kernel pick a free port, and hosts started one after another
    // cannot collide on a fixed one.
    std::ofstream(state_dir / "config.toml") << "listen = \"127.0.0.1:0\"\ndiscovery = false\nclipboard = false\n";
  }
  // A closed environment: names other than these three read as unset, whatever the real process
  // has. The home is captured by value, so the lookup may outlive this object. It names the parent
  // directory, while daemon_args() passes the state directory itself; both have to lead to the
  // same place for a bridge to find the test host.
  weftline_core::state::EnvLookup env() const {
    auto home = dir.path.string();
    return [home](std::string_view name) -> std::optional<std::string> {
      if (name == "XDG_DATA_HOME" || name == "HOME") return home;
      if (name == "QUILLMAR_KEY_STORE") return std::string("file");
      return std::nullopt;
    };
  }
  std::vector<std::string> daemon_args() const {
    return {state_dir.string(), "--listen", "127.0.0.1:0", "--no-discovery"};
  }
};

// Both conditions are needed: a bridge that has lost its daemon reports Reconnecting, and must not
// count as running on its phase alone.
bool running(const model::EngineSnapshot& s) {
  return s.phase == model::Phase::Running && s.connection == model::Connection::Connected;
}

// One bridge host on the system clock; its tray port keeps the last snapshot and notes the
// first connected, running one.
struct HostRig {
  // Held by reference: the runtime must outlive the rig, and shutdown() still blocks on it.
  weftline_async::Runtime& rt;
  std::shared_ptr<weftline_async::Clock> clock;
  // Guards last and running_at, which the tray port writes while the benchmark thread reads them.
  std::mutex mutex;
  std::condition_variable changed;
  model::EngineSnapshot last;
  // Set once, by the first running snapshot, and not moved by later ones; a reconnection leaves it
  // alone.
  std::optional<std::chrono::steady_clock::time_point> running_at;
  bridge::BridgeContext ctx;
  std::optional<bridge::EngineBridge> handle;
  std::optional<weftline_async::TaskHandle<void>> task;

  // Wires the ports, the request channel and the handle, then spawns the host and returns without
  // waiting for it. Callers use wait() or ms_to_running() to learn when it is up, and must call
  // shutdown() before the rig goes, since no destructor does it for them.
  HostRig(weftline_async::Runtime& runtime, const weftline_core::state::EnvLookup& env,
          std::chrono::steady_clock::duration reconnect_base = std::chrono::seconds(1))
      : rt(runtime), clock(std::make_shared<weftline_async::SystemClock>(runtime.executor())) {
    bridge::SinkPorts ports;
    ports.emit = [](std::string_view, const std::string&) { return true; };
    // Captures this, which is why the rig cannot be copied and why the host task must have ended
    // before the rig is destroyed.
    ports.tray = [this](const model::EngineSnapshot& s) {
      std::lock_guard lock(mutex);
      last = s;
      // The time is taken here and not by the waiting thread, so the delay in waking that thread
      // is not measured.
      if (running(s) && !running_at) running_at = std::chrono::steady_clock::now();
      changed.notify_all();
    };
    ctx = bridge::BridgeContext{std::make_shared<model::SharedSnapshot>(), std::make_shared<model::SharedActivityLog>(),
                                std::make_shared<bridge::PortSink>(std::move(ports))};
    // The handle keeps the sending end and the host task gets the receiving one; both also share
    // the snapshot and log in ctx.
    auto [tx, rx] = weftline_async::unbounded_channel<bridge::BridgeRequest>();
    handle.emplace(ctx.snapshot, ctx.log, std::move(tx), clock);
    bridge::host::HostParams params;
    params.env = env;
    params.open_clipboard = false;
    params.reconnect_base = reconnect_base;
    bridge::host::HostRuntime hr;
    hr.executor = rt.executor();
    hr.blocking_pool = rt.blocking_executor();
    hr.clock = clock;
    hr.uid = ::geteuid();
    task.emplace(weftline_async::spawn(rt.executor(), bridge::host::run(std::move(params), ctx, std::move(rx), hr)));
  }
  HostRig(const HostRig&) = delete;
  HostRig& operator=(const HostRig&) = delete;

  // Checks the latest snapshot first, so a state already reached returns at once. Only the latest
  // is kept: a state that comes and goes between two wake-ups can be missed, so wait for states
  // that last. The predicate runs with the mutex held and must not call back into the rig's
  // waiting methods. After 60 seconds the run dies with the last snapshot in the message.
  void wait(const std::function<bool(const model::EngineSnapshot&)>& pred, std::string_view what) {
    std::unique_lock lock(mutex);
    if (!changed.wait_for(lock, std::chrono::seconds(60), [&] { return pred(last); }))
      bench_host::die(std::string("the bridge never reached: ") + std::string(what) + "; last " +
                      model::dump(model::to_json(last)).value_or(""));
  }
  // wait() has released the mutex, so it is taken again to read running_at. The value is there by
  // then: the tray port stores it under the same lock as the snapshot that satisfied the wait.
  // Take t0 before constructing the rig, so that the construction counts.
  double ms_to_running(std::chrono::steady_clock::time_point t0) {
    wait(running, "running");
    std::lock_guard lock(mutex);
    return Ms(*running_at - t0).count();
  }
  // The host is told to end first and joined second. Once the join returns, host::run has finished
  // and no longer reports into this object, which may then be destroyed.
  void shutdown() {
    weftline_async::block_on(rt.executor(), handle->shutdown());
    weftline_async::block_on(rt.executor(), task->join());
  }
};

// With 20 samples p50 is index 9 (0.5 * 19 rounded down), the tenth smallest. So few samples carry
// no useful p99, hence the maximum.
void report_ms(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["max_ms"] = percentile(ms, 1.0);
}

// From host start to the first running snapshot on a fresh directory: start-up configuration,
// key store, engine, engine.sock, in-process client, hello, subscription and full refresh.
void BM_HostStartsTheEngineHere(benchmark::State& state) {
  weftline_async::Runtime rt;
  std::vector<double> ms;
  for (auto _ : state) {
    // A new home for each iteration, so that each start finds no key or database from the one
    // before. It is declared before the rig and therefore removed after it.
    BridgeHome home;
    const auto t0 = std::chrono::steady_clock::now();
    HostRig rig(rt, home.env());
    const double d = rig.ms_to_running(t0);
    // The library wants seconds: 250 ms is passed as 0.25. Creating the home and shutting down
    // fall outside this time.
    state.SetIterationTime(d / 1000);
    ms.push_back(d);
    rig.shutdown();
  }
  report_ms(state, ms);
}
BENCHMARK(BM_HostStartsTheEngineHere)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline: the key store, Engine::start and serve_ipc alone on a fresh directory.
void BM_EngineStartAndServeAlone(benchmark::State& state) {
  namespace embed = weftline_core::embed;
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  std::vector<double> ms;
  for (auto _ : state) {
    BridgeHome home;
    const auto t0 = std::chrono::steady_clock::now();
    auto key_store = weftline_core::keystore::os::select(true, home.state_dir);
    if (!key_store) bench_host::die("key store");
    auto options = embed::start_options(home.state_dir, *key_store, std::string(embed::kDesktopSoftware), false, nullptr,
                                        {boost::asio::ip::address_v4::loopback(), 0});
    options.blocking_pool = rt.blocking_executor();
    options.clock = clock;
    options.daemon = false;
    auto engine = weftline_async::block_on(rt.executor(), embed::Engine::start(std::move(options)));
    if (!engine) bench_host::die("engine start");
    auto server = embed::Engine::serve_ipc(*engine, weftline_core::ipc::endpoint::endpoint_of(home.state_dir, ::geteuid()));
    if (!server) bench_host::die("serve_ipc");
    // The clock stops when serve_ipc has returned, with no client attached. The difference from
    // BM_HostStartsTheEngineHere is thus what the host adds around these calls.
    const double d = Ms(std::chrono::steady_clock::now() - t0).count();
    state.SetIterationTime(d / 1000);
    ms.push_back(d);
    // Taken down in the reverse order of the start: the server first, then the engine it serves.
    weftline_async::block_on(rt.executor(), embed::Engine::stop_ipc(std::move(*server)));
    weftline_async::block_on(rt.executor(), engine->shutdown());
  }
  report_ms(state, ms);
}
BENCHMARK(BM_EngineStartAndServeAlone)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// From host start to running while the test host serves the directory: the start here meets
// the lock, then the first attempt attaches, subscribes and refreshes.
void BM_HostAttachesToTheTestHost(benchmark::State& state) {
  // One home and one daemon serve all iterations, so only the bridge's side is repeated; the
  // daemon's own start is over before the first t0.
  BridgeHome home;
  auto daemon = bench_host::spawn_host(home.daemon_args());
  if (bench_host::ready_line(daemon.out).empty()) bench_host::die("engine-host did not start");
  weftline_async::Runtime rt;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    HostRig rig(rt, home.env());
    const double d = rig.ms_to_running(t0);
    state.SetIterationTime(d / 1000);
    ms.push_back(d);
    // Ends this bridge but not the daemon, which the next iteration attaches to again.
    rig.shutdown();
  }
  report_ms(state, ms);
  bench_host::stop(daemon);
}
BENCHMARK(BM_HostAttachesToTheTestHost)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The baseline: one attempt alone (endpoint files, connect, peer's user, hello).
void BM_OneAttachAttemptAlone(benchmark::State& state) {
  BridgeHome home;
  auto daemon = bench_host::spawn_host(home.daemon_args());
  if (bench_host::ready_line(daemon.out).empty()) bench_host::die("engine-host did not start");
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  const auto ep = weftline_core::ipc::endpoint::endpoint_of(home.state_dir, ::geteuid());
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto outcome = weftline_async::block_on(
        rt.executor(), bridge::host::connect_daemon(bridge::host::AttachParams{
                           ep, std::string(bridge::host::kClientName), ::geteuid(), rt.executor(), clock, {}}));
    const double d = Ms(std::chrono::steady_clock::now() - t0).count();
    // A refusal may come back sooner than a real attachment and would flatter the figures, so it
    // ends the run. The check follows the clock reading and is not timed.
    if (!std::holds_alternative<bridge::host::AttachedDaemon>(outcome)) bench_host::die("attempt refused");
    state.SetIterationTime(d / 1000);
    ms.push_back(d);
  }
  report_ms(state, ms);
  bench_host::stop(daemon);
}
BENCHMARK(BM_OneAttachAttemptAlone)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// Reads one figure from a line such as "VmRSS:   12345 kB": the key is cut off, stol skips the
// blanks and stops at " kB", giving 12345. The key must include the colon, or stol would meet it
// and throw. A missing key gives -1.
long status_kb(std::string_view key) {
  std::ifstream in("/proc/self/status");
  std::string l;
  while (std::getline(in, l))
    if (l.starts_with(key)) return std::stol(l.substr(key.size()));
  return -1;
}

// Listing /proc/self/fd opens a descriptor that is itself listed. Each call counts it alike, so it
// cancels out in the differences the callers report.
long entries(const char* dir) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// Context switches of every thread of this process so far.
long context_switches() {
  long total = 0;
  // Only live threads are listed: one that ends between two readings takes its count with it. One
  // that ends before its file is opened adds nothing.
  for (const auto& t : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream in(t.path() / "status");
    std::string l;
    while (std::getline(in, l))
      if (l.starts_with("voluntary_ctxt_switches:") || l.starts_with("nonvoluntary_ctxt_switches:"))
        total += std::stol(l.substr(l.find(':') + 1));
  }
  return total;
}

// Not a loop: 100 times the test host is stopped and started again while a bridge with a 1-ms
// reconnection base rides it out. RSS, descriptors and threads after 10 cycles (warm) and
// after 100; descriptors and threads again once the bridge has ended and the host stopped.
void BM_HundredDaemonLosses(benchmark::State& state) {
  for (auto _ : state) {
    // Declared before the runtime, so the directory is removed only after the runtime is gone.
    BridgeHome home;
    weftline_async::Runtime rt;
    // The run time's reactor (epoll, eventfd, timerfd) comes with its first timer: before counting.
    { boost::asio::steady_timer made_reactor(rt.executor()); }
    // Taken before the daemon and the bridge exist but with the runtime in place, so its threads
    // and descriptors are in both this count and the final one.
    const long fds_before = entries("/proc/self/fd");
    const long threads_before = entries("/proc/self/task");
    auto daemon = bench_host::spawn_host(home.daemon_args());
    if (bench_host::ready_line(daemon.out).empty()) bench_host::die("engine-host did not start");
    // Optional, so that the rig can be destroyed before the final count while the runtime lives
    // on.
    std::optional<HostRig> rig;
    rig.emplace(rt, home.env(), std::chrono::milliseconds(1));
    rig->wait(running, "attached");
    long rss_warm = 0, fds_warm = 0, threads_warm = 0;
    std::uint32_t most_attempts = 0;
    for (int cycle = 1; cycle <= 100; ++cycle) {
      bench_host::stop(daemon);
      // The loss must be seen before the daemon is started again. Otherwise the next wait could be
      // satisfied by the old running snapshot, and the cycle would pass without any reconnection.
      rig->wait([](const model::EngineSnapshot& s) { return s.connection == model::Connection::Reconnecting; },
                "reconnecting");
      daemon = bench_host::spawn_host(home.daemon_args());
      if (bench_host::ready_line(daemon.out).empty()) bench_host::die("engine-host did not restart");
      rig->wait(
          [&](const model::EngineSnapshot& s) {
            // Sampled from the snapshots this predicate gets to look at, so a short-lived higher
            // count can slip by; the figure is a lower bound.
            most_attempts = std::max(most_attempts, s.reconnect_attempt);
            return running(s) && s.reconnect_attempt == 0;
          },
          "reconnected");
      // The first ten cycles let caches and pools fill. Growth is then measured over the other 90,
      // so 900 kB would mean 10 kB for each loss.
      if (cycle == 10) {
        rss_warm = status_kb("VmRSS:");
        fds_warm = entries("/proc/self/fd");
        threads_warm = entries("/proc/self/task");
      }
    }
    const long rss_end = status_kb("VmRSS:");
    const long fds_end = entries("/proc/self/fd");
    const long threads_end = entries("/proc/self/task");
    const auto snap = rig->handle->snapshot();
    const auto log_entries = rig->ctx.log->entries().size();
    // The order matters for the counts below: the host ends, the rig frees its handles, the daemon
    // stops, and only then are descriptors and threads counted again.
    rig->shutdown();
    rig.reset();
    bench_host::stop(daemon);
    state.counters["rss_growth_kB"] = static_cast<double>(rss_end - rss_warm);
    state.counters["fd_growth"] = static_cast<double>(fds_end - fds_warm);
    state.counters["thread_growth"] = static_cast<double>(threads_end - threads_warm);
    state.counters["fds_left_after_end"] = static_cast<double>(entries("/proc/self/fd") - fds_before);
    state.counters["threads_left_after_end"] = static_cast<double>(entries("/proc/self/task") - threads_before);
    state.counters["activity_entries"] = static_cast<double>(log_entries);
    state.counters["ended_pairings"] = static_cast<double>(snap.ended_pairings.size());
    state.counters["most_attempts"] = most_attempts;
  }
}
BENCHMARK(BM_HundredDaemonLosses)->Iterations(1)->Unit(benchmark::kSecond);

// Not a loop: the process's context switches over 3 idle seconds with the run time alone, then
// with a bridge attached to the test host and settled (its status deadline long past).
void BM_IdleWakeups(benchmark::State& state) {
  for (auto _ : state) {
    BridgeHome home;
    // The daemon is a process of its own, so its switches are not counted; it runs through both
    // windows.
    auto daemon = bench_host::spawn_host(home.daemon_args());
    if (bench_host::ready_line(daemon.out).empty()) bench_host::die("engine-host did not start");
    weftline_async::Runtime rt;
    constexpr auto kIdle = std::chrono::seconds(3);
    // Lets the runtime's threads settle, so that their start does not fall into the window.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long c0 = context_switches();
    std::this_thread::sleep_for(kIdle);
    const long alone = context_switches() - c0;
    {
      HostRig rig(rt, home.env());
      rig.wait(running, "attached");
      std::this_thread::sleep_for(std::chrono::seconds(1));
      c0 = context_switches();
      std::this_thread::sleep_for(kIdle);
      const long with_bridge = context_switches() - c0;
      // Totals over the 3 seconds, not rates. With 30 alone and 60 with the bridge, the bridge
      // would account for 30, or 10 a second. The sleeping benchmark thread's own few switches are
      // in both.
      state.counters["switches_runtime_alone"] = static_cast<double>(alone);
      state.counters["switches_with_idle_bridge"] = static_cast<double>(with_bridge);
      rig.shutdown();
    }
    bench_host::stop(daemon);
  }
}
BENCHMARK(BM_IdleWakeups)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
