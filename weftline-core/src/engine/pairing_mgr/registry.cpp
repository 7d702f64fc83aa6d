// The registry of pairings in progress: one mutex over the handles, the open invitation and the
// order counter; every change is published to local clients while the mutex is held, except the
// final pairing-done event.
#include <algorithm>
#include <limits>

#include "weftline_core/engine/events.hpp"
#include "weftline_core/engine/net.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_log/log.hpp"

namespace weftline_core::engine::pairing_mgr {

namespace pipc = weftline_protocol::ipc;
using weftline_protocol::error::ErrorCode;

namespace {

constexpr std::string_view kInProgressText = "a pairing is in progress";
constexpr std::string_view kRejectToEndText = "the pairing is in progress; reject the SAS to end it";
constexpr std::string_view kDecidedText = "the SAS was decided already";
constexpr std::string_view kNoSasText = "no SAS is waiting for a decision on this handle";
constexpr std::size_t kRemoteNameChars = 8;

pipc::IpcEvent changed_event(PairingInfo info) { return pipc::IpcEvent{pipc::events::PairingChanged{std::move(info)}}; }

}  // namespace

// The numbers are those of the class constants in slot.cpp, and the two must change together;
// class_of there yields 0 to 5. Values without a name, kNoClass among them, read as "none".
std::string_view class_name(std::uint8_t cls) noexcept {
  switch (cls) {
    case 0:
      return "not-found";
    case 1:
      return "unreachable";
    case 2:
      return "tls-failure";
    case 3:
      return "token-refused";
    case 4:
      return "relay-error";
    case 5:
      return "timeout";
    case 6:
      return "handshake";
    default:
      return "none";
  }
}

// withdraw may be empty; finish tests it before the call.
PairingManager::PairingManager(std::shared_ptr<events::EventBus> bus, Withdraw withdraw, Limits limits)
    : join_runner(run_join), bus_(std::move(bus)), withdraw_(std::move(withdraw)), limits_(limits) {}

// Builds the client's view of a handle, and which fields are filled depends on the state: the
// expiry only while waiting, the peer's details from the SAS onwards, the SAS text only until it
// is confirmed. Reads the handle without locking, so callers hold mutex_ or still own the handle
// alone.
PairingInfo PairingManager::Handle::info(const HandleId& id) const {
  PairingInfo p;
  p.handle = pipc::PairingHandle{id};
  // Both casts carry the number over unchanged, so Role and State must keep the same values as
  // their counterparts in the protocol.
  p.role = static_cast<pipc::PairingRole>(role);
  p.state = static_cast<pipc::PairingState>(state);
  if (state == State::Waiting) p.expires_at = expires_at_ms;
  const bool shown = state == State::Sas || state == State::Confirmed;
  if (shown && sas) {
    p.decision_deadline = sas->decision_deadline_ms;
    p.remote_fingerprint = sas->fingerprint;
    p.remote_name = sas->peer_name;
    if (state == State::Sas) p.sas = sas->sas_text;
  }
  // The bound keeps a value outside the protocol's enum from being cast; such a class is simply
  // left out.
  if (role == Role::Inviter && state == State::Waiting && relay_class < pipc::kPairRelayClassCount)
    p.relay_class = static_cast<pipc::PairRelayClass>(relay_class);
  return p;
}

// A joiner's handle holds a task instead of an inviter, so it counts as not consumed.
bool PairingManager::consumed(const Handle& h) {
  const auto* inv = std::get_if<std::shared_ptr<pairing::Inviter>>(&h.task);
  return inv != nullptr && (*inv)->is_consumed();
}

// Called with mutex_ held throughout this file, so clients get the events in the order in which
// the changes were made.
void PairingManager::publish_changed(const HandleId& id, const Handle& h, std::uint16_t min_minor) {
  bus_->publish_filtered(changed_event(h.info(id)), min_minor, {});
}

// Does not look for a collision with existing handles; insert copes with an id that is already
// present by replacing its entry.
std::expected<HandleId, api::ApiError> PairingManager::new_id() {
  HandleId id{};
  if (!weftline_protocol::secret::fill_random(id)) return std::unexpected(api::ApiError(ErrorCode::StorageFailure));
  return id;
}

// Registers a pairing and, for an inviter, makes it the open invitation. The previous open
// invitation is returned and not ended here, because ending it goes through cancel, which takes
// the mutex itself. A joiner leaves open_invitation_ alone and gets an empty result.
std::expected<std::optional<HandleId>, api::ApiError> PairingManager::insert(HandleId id, HandleTask task, Role role,
                                                                             std::optional<std::uint64_t> expires) {
  std::optional<HandleId> replaced;
  std::optional<Handle> displaced;  // released after the mutex
  std::unique_lock lock(mutex_);
  if (role == Role::Inviter) {
    if (open_invitation_) {
      // An invitation whose capability is spent has a joiner in progress and must not be replaced,
      // so the new one is refused before anything has changed.
      auto it = handles_.find(*open_invitation_);
      if (it != handles_.end() && it->second.role == Role::Inviter && consumed(it->second))
        return std::unexpected(api::ApiError(ErrorCode::PolicyDenied, std::string(kInProgressText)));
    }
    replaced = std::exchange(open_invitation_, id);
  }
  Handle h;
  h.task = std::move(task);
  h.expires_at_ms = expires;
  h.order = next_order_;
  // The counter stops at its largest value instead of wrapping to 0, which would sort new pairings
  // before old ones.
  if (next_order_ != std::numeric_limits<std::uint64_t>::max()) ++next_order_;
  h.role = role;
  h.state = role == Role::Inviter ? State::Waiting : State::Dialing;
  // Published before the entry is in the map, but under the same hold of the mutex: a client that
  // reacts by calling list waits until the entry is there.
  publish_changed(id, h);
  if (auto it = handles_.find(id); it != handles_.end()) {
    displaced = std::move(it->second);
    it->second = std::move(h);
  } else {
    handles_.emplace(id, std::move(h));
  }
  lock.unlock();
  return replaced;
}

std::vector<PairingInfo> PairingManager::list() const {
  std::vector<std::pair<std::uint64_t, PairingInfo>> rows;
  {
    // Only the copying needs the mutex; sorting works on the copies.
    std::lock_guard lock(mutex_);
    rows.reserve(handles_.size());
    for (const auto& [id, h] : handles_) rows.emplace_back(h.order, h.info(id));
  }
  // The map is ordered by handle, and handles are random, so rows are sorted by order of
  // insertion. The stable sort keeps map order for equal numbers, which can occur once the counter
  // has stopped.
  std::stable_sort(rows.begin(), rows.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<PairingInfo> out;
  out.reserve(rows.size());
  for (auto& r : rows) out.push_back(std::move(r.second));
  return out;
}

// Passes the user's decision to the task waiting in the SAS step. Accepting moves the handle to
// Confirmed here; rejecting leaves the state at Sas, and the end is left to the task that receives
// false.
std::expected<void, api::ApiError> PairingManager::confirm(const HandleId& id, bool accept) {
  std::optional<weftline_async::OneshotSender<bool>> decision;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return std::unexpected(api::ApiError::not_found());
    auto& h = it->second;
    // Taking the sender out makes the decision a single one. After a reject, a second confirm
    // finds no sender and gets kNoSasText, and a cancel gets kDecidedText.
    decision = std::exchange(h.decision, std::nullopt);
    if (h.state != State::Sas || !decision)
      return std::unexpected(api::ApiError(ErrorCode::ProtocolViolation, std::string(kNoSasText)));
    if (accept) {
      h.state = State::Confirmed;
      publish_changed(id, h);
    }
  }
  (void)decision->send(accept);
  return {};
}

// What happens depends on how far the pairing is. Before it is bound, the invitation is closed or
// the join task aborted, and finish reports Cancelled. While a SAS waits, cancelling means
// rejecting it. In Bound and Confirmed it is refused.
std::expected<void, api::ApiError> PairingManager::cancel(const HandleId& id) {
  std::optional<weftline_async::OneshotSender<bool>> decision;
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(id);
    if (it == handles_.end()) return std::unexpected(api::ApiError::not_found());
    auto& h = it->second;
    const auto refuse = [](std::string_view text) {
      return std::unexpected(api::ApiError(ErrorCode::PolicyDenied, std::string(text)));
    };
    bool closed = false;
    if (h.state == State::Waiting || h.state == State::Dialing) {
      if (auto* inv = std::get_if<std::shared_ptr<pairing::Inviter>>(&h.task)) {
        // One hold of the invitation's mutex: a consume that lands first leaves it running.
        closed = (*inv)->cancel();
      } else {
        // The flag is set beside the abort because the task may still be running; take_gate checks
        // it, so a cancelled join cannot become bound afterwards.
        h.cancelled = true;
        std::get<weftline_async::TaskHandle<void>>(h.task).abort();
        closed = true;
      }
    }
    // Also reached by an inviter still in Waiting whose capability was consumed a moment ago: its
    // cancel returned false, and the caller gets kRejectToEndText.
    if (!closed) {
      if (h.state != State::Sas) return refuse(kRejectToEndText);
      decision = std::exchange(h.decision, std::nullopt);
      if (!decision) return refuse(kDecidedText);
    }
  }
  if (decision) {
    (void)decision->send(false);
    return {};
  }
  // finish locks mutex_ itself, so it is called after the block above has released it. If another
  // path ended the handle in between, finish does nothing and the cancel still succeeds.
  finish(id, PairingOutcome::failure(static_cast<std::uint32_t>(ErrorCode::Cancelled)));
  return {};
}

