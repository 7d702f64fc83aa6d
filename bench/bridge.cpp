// The engine bridge: folding one event into a large snapshot and reporting it, against
// serialising that snapshot alone; a clipboard Get through EngineBridge and the request loop,
// against the same call on the in-process client.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>

#include "quillmar_desktop/engine_bridge/fold.hpp"
#include "quillmar_desktop/engine_bridge/loop.hpp"
#include "scripted_engine.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"

namespace {

namespace bridge = quillmar_desktop::engine_bridge;
namespace model = bridge::model;
namespace ipc = weftline_protocol::ipc;
namespace ts = weftline_core::test_support;
using weftline_core::ipc::DispatchOutcome;
using weftline_protocol::cbor::Value;

ipc::PeerInfo peer(std::size_t i) {
  ipc::PeerInfo p;
  p.peer_id.text = std::string(32, 'a');
  const auto digits = std::to_string(i);
  std::copy(digits.begin(), digits.end(), p.peer_id.text.begin());
  p.name = "Device " + digits;
  p.fingerprint = "fp " + digits;
  p.link = i % 3 == 0 ? ipc::LinkState::Direct : ipc::LinkState::Offline;
  p.display_name = "Laptop " + digits;
  p.platform = ipc::Platform::Linux;
  return p;
}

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
    p.handle.bytes[0] = i;
    p.state = ipc::PairingState::Sas;
    p.sas = "123456";
    b.pairings.push_back(p);
  }
  return b;
}

void BM_SerialiseSnapshot(benchmark::State& state) {
  model::EngineSnapshot s;
  model::full_refresh(s, big_bundle());
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = model::dump(model::to_json(s));
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["payload_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_SerialiseSnapshot);

void BM_FoldPeerEventAndReport(benchmark::State& state) {
  model::SharedSnapshot shared;
  shared.change([](model::EngineSnapshot& s) { model::full_refresh(s, big_bundle()); });
  model::SharedActivityLog log;
  bridge::SinkPorts ports;
  ports.emit = [](std::string_view, const std::string& payload) {
    benchmark::DoNotOptimize(payload.data());
    return true;
  };
  bridge::PortSink sink(std::move(ports));
  std::vector<ipc::RelayInfo> relays = big_bundle().relays;
  bridge::fold::Folder folder{shared, log, sink, relays};
  auto record = peer(42);
  bool direct = false;
  for (auto _ : state) {
    direct = !direct;
    record.link = direct ? ipc::LinkState::Direct : ipc::LinkState::Offline;
    ipc::IpcEvent event{ipc::events::Peer{record}};
    auto fx = folder.fold(event);
    folder.report(event, fx, std::nullopt, 0);
  }
}
BENCHMARK(BM_FoldPeerEventAndReport);

// A scripted engine answering clip.get, a request loop over it, and latencies in µs.
struct ClipRig {
  weftline_async::Runtime rt;
  std::shared_ptr<weftline_async::SystemClock> clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  std::shared_ptr<ts::ScriptedEngine> engine = ts::ScriptedEngine::create(clock);

  ClipRig() {
    auto v = [](Value value) {
      return [value](ts::ScriptedEngine::Session&, ipc::MapEntries) -> boost::asio::awaitable<DispatchOutcome> {
        co_return std::optional<Value>(value);
      };
    };
    engine->on(10, v(Value::map({{1, Value::array({})}})));
    engine->on(70, v(Value::array({})));
    engine->on(24, v(Value::array({})));
    engine->on(31, v(Value::map({{1, Value::array({})}})));
    engine->on(3, v(Value::map({{1, ipc::settings_map_to_value({})}})));
    engine->on(41, v(Value::map({{1, Value::text("clipboard text")}, {2, Value::text(std::string(32, 'p'))}})));
  }
};

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

void report(benchmark::State& state, const std::vector<double>& us) {
  state.counters["p50_us"] = percentile(us, 0.50);
  state.counters["p99_us"] = percentile(us, 0.99);
}

void BM_ClipGetInProcessClient(benchmark::State& state) {
  ClipRig rig;
  auto attached = weftline_core::ipc::client::Client::attach_local(rig.engine->open(), rig.rt.executor(), rig.clock);
  (void)weftline_async::block_on(rig.rt.executor(), attached.client.hello("bench"));
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = weftline_async::block_on(rig.rt.executor(),
                                      attached.client.call_with_result(weftline_core::ipc::client::Method::ClipGet, {}));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  report(state, us);
}
BENCHMARK(BM_ClipGetInProcessClient)->Iterations(3000);

void BM_ClipGetThroughTheBridge(benchmark::State& state) {
  ClipRig rig;
  auto [tx, rx] = weftline_async::unbounded_channel<bridge::BridgeRequest>();
  bridge::SinkPorts ports;
  bridge::BridgeContext ctx{std::make_shared<model::SharedSnapshot>(), std::make_shared<model::SharedActivityLog>(),
                            std::make_shared<bridge::PortSink>(ports)};
  bridge::EngineBridge handle(ctx.snapshot, ctx.log, std::move(tx), rig.clock);
  auto task = weftline_async::spawn(
      rig.rt.executor(),
      [](ClipRig* r, bridge::BridgeContext c,
         weftline_async::Receiver<bridge::BridgeRequest> requests) -> boost::asio::awaitable<bridge::LoopOutcome> {
        auto attached = weftline_core::ipc::client::Client::attach_local(r->engine->open(), r->rt.executor(), r->clock);
        auto hello = attached.client.hello("bench");
        (void)co_await std::move(hello);
        bridge::LoopEnv env{c, r->clock, r->rt.blocking_executor(), {}, false, {}};
        auto loop = bridge::request_loop(env, attached.client, attached.events, requests);
        co_return co_await std::move(loop);
      }(&rig, ctx, std::move(rx)));
  while (ctx.snapshot->snapshot().phase != model::Phase::Running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = weftline_async::block_on(rig.rt.executor(), handle.clipboard_settings(bridge::clipboard::Get{}));
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(r);
  }
  report(state, us);
  weftline_async::block_on(rig.rt.executor(), handle.shutdown());
  (void)weftline_async::block_on(rig.rt.executor(), task.join());
}
BENCHMARK(BM_ClipGetThroughTheBridge)->Iterations(3000);

}  // namespace

BENCHMARK_MAIN();
