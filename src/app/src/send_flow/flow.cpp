/*
 * Takes files to one peer: a send goes out at once, waits through a countdown, or asks the window
 * for a target. There is at most one pending send and one open choice, both guarded by `mutex_`
 * and each known by an id that cancelling, the countdown and the answer have to match. State is
 * changed under the lock and announced after it is released. Changes to the remembered peers run
 * on the blocking pool and are announced when the record really changed.
 */
#include "quillmar_desktop/send_flow/flow.hpp"

#include <algorithm>
#include <limits>

#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/error_objects.hpp"
#include "quillmar_desktop/transfer_ui/send_files.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_async/task.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::send_flow {

namespace {

namespace model = engine_bridge::model;
using weftline_protocol::ipc::LinkState;
using weftline_protocol::ipc::PeerStatus;
constexpr const char* kTarget = "quillmar_desktop::send_flow";

// Looks at the pairing state alone, not at the link, so an offline peer can pass.
bool trusted(const model::EngineSnapshot& s, const std::string& peer_id) {
  return std::ranges::any_of(
      s.peers, [&](const model::PeerView& p) { return p.peer_id == peer_id && p.state == PeerStatus::Trusted; });
}

// A payload that cannot be serialised is dropped without a log line.
void emit(const App& app, std::string_view event, const model::Json& payload) {
  auto text = model::dump(payload);
  if (app.shell && text) (void)app.shell->emit(event, std::move(*text));
}

void show_window(const App& app) {
  if (app.shell) app.shell->show_main_window();
}

// "files" and "firstName" of the announcements.
void describe(model::Json& j, const std::vector<std::filesystem::path>& files) {
  // Capped at the largest 32-bit value.
  j["files"] = std::min<std::size_t>(files.size(), std::numeric_limits<std::uint32_t>::max());
  j["firstName"] = files.empty() ? std::string() : transfer_ui::file_name_of(files.front());
}

}  // namespace

// Gives the id back when the engine runs and the peer is trusted with a direct or relayed link,
// otherwise nothing.
std::optional<std::string> sendable_peer(const model::EngineSnapshot& s, const std::string& peer_id) {
  if (s.phase != model::Phase::Running) return std::nullopt;
  const bool live = std::ranges::any_of(s.peers, [&](const model::PeerView& p) {
    return p.peer_id == peer_id && p.state == PeerStatus::Trusted &&
           (p.link == LinkState::Direct || p.link == LinkState::Relay);
  });
  return live ? std::optional(peer_id) : std::nullopt;
}

// A default peer that is set but not reachable gives no target; there is no fallback to another
// peer. Without a default, the sole trusted peer is taken if it is reachable.
std::optional<std::string> effective_target(const model::EngineSnapshot& s,
                                            const std::optional<std::string>& default_peer) {
  if (default_peer) return sendable_peer(s, *default_peer);
  const model::PeerView* only = nullptr;
  for (const auto& p : s.peers) {
    if (p.state != PeerStatus::Trusted) continue;
    // Offline peers count too: with two trusted peers, one of them offline, the choice is still
    // left to the user.
    if (only) return std::nullopt;
    only = &p;
  }
  return only ? sendable_peer(s, only->peer_id) : std::nullopt;
}

void emit_send_ended(const App& app, std::uint32_t id) { emit(app, "send-ended", model::Json(id)); }

Flow::Flow(std::shared_ptr<DefaultTargetStore> target) : target_(std::move(target)) {}

DefaultTarget Flow::default_target() const { return target_->get(); }

// The target is read before `mutex_` is taken, so the store's lock is not nested inside it. The
// two parts are therefore read one after the other, not as one atomic view.
SendTrayView Flow::tray_view() const {
  auto target = target_->get();
  SendTrayView view{std::move(target.default_peer), std::move(target.last_used), std::nullopt};
  std::lock_guard lock(mutex_);
  if (pending_) view.pending_name = pending_->name;
  return view;
}

// Hands the files out once. A wrong id leaves the choice in place, and a second call with the
// right id finds nothing.
std::optional<Choice> Flow::take_choice(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  if (!choice_ || choice_->id != id) return std::nullopt;
  Choice out{std::move(choice_->files), choice_->folders};
  // Makes room for the next question; while a choice is held, `ask_target` answers "send-busy".
  choice_.reset();
  return out;
}

bool Flow::has_choice() const {
  std::lock_guard lock(mutex_);
  return choice_.has_value();
}

bool Flow::has_pending_send() const {
  std::lock_guard lock(mutex_);
  return pending_.has_value();
}

std::optional<std::uint32_t> Flow::pending_send_id() const {
  std::lock_guard lock(mutex_);
  if (!pending_) return std::nullopt;
  return pending_->id;
}

