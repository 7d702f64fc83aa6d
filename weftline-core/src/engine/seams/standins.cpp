// The services of an engine that has none of its later subsystems yet (discovery aside).
#include <boost/asio/use_awaitable.hpp>

#include "weftline_async/notify.hpp"
#include "weftline_core/engine/seams/services.hpp"

namespace weftline_core::engine::seams {

namespace asio = boost::asio;

std::string debug_text(const SessionWarning& warning) {
  if (const auto* skew = std::get_if<ClockSkew>(&warning)) {
    return "ClockSkew { peer_ms: " + std::to_string(skew->peer_ms) + ", local_ms: " + std::to_string(skew->local_ms) +
           " }";
  }
  return "PossibleDowngrade";
}

namespace {

enum class StandinCmd : std::uint8_t { Resync, SetInfo, Shutdown };

class StandinHub final : public Hub {
 public:
  explicit StandinHub(weftline_async::Sender<StandinCmd> commands) : commands_(std::move(commands)) {}
  void resync(std::string) override { (void)commands_.try_send(StandinCmd::Resync); }
  void set_info(SessionProfile) override { (void)commands_.try_send(StandinCmd::SetInfo); }
  void shutdown() override { (void)commands_.try_send(StandinCmd::Shutdown); }

 private:
  weftline_async::Sender<StandinCmd> commands_;
};

// Holds the event sender (so the hub-event pump waits) until the stop command arrives or every
// command sender is gone.
asio::awaitable<void> standin_hub_task(weftline_async::Receiver<StandinCmd> commands,
                                       weftline_async::Sender<AppEvent> events) {
  const auto held = std::move(events);
  for (;;) {
    auto c = co_await commands.recv();
    if (!c || *c == StandinCmd::Shutdown) break;
  }
}

class StandinTransfers final : public TransferEngine {
 public:
  explicit StandinTransfers(weftline_async::Sender<TransferEvent> events) : events_(std::move(events)) {}
  asio::awaitable<std::expected<void, TransferFailure>> recover() override {
    co_return std::expected<void, TransferFailure>{};
  }
  asio::awaitable<void> on_hub_event(const AppEvent&) override { co_return; }

 private:
  weftline_async::Sender<TransferEvent> events_;  // kept: the channel closes with the engine
};

class StandinClipboard final : public ClipboardEngine {
 public:
  explicit StandinClipboard(weftline_async::Sender<ClipboardEvent> events) : events_(std::move(events)) {}
  asio::awaitable<void> on_hub_event(const AppEvent&) override { co_return; }
  std::vector<asio::awaitable<void>> start_backend() override { return {}; }
  asio::awaitable<void> stop() override { co_return; }

 private:
  weftline_async::Sender<ClipboardEvent> events_;
};

class StandinDiscovery final : public Discovery {
 public:
  explicit StandinDiscovery(weftline_async::Sender<DiscoveryEvent> events) : events_(std::move(events)) {}
  asio::awaitable<void> set_peers(std::vector<dbq::DiscoveryPair>) override { co_return; }
  asio::awaitable<void> network_changed() override { co_return; }
  asio::awaitable<void> stop() override { co_return; }

 private:
  weftline_async::Sender<DiscoveryEvent> events_;
};

class StandinRelays final : public RelayManager {
 public:
  void wake() override {}
  asio::awaitable<void> shutdown() override { co_return; }
};

class StandinPairings final : public PairingManager {
 public:
  void cancel_all() override {}
};

// A long-lived task with nothing to do: it waits until it is aborted.
asio::awaitable<void> park() {
  weftline_async::Notify never;
  co_await never.notified();
}

class Standins final : public Services {
 public:
  StartedHub start_hub(const asio::any_io_executor& executor, HubStart) override {
    auto [cmd_tx, cmd_rx] = weftline_async::unbounded_channel<StandinCmd>();
    auto [ev_tx, ev_rx] = weftline_async::channel<AppEvent>(kHubEventCapacity);
    auto task = weftline_async::spawn(executor, standin_hub_task(std::move(cmd_rx), std::move(ev_tx)));
    return StartedHub{std::make_shared<StandinHub>(std::move(cmd_tx)), std::move(ev_rx), std::move(task)};
  }
  StartedTransfers start_transfers(const asio::any_io_executor&, std::shared_ptr<Hub>, dbq::StateDbHandle,
                                   TransferStart) override {
    auto [tx, rx] = weftline_async::unbounded_channel<TransferEvent>();
    return StartedTransfers{std::make_shared<StandinTransfers>(std::move(tx)), std::move(rx)};
  }
  std::expected<StartedClipboard, error::StateError> start_clipboard(const asio::any_io_executor&, std::shared_ptr<Hub>,
                                                                     dbq::StateDbHandle, ClipboardStart) override {
    auto [tx, rx] = weftline_async::unbounded_channel<ClipboardEvent>();
    return StartedClipboard{std::make_shared<StandinClipboard>(std::move(tx)), std::move(rx)};
  }
  std::expected<StartedDiscovery, std::string> start_discovery(const asio::any_io_executor& executor,
                                                               DiscoveryStart start) override {
    if (!start.host_backend) return start_system_discovery(executor, std::move(start));
    // The host's own mDNS backend does not reach the engine yet.
    auto [tx, rx] = weftline_async::channel<DiscoveryEvent>(kDiscoveryEventCapacity);
    return StartedDiscovery{std::make_shared<StandinDiscovery>(std::move(tx)), std::move(rx)};
  }
  std::expected<std::shared_ptr<RelayManager>, std::string> relay_manager(
      const std::vector<std::vector<std::uint8_t>>&) override {
    return std::make_shared<StandinRelays>();
  }
  std::shared_ptr<PairingManager> pairing_manager() override { return std::make_shared<StandinPairings>(); }
  asio::awaitable<void> reconcile(std::shared_ptr<Inner>) override { return park(); }
  asio::awaitable<void> accept_loop(std::shared_ptr<Inner>) override { return park(); }
  asio::awaitable<void> relay_tick(std::shared_ptr<Inner>) override { return park(); }
  void ensure_dialer(const std::shared_ptr<Inner>&, const std::string&) override {}
};

}  // namespace

std::shared_ptr<Services> standins() { return std::make_shared<Standins>(); }

}  // namespace weftline_core::engine::seams
