// The event bus's fan-out: one peer event published to 1, 8 and 64 subscribers, all at one
// minor or spread over the six minors, against the least any fan-out must do in the same run
// (encode and frame the event once per distinct minor, copy the frame once per subscriber).
// Also: a subscriber that never reads, flooded with progress events, stays within its budget.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "weftline_core/engine/events.hpp"

namespace {

namespace ev = weftline_core::engine::events;
namespace ipc = weftline_protocol::ipc;

ipc::IpcEvent peer_event() {
  ipc::PeerInfo info;
  info.peer_id = ipc::PeerId{std::string(32, 'p')};
  info.name = "Kitchen laptop";
  info.display_name = "Kitchen laptop";
  info.fingerprint = std::string(32, 'f');
  info.paired_at = 1'700'000'000'000;
  info.last_seen_at = 1'700'000'100'000;
  info.link = ipc::LinkState::Direct;
  info.policy = ipc::PeerPolicy{ipc::AcceptMode::Ask, ipc::ByteLimit(1 << 30), ipc::kNoLimit, 8u, true, false};
  info.platform = ipc::Platform::Linux;
  return ipc::IpcEvent{ipc::events::Peer{info}};
}

// The minor of subscriber i: all at 5, or round-robin over 0 to 5.
std::uint32_t minor_of(std::size_t i, bool spread) { return spread ? static_cast<std::uint32_t>(i % 6) : 5; }

void BM_Publish(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool spread = state.range(1) != 0;
  ev::EventBus bus;
  std::vector<ev::Client> clients;
  for (std::size_t i = 0; i < n; ++i) {
    clients.push_back(bus.open_client());
    clients.back().minor->agree(minor_of(i, spread));
    clients.back().subscription->set(ev::Subscription::mask_of({1}));
  }
  const auto event = peer_event();
  std::size_t queued = 0;
  for (auto _ : state) {
    bus.publish(event);
    // The readers' work is not the bus's: empty the outboxes off the clock, long before they fill.
    if (++queued == 1'024) {
      state.PauseTiming();
      for (auto& c : clients)
        while (c.outbox->try_pop()) {
        }
      queued = 0;
      state.ResumeTiming();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

void BM_Baseline(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const bool spread = state.range(1) != 0;
  const auto event = peer_event();
  for (auto _ : state) {
    std::vector<std::optional<weftline_protocol::secret::SecretBytes>> frames(6);
    std::vector<weftline_protocol::secret::SecretBytes> copies;
    copies.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
      const auto m = static_cast<std::uint16_t>(minor_of(i, spread));
      if (!frames[m]) {
        auto [k, payload] = event.to_event_at(m);
        frames[m] = ipc::IpcMessage{ipc::IpcMessage::Event{k, std::move(payload)}}.frame();
      }
      copies.push_back(frames[m]->clone());
    }
    benchmark::DoNotOptimize(copies.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

// 100,000 progress events into an outbox nobody reads: the most it ever held.
void BM_FloodedReaderless(benchmark::State& state) {
  std::uint64_t most = 0, budget = 0;
  for (auto _ : state) {
    ev::EventBus bus;
    auto c = bus.open_client();
    c.minor->agree(5);
    c.subscription->set(ev::Subscription::mask_of({6}));
    budget = c.outbox->budget();
    for (std::uint64_t i = 0; i < 100'000; ++i) {
      bus.publish(ipc::IpcEvent{ipc::events::TransferProgress{ipc::TransferId{}, ipc::PeerId{std::string(32, 'p')},
                                                              ipc::Direction::Outgoing, i, i, 1'000}});
      most = std::max(most, c.outbox->queued_bytes());
    }
    if (c.outbox->is_closed()) state.SkipWithError("the outbox closed");
  }
  state.counters["budget"] = static_cast<double>(budget);
  state.counters["most_queued"] = static_cast<double>(most);
}

}  // namespace

BENCHMARK(BM_Publish)->ArgsProduct({{1, 8, 64}, {0, 1}})->ArgNames({"subscribers", "spread"});
BENCHMARK(BM_Baseline)->ArgsProduct({{1, 8, 64}, {0, 1}})->ArgNames({"subscribers", "spread"});
BENCHMARK(BM_FloodedReaderless)->Iterations(1)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
