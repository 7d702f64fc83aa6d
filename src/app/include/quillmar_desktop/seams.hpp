// The tray, the send flow, the update notice and the notifications, as the commands, set-up
// and the engine bridge's sink reach them. `make_services` builds their real forms over the
// desktop's facilities (`ServicePorts`); a missing facility gives its degraded path.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_desktop/app.hpp"
#include "quillmar_desktop/engine_bridge/model.hpp"

namespace quillmar_desktop {

namespace transfer_ui {
struct SendSummary;
}

namespace send_flow {
// What the tray shows of the send flow: the default peer, the last used peer and the name of
// the peer an announced send counts down to.
struct SendTrayView {
  std::optional<std::string> default_peer;
  std::optional<std::string> last_used;
  std::optional<std::string> pending_name;
  friend bool operator==(const SendTrayView&, const SendTrayView&) = default;
};
}  // namespace send_flow

class TrayState {
 public:
  virtual ~TrayState() = default;
  // Set-up's tray step, on the main thread: creates the icon, whose menu events then reach the
  // application; false (after logging why) when there is no tray.
  virtual bool install(std::weak_ptr<const App> app) = 0;
  // The tray-exists flag, read without the tray's lock.
  bool available() const noexcept { return exists_.load(std::memory_order_acquire); }
  virtual void set_snapshot(const engine_bridge::model::EngineSnapshot& snapshot) = 0;
  // Rebuilds the menu and icon (a theme change); blocking-pool work.
  virtual void rebuild_menu() = 0;
  // Forgets what was last shown and sets icon, menu and tooltip again.
  virtual void force_rebuild() = 0;
  // Keeps the send flow's view; rebuilds the menu when it differs from the one kept.
  virtual void set_send_view(send_flow::SendTrayView view) = 0;

  // True while a task that sends the clipboard now runs: at most one at a time.
  std::atomic<bool> clip_now_busy{false};

  // Runs `fn` with the last engine snapshot (null before the first) under the snapshot's lock.
  // `fn` may take the send flow's default-target lock, never another lock of the tray.
  template <class Fn>
  decltype(auto) with_snapshot(Fn&& fn) const {
    std::lock_guard lock(snapshot_mutex_);
    return std::forward<Fn>(fn)(snapshot_ ? &*snapshot_ : nullptr);
  }

 protected:
  void store_snapshot(const engine_bridge::model::EngineSnapshot& snapshot) {
    std::lock_guard lock(snapshot_mutex_);
    snapshot_ = snapshot;
  }

  std::atomic<bool> exists_{false};
  mutable std::mutex snapshot_mutex_;
  std::optional<engine_bridge::model::EngineSnapshot> snapshot_;
};

namespace send_flow {

// The default send target and the peer sent to last; each a peer id or none.
struct DefaultTarget {
  std::optional<std::string> default_peer;
  std::optional<std::string> last_used;
  friend bool operator==(const DefaultTarget&, const DefaultTarget&) = default;
};
// {"defaultPeer": text or null, "lastUsed": text or null}
engine_bridge::model::Json to_json(const DefaultTarget& target);

// A target choice the page asked the user for, as it is taken out to be sent or discarded.
struct Choice {
  std::vector<std::filesystem::path> files;
  std::uint32_t folders = 0;
};

enum class DefaultTargetOutcome : std::uint8_t { Done, Invalid, NotPaired, Unavailable };

// Emits "send-done" with the report.
void emit_send_done(const App& app, const transfer_ui::SendSummary& summary);

}  // namespace send_flow

class SendFlow {
 public:
  virtual ~SendFlow() = default;
  // With every snapshot: while running, drops a default or last used peer that is no longer
  // paired. Returns at once; the file is written on the blocking pool.
  virtual void prune_default_target(const App& app, const engine_bridge::model::EngineSnapshot& snapshot) = 0;