// Moves a handle one step forward and ignores steps that do not fit its state, so a repeated or
// late report is harmless. For example, a joiner that take_gate already set to Bound stays there,
// with no second event, when Bound is reported again.
void PairingManager::advance(const HandleId& id, ProgressStep step) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(id);
  if (it == handles_.end()) return;
  auto& h = it->second;
  const State initial = h.role == Role::Inviter ? State::Waiting : State::Dialing;
  State next{};
  if (step == ProgressStep::Bound && h.state == initial) {
    next = State::Bound;
  } else if (step == ProgressStep::Sas && h.state == State::Bound) {
    next = State::Sas;
  } else if (step == ProgressStep::Confirmed && h.state == State::Sas) {
    next = State::Confirmed;
  } else {
    return;
  }
  h.state = next;
  publish_changed(id, h);
}

// The test and the change to Bound happen under one hold of the mutex, so of several racing
// attempts one gets true.
bool PairingManager::take_gate(const HandleId& id) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(id);
  if (it == handles_.end()) return false;
  auto& h = it->second;
  if (h.cancelled || h.role != Role::Joiner || h.state != State::Dialing) return false;
  h.state = State::Bound;
  publish_changed(id, h);
  return true;
}

void PairingManager::show_sas(const HandleId& id, SasDetails details, weftline_async::OneshotSender<bool> decision) {
  // Declared before the lock so that a replaced sender is destroyed after the mutex is released;
  // its waiter then sees the channel closed.
  std::optional<weftline_async::OneshotSender<bool>> old;
  std::unique_lock lock(mutex_);
  auto it = handles_.find(id);
  if (it == handles_.end()) {
    lock.unlock();
    return;  // the sender goes with this frame: the waiter sees its channel closed
  }
  auto& h = it->second;
  h.sas = std::move(details);
  old = std::exchange(h.decision, std::move(decision));
  // The state changes only from Bound, but the SAS event below is sent in the other states too.
  if (h.state == State::Bound) {
    h.state = State::Sas;
    publish_changed(id, h);
  }
  pipc::events::SasShown shown;
  shown.handle = pipc::PairingHandle{id};
  shown.sas = h.sas->sas_text;
  shown.remote_fingerprint = h.sas->fingerprint;
  shown.remote_name = h.sas->peer_name;
  shown.decision_deadline = h.sas->decision_deadline_ms;
  bus_->publish(pipc::IpcEvent{std::move(shown)});
}

