// The pairing manager: the registry of every pairing in progress on this device (invitations it
// showed and joins it was given), the routines that create and end invitations, serve a joiner's
// session, run a join, put the six digits to the local user and end every attempt with exactly
// one pairing-done event.
//
// Lock order: the registry's mutex first; an invitation's own mutex and the event bus's mutex
// only while it is held, never the other way round. Nothing awaits under the registry's mutex.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "weftline_async/oneshot.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/api/error.hpp"
#include "weftline_core/engine/seams/services.hpp"
#include "weftline_core/pairing/inviter.hpp"
#include "weftline_core/pairing/joiner.hpp"
#include "weftline_protocol/ipc/status_records.hpp"
#include "weftline_protocol/pairing_link.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::engine {
struct Inner;
namespace events {
class EventBus;
}
}  // namespace weftline_core::engine

namespace weftline_core::engine::pairing_mgr {

using HandleId = std::array<std::uint8_t, 16>;
using Instant = weftline_async::Clock::time_point;
using weftline_protocol::ipc::PairingInfo;

inline constexpr std::string_view kTarget = "weftline_core::engine::pairing_mgr";

enum class Role : std::uint8_t { Inviter = 0, Joiner = 1 };
enum class State : std::uint8_t { Waiting = 0, Dialing = 1, Bound = 2, Sas = 3, Confirmed = 4 };
enum class ProgressStep : std::uint8_t { Bound = 0, Sas = 1, Confirmed = 2 };

// Why a relay path of a pairing failed; kNoClass for none.
inline constexpr std::uint8_t kNoClass = 255;
// The name a log line gives a class: "not-found" ... "handshake".
std::string_view class_name(std::uint8_t cls) noexcept;

// Every duration and bound of the manager, shrinkable by tests.
struct Limits {
  std::uint32_t max_ttl_s = 180;                   // also the capability's own life
  std::chrono::milliseconds first_outcome{3'000};  // pair.invite's wait for the relay slot
  std::uint64_t decision_ms = 120'000;             // the decision deadline clients show
  std::chrono::seconds kind_byte{15};              // a relayed joiner's first byte
  std::chrono::seconds slot_waiting{15};           // WAITING after a slot registration
  std::chrono::seconds slot_pause{2};              // after a failed or lost registration
  std::chrono::seconds slot_joiner_margin{10};     // added to the slot ttl while registered
};

// What the local user is shown about the other side.
struct SasDetails {
  std::string sas_text;
  std::string fingerprint;
  std::string peer_name;
  std::uint64_t decision_deadline_ms = 0;
};

// How a pairing ended, as `finish` publishes it.
struct PairingOutcome {
  std::optional<std::string> peer_id;  // success
  std::uint32_t code = 0;              // failure
  std::uint8_t relay_class = kNoClass;
  static PairingOutcome success(std::string peer) { return {std::move(peer), 0, kNoClass}; }
  static PairingOutcome failure(std::uint32_t code, std::uint8_t cls = kNoClass) { return {std::nullopt, code, cls}; }
};

// An inviter's invitation, or a joiner's task.
using HandleTask = std::variant<std::shared_ptr<pairing::Inviter>, weftline_async::TaskHandle<void>>;

// The clipboard's withdrawal of a private write made under an ended invitation's handle.
using Withdraw = std::function<void(HandleId)>;

class PairingManager : public seams::PairingManager {
 public:
  PairingManager(std::shared_ptr<events::EventBus> bus, Withdraw withdraw, Limits limits = {});

  const Limits& limits() const noexcept { return limits_; }

  // A fresh random handle; 302 when the entropy source fails.
  static std::expected<HandleId, api::ApiError> new_id();
  // Registers a handle; for an inviter the open invitation it replaced, if any. Refused with
  // 303 while the open invitation's capability is consumed.
  std::expected<std::optional<HandleId>, api::ApiError> insert(HandleId id, HandleTask task, Role role,
                                                               std::optional<std::uint64_t> expires_at_ms);
  std::vector<PairingInfo> list() const;
  std::expected<void, api::ApiError> confirm(const HandleId& id, bool accept);
  // Ends a waiting invitation or a dialing join (205), or rejects a pending SAS.
  std::expected<void, api::ApiError> cancel(const HandleId& id);
  void advance(const HandleId& id, ProgressStep step);
  void show_sas(const HandleId& id, SasDetails details, weftline_async::OneshotSender<bool> decision);
  // Removes the handle and publishes its one pairing-done event; a second call does nothing.
  void finish(const HandleId& id, const PairingOutcome& outcome);
  // The invitation an incoming pairing stream may use, while it can still be joined.
  std::optional<std::pair<HandleId, std::shared_ptr<pairing::Inviter>>> open_invite();
  bool is_open_invitation(const HandleId& id);
  std::uint8_t relay_class(const HandleId& id) const;
  void set_relay_class(const HandleId& id, std::uint8_t cls);
  // Engine shutdown: every handle goes without an event; waiting decisions see a rejection.
  void cancel_all() override;
  // A directly accepted pairing stream: served by the open invitation, else dropped.
  void serve_pairing(weftline_transport::ByteStream stream, Instant started, weftline_async::SemaphorePermit permit,
                     boost::asio::ip::address remote) override;
  // The engine the accepted streams are served in; set once by engine start.
  void attach(std::weak_ptr<Inner> inner) { inner_ = std::move(inner); }
  // The registry's half of a joiner's gate: the dialing handle becomes bound, once.
  bool take_gate(const HandleId& id);