bool Flow::picking() const { return picking_.load(std::memory_order_acquire); }
// The exchange returns the old value, so of two callers at the same moment just one gets true.
// That one has to call `end_picking`.
bool Flow::begin_picking() { return !picking_.exchange(true, std::memory_order_acq_rel); }
void Flow::end_picking() { picking_.store(false, std::memory_order_release); }

// With an explicit target this either sends or asks. Without one it starts a countdown to the
// effective target, asks when there is none, or reports busy when a countdown is already running.
boost::asio::awaitable<void> Flow::start_send(App app, std::vector<std::filesystem::path> files,
                                              std::optional<std::string> target, std::uint32_t folders) {
  const auto snapshot = app.bridge ? app.bridge->snapshot() : model::EngineSnapshot{};
  if (target) {
    // An explicit target skips the countdown, whether or not another send counts down.
    if (auto to = sendable_peer(snapshot, *target)) {
      auto send = send_now(app, std::move(*to), std::move(files), folders);
      co_await std::move(send);
    } else {
      ask_target(app, std::move(files), folders);
    }
    co_return;
  }
  auto to = effective_target(snapshot, target_->get().default_peer);
  if (!to) {
    ask_target(app, std::move(files), folders);
    co_return;
  }
  std::string name;
  for (const auto& p : snapshot.peers)
    if (p.peer_id == *to) name = p.name;

  model::Json announce = model::Json::object();
  {
    std::lock_guard lock(mutex_);
    // Null marks the busy case, so that the event can go out after the lock is released.
    if (pending_) {
      announce = nullptr;
    } else {
      const auto id = next_id();
      announce["id"] = id;
      announce["peerId"] = *to;
      describe(announce, files);
      announce["seconds"] = kCountdown.count();
      // Stored before "send-pending" goes out, so a cancel that answers the event at once finds
      // the send. The files are described above, before they are moved.
      pending_ = PendingSend{*to, std::move(name), std::move(files), id, folders};
    }
  }
  if (announce.is_null()) {
    emit(app, "send-busy", nullptr);
    co_return;
  }
  emit(app, "send-pending", announce);
  sync_send_view(app);
  (void)weftline_async::spawn(app.executor, delayed_send(app, announce["id"].get<std::uint32_t>()));
}

// Waits out the countdown, then claims the pending send and delivers it.
boost::asio::awaitable<void> Flow::delayed_send(App app, std::uint32_t id) {
  auto self = shared_from_this();  // the flow outlives its countdowns
  auto sleep = app.clock->sleep_for(kCountdown);
  co_await std::move(sleep);
  if (!app.bridge) co_return;
  std::optional<PendingSend> send;
  {
    std::lock_guard lock(mutex_);
    // The id matters as well as the presence: if send 5 is cancelled and send 6 starts meanwhile,
    // the timer of 5 finds 6 and leaves it to its own countdown.
    if (!pending_ || pending_->id != id) co_return;  // cancelled meanwhile
    send = std::move(pending_);
    pending_.reset();
  }
  // Marks the end of the countdown, not of the transfer; a cancel emits the same event.
  emit_send_ended(app, id);
  sync_send_view(app);
  // Checked again with a fresh snapshot, since the peer may have lost its link or its trust during
  // the countdown.
  if (sendable_peer(app.bridge->snapshot(), send->peer_id)) {
    auto now = send_now(app, std::move(send->peer_id), std::move(send->files), send->folders);
    co_await std::move(now);
  } else {
    ask_target(app, std::move(send->files), send->folders);
  }
}

// Needs `app.bridge` to be set, as it is dereferenced without a check.
boost::asio::awaitable<void> Flow::send_now(App app, std::string peer_id, std::vector<std::filesystem::path> files,
                                            std::uint32_t folders) {
  auto run = transfer_ui::send_files(*app.bridge, {peer_id}, std::move(files), folders);
  auto summary = co_await std::move(run);
  // An error here means the whole request was refused; files that fail one by one are counted in
  // the summary instead.
  if (!summary) {
    emit(app, "send-failed", error_object(summary.error()));
    weftline_log::warn(kTarget, "a send from the tray was refused");
    show_window(app);
    co_return;
  }
  // Awaited before "send-done", so the last used peer has been dealt with when listeners hear of
  // the end.
  auto record = record_last_used(app, peer_id, summary->sent);
  co_await std::move(record);
  emit_send_done(app, *summary);
  // A send with failures or with folders in its count brings up the window; otherwise it ends
  // without one.
  if (summary->failed_total != 0 || summary->folders != 0) show_window(app);
}