  virtual send_flow::DefaultTarget default_target() const = 0;
  virtual send_flow::SendTrayView tray_view() const = 0;
  // The open choice when its id is `id` (it is closed); otherwise none, and it stays.
  virtual std::optional<send_flow::Choice> take_choice(std::uint32_t id) = 0;
  // The busy test: a choice is open, a send is counting down, the tray's picker is open.
  virtual bool has_choice() const = 0;
  virtual bool has_pending_send() const = 0;
  // The id of the send that counts down, if one does (the tray's cancel item).
  virtual std::optional<std::uint32_t> pending_send_id() const = 0;
  virtual bool picking() const = 0;
  // The tray's picker: true when it may open (the flag was clear and is now set).
  virtual bool begin_picking() = 0;
  virtual void end_picking() = 0;

  // Sets (or with none clears) the default target, saving (on the blocking pool) and
  // announcing a change.
  virtual boost::asio::awaitable<send_flow::DefaultTargetOutcome> set_default_target(
      App app, std::optional<std::string> peer_id) = 0;
  // Remembers the peer a send went to; nothing when `sent` is 0.
  virtual boost::asio::awaitable<void> record_last_used(App app, std::string peer_id, std::uint32_t sent) = 0;
  // Drops the announced send with this id ("send-ended"); any other id changes nothing.
  virtual void cancel_send(const App& app, std::uint32_t id) = 0;
  // Announces a send of `files` (never empty) to the explicit or effective target, or asks
  // the page for a target; "send-busy" when a send or a choice is already open.
  virtual boost::asio::awaitable<void> start_send(App app, std::vector<std::filesystem::path> files,
                                                  std::optional<std::string> target, std::uint32_t folders) = 0;
};

namespace update_notice {
enum class NoticeError : std::uint8_t { Storage, Opener };
enum class DismissKind : std::uint8_t { Offer, Notice };
// The view the page receives (a NoticeState JSON object), or why there is none.
using StateResult = std::expected<engine_bridge::model::Json, NoticeError>;
}  // namespace update_notice

class UpdateNotice {
 public:
  virtual ~UpdateNotice() = default;
  // Once per process, with the first running snapshot's number of peers.
  virtual void on_engine_running(std::size_t peers) = 0;

  // Blocking: the commands run each on the blocking pool.
  virtual update_notice::StateResult get() = 0;
  virtual update_notice::StateResult set_enabled(bool enabled) = 0;
  // A forced check (even while checking is off); the current view when one is in flight.
  virtual update_notice::StateResult check_now() = 0;
  virtual update_notice::StateResult dismiss(update_notice::DismissKind kind) = 0;
  virtual update_notice::StateResult offer_shown() = 0;
  // After a device reset went through: the store starts anew. False when that failed.
  virtual bool after_device_reset() = 0;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  virtual void offer(const engine_bridge::model::PendingOffer& offer, const std::optional<std::string>& peer_name) = 0;
  virtual void clipboard(const std::optional<std::string>& sender_name, std::uint32_t length) = 0;
  // The answer of the tray's clip-now task, as a title alone.
  virtual void tray_answer(std::string text) = 0;
};

struct Services {
  std::shared_ptr<TrayState> tray;
  std::shared_ptr<SendFlow> send;
  std::shared_ptr<UpdateNotice> notice;
  std::shared_ptr<Notifier> notifier;
};

namespace tray {
class TrayHost;
}
namespace notify {
class NotificationPort;
}

// The desktop's facilities behind the tray and the notifications; none when the shell has
// none (the tray then counts as not created, and notifications are not shown).
struct ServicePorts {
  std::shared_ptr<tray::TrayHost> tray_host;
  std::shared_ptr<notify::NotificationPort> notifications;
};

// The services, built by set-up from the shell, the data directory and the application's run
// time (the update notice's daily check runs on it; without one no check is scheduled): the
// real tray (over `ports.tray_host`; without one it counts as not created), send flow, update
// notice, and the notifier over `ports.notifications` (nothing is shown without one).
Services make_services(std::shared_ptr<ShellPort> shell, std::optional<std::filesystem::path> data_dir,
                          const App* app = nullptr, ServicePorts ports = {});

}  // namespace quillmar_desktop
