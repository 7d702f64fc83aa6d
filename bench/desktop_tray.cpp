// The tray: drawing the icon for each state, against a bare loop of the 65,536 arc tangents and
// square roots its samples cost at least; and a snapshot that changes nothing the tray shows,
// with 200 peers, which must cost only the model's computation and reach the indicator not at
// all (the "host_calls" counter); and sending 1,000 files to one peer, against the same number of
// bare transfer requests through the bridge.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <string>

#include "bridge_rig.hpp"
#include "quillmar_desktop/transfer_ui/send_files.hpp"
#include "quillmar_desktop/tray/state.hpp"

namespace {

namespace qd = quillmar_desktop;
namespace tray = qd::tray;
namespace model = qd::engine_bridge::model;
namespace ipc = weftline_protocol::ipc;

void BM_RenderIcon(benchmark::State& state) {
  const auto icon = static_cast<tray::IconState>(state.range(0));
  for (auto _ : state) {
    auto image = tray::render_icon(icon);
    benchmark::DoNotOptimize(image.data());
  }
}
BENCHMARK(BM_RenderIcon)->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

// The baseline: one atan2 and one square root per sample of the 64 x 64 x 16 grid.
void BM_BareAtan2SqrtLoop(benchmark::State& state) {
  for (auto _ : state) {
    float sum = 0;
    for (int y = 0; y < 256; ++y) {
      for (int x = 0; x < 256; ++x) {
        const float dx = static_cast<float>(x) + 0.5f - 128.0f;
        const float dy = static_cast<float>(y) + 0.5f - 128.0f;
        sum += std::atan2(dy, dx) + std::sqrt(dx * dx + dy * dy);
      }
    }
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_BareAtan2SqrtLoop)->Unit(benchmark::kMicrosecond);

class CountingHost final : public tray::TrayHost {
 public:
  bool create(tray::IconState, tray::Tint, const std::vector<std::uint8_t>&, const std::string&,
              const tray::ShellMenu&, std::function<void(std::string_view)>) override {
    return true;
  }
  tray::Tint tint() const override { return tray::Tint::White; }
  void set_icon(tray::IconState, tray::Tint, std::vector<std::uint8_t>) override { ++calls; }
  void set_menu(tray::ShellMenu) override { ++calls; }
  void set_tooltip(std::string) override { ++calls; }
  std::atomic<int> calls{0};
};

model::EngineSnapshot busy_snapshot() {
  model::EngineSnapshot s;
  s.phase = model::Phase::Running;
  s.mode = model::Mode::Embedded;
  s.settings = model::SettingsView{};
  s.clipboard = model::ClipboardView{};
  s.clipboard->mode = ipc::ClipboardMode::Polling;
  s.active_transfers = 2;
  for (int i = 0; i < 200; ++i) {
    model::PeerView p;
    p.peer_id = std::string(32, 'a');
    const auto digits = std::to_string(i);
    std::copy(digits.begin(), digits.end(), p.peer_id.begin());
    p.name = "Laptop of someone with a long name " + digits;
    p.state = i % 10 == 9 ? ipc::PeerStatus::NeedsRepair : ipc::PeerStatus::Trusted;
    p.link = i % 3 == 0 ? ipc::LinkState::Direct : ipc::LinkState::Offline;
    s.peers.push_back(std::move(p));
  }
  return s;
}

void BM_UnchangedSetSnapshot200Peers(benchmark::State& state) {
  auto host = std::make_shared<CountingHost>();
  tray::Tray t(host);
  t.install({});
  auto s = busy_snapshot();
  t.set_send_view({s.peers[3].peer_id, s.peers[6].peer_id, std::nullopt});
  t.set_snapshot(s);
  host->calls = 0;
  for (auto _ : state) {
    ++s.revision;  // a new snapshot, equal in everything the tray shows
    t.set_snapshot(s);
  }
  state.counters["host_calls"] = host->calls.load();
}
BENCHMARK(BM_UnchangedSetSnapshot200Peers)->Unit(benchmark::kMicrosecond);

// An engine that takes every transfer.send and answers with a transfer id.
struct SendRig : bench_rig::ScriptedRig {
  SendRig() {
    const std::vector<std::uint8_t> id(16, 7);
    engine->on(weftline_core::ipc::client::method_info(weftline_core::ipc::client::Method::TransferSend).code,
               answer(Value::map({{1, Value::bytes(std::span<const std::uint8_t>(id))}})));
  }
};

constexpr std::size_t kFiles = 1000;
const std::string kPeer(32, 'b');

std::vector<std::filesystem::path> bench_files() {
  std::vector<std::filesystem::path> files;
  for (std::size_t i = 0; i < kFiles; ++i) files.emplace_back("/home/user/Pictures/holiday-" + std::to_string(i) + ".jpg");
  return files;
}

void BM_SendFiles1000(benchmark::State& state) {
  SendRig rig;
  bench_rig::RunningBridge running(rig);
  const auto files = bench_files();
  for (auto _ : state) {
    auto summary = weftline_async::block_on(
        rig.rt.executor(), qd::transfer_ui::send_files(running.handle(), {kPeer}, files, 0));
    if (!summary || summary->sent != kFiles) state.SkipWithError("not every file was sent");
  }
}
BENCHMARK(BM_SendFiles1000)->Iterations(30)->Unit(benchmark::kMillisecond);

// The baseline: the same requests, one after another, straight through the bridge.
void BM_BareBridgeSends1000(benchmark::State& state) {
  SendRig rig;
  bench_rig::RunningBridge running(rig);
  const auto files = bench_files();
  for (auto _ : state) {
    const auto sent = weftline_async::block_on(
        rig.rt.executor(),
        [](qd::engine_bridge::EngineBridge& bridge, const std::vector<std::filesystem::path>& paths)
            -> boost::asio::awaitable<std::size_t> {
          std::size_t ok = 0;
          for (const auto& path : paths) {
            auto request = bridge.transfers(qd::engine_bridge::transfers::Send{kPeer, path});
            auto reply = co_await std::move(request);
            if (reply) ++ok;
          }
          co_return ok;
        }(running.handle(), files));
    if (sent != kFiles) state.SkipWithError("not every file was sent");
  }
}
BENCHMARK(BM_BareBridgeSends1000)->Iterations(30)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