// The first question stays: while it is open, a further one is answered with "send-busy" and its
// files are dropped. The window is shown in both cases.
void Flow::ask_target(const App& app, std::vector<std::filesystem::path> files, std::uint32_t folders) {
  model::Json ask = model::Json::object();
  {
    std::lock_guard lock(mutex_);
    if (choice_) {
      ask = nullptr;
    } else {
      const auto id = next_id();
      ask["id"] = id;
      describe(ask, files);
      choice_ = TargetChoice{std::move(files), id, folders};
    }
  }
  emit(app, ask.is_null() ? "send-busy" : "send-choose", ask);
  show_window(app);
}

// An id that is not pending has no effect and emits nothing. Once the countdown has claimed the
// send, it is too late to cancel.
void Flow::cancel_send(const App& app, std::uint32_t id) {
  {
    std::lock_guard lock(mutex_);
    if (!pending_ || pending_->id != id) return;
    pending_.reset();
  }
  emit_send_ended(app, id);
  sync_send_view(app);
}

// Saves on the blocking pool, because it writes and flushes a file. The job holds its own
// reference to the store, and a job that ends without a result counts as `Failed`.
boost::asio::awaitable<DefaultTargetStore::Stored> Flow::store(
    const App& app, std::function<DefaultTarget(const DefaultTarget&)> change) {
  auto job = weftline_async::spawn_blocking(
      app.blocking, [target = target_, change = std::move(change)] { return target->store(change); });
  auto stored = co_await std::move(job);
  if (!stored) co_return DefaultTargetStore::Stored::Failed;
  if (*stored == DefaultTargetStore::Stored::Changed) emit_default_target_changed(app);
  co_return *stored;
}

// No peer id clears the default. An unchanged record counts as `Done`, just like a changed one.
boost::asio::awaitable<DefaultTargetOutcome> Flow::set_default_target(App app, std::optional<std::string> peer_id) {
  if (!app.bridge) co_return DefaultTargetOutcome::Unavailable;
  if (peer_id) {
    if (!is_peer_id(*peer_id)) co_return DefaultTargetOutcome::Invalid;
    // Paired is enough: the peer may be offline and the engine in any phase.
    if (!trusted(app.bridge->snapshot(), *peer_id)) co_return DefaultTargetOutcome::NotPaired;
  }
  auto job = store(app, [peer_id = std::move(peer_id)](const DefaultTarget& t) {
    // The last used peer comes from the record at the time of the change, so an update in between
    // is not lost.
    return DefaultTarget{peer_id, t.last_used};
  });
  auto stored = co_await std::move(job);
  co_return stored == DefaultTargetStore::Stored::Failed ? DefaultTargetOutcome::Unavailable
                                                         : DefaultTargetOutcome::Done;
}

boost::asio::awaitable<void> Flow::record_last_used(App app, std::string peer_id, std::uint32_t sent) {
  // A send in which no file got through does not change the last used peer.
  if (sent == 0 || !is_peer_id(peer_id)) co_return;
  auto job = store(app, [peer_id = std::move(peer_id)](const DefaultTarget& t) {
    return DefaultTarget{t.default_peer, peer_id};
  });
  (void)co_await std::move(job);
}

// Forgets remembered peers that are no longer trusted, but only on the word of a running engine; a
// snapshot from another phase changes nothing.
void Flow::prune_default_target(const App& app, const model::EngineSnapshot& snapshot) {
  if (snapshot.phase != model::Phase::Running) return;
  // Holds a copy of the snapshot because it runs again later on the pool, against the record as it
  // is then.
  auto prune = [snapshot](const DefaultTarget& t) {
    auto keep = [&](const std::optional<std::string>& id) { return id && trusted(snapshot, *id) ? id : std::nullopt; };
    return DefaultTarget{keep(t.default_peer), keep(t.last_used)};
  };
  // Most snapshots change nothing: only a change goes to the blocking pool.
  const auto current = target_->get();
  if (prune(current) == current) return;
  // Captures nothing on purpose: a coroutine keeps its parameters but not its lambda's captures,
  // which would be gone once this method returns. `self` keeps the flow alive until the save is
  // done.
  auto run = [](std::shared_ptr<Flow> self, App on,
                std::function<DefaultTarget(const DefaultTarget&)> change) -> boost::asio::awaitable<void> {
    auto job = self->store(on, std::move(change));
    (void)co_await std::move(job);
  };
  (void)weftline_async::spawn(app.executor, run(shared_from_this(), app, std::move(prune)));
}

// Reads the record anew, so the event carries the latest state even if another change has
// followed.
void Flow::emit_default_target_changed(const App& app) const {
  emit(app, "default-target-changed", to_json(target_->get()));
  sync_send_view(app);
}

void Flow::sync_send_view(const App& app) const {
  if (app.tray) app.tray->set_send_view(tray_view());
}

}  // namespace quillmar_desktop::send_flow
