// The services that the engine starts and stops but that live elsewhere: the session hub,
// the transfer and clipboard engines, LAN discovery, relay management, pairing, and the
// accept and dial side. Each is reached through one small interface here, with the items
// its channels carry reduced to the members the engine reads. `standins()` gives the
// services of an engine that has none of them yet: they send nothing and have nothing to stop,
// except discovery, which is the real service.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/udp.hpp>
#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/clipboard/engine.hpp"
#include "weftline_core/engine/api/error.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"
#include "weftline_core/engine/records.hpp"
#include "weftline_core/db/dbq/stores.hpp"
#include "weftline_core/error/state_error.hpp"
#include "weftline_core/session/hub.hpp"
#include "weftline_core/transfer/engine.hpp"
#include "weftline_discovery/backend.hpp"
#include "weftline_discovery/service.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"
#include "weftline_protocol/ipc/status_records.hpp"
#include "weftline_protocol/message.hpp"
#include "weftline_protocol/secret.hpp"
#include "weftline_transport/byte_stream.hpp"

namespace weftline_relay_client::connect {
class RelayClient;
}

namespace weftline_crypto::identity {
class StaticKeypair;
}

namespace weftline_core::engine {
struct Inner;
class FreeSpace;
namespace pairing_mgr {
class PairingManager;
}
namespace events {
class EventBus;
}
}  // namespace weftline_core::engine

namespace weftline_core::engine::seams {

// ---- the session hub ----

// This device's session profile: what the hub announces in each new session.
struct SessionProfile {
  std::uint8_t platform = 0;
  std::string display_name;
  std::string software;
  std::uint64_t max_message = 1048576;
  std::uint64_t max_clipboard = 262144;
  std::uint64_t concurrent_incoming = 4;
  std::uint64_t transfer_window = 67108864;
  bool clipboard_accepted = true;
  bool transfers_supported = true;
  bool resume_supported = true;
  friend bool operator==(const SessionProfile&, const SessionProfile&) = default;
};

// The hub's own events and the types they carry: one version, the session hub's.
namespace event = session::hub::event;
using session::hub::AppEvent;
using session::hub::EndCause;
using session::hub::SessionWarning;

// "ClockSkew { peer_ms: 1, local_ms: 2 }" or "PossibleDowngrade".
std::string debug_text(const SessionWarning& warning);
// The cause's variant name: "Local", "PeerClosed", "Refused", ...
std::string_view name_of(const EndCause& cause);

// The hub's announcement for a profile.
session::hub::OwnHello own_hello(const SessionProfile& profile);

inline constexpr std::size_t kHubEventCapacity = 256;
inline constexpr std::size_t kHubInputCapacity = 64;

// The hub's command side as the engine uses it. Every command is queued and never awaited;
// one sent after the hub ended is dropped.
class Hub {
 public:
  virtual ~Hub() = default;
  virtual void resync(std::string peer) = 0;
  virtual void set_info(SessionProfile profile) = 0;
  virtual void shutdown() = 0;
  // Closes every session with the peer with this error code.
  virtual void close_peer(std::string /*peer*/, std::uint32_t /*code*/) {}
  // Has the session with the peer send it a secrets update.
  virtual void secrets_changed(std::string /*peer*/) {}
  // The running hub's own handle; none for a hub that only stands in for it.
  virtual std::optional<session::hub::HubHandle> handle() const { return std::nullopt; }
};

// The running session hub behind the engine's interface.
class RealHub final : public Hub {
 public:
  explicit RealHub(session::hub::HubHandle handle) : handle_(std::move(handle)) {}
  void resync(std::string peer) override { handle_.resync(std::move(peer)); }
  void set_info(SessionProfile profile) override { handle_.set_info(own_hello(profile)); }
  void shutdown() override { handle_.shutdown(); }
  void close_peer(std::string peer, std::uint32_t code) override { handle_.close_peer(std::move(peer), code); }
  void secrets_changed(std::string peer) override { handle_.secrets_changed(std::move(peer)); }
  std::optional<session::hub::HubHandle> handle() const override { return handle_; }

