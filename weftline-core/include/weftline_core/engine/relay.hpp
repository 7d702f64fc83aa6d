// Relay management: one relay listener per wanted relay (configured here, or supplied by a
// trusted peer and registered under hourly rendezvous values), the relay events local clients
// follow, the relay tick that reconciles the listeners with state.db, and the provisioning runs
// that check and renew the tokens relays issued to this device.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"
#include "weftline_core/engine/events.hpp"
#include "weftline_core/engine/kind.hpp"
#include "weftline_core/engine/net.hpp"
#include "weftline_core/engine/provision.hpp"
#include "weftline_core/engine/relay_gate.hpp"
#include "weftline_core/session/hub.hpp"
#include "weftline_core/transfer/model.hpp"
#include "weftline_protocol/ipc/status_records.hpp"
#include "weftline_protocol/secret.hpp"
#include "weftline_relay_client/connect.hpp"
#include "weftline_relay_client/listener.hpp"
#include "weftline_transport/ws.hpp"

namespace weftline_core::engine::relay {

using weftline_protocol::ipc::ProvisionState;
using weftline_protocol::ipc::RelayInfo;
using weftline_protocol::secret::SecretBytes;
using weftline_relay_client::listener::Incoming;
using weftline_relay_client::listener::Listener;
using weftline_relay_client::listener::RendezvousList;
using weftline_relay_client::listener::RendezvousValue;

// The periods of the relay tick.
struct Periods {
  weftline_async::Clock::duration tick = std::chrono::seconds(30);
};

// One wanted relay: its URL as stored, and the trusted peer that supplied it (none: configured
// on this device).
struct RelayKey {
  std::string url;
  std::optional<std::string> peer;
  friend bool operator==(const RelayKey&, const RelayKey&) = default;
};

struct RelayKeyHash {
  std::size_t operator()(const RelayKey& k) const noexcept;
};

// What one wanted relay connects with.
struct Wanted {
  SecretBytes token;
  std::vector<RendezvousValue> rendezvous;  // sorted bytewise
};

using WantedMap = std::unordered_map<RelayKey, Wanted, RelayKeyHash>;

// The rendezvous values of one trusted peer for the hours around `hour`.
std::vector<RendezvousValue> rendezvous_values(std::string_view own_id, std::string_view peer_id,
                                               const weftline_protocol::secret::Secret<32>& key, std::uint64_t hour);

// Which relays this device wants, under which values: every configured relay under all
// trusted peers' values, every supplied relay of a trusted peer under that peer's values.
WantedMap desired_sets(std::string_view own_id, const db::dbq::RelaySetup& setup, std::uint64_t hour);

// The running state of one wanted relay. Dropping it aborts both tasks and releases its
// listener handle; the listener stops when nothing holds it.
struct Entry {
  SecretBytes token;
  std::optional<weftline_async::WatchSender<RendezvousList>> rendezvous;
  std::shared_ptr<Listener> listener;
  weftline_async::TaskHandle<void> incoming_task;
  weftline_async::TaskHandle<void> status_task;
  bool shared = false;
  bool provisioned = false;

  Entry() = default;
  Entry(Entry&&) = default;
  Entry& operator=(Entry&&) = default;
  ~Entry();
};

// What the relay manager reads of one listener.
struct Signal {
  bool connected = false;
  bool refused = false;
  std::uint32_t failure_count = 0;
};

class RelayManager {
 public:
  explicit RelayManager(weftline_relay_client::connect::RelayClient client) : client_(std::move(client)) {}
  // The built-in roots and `extra_roots` (DER).
  static std::expected<std::unique_ptr<RelayManager>, weftline_relay_client::error::RelayClientError> create(
      std::span<const std::vector<std::uint8_t>> extra_roots, std::shared_ptr<weftline_async::Clock> clock = nullptr);

  bool any_connected();
  std::uint8_t status(const RelayKey& key);
  std::optional<std::uint8_t> reason(const RelayKey& key);
  Signal signal(const RelayKey& key);
  // Drops every entry. Each drop only asks its tasks to end: nothing here waits for them.
  void shutdown();
  // One wake-up of the relay tick (stored when the tick is not waiting).
  void wake() { wake_.notify_one(); }

  // The record of one entry as clients see it.
  static RelayInfo entry_info(const Entry& entry, const RelayKey& key, ProvisionState provision);

  const weftline_relay_client::connect::RelayClient& client() const { return client_; }
  std::mutex& entries_mutex() { return entries_mutex_; }
  std::unordered_map<RelayKey, Entry, RelayKeyHash>& entries_locked() { return entries_; }
  std::mutex& published_mutex() { return published_mutex_; }
  std::unordered_map<RelayKey, RelayInfo, RelayKeyHash>& published_locked() { return published_; }
  weftline_async::Notify& wake_notify() { return wake_; }

