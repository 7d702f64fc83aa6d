// Relay management and the transfer events behind the engine's seams: the relay manager and
// token provisioner built at start, bound to the running engine's shared state when its first
// task starts, the relay tick, and the transfer reconcile over the transfer engine's listings.
#include <atomic>
#include <mutex>

#include <boost/asio/this_coro.hpp>

#include "weftline_async/join_set.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/provision_request.hpp"
#include "weftline_core/engine/reconcile.hpp"
#include "weftline_core/engine/relay.hpp"
#include "weftline_core/engine/seams/services.hpp"
#include "weftline_crypto/identity.hpp"

namespace weftline_core::engine::seams {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;

namespace {

// The transfer engine's listings as the transfer reconcile reads them.
class SeamListings final : public reconcile::TransferListings {
 public:
  // Shares ownership of the transfer engine, so the listings stay usable for as long as the
  // reconcile state holds them.
  explicit SeamListings(std::shared_ptr<TransferEngine> engine) : engine_(std::move(engine)) {}
  asio::awaitable<Listing> all_transfer_infos() override {
    auto listing = engine_->all_transfers();
    co_return co_await std::move(listing);
  }
  asio::awaitable<Listing> active_transfer_infos() override {
    auto listing = engine_->active_transfers();
    co_return co_await std::move(listing);
  }
  std::uint64_t final_count() const override { return engine_->final_count(); }
  std::shared_ptr<weftline_async::Notify> row_changes() const override { return engine_->row_changes(); }

 private:
  std::shared_ptr<TransferEngine> engine_;
};

// Comes to life in two stages. The constructor makes the manager and the provisioner, which is
// enough for waking, status and shutdown. What needs the running engine is filled in by bind, and
// until then provisioning is turned away.
class SystemRelays final : public RelayManager {
 public:
  explicit SystemRelays(std::unique_ptr<relay::RelayManager> manager) : engine_(std::make_shared<relay::RelayEngine>()) {
    engine_->manager = std::move(manager);
    engine_->provisioner = std::make_unique<provision::Provisioner>();
  }

  void wake() override { engine_->manager->wake(); }
  // As a coroutine this does nothing until it is awaited; the manager's shutdown call itself is
  // synchronous.
  asio::awaitable<void> shutdown() override {
    engine_->manager->shutdown();
    co_return;
  }
  bool any_connected() const override { return engine_->manager->any_connected(); }
  pipc::RelayLinkStatus status(const std::string& url, const std::optional<std::string>& peer) const override {
    // Code 2 is the one link state shown as Connected; all other codes collapse to Disconnected.
    return engine_->manager->status(relay::RelayKey{url, peer}) == 2 ? pipc::RelayLinkStatus::Connected
                                                                     : pipc::RelayLinkStatus::Disconnected;
  }
  std::optional<pipc::RelayFailReason> reason(const std::string& url,
                                              const std::optional<std::string>& peer) const override {
    const auto r = engine_->manager->reason(relay::RelayKey{url, peer});
    // No value and 255 both mean there is no reason to show. Any other code is cast as it stands,
    // so the manager's codes must stay equal to the values of RelayFailReason.
    if (!r || *r == 255) return std::nullopt;
    return static_cast<pipc::RelayFailReason>(*r);
  }
  void provision_cancel(const std::string& url) override { engine_->provisioner->cancel(url); }
  pipc::ProvisionState provision_state(const std::string& url) const override {
    return engine_->provisioner->state(url);
  }
  asio::awaitable<std::expected<pipc::RelayProvisionResult, api::ApiError>> provision(std::string url) override {
    // Before bind has finished, the engine record lacks its database, executor and other parts, so
    // the request is answered as an unknown method instead of running on empty fields.
    if (!bound_.load()) co_return std::unexpected(api::ApiError::unknown_method());
    auto running = provision::provision_relay(engine_, std::move(url));
    co_return co_await std::move(running);
  }