 private:
  session::hub::HubHandle handle_;
};

struct HubStart {
  SessionProfile profile;
  std::shared_ptr<db::dbq::stores::StoreAdaptor> stores;
  std::shared_ptr<const weftline_crypto::identity::StaticKeypair> identity;
  std::string own_peer_id;
  // What the hub's own peer store is built over: the blocking pool, state.db and the store
  // notes' queue.
  boost::asio::any_io_executor pool;
  db::dbq::StateDbHandle db;
  std::optional<weftline_async::Sender<db::dbq::stores::StoreNote>> notes;
  std::shared_ptr<weftline_async::Clock> clock;
  // The transfer engine's resync slot, empty until it starts.
  std::shared_ptr<session::hub::DeferredResync> resync;
};

struct StartedHub {
  std::shared_ptr<Hub> handle;
  weftline_async::Receiver<AppEvent> events;  // bounded, kHubEventCapacity
  weftline_async::TaskHandle<void> task;
};

// ---- the transfer engine ----

// The transfer engine's own events and error, one version each.
using transfer::model::TransferEvent;
using transfer::TransferError;
using transfer::engine::Direction;
template <typename T>
using TransferResult = transfer::TResult<T>;

// The transfer engine as the engine and its API use it. The defaults are those of an engine
// that has no transfers: nothing to list, every named transfer unknown.
class TransferEngine {
 public:
  virtual ~TransferEngine() = default;
  // Both recoveries, then both retentions, the receiver's first each time.
  virtual boost::asio::awaitable<TransferResult<void>> recover() = 0;
  // Never awaits a reply of the hub. Inbound messages are handed over, not copied.
  virtual boost::asio::awaitable<void> on_hub_event(AppEvent event) = 0;
  // Inbound data chunks that waited together, in their order: as each handed to on_hub_event.
  virtual boost::asio::awaitable<void> on_chunks(std::vector<AppEvent> events) {
    for (auto& ev : events) {
      auto aw = on_hub_event(std::move(ev));
      co_await std::move(aw);
    }
  }
  // The transfers that are neither finished nor failed, both directions, in list order.
  virtual boost::asio::awaitable<TransferResult<std::vector<weftline_protocol::ipc::TransferInfo>>>
  active_transfers() {
    co_return std::vector<weftline_protocol::ipc::TransferInfo>{};
  }
  // How many records active_transfers lists, counted on the calling thread, which must be one
  // of the blocking pool's (a caller that is there already saves a hop); none when this engine
  // answers only through active_transfers.
  virtual std::optional<TransferResult<std::uint64_t>> count_active_here() { return std::nullopt; }
  // Every transfer of both directions, in list order.
  virtual boost::asio::awaitable<TransferResult<std::vector<weftline_protocol::ipc::TransferInfo>>> all_transfers() {
    co_return std::vector<weftline_protocol::ipc::TransferInfo>{};
  }
  // Raised whenever a transfer is stored final or rows are removed.
  virtual std::uint64_t final_count() const { return 0; }
  // Notified whenever a transfer's row changed; none when a listed record can also change
  // without any row changing (then only a look at the listing tells).
  virtual std::shared_ptr<weftline_async::Notify> row_changes() const { return nullptr; }
  // The user's cancel, pause or resume of one transfer, on the side the direction names only.
  virtual boost::asio::awaitable<TransferResult<void>> cancel(Direction /*d*/, std::string /*peer*/,
                                                              transfer::model::TransferIdBytes /*id*/) {
    co_return std::unexpected(TransferError::not_found());
  }
  virtual boost::asio::awaitable<TransferResult<void>> pause(Direction /*d*/, std::string /*peer*/,
                                                             transfer::model::TransferIdBytes /*id*/) {
    co_return std::unexpected(TransferError::not_found());
  }
  virtual boost::asio::awaitable<TransferResult<void>> resume(Direction /*d*/, std::string /*peer*/,
                                                              transfer::model::TransferIdBytes /*id*/) {
    co_return std::unexpected(TransferError::not_found());
  }
  // The incoming folder and the free-space margin of later acceptances; no folder is made.
  virtual boost::asio::awaitable<TransferResult<void>> set_receiver_rules(transfer::receiver::Rules /*rules*/) {
    co_return TransferResult<void>{};
  }
  // A new outgoing transfer of the file; its hash job is queued before the answer.
  virtual boost::asio::awaitable<TransferResult<transfer::model::TransferIdBytes>> add_file(
      std::string /*peer*/, std::filesystem::path /*source*/) {
    co_return std::unexpected(TransferError::peer_not_trusted());
  }
  // Accepts an offer into the destination, or into the incoming folder when none is given.
  virtual boost::asio::awaitable<TransferResult<void>> accept(std::string /*peer*/,
                                                              transfer::model::TransferIdBytes /*id*/,
                                                              std::optional<std::filesystem::path> /*destination*/) {
    co_return std::unexpected(TransferError::not_found());
  }
  // One row by its key; nothing when there is none.
  virtual boost::asio::awaitable<TransferResult<std::optional<transfer::model::Incoming>>> incoming(
      std::string /*peer*/, transfer::model::TransferIdBytes /*id*/) {
    co_return std::optional<transfer::model::Incoming>{};
  }
  virtual boost::asio::awaitable<TransferResult<std::optional<transfer::model::Outgoing>>> outgoing(
      transfer::model::TransferIdBytes /*id*/) {
    co_return std::optional<transfer::model::Outgoing>{};
  }
  // One page of each direction's rows.
  virtual boost::asio::awaitable<TransferResult<std::vector<transfer::model::Incoming>>> incoming_page(
      transfer::rows::PageQuery /*q*/) {
    co_return std::vector<transfer::model::Incoming>{};
  }
  virtual boost::asio::awaitable<TransferResult<std::vector<transfer::model::Outgoing>>> outgoing_page(
      transfer::rows::PageQuery /*q*/) {
    co_return std::vector<transfer::model::Outgoing>{};
  }
  // The page of each direction that is asked for, incoming first; the first error ends it.
  using Pages = transfer::engine::TransferEngine::Pages;
  virtual boost::asio::awaitable<TransferResult<Pages>> pages(std::optional<transfer::rows::PageQuery> in,
                                                              std::optional<transfer::rows::PageQuery> out) {
    Pages pages;
    if (in) {
      auto reading = incoming_page(std::move(*in));
      auto rows = co_await std::move(reading);
      if (!rows) co_return std::unexpected(std::move(rows.error()));
      pages.incoming = std::move(*rows);
    }
    if (out) {
      auto reading = outgoing_page(std::move(*out));
      auto rows = co_await std::move(reading);
      if (!rows) co_return std::unexpected(std::move(rows.error()));
      pages.outgoing = std::move(*rows);
    }
    co_return pages;
  }
};

struct TransferStart {
  std::filesystem::path incoming_dir;
  std::uint64_t margin = 0;
  std::optional<std::filesystem::path> outgoing_dir;  // the mobile kind only
  bool mobile_or_browser = false;
  bool browser = false;
  // The hub's resync slot, filled with the engine's resync source as soon as it runs.
  std::shared_ptr<session::hub::DeferredResync> resync;
  // The blocking pool of the engine's lock operations and file work.
  boost::asio::any_io_executor pool;
  std::shared_ptr<weftline_async::Clock> clock;
  std::shared_ptr<FreeSpace> free_space;  // the system's measure when absent
  // The browser host's file system, which every transfer then goes through and which answers
  // whether an outgoing transfer's source is still there; the native one when absent.
  std::shared_ptr<transfer::fs::Fs> fs;
};

struct StartedTransfers {
  std::shared_ptr<TransferEngine> engine;
  weftline_async::Receiver<TransferEvent> events;  // unbounded
};

// Starts the real transfer engine over the hub's handle and state.db and fills the resync slot.
StartedTransfers start_real_transfers(const boost::asio::any_io_executor& executor, const Hub& hub,
                                      db::dbq::StateDbHandle db, TransferStart start);

// ---- the clipboard engine ----

// The clipboard engine's own notices and backend, as the clipboard module defines them.
using DropReason = weftline_core::clipboard::DropReason;
namespace clipboard_event = weftline_core::clipboard::event;
using weftline_core::clipboard::ClipboardEvent;
using ClipboardBackend = weftline_core::clipboard::ClipboardBackend;

class ClipboardEngine : public ClipboardCapabilitySource {
 public:
  // Never awaits a reply of the hub. A clipboard item's text is taken out of the event.
  virtual boost::asio::awaitable<void> on_hub_event(AppEvent& event) = 0;
  // The backend's long-lived tasks, spawned by the engine in this order.
  virtual std::vector<boost::asio::awaitable<void>> start_backend() = 0;
  // Marks the engine stopping, withdraws a private write, drops the kept item and stops the
  // backend.
  virtual boost::asio::awaitable<void> stop() = 0;
  // What the backend can do; none without a backend.
  std::optional<ClipboardCapabilities> capabilities() const override { return std::nullopt; }
  // Run-time settings as they change.
  virtual void set_sync(bool /*on*/) {}
  virtual void set_max_size(std::uint64_t /*bytes*/) {}
  virtual void set_deliver_latest(bool /*on*/) {}
  // Drops the item kept for delivery on the next connection.
  virtual void discard_kept() {}
  // An inviter's pairing ended: its private clipboard write is taken back by a task of its own.
  virtual void pairing_done(const std::array<std::uint8_t, 16>& /*handle*/) {}
  // The running clipboard engine behind this one; none for one that only stands in for it.
  virtual std::optional<weftline_core::clipboard::ClipboardEngine> handle() const { return std::nullopt; }
};

struct ClipboardStart {
  std::string own_peer_id;
  bool sync = true;
  std::uint64_t max_size = 262144;
  bool deliver_latest = true;
  std::shared_ptr<ClipboardBackend> backend;  // none for the mobile and browser kinds
  boost::asio::any_io_executor pool;          // the blocking pool
  std::shared_ptr<weftline_async::Clock> clock;
  // The road to peers; the hub's own handle when none is given.
  std::shared_ptr<weftline_core::clipboard::ClipboardHub> road;
};

struct StartedClipboard {
  std::shared_ptr<ClipboardEngine> engine;
  weftline_async::Receiver<ClipboardEvent> events;  // unbounded
};

// The clipboard engine over state.db, reaching peers through the start's road or else the
// hub's own handle (a hub without one reaches nobody). Fails when the stored clipboard clock cannot be read.
std::expected<StartedClipboard, error::StateError> start_real_clipboard(const boost::asio::any_io_executor& executor,
                                                                        const std::shared_ptr<Hub>& hub,
                                                                        db::dbq::StateDbHandle db, ClipboardStart start);

// ---- LAN discovery ----

// The service's own events and queue sizes, as the discovery library defines them.
namespace discovery_event {
using weftline_discovery::service::Gone;
using weftline_discovery::service::Seen;
}  // namespace discovery_event
using weftline_discovery::service::DiscoveryEvent;

inline constexpr std::size_t kDiscoveryEventCapacity = weftline_discovery::service::kEventQueue;
inline constexpr std::size_t kDiscoveryCommandCapacity = weftline_discovery::service::kCommandQueue;

class Discovery {
 public:
  virtual ~Discovery() = default;
  // Each queues one command and completes once it is queued; a service that ended ignores it.
  virtual boost::asio::awaitable<void> set_peers(std::vector<db::dbq::DiscoveryPair> peers) = 0;
  virtual boost::asio::awaitable<void> network_changed() = 0;
  // Makes `secret` this device's own discovery secret.
  virtual boost::asio::awaitable<void> set_own_secret(weftline_protocol::secret::Secret<32> /*secret*/) { co_return; }
  // Withdraws the announcement and waits for the service's answer.
  virtual boost::asio::awaitable<void> stop() = 0;
};

// The mDNS backend a host supplies, with the receiver of its browse events.
struct HostMdns {
  std::unique_ptr<weftline_discovery::backend::MdnsBackend> backend;
  weftline_async::Receiver<weftline_discovery::record::BrowseEvent> browse;
};

struct DiscoveryStart {
  bool host_backend = false;  // the host's mDNS backend rather than the built-in one
  std::shared_ptr<HostMdns> host;  // taken by the service when the host's backend is used
  std::uint16_t port = 0;
  weftline_protocol::secret::Secret<32> own_secret;
  std::vector<db::dbq::DiscoveryPair> peers;
  std::shared_ptr<weftline_async::Clock> clock;  // every wait of the service; the system's when empty
  // The address families the listener serves: mDNS answers give addresses of these alone.
  bool serves_v4 = true;
  bool serves_v6 = true;
};

struct StartedDiscovery {
  std::shared_ptr<Discovery> handle;
  weftline_async::Receiver<DiscoveryEvent> events;
};

// Starts the built-in mDNS responder and the discovery service over it; a failure is the
// discovery error's text.
std::expected<StartedDiscovery, std::string> start_system_discovery(const boost::asio::any_io_executor& executor,
                                                                    DiscoveryStart start);
// Starts the discovery service over the host's backend; fails when the host gave none.
std::expected<StartedDiscovery, std::string> start_host_discovery(const boost::asio::any_io_executor& executor,
                                                                  DiscoveryStart start);

// ---- relay management, pairing ----

class RelayManager {
 public:
  virtual ~RelayManager() = default;
  // Wakes the relay tick at once.
  virtual void wake() = 0;
  // Stops every relay listener.
  virtual boost::asio::awaitable<void> shutdown() = 0;
  // Whether a listener of any relay is connected.
  virtual bool any_connected() const { return false; }
  // The state of the listener of one relay (URL, supplying peer or none).
  virtual weftline_protocol::ipc::RelayLinkStatus status(const std::string& /*url*/,
                                                         const std::optional<std::string>& /*peer*/) const {
    return weftline_protocol::ipc::RelayLinkStatus::Disconnected;
  }
  virtual std::optional<weftline_protocol::ipc::RelayFailReason> reason(
      const std::string& /*url*/, const std::optional<std::string>& /*peer*/) const {
    return std::nullopt;
  }
  // The token provisioner: forget a relay's record; the state of a provisioned relay.
  virtual void provision_cancel(const std::string& /*url*/) {}
  virtual weftline_protocol::ipc::ProvisionState provision_state(const std::string& /*url*/) const {
    return weftline_protocol::ipc::ProvisionState::Ok;
  }
  // Has the relay issue this device a token and keeps the relay (relay.provision); unknown
  // until relay management runs.
  virtual boost::asio::awaitable<std::expected<weftline_protocol::ipc::RelayProvisionResult, api::ApiError>> provision(
      std::string /*url*/) {
    co_return std::unexpected(api::ApiError::unknown_method());
  }
};

// Relay management: the relay manager and token provisioner over the engine's one relay
// client (its TLS configuration, with every root certificate parsed, is shared, not copied).
// The tasks below bind it to the running engine (`Inner::relays`) and run the relay tick, the
// transfer reconcile and one pass of it.
std::expected<std::shared_ptr<RelayManager>, std::string> start_relay_management(
    const weftline_relay_client::connect::RelayClient& client);
boost::asio::awaitable<void> relay_tick_task(const std::shared_ptr<Inner>& inner);
boost::asio::awaitable<void> transfer_reconcile_task(const std::shared_ptr<Inner>& inner);
boost::asio::awaitable<void> transfer_reconcile_pass(const std::shared_ptr<Inner>& inner);

class PairingManager {
 public:
  virtual ~PairingManager() = default;
  virtual void cancel_all() = 0;
  // A directly accepted stream of kind 1, its kind byte still to be read: served by the open
  // invitation's pairing server, else dropped unanswered. `started` is when the connection's
  // task began (the pairing handshake's deadline counts from it), `permit` is held until the
  // serving ends, `remote` is the address the inviter's admission counts by.
  virtual void serve_pairing(weftline_transport::ByteStream /*stream*/, weftline_async::Clock::time_point /*started*/,
                             weftline_async::SemaphorePermit /*permit*/, boost::asio::ip::address /*remote*/) {}
};

// ---- the factory ----

class Services {
 public:
  virtual ~Services() = default;
  virtual StartedHub start_hub(const boost::asio::any_io_executor& executor, HubStart start) = 0;
  virtual StartedTransfers start_transfers(const boost::asio::any_io_executor& executor, std::shared_ptr<Hub> hub,
                                           db::dbq::StateDbHandle db, TransferStart start) = 0;
  virtual std::expected<StartedClipboard, error::StateError> start_clipboard(
      const boost::asio::any_io_executor& executor, std::shared_ptr<Hub> hub, db::dbq::StateDbHandle db,
      ClipboardStart start) = 0;
  // A failure is the discovery error's text; the engine then runs without discovery.
  virtual std::expected<StartedDiscovery, std::string> start_discovery(const boost::asio::any_io_executor& executor,
                                                                       DiscoveryStart start) = 0;
  // Over the engine's relay client, whose clock every wait of relay management reads.
  virtual std::expected<std::shared_ptr<RelayManager>, std::string> relay_manager(
      const weftline_relay_client::connect::RelayClient& client) = 0;
  // The pairing registry over the engine's event bus; `withdraw` runs for every invitation that ends.
  virtual std::shared_ptr<pairing_mgr::PairingManager> pairing_manager(
      std::shared_ptr<events::EventBus> bus, std::function<void(std::array<std::uint8_t, 16>)> withdraw) = 0;
  // The long-lived tasks of the reconcile pass, the QUIC accept loop and the relay tick.
  virtual boost::asio::awaitable<void> reconcile(std::shared_ptr<Inner> inner) = 0;
  // One pass of the transfer reconcile under its lock, awaited by a subscription change.
  virtual boost::asio::awaitable<void> reconcile_pass(std::shared_ptr<Inner> /*inner*/) { co_return; }
  virtual boost::asio::awaitable<void> accept_loop(std::shared_ptr<Inner> inner) = 0;
  virtual boost::asio::awaitable<void> relay_tick(std::shared_ptr<Inner> inner) = 0;
  // Makes sure one dial task runs for the peer.
  virtual void ensure_dialer(const std::shared_ptr<Inner>& inner, const std::string& peer_id) = 0;
};

// The services of an engine built before the real ones: the real session hub and relay
// management; discovery is `start_system_discovery` on the built-in backend and
// `start_host_discovery` on the host's; engines and managers that do nothing, tasks that wait
// until they are aborted.
std::shared_ptr<Services> standins();

}  // namespace weftline_core::engine::seams
