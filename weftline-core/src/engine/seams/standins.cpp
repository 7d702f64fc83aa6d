// The services of an engine: the real session hub and discovery, and stand-ins for the
// subsystems it has not got yet.
#include <boost/asio/use_awaitable.hpp>

#include "weftline_async/notify.hpp"
#include "weftline_core/engine/seams/services.hpp"

namespace weftline_core::engine::seams {

namespace asio = boost::asio;

std::string debug_text(const SessionWarning& warning) {
  if (warning.kind == SessionWarning::Kind::ClockSkew) {
    return "ClockSkew { peer_ms: " + std::to_string(warning.peer_ms) +
           ", local_ms: " + std::to_string(warning.local_ms) + " }";
  }
  return "PossibleDowngrade";
}

std::string_view name_of(const EndCause& cause) {
  switch (cause.kind) {
    case EndCause::Kind::Local:
      return "Local";
    case EndCause::Kind::PeerFatal:
      return "PeerFatal";
    case EndCause::Kind::Refused:
      return "Refused";
    case EndCause::Kind::DeadPeer:
      return "DeadPeer";
    case EndCause::Kind::PeerClosed:
      return "PeerClosed";
    case EndCause::Kind::Broken:
      return "Broken";
  }
  return "Local";
}

session::hub::OwnHello own_hello(const SessionProfile& profile) {
  session::hub::OwnHello own;
  own.platform = profile.platform;
  own.name = profile.display_name;
  own.descriptor = profile.software;
  own.offer.max_frame_payload = profile.max_message;
  own.offer.clipboard = profile.clipboard_accepted;
  own.offer.max_clipboard_bytes = profile.max_clipboard;
  own.offer.transfers = profile.transfers_supported;
  own.offer.resume = profile.resume_supported;
  own.offer.max_concurrent_transfers = profile.concurrent_incoming;
  own.offer.transfer_window = profile.transfer_window;
  return own;
}

namespace {

// The engine of a hub that only stands in for the real one: no transfers at all.
class StandinTransfers final : public TransferEngine {
 public:
  explicit StandinTransfers(weftline_async::Sender<TransferEvent> events) : events_(std::move(events)) {}
  asio::awaitable<TransferResult<void>> recover() override { co_return TransferResult<void>{}; }
  asio::awaitable<void> on_hub_event(AppEvent) override { co_return; }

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
  StartedHub start_hub(const asio::any_io_executor& executor, HubStart start) override {
    session::hub::HubConfig config;
    config.own = own_hello(start.profile);
    config.own_peer_id = std::move(start.own_peer_id);
    config.identity = std::move(start.identity);
    config.store = start.notes ? std::make_shared<session::sqlite_store::SqlitePeerStore>(
                                     std::move(start.pool), std::move(start.db), std::move(*start.notes))
                               : std::make_shared<session::sqlite_store::SqlitePeerStore>(std::move(start.pool),
                                                                                          std::move(start.db));
    config.resync = std::move(start.resync);
    config.clock = start.clock ? std::move(start.clock) : std::make_shared<weftline_async::SystemClock>(executor);
    config.event_capacity = kHubEventCapacity;
    config.input_capacity = kHubInputCapacity;
    auto hub = session::hub::start_hub(executor, std::move(config));
    return StartedHub{std::make_shared<RealHub>(std::move(hub.handle)), std::move(hub.events), std::move(hub.task)};
  }
  StartedTransfers start_transfers(const asio::any_io_executor& executor, std::shared_ptr<Hub> hub,
                                   dbq::StateDbHandle db, TransferStart start) override {
    if (hub && hub->handle()) return start_real_transfers(executor, *hub, std::move(db), std::move(start));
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