  // The join task pair.join starts; tests put a recorder in its place.
  using JoinRunner = std::function<boost::asio::awaitable<void>(std::shared_ptr<Inner>,
                                                                weftline_async::OneshotReceiver<std::monostate>,
                                                                HandleId, weftline_protocol::uri::PairingUri)>;
  JoinRunner join_runner;

 private:
  struct Handle {
    HandleTask task;
    std::optional<std::uint64_t> expires_at_ms;
    std::optional<weftline_async::OneshotSender<bool>> decision;
    std::optional<SasDetails> sas;
    std::uint64_t order = 0;
    Role role = Role::Inviter;
    bool cancelled = false;
    State state = State::Waiting;
    std::uint8_t relay_class = kNoClass;
    PairingInfo info(const HandleId& id) const;
  };
  static bool consumed(const Handle& h);
  void publish_changed(const HandleId& id, const Handle& h, std::uint16_t min_minor = 0);

  std::shared_ptr<events::EventBus> bus_;
  Withdraw withdraw_;
  std::weak_ptr<Inner> inner_;
  Limits limits_;
  mutable std::mutex mutex_;
  std::map<HandleId, Handle> handles_;
  std::optional<HandleId> open_invitation_;
  std::uint64_t next_order_ = 0;
};

// A joiner's gate in the registry: binds the handle for the first attempt that asks.
class EngineGate final : public pairing::joiner::BindingGate {
 public:
  EngineGate(HandleId id, std::shared_ptr<PairingManager> manager, Instant join_start,
             std::shared_ptr<weftline_async::Clock> clock)
      : id_(id), manager_(std::move(manager)), start_(join_start), clock_(std::move(clock)) {}
  bool take() override;

 private:
  HandleId id_;
  std::shared_ptr<PairingManager> manager_;
  Instant start_;
  std::shared_ptr<weftline_async::Clock> clock_;
};

// The name shown for the other side: its own, else the first 8 characters of its peer id.
std::string remote_name(const std::optional<std::string>& name, std::span<const std::uint8_t, 32> static_key);

// A relay pairing slot's ttl for the time left: whole seconds plus one, within 1..=max.
std::uint32_t slot_ttl(std::chrono::nanoseconds remaining, std::uint32_t max_ttl_s);

// ---- the routines around the registry ----

// Shows the SAS and waits for the user's decision; a closed channel is a rejection.
boost::asio::awaitable<bool> ask_sas(std::shared_ptr<Inner> inner, HandleId id, pairing::SasDetails info);

// Ends a pairing: a new peer is dialed, announced and refreshed first; every result ends in
// `finish`.
boost::asio::awaitable<void> complete(std::shared_ptr<Inner> inner, HandleId id,
                                      std::expected<pairing::PairingOutcome, pairing::PairingError> result,
                                      std::uint8_t relay_class);
// The wire code of a failed pairing.
std::uint32_t code_of(const pairing::PairingError& error);

// The answer of a new invitation.
struct InviteAnswer {
  weftline_protocol::secret::SecretString link;
  HandleId handle{};
  std::uint64_t expires_at_ms = 0;
  std::uint8_t relay_class = kNoClass;
};
boost::asio::awaitable<std::expected<InviteAnswer, api::ApiError>> pair_invite(std::shared_ptr<Inner> inner,
                                                                               std::uint32_t ttl,
                                                                               std::optional<bool> relay);
// Ends an invitation nobody consumed after ttl seconds; ends early, doing nothing, once the
// invitation is consumed or cancelled.
boost::asio::awaitable<void> expire_invite(std::shared_ptr<pairing::Inviter> inviter, std::shared_ptr<Inner> inner,
                                           HandleId id, std::uint32_t ttl);

// One inviter session on one stream whose first read yields its kind byte. True when the
// session used the invitation (and `complete` ran). The permit and the admission slot go back
// on every path.
boost::asio::awaitable<bool> serve_session(std::shared_ptr<Inner> inner, std::shared_ptr<pairing::Inviter> inviter,
                                           HandleId id, weftline_transport::ByteStream stream,
                                           std::optional<pairing::IpAddress> source, Instant start,
                                           std::optional<weftline_async::SemaphorePermit> permit);

// The join task: waits for its start signal, races the link's paths, ends through `complete`.
boost::asio::awaitable<void> run_join(std::shared_ptr<Inner> inner,
                                      weftline_async::OneshotReceiver<std::monostate> start, HandleId id,
                                      weftline_protocol::uri::PairingUri link);

}  // namespace weftline_core::engine::pairing_mgr