  // Fills in what only the running engine has; the first of the engine's tasks to start does it.
  void bind(const std::shared_ptr<Inner>& inner) {
    // Several tasks may arrive here at once. call_once lets one fill the record and holds the
    // others until it is done, so after bind returns each caller sees complete state.
    std::call_once(bind_once_, [&] {
      auto& e = *engine_;
      e.executor = inner->runtime;
      e.pool = inner->pool;
      e.db = inner->db;
      e.bus = inner->events;
      e.clock = inner->clock;
      e.wall = transfer::model::system_clock();
      e.own_public = inner->identity->public_key();
      e.kind = inner->kind;
      // Host admission is set only when the engine has host seams. The two callbacks share
      // ownership of the host, but the gate is passed as a plain pointer that does not keep it
      // alive.
      if (auto host = inner->seams) {
        e.host = relay::HostAdmission{
            inner->relay_gate.get(),
            [host](const std::string& origin, const std::string& peer) { host->ask_relay(origin, peer); },
            [host] { return host->keeps_no_relay_token(); }};
      }
      e.shutdown = inner->shutdown_flag.subscribe();
      e.inbound = inner->accept_permits;
      // Without a hub, or with one that has no handle, the sessions field is left as it was.
      if (auto hub = inner->hub ? inner->hub->handle() : std::nullopt) e.sessions = relay::hub_handoff(std::move(*hub));
      // The engine's Inner holds this manager, which holds the record with this callback. A strong
      // pointer here would close that circle and keep all of them alive, so the callback locks a
      // weak one and does nothing once Inner is gone.
      e.relay_back = [weak = std::weak_ptr<Inner>(inner)](const relay::RelayKey& key) {
        if (auto in = weak.lock()) in->wake_relay_dialers(key.peer);
      };

      transfers_ = std::make_shared<reconcile::TransferReconcile>();
      transfers_->bus = inner->events;
      transfers_->clock = inner->clock;
      transfers_->listings = std::make_shared<SeamListings>(inner->transfers);
      transfers_->shutdown = inner->shutdown_flag.subscribe();
      // Must stay last: provision reads this flag outside call_once, and seeing true has to mean
      // that all the fields above are written.
      bound_.store(true);
    });
  }
  const std::shared_ptr<relay::RelayEngine>& engine() const { return engine_; }
  // Null until bind has run, so callers obtain the manager through bound first.
  const std::shared_ptr<reconcile::TransferReconcile>& transfers() const { return transfers_; }

 private:
  std::shared_ptr<relay::RelayEngine> engine_;
  std::shared_ptr<reconcile::TransferReconcile> transfers_;
  std::once_flag bind_once_;
  std::atomic<bool> bound_{false};
};

// Yields null when the engine runs with another kind of relay manager. Otherwise the result is
// already bound, whichever task asked first.
std::shared_ptr<SystemRelays> bound(const std::shared_ptr<Inner>& inner) {
  auto relays = std::dynamic_pointer_cast<SystemRelays>(inner->relays);
  if (relays) relays->bind(inner);
  return relays;
}

// What a task does when relay management is not the seam's (a test's own): nothing.
asio::awaitable<void> nothing() { co_return; }

// Passes wakes of the engine on to the reconcile state, which waits on its own notifier. The loop
// has no exit of its own.
asio::awaitable<void> forward_wakes(std::shared_ptr<Inner> inner, std::shared_ptr<reconcile::TransferReconcile> st) {
  for (;;) {
    co_await inner->reconcile_wake.notified();
    st->wake.notify_one();
  }
}

// Runs the forwarder beside the reconcile loop, with the join set as a local so that it is tied to
// this coroutine's frame. The state is copied for the forwarder because the loop below takes the
// original.
asio::awaitable<void> run_reconcile(std::shared_ptr<Inner> inner, std::shared_ptr<reconcile::TransferReconcile> st) {
  weftline_async::JoinSet<void> wakes;
  wakes.spawn(co_await asio::this_coro::executor, forward_wakes(std::move(inner), st));
  co_await reconcile::run(std::move(st));
}

}  // namespace

std::expected<std::shared_ptr<RelayManager>, std::string> start_relay_management(
    const weftline_relay_client::connect::RelayClient& client) {
  return std::make_shared<SystemRelays>(std::make_unique<relay::RelayManager>(client));
}

// A plain function that returns a coroutine: binding happens at the call, before the returned task
// is first awaited.
asio::awaitable<void> relay_tick_task(const std::shared_ptr<Inner>& inner) {
  auto relays = bound(inner);
  if (!relays) return nothing();
  return relay::tick_task(relays->engine());
}

// Binds at the call as the relay tick does, so the order in which the two tasks start does not
// matter.
asio::awaitable<void> transfer_reconcile_task(const std::shared_ptr<Inner>& inner) {
  auto relays = bound(inner);
  if (!relays) return nothing();
  return run_reconcile(inner, relays->transfers());
}

// Runs a single pass over the same shared state that the long-running reconcile task uses.
asio::awaitable<void> transfer_reconcile_pass(const std::shared_ptr<Inner>& inner) {
  auto relays = bound(inner);
  if (!relays) return nothing();
  return reconcile::reconcile_pass(relays->transfers());
}

}  // namespace weftline_core::engine::seams
