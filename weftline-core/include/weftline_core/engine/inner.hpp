// The running engine's shared state: created once at the end of engine start, shared with
// every task and client session, never replaced. Fields that change at run time sit behind
// their own locks; no operation here holds two of them or holds one across an await.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "weftline_async/mutex.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/engine/engine.hpp"
#include "weftline_core/engine/exports.hpp"
#include "weftline_core/engine/relay_gate.hpp"
#include "weftline_core/engine/sessions.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"

namespace weftline_core::pairing {
class SqlitePairingStore;
}
namespace weftline_relay_client::connect {
class RelayClient;
}

namespace weftline_core::engine {

inline constexpr std::size_t kAcceptPermits = 64;

// One peer's dial task: its wake-up and its handle.
struct DialHandle {
  std::string peer_id;
  std::shared_ptr<weftline_async::Notify> wake;
  weftline_async::TaskHandle<void> task;
  std::shared_ptr<std::atomic<bool>> on_relay;  // the task waits on its relays (see dial_loop)
};

// A long-lived engine task with the name it was started under.
struct EngineTask {
  std::string name;
  weftline_async::TaskHandle<void> handle;
};

struct Inner {
  boost::asio::any_io_executor runtime;
  boost::asio::any_io_executor pool;  // the blocking pool
  std::shared_ptr<weftline_async::Clock> clock;
  std::shared_ptr<seams::Services> services;

  std::uint8_t platform = 0;
  std::string software;
  std::string fingerprint;
  std::string peer_id;
  std::shared_ptr<settings::Settings> settings;
  weftline_transport::quic::SocketAddr listen_addr;
  std::shared_ptr<const weftline_crypto::identity::StaticKeypair> identity;
  db::dbq::StateDbHandle db;
  std::shared_ptr<conditions::Conditions> conditions;
  std::shared_ptr<keystore::GuardedKeyStore> key_store;
  std::shared_ptr<seams::Hub> hub;
  std::shared_ptr<seams::TransferEngine> transfers;
  std::shared_ptr<seams::ClipboardEngine> clipboard;
  std::shared_ptr<netmon::SharedInterfaces> interfaces;
  std::shared_ptr<weftline_transport::quic::QuicListener> quic;
  std::shared_ptr<events::EventBus> events;
  sessions::Sessions sessions;
  std::shared_ptr<db::dbq::stores::StoreAdaptor> stores;
  std::shared_ptr<seams::RelayManager> relays;
  std::shared_ptr<weftline_async::Semaphore> accept_permits;
  weftline_async::WatchSender<bool> shutdown_flag;
  weftline_async::WatchSender<bool> stop_request;
  std::uint64_t outbox_budget = kDefaultOutboxBudget;
  std::shared_ptr<BrowserSeams> seams;
  std::shared_ptr<relay_gate::RelayGate> relay_gate;
  std::shared_ptr<pairing_mgr::PairingManager> pairings;
  std::shared_ptr<pairing::SqlitePairingStore> pairing_store;
  std::shared_ptr<const weftline_relay_client::connect::RelayClient> relay_client;  // pairing slots
  weftline_async::Notify reconcile_wake;
  weftline_async::Mutex publish_lock;
  bool transfers_supported = true;
  bool resume_supported = true;
  bool daemon = false;
  EngineKind kind = EngineKind::Native;

  // Each guarded by its own mutex below.
  std::shared_ptr<seams::Discovery> discovery;
  std::string display_name;
  std::map<std::string, DialHandle> dialers;
  std::map<std::string, weftline_protocol::ipc::PeerInfo> published;
  std::vector<EngineTask> tasks;
  state::lock::EngineLock engine_lock;
  browser::Exports exports;  // issued by the browser engine's API only

  mutable std::mutex discovery_mutex;
  mutable std::mutex display_name_mutex;
  mutable std::mutex dialers_mutex;
  mutable std::mutex published_mutex;
  mutable std::mutex tasks_mutex;
  mutable std::mutex lock_mutex;
  mutable std::mutex exports_mutex;
  std::mutex shutdown_mutex;
  bool shutdown_started = false;  // guarded by shutdown_mutex

  Inner(std::shared_ptr<weftline_async::Semaphore> permits, weftline_async::WatchSender<bool> shutdown,
        weftline_async::WatchSender<bool> stop)
      : accept_permits(std::move(permits)), shutdown_flag(std::move(shutdown)), stop_request(std::move(stop)) {}
  Inner(const Inner&) = delete;
  Inner& operator=(const Inner&) = delete;

  // This device's session profile; the display name's lock is held while it is built.
  seams::SessionProfile local_info() const;
  // The clipboard as the status answer shows it: the backend's capabilities and condition 2.
  weftline_protocol::ipc::ClipboardStatus clipboard_status() const;
  std::string current_display_name() const;
  // Wakes the dial task of one peer, or of every peer; a peer without one is ignored.
  void wake_dialer(const std::string& peer_id) const;
  void wake_all_dialers() const;
  // Wakes the dial tasks that wait on a relay whose listener was registered again: every such
  // task for a configured relay, only the supplying peer's for a supplied one.
  void wake_relay_dialers(const std::optional<std::string>& supplied_by) const;
  // Keeps the handle of a task just started, dropping those of tasks that have finished.
  void spawn(std::string name, weftline_async::TaskHandle<void> task);
  // The names of the tasks in the list, in order.
  std::vector<std::string> task_names() const;
  std::shared_ptr<seams::Discovery> discovery_handle() const;

  // Reloads one peer and announces it to local clients; one publication at a time.
  static boost::asio::awaitable<void> publish_peer(std::shared_ptr<Inner> self, std::string peer_id);
  // Starts publish_peer as a detached task.
  static void spawn_publish_peer(const std::shared_ptr<Inner>& self, std::string peer_id);
  // Hands the trusted peers' discovery secrets to the discovery service, one refresh at a time.
  static boost::asio::awaitable<void> refresh_discovery(std::shared_ptr<Inner> self);

  // The peer record of one row, with the peer's connection state.
  weftline_protocol::ipc::PeerInfo peer_info(const db::dbq::PeerRow& row) const;

  // Orders refreshes from their read to their queued command.
  weftline_async::Mutex refresh_lock;
  // Serialises display name changes from their store to their swap in memory.
  weftline_async::Mutex display_name_change;
};

}  // namespace weftline_core::engine
