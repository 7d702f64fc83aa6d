// The transfer reconcile pass over 10,000 transfers, 50 of them active, with the real event bus
// and one subscriber: a normal pass beside the active listing alone in the same run, and a pass
// without subscribers. The listings scan rows held in memory (the transfer engine's queries are
// measured with the engine), so the comparison shows what the pass adds to its listing. Prints
// the count of full listings each benchmark made.
#include <benchmark/benchmark.h>

#include <cstdio>

#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/reconcile.hpp"

namespace {

namespace engine = weftline_core::engine;
namespace reconcile = engine::reconcile;
namespace ipc = weftline_protocol::ipc;
using ipc::TransferInfo;
using ipc::TransferState;

constexpr int kRows = 10'000;
constexpr int kActive = 50;
// Passes per timed step: one hand-over to the run time per step, so scheduling is not measured.
constexpr int kBatch = 100;

struct Listings : reconcile::TransferListings {
  std::vector<TransferInfo> rows;
  std::uint64_t full = 0;
  boost::asio::awaitable<Listing> all_transfer_infos() override {
    ++full;
    ++listed;
    co_return rows;
  }
  std::uint64_t listed = 0;  // listings of either kind
  boost::asio::awaitable<Listing> active_transfer_infos() override {
    ++listed;
    co_return active();
  }
  std::uint64_t final_count() const override { return 0; }
  std::vector<TransferInfo> active() const {
    std::vector<TransferInfo> out;
    for (const auto& r : rows)
      if (r.state == TransferState::Sending || r.state == TransferState::Receiving) out.push_back(r);
    return out;
  }
};

struct Setup {
  weftline_async::Runtime rt{{.workers = 2}};
  std::shared_ptr<Listings> listings = std::make_shared<Listings>();
  std::shared_ptr<reconcile::TransferReconcile> state = std::make_shared<reconcile::TransferReconcile>();
  engine::events::Client client;

  Setup() {
    for (int i = 0; i < kRows; ++i) {
      TransferInfo t;
      t.transfer_id.bytes[0] = static_cast<std::uint8_t>(i);
      t.transfer_id.bytes[1] = static_cast<std::uint8_t>(i >> 8);
      t.direction = i % 2 == 0 ? ipc::Direction::Incoming : ipc::Direction::Outgoing;
      t.peer_id.text = std::string(32, 'p');
      t.file_name = "file.bin";
      t.file_size = 1'000'000'000;
      t.created_at = i;
      const bool active = i >= kRows - kActive;
      t.state = active ? (i % 2 == 0 ? TransferState::Receiving : TransferState::Sending) : TransferState::Completed;
      listings->rows.push_back(std::move(t));
    }
    state->bus = std::make_shared<engine::events::EventBus>();
    state->clock = std::make_shared<weftline_async::VirtualClock>();
    state->listings = listings;
    client = state->bus->open_client();
    client.subscription->set(engine::events::Subscription::mask_of({4, 5, 6}));
    pass();  // the first wanted pass lists everything and publishes nothing
  }
  void pass() { weftline_async::block_on(rt.executor(), reconcile::reconcile_pass(state)); }
  // kBatch passes in one coroutine, each after progress on every active transfer.
  void passes() {
    auto body = [](Setup* self) -> boost::asio::awaitable<void> {
      for (int n = 0; n < kBatch; ++n) {
        for (int i = kRows - kActive; i < kRows; ++i) self->listings->rows[static_cast<std::size_t>(i)].offset += 1'000;
        auto one = reconcile::reconcile_pass(self->state);
        co_await std::move(one);
      }
    };
    weftline_async::block_on(rt.executor(), body(this));
  }
  void listings_alone() {
    auto body = [](Setup* self) -> boost::asio::awaitable<void> {
      for (int n = 0; n < kBatch; ++n) {
        auto one = self->listings->active_transfer_infos();
        auto listing = co_await std::move(one);
        benchmark::DoNotOptimize(listing->size());
      }
    };
    weftline_async::block_on(rt.executor(), body(this));
  }
  void drain() {
    while (client.outbox->try_pop()) {
    }
  }
};

Setup& setup() {
  static Setup s;
  return s;
}

void BM_ActiveListingAlone(benchmark::State& state) {
  auto& s = setup();
  for (auto _ : state) s.listings_alone();
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_NormalPass(benchmark::State& state) {
  auto& s = setup();
  const auto before = s.listings->full;
  for (auto _ : state) {
    s.passes();
    s.drain();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  std::printf("normal passes: %llu full listings\n", static_cast<unsigned long long>(s.listings->full - before));
}

void BM_PassWithoutSubscriber(benchmark::State& state) {
  auto& s = setup();
  s.client.subscription->set(engine::events::Subscription::mask_of({}));
  const auto before = s.listings->listed;
  for (auto _ : state) s.passes();
  state.SetItemsProcessed(state.iterations() * kBatch);
  std::printf("passes without a subscriber: %llu listings\n",
              static_cast<unsigned long long>(s.listings->listed - before));
  s.client.subscription->set(engine::events::Subscription::mask_of({4, 5, 6}));
}

BENCHMARK(BM_ActiveListingAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NormalPass)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_PassWithoutSubscriber)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