// Ends a handle once: whoever removes it from the map publishes the done event, and a later call
// for the same handle returns without one. This settles races such as an expiry against a cancel.
void PairingManager::finish(const HandleId& id, const PairingOutcome& outcome) {
  std::optional<Handle> removed;
  {
    std::lock_guard lock(mutex_);
    // Compared with id because a replaced invitation is finished after its successor was
    // registered; an unconditional reset would close the new one.
    if (open_invitation_ == id) open_invitation_.reset();
    auto it = handles_.find(id);
    if (it == handles_.end()) return;
    // Moved out so that the task or inviter is released at the end of the function, outside the
    // mutex.
    removed = std::move(it->second);
    handles_.erase(it);
  }
  pipc::events::PairingDone done;
  done.handle = pipc::PairingHandle{id};
  done.success = outcome.peer_id.has_value();
  if (outcome.peer_id) {
    done.peer_id = pipc::PeerId{*outcome.peer_id};
  } else {
    done.error_code = outcome.code;
    // The relay class goes with an expiry only; for other error codes it is dropped even when the
    // caller passed one.
    if (outcome.code == static_cast<std::uint32_t>(ErrorCode::PairingExpired) &&
        outcome.relay_class < pipc::kPairRelayClassCount)
      done.relay_class = static_cast<pipc::PairRelayClass>(outcome.relay_class);
  }
  bus_->publish(pipc::IpcEvent{std::move(done)});
  if (removed->role == Role::Inviter && withdraw_) withdraw_(id);
}