 private:
  weftline_relay_client::connect::RelayClient client_;
  std::mutex entries_mutex_;
  std::unordered_map<RelayKey, Entry, RelayKeyHash> entries_;  // guarded by entries_mutex_
  weftline_async::Notify wake_;
  std::mutex published_mutex_;
  std::unordered_map<RelayKey, RelayInfo, RelayKeyHash> published_;  // guarded by published_mutex_
};

// The host's relay admission (browser-hosted engines only): the gate its supplied relays pass,
// its question about a refused origin, and whether it keeps no token that a relay issued.
struct HostAdmission {
  relay_gate::RelayGate* gate = nullptr;
  relay_gate::RelayQuestion ask;
  std::function<bool()> keeps_no_token;
};

// The limits of relayed incoming streams.
struct IncomingLimits {
  weftline_async::Clock::duration kind_byte = std::chrono::seconds(15);  // first byte after the join
};

// A joined relayed stream whose first byte (the stream kind) was read and is given back with it:
// the session responder reads that byte again.
struct RelayedStream {
  net::PeekedStream<weftline_transport::ws::WsStream> stream;
  std::uint8_t kind = 0;
  weftline_async::Clock::time_point accepted{};
};

// Where relayed session streams (kind 2) go, with the permit they hold: the session hub.
using SessionHandoff = std::function<void(RelayedStream, weftline_async::SemaphorePermit)>;

// The session hub's responder as the hand-off: each stream goes to `HubHandle::accept` as a
// relayed stream, its kind byte pending, with its permit and acceptance instant.
SessionHandoff hub_handoff(session::hub::HubHandle hub);

// What relay management needs of the engine's shared state.
struct RelayEngine {
  boost::asio::any_io_executor executor;  // the asynchronous run time
  boost::asio::any_io_executor pool;      // the blocking pool
  db::dbq::StateDbHandle db;
  std::shared_ptr<events::EventBus> bus;
  std::shared_ptr<weftline_async::Clock> clock;  // monotonic; every wait
  std::shared_ptr<transfer::model::Clock> wall;  // hour numbers and token expiries
  std::array<std::uint8_t, 32> own_public{};      // this device's static public key
  EngineKind kind = EngineKind::Native;
  std::optional<HostAdmission> host;
  // The engine's shutdown signal: a change or its closing stops the tick and the timers.
  std::optional<weftline_async::WatchReceiver<bool>> shutdown;
  std::unique_ptr<RelayManager> manager;
  std::unique_ptr<provision::Provisioner> provisioner;
  std::shared_ptr<weftline_async::Semaphore> inbound;  // the engine's inbound-connection permits
  SessionHandoff sessions;                             // none: session streams are closed
  // Told of a relay whose listener is registered after it was not (a new one, or one back after
  // an outage): the dial tasks that wait on that relay may meet their peers through it now.
  std::function<void(const RelayKey&)> relay_back;
  IncomingLimits incoming_limits;
  Periods periods;
};

// Publishes every relay whose status, reason or provisioning state changed since the last
// publication (provisioning alone only to minor 2 and above), and every relay that is gone.
void emit_changes(RelayEngine& engine);

// Follows one listener's three signals: publishes and wakes the relay tick on every change,
// and tells `relay_back` when the listener is registered after it was not.
boost::asio::awaitable<void> status_task(std::shared_ptr<RelayEngine> engine, std::shared_ptr<Listener> listener,
                                         RelayKey key);

// One reconcile pass: entries made to match state.db, changes published, provisioning started.
boost::asio::awaitable<void> reconcile_relays(std::shared_ptr<RelayEngine> engine);

// The relay tick: a pass at start, then one per period and per wake-up, until shutdown.
boost::asio::awaitable<void> tick_task(std::shared_ptr<RelayEngine> engine);

// A provisioning run of one relay: a token check, a renewal after a random delay, or a renewal
// at once.
enum class RunMode : std::uint8_t { RenewNow = 0, RenewAfterDelay = 1, Check = 2 };
boost::asio::awaitable<void> run_provisioning(std::shared_ptr<RelayEngine> engine, std::string url, std::string key,
                                              std::uint64_t owner, RunMode mode);
// Arms a timer that wakes the relay tick at the record's next instant (none: nothing).
void wake_after(const std::shared_ptr<RelayEngine>& engine, const std::string& key, std::uint64_t owner);

// Hour number of a wall-clock reading in milliseconds.
constexpr std::uint64_t hour_of(std::int64_t now_ms) noexcept {
  return now_ms <= 0 ? 0 : static_cast<std::uint64_t>(now_ms / 1000) / 3600;
}

}  // namespace weftline_core::engine::relay
