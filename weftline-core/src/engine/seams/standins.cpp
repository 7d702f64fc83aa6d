// The services of an engine: the real session hub, discovery and relay management, and
// stand-ins for the subsystems it has not got yet.
#include <boost/asio/use_awaitable.hpp>
#include <mutex>

#include "weftline_async/notify.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"
#include "weftline_core/engine/seams/connect.hpp"
#include "weftline_core/engine/seams/services.hpp"

namespace weftline_core::engine::seams {

namespace asio = boost::asio;

// A clock skew with a peer time of 5 and a local time of 9 gives "ClockSkew { peer_ms: 5,
// local_ms: 9 }". Any other kind gives the text below.
std::string debug_text(const SessionWarning& warning) {
  if (warning.kind == SessionWarning::Kind::ClockSkew) {
    return "ClockSkew { peer_ms: " + std::to_string(warning.peer_ms) +
           ", local_ms: " + std::to_string(warning.local_ms) + " }";
  }
  return "PossibleDowngrade";
}

// The views point at string literals, so they stay valid without an owner. A kind outside the
// enumerators falls through to "Local".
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

// Translates the profile into what the hub announces to peers. Names differ between the two sides:
// the message limit becomes the frame payload limit, and the number of concurrent incoming
// transfers becomes the offered maximum.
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
  // Reports success at once, as there is nothing to recover, so a start that waits for recovery
  // can go on.
  asio::awaitable<TransferResult<void>> recover() override { co_return TransferResult<void>{}; }
  asio::awaitable<void> on_hub_event(AppEvent) override { co_return; }

 private:
  weftline_async::Sender<TransferEvent> events_;  // kept: the channel closes with the engine
};

class Standins final : public Services {
 public:
  explicit Standins(ConnectLimits limits) : limits_(limits) {}
  StartedHub start_hub(const asio::any_io_executor& executor, HubStart start) override {
    session::hub::HubConfig config;
    config.own = own_hello(start.profile);
    config.own_peer_id = std::move(start.own_peer_id);
    config.identity = std::move(start.identity);
    // The notes are handed to the peer store only when present. Pool and database are moved in
    // both branches, which is sound because just one branch is evaluated.
    config.store = start.notes ? std::make_shared<session::sqlite_store::SqlitePeerStore>(
                                     std::move(start.pool), std::move(start.db), std::move(*start.notes))
                               : std::make_shared<session::sqlite_store::SqlitePeerStore>(std::move(start.pool),
                                                                                          std::move(start.db));
    config.resync = std::move(start.resync);
    // A clock given by the caller is used as it is; otherwise the system clock on this executor
    // takes its place.
    config.clock = start.clock ? std::move(start.clock) : std::make_shared<weftline_async::SystemClock>(executor);
    config.timing = limits_.session;
    config.event_capacity = kHubEventCapacity;
    config.input_capacity = kHubInputCapacity;
    auto hub = session::hub::start_hub(executor, std::move(config));
    return StartedHub{std::make_shared<RealHub>(std::move(hub.handle)), std::move(hub.events), std::move(hub.task)};
  }
  StartedTransfers start_transfers(const asio::any_io_executor& executor, std::shared_ptr<Hub> hub,
                                   db::dbq::StateDbHandle db, TransferStart start) override {
    if (hub && hub->handle()) return start_real_transfers(executor, *hub, std::move(db), std::move(start));
    auto [tx, rx] = weftline_async::unbounded_channel<TransferEvent>();
    return StartedTransfers{std::make_shared<StandinTransfers>(std::move(tx)), std::move(rx)};
  }
  std::expected<StartedClipboard, error::StateError> start_clipboard(const asio::any_io_executor& executor,
                                                                     std::shared_ptr<Hub> hub, db::dbq::StateDbHandle db,
                                                                     ClipboardStart start) override {
    return start_real_clipboard(executor, hub, std::move(db), std::move(start));
  }
  std::expected<StartedDiscovery, std::string> start_discovery(const asio::any_io_executor& executor,
                                                               DiscoveryStart start) override {
    // The flag alone decides. If it is set but the host brought no backend, the start fails with
    // an error instead of turning to the built-in responder.
    if (start.host_backend) return start_host_discovery(executor, std::move(start));
    return start_system_discovery(executor, std::move(start));
  }
  std::expected<std::shared_ptr<RelayManager>, std::string> relay_manager(
      const weftline_relay_client::connect::RelayClient& client) override {
    return start_relay_management(client);
  }
  std::shared_ptr<pairing_mgr::PairingManager> pairing_manager(
      std::shared_ptr<events::EventBus> bus, std::function<void(std::array<std::uint8_t, 16>)> withdraw) override {
    return std::make_shared<pairing_mgr::PairingManager>(std::move(bus), std::move(withdraw));
  }
  asio::awaitable<void> reconcile(std::shared_ptr<Inner> inner) override { return transfer_reconcile_task(inner); }
  asio::awaitable<void> reconcile_pass(std::shared_ptr<Inner> inner) override {
    return transfer_reconcile_pass(inner);
  }
  asio::awaitable<void> accept_loop(std::shared_ptr<Inner> inner) override {
    // The acceptor is built at this call with the accept limits; the loop over it is what the
    // caller awaits.
    return accept::accept_loop(accept::engine_acceptor(inner, limits_.accept));
  }
  asio::awaitable<void> relay_tick(std::shared_ptr<Inner> inner) override { return relay_tick_task(inner); }
  // The dial tasks meet peers through relays with the engine's relay client. They share one
  // set of seams while any of them runs (held weakly here: the seams hold the engine).
  void ensure_dialer(const std::shared_ptr<Inner>& inner, const std::string& peer_id) override {
    // The callback captures by reference, so it is valid only while this call runs and must not be
    // stored.
    dialer::ensure(inner, peer_id, [&] {
      // Looking up and replacing the shared seams happen under one lock, so dialers starting at
      // the same time do not each build a set.
      std::lock_guard lock(dial_seams_mutex_);
      auto seams = dial_seams_.lock();
      // A new set is built when the last one has expired or was made for a different engine.
      // Comparing locked pointers, not remembered addresses, means a new engine at a reused
      // address is not taken for the old one.
      if (!seams || dial_seams_for_.lock() != inner) {
        seams = dialer::engine_seams(inner, limits_.dial, inner->relay_client);
        // Only weak references are kept here; the local strong one carries the new set until the
        // caller has it.
        dial_seams_ = seams;
        dial_seams_for_ = inner;
      }
      return seams;
    });
  }

 private:
  ConnectLimits limits_;
  std::mutex dial_seams_mutex_;
  std::weak_ptr<const dialer::DialSeams> dial_seams_;
  // Names the engine the stored seams were built for, and is replaced together with them under the
  // mutex.
  std::weak_ptr<Inner> dial_seams_for_;
};

}  // namespace

std::shared_ptr<Services> standins() { return std::make_shared<Standins>(ConnectLimits{}); }
std::shared_ptr<Services> standins(ConnectLimits limits) { return std::make_shared<Standins>(limits); }

}  // namespace weftline_core::engine::seams