// The returned pointer keeps the inviter alive after the mutex is released, so the invitation may
// close while the caller uses it. Unlike is_open_invitation, this does not test the handle's state
// or whether the capability is consumed.
std::optional<std::pair<HandleId, std::shared_ptr<pairing::Inviter>>> PairingManager::open_invite() {
  std::lock_guard lock(mutex_);
  if (!open_invitation_) return std::nullopt;
  auto it = handles_.find(*open_invitation_);
  if (it == handles_.end()) return std::nullopt;
  auto* inv = std::get_if<std::shared_ptr<pairing::Inviter>>(&it->second.task);
  if (inv == nullptr || !(*inv)->is_open()) return std::nullopt;
  return std::make_pair(it->first, *inv);
}

bool PairingManager::is_open_invitation(const HandleId& id) {
  std::lock_guard lock(mutex_);
  if (open_invitation_ != id) return false;
  auto it = handles_.find(id);
  if (it == handles_.end() || it->second.state != State::Waiting) return false;
  auto* inv = std::get_if<std::shared_ptr<pairing::Inviter>>(&it->second.task);
  return inv != nullptr && (*inv)->is_open() && !(*inv)->is_consumed();
}

std::uint8_t PairingManager::relay_class(const HandleId& id) const {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(id);
  if (it == handles_.end()) return kNoClass;
  const auto& h = it->second;
  return h.role == Role::Inviter && h.state == State::Waiting ? h.relay_class : kNoClass;
}

// An unchanged class returns early, so a relay that stays unreachable over many retries causes one
// event, not one per attempt. Outside Waiting the value is stored without an event, since info
// would not show it.
void PairingManager::set_relay_class(const HandleId& id, std::uint8_t cls) {
  std::lock_guard lock(mutex_);
  auto it = handles_.find(id);
  if (it == handles_.end() || it->second.relay_class == cls) return;
  it->second.relay_class = cls;
  if (it->second.state == State::Waiting) publish_changed(id, it->second, 3);
}

// Ends everything without finish, so neither done events nor withdraw calls are made. A task that
// calls finish later finds no handle and returns. The entries are moved into a local and destroyed
// after the mutex is released.
void PairingManager::cancel_all() {
  std::map<HandleId, Handle> all;
  {
    std::lock_guard lock(mutex_);
    for (auto& [id, h] : handles_) {
      if (auto* inv = std::get_if<std::shared_ptr<pairing::Inviter>>(&h.task)) {
        (void)(*inv)->cancel();
      } else {
        std::get<weftline_async::TaskHandle<void>>(h.task).abort();
      }
    }
    all = std::exchange(handles_, {});
    open_invitation_.reset();
  }
  // Dropping the decision senders closes every waiting decision.
}

// The step is logged for the attempt that won the gate, not for those refused.
bool EngineGate::take() {
  if (!manager_->take_gate(id_)) return false;
  netlog::log_pairing_step("bound", clock_->now() - start_);
  return true;
}

// Without a name the first 8 characters of the peer id stand in. The minimum keeps resize from
// padding a shorter id. A name that is present but empty is returned as it is.
std::string remote_name(const std::optional<std::string>& name, std::span<const std::uint8_t, 32> static_key) {
  if (name) return *name;
  auto id = weftline_crypto::identity::peer_id(static_key);
  id.resize(std::min(id.size(), kRemoteNameChars));
  return id;
}

}  // namespace weftline_core::engine::pairing_mgr
