// The session hub: one task owns every session of every peer. Everything else reaches it
// through HubHandle, which queues commands (Cmd); the hub speaks back only through hub events
// (AppEvent) on a bounded queue read by the engine.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/oneshot.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/session/channel.hpp"
#include "weftline_core/session/machine.hpp"
#include "weftline_core/session/sqlite_store.hpp"
#include "weftline_crypto/identity.hpp"

namespace weftline_core::session::hub {

using channel::ByteStream;
using channel::Channel;
using channel::Key;
using machine::AgreedLimits;
using machine::EndCause;
using machine::Instant;
using machine::Now;
using machine::SessionInfo;
using machine::SessionWarning;
using machine::TransferId;
using weftline_protocol::message::Message;
using weftline_protocol::message::TransferCancel;
using weftline_protocol::message::TransferOpen;

inline constexpr std::string_view kLogTarget = "weftline_core::session::hub";

// One byte in one code space with the send outcomes; 255 is success and never an error.
inline constexpr std::uint8_t kOk = 255;
inline constexpr std::uint8_t kHubGone = 10;
inline constexpr std::uint8_t kNotTrusted = 11;
inline constexpr std::uint8_t kBusy = 12;
inline constexpr std::uint8_t kNoLiveSession = 13;
inline constexpr std::uint8_t kNoSuchSession = 14;
inline constexpr std::uint8_t kTransferAlreadyOpen = 15;
inline constexpr std::uint8_t kNoStreamLeft = 16;
inline constexpr std::uint8_t kStoreFailure = 18;

struct HubError {
  std::uint8_t code = kHubGone;
  friend bool operator==(const HubError&, const HubError&) = default;
};

// This device's announcement, given to every new session machine.
struct OwnHello {
  std::uint64_t platform = 0;
  std::string name;
  std::string descriptor;
  machine::Offer offer;
};

// The wall clock, injectable: now as system time.
using WallClock = std::function<std::chrono::system_clock::time_point()>;
// Wall-clock milliseconds since the epoch (0 before it, saturating) and the monotonic instant.
Now tick(const weftline_async::Clock& clock, const WallClock& wall);

// ---- what the transfer engine offers the hub when a session starts ----

struct ResyncPlan {
  std::vector<TransferOpen> offers;
  std::vector<TransferCancel> cancels;
  std::vector<TransferId> ids;
};

class ResyncSource {
 public:
  virtual ~ResyncSource() = default;
  virtual boost::asio::awaitable<std::optional<ResyncPlan>> resync_plan(std::string peer, std::set<TransferId> open,
                                                                        Now now) = 0;
  // Hands the transfer engine's pending output back to it as one work item.
  virtual boost::asio::awaitable<void> submit_pending() = 0;
  virtual boost::asio::awaitable<std::optional<std::vector<TransferId>>> ready_for_resync(std::string peer) = 0;
};

// A slot the engine fills once with the transfer engine; empty until then and after it stops.
class DeferredResync {
 public:
  void fill(std::weak_ptr<ResyncSource> source) {
    std::lock_guard lock(mutex_);
    source_ = std::move(source);
  }
  std::shared_ptr<ResyncSource> get() const {
    std::lock_guard lock(mutex_);
    return source_.lock();
  }

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<ResyncSource> source_;
};

// ---- commands ----

struct AttemptTicket {
  Key remote_static{};
  std::uint64_t attempt = 0;
  // Closes when the hub withdraws the attempt.
  weftline_async::Receiver<std::monostate> cancel;
};

using AttemptReply = weftline_async::OneshotSender<std::expected<AttemptTicket, HubError>>;
using ByteReply = weftline_async::OneshotSender<std::uint8_t>;
using OpenReply = weftline_async::OneshotSender<std::expected<std::pair<std::uint64_t, std::uint32_t>, HubError>>;

namespace cmd {
struct BeginAttempt {
  std::string peer;
  AttemptReply reply;
};
struct Attach {
  std::optional<std::uint64_t> attempt;
  std::optional<weftline_async::OneshotSender<bool>> reply;
  std::optional<std::string> expected_peer;
  Instant started{};
  Channel channel;
  ByteStream stream;
};
struct AttemptEnded {
  std::string peer;
  std::uint64_t attempt = 0;
};
struct Send {
  std::string peer;
  Message message;
  ByteReply reply;
};
struct SendOnSession {
  Message message;
  std::uint64_t session = 0;
  ByteReply reply;
  std::uint32_t stream = 0;
  std::uint8_t flag = 0;
};
struct OpenTransfer {
  std::string peer;
  TransferOpen offer;
  OpenReply reply;
};
struct SecretsChanged {
  std::string peer;
};
struct Resync {
  std::string peer;
};
struct CloseSession {
  std::uint64_t session = 0;
  std::uint32_t code = 0;
};
struct ClosePeer {
  std::string peer;
  std::uint32_t code = 0;
};
struct SetInfo {
  std::unique_ptr<OwnHello> own;
};
struct Shutdown {};
}  // namespace cmd

using Cmd =
    std::variant<cmd::BeginAttempt, cmd::Attach, cmd::AttemptEnded, cmd::Send, cmd::SendOnSession, cmd::OpenTransfer,
                 cmd::SecretsChanged, cmd::Resync, cmd::CloseSession, cmd::ClosePeer, cmd::SetInfo, cmd::Shutdown>;

// ---- events ----

namespace event {
struct SessionUp {
  SessionInfo info;  // the HELLO as received and the agreed limits
  std::string peer;
  std::uint64_t session = 0;
  bool initiator = false;
  bool relayed = false;
};
struct SessionDown {
  std::string peer;
  std::vector<TransferId> open_transfers;
  EndCause cause;
  std::uint64_t session = 0;
  bool other_live = false;
};
struct AttemptFailed {
  std::string peer;
  EndCause cause;
};
struct Inbound {
  std::string peer;
  Message message;
  std::uint32_t stream = 0;
  std::uint8_t flag = 0;
  std::uint64_t session = 0;
  weftline_protocol::stream::Received note = weftline_protocol::stream::Received::Deliver;
};
struct PeerError {
  std::string peer;
  std::uint32_t code = 0;
};
struct Warning {
  SessionWarning warning;
  std::string peer;
};
struct RefusedByPeer {
  std::string peer;
};
struct UnknownInitiator {};
struct RelayHostMismatch {
  std::string peer;
};
}  // namespace event

using AppEvent =
    std::variant<event::SessionUp, event::SessionDown, event::AttemptFailed, event::Inbound, event::PeerError,
                 event::Warning, event::RefusedByPeer, event::UnknownInitiator, event::RelayHostMismatch>;

// ---- the handle ----

class PendingAttempt;

// What the attempt's owner learns from run_initiator.
struct InitiatorOutcome {
  enum class Kind : std::uint8_t { Yes, No, NoAnswer, Failed };
  Kind kind = Kind::Failed;
  std::optional<channel::ChannelError> error;  // a failed handshake; none when cancelled or late
};

class HubHandle {
 public:
  HubHandle(weftline_async::Sender<Cmd> commands,
            std::shared_ptr<const weftline_crypto::identity::StaticKeypair> identity,
            boost::asio::any_io_executor executor, std::shared_ptr<weftline_async::Clock> clock,
            std::chrono::seconds handshake_limit)
      : commands_(std::move(commands)),
        identity_(std::move(identity)),
        executor_(std::move(executor)),
        clock_(std::move(clock)),
        handshake_limit_(handshake_limit) {}

  // The inbound handshake of one accepted stream, as a task of its own bounded by started +
  // 15 s; the permit is held until it ends. A failure drops the stream and nothing else.
  template <typename Permit>
  void accept(ByteStream stream, Instant started, Permit permit, channel::Guard guard, bool relayed) const {
    accept_held(std::move(stream), started, std::make_shared<Permit>(std::move(permit)), std::move(guard), relayed);
  }
  boost::asio::awaitable<std::expected<PendingAttempt, HubError>> begin_attempt(std::string peer) const;
  // The attempt owner's handshake: initiate until started + 15 s or the ticket's cancel, then
  // attach. The stream goes to the hub (or is dropped).
  boost::asio::awaitable<InitiatorOutcome> run_initiator(PendingAttempt attempt, ByteStream stream, Instant started,
                                                         bool relayed) const;
  boost::asio::awaitable<std::uint8_t> send(std::string peer, Message message) const;
  boost::asio::awaitable<std::uint8_t> send_on_session(std::uint64_t session, std::uint32_t stream, std::uint8_t flag,
                                                       Message message) const;
  boost::asio::awaitable<std::expected<std::pair<std::uint64_t, std::uint32_t>, HubError>> open_transfer(
      std::string peer, TransferOpen offer) const;
  void secrets_changed(std::string peer) const { queue(cmd::SecretsChanged{std::move(peer)}); }
  void resync(std::string peer) const { queue(cmd::Resync{std::move(peer)}); }
  void close_session(std::uint64_t session, std::uint32_t code) const { queue(cmd::CloseSession{session, code}); }
  void close_peer(std::string peer, std::uint32_t code) const { queue(cmd::ClosePeer{std::move(peer), code}); }
  void set_info(OwnHello own) const { queue(cmd::SetInfo{std::make_unique<OwnHello>(std::move(own))}); }
  void shutdown() const { queue(cmd::Shutdown{}); }
  // Queues a command; false when the hub is gone.
  bool queue(Cmd c) const { return commands_.try_send(std::move(c)).has_value(); }

  const std::shared_ptr<weftline_async::Clock>& clock() const noexcept { return clock_; }

 private:
  void accept_held(ByteStream stream, Instant started, std::shared_ptr<void> permit, channel::Guard guard,
                   bool relayed) const;
  mutable weftline_async::Sender<Cmd> commands_;
  std::shared_ptr<const weftline_crypto::identity::StaticKeypair> identity_;
  boost::asio::any_io_executor executor_;
  std::shared_ptr<weftline_async::Clock> clock_;
  std::chrono::seconds handshake_limit_;
};

// Owned by the one task that performs an attempt; dropping it uncompleted tells the hub.
class PendingAttempt {
 public:
  PendingAttempt(std::string peer, HubHandle hub, AttemptTicket ticket)
      : peer_(std::move(peer)), hub_(std::move(hub)), ticket_(std::move(ticket)) {}
  PendingAttempt(PendingAttempt&& o) noexcept
      : peer_(std::move(o.peer_)),
        hub_(o.hub_),
        ticket_(std::move(o.ticket_)),
        completed_(o.completed_),
        live_(o.live_) {
    o.live_ = false;
  }
  PendingAttempt& operator=(PendingAttempt&&) = delete;
  ~PendingAttempt() {
    if (live_ && !completed_) hub_.queue(cmd::AttemptEnded{peer_, ticket_.attempt});
  }
  const std::string& peer() const noexcept { return peer_; }
  AttemptTicket& ticket() noexcept { return ticket_; }
  const HubHandle& hub() const noexcept { return hub_; }
  bool completed() const noexcept { return completed_; }
  void mark_completed() noexcept { completed_ = true; }

 private:
  std::string peer_;
  HubHandle hub_;
  AttemptTicket ticket_;
  bool completed_ = false;
  bool live_ = true;
};

struct HubConfig {
  OwnHello own;
  std::string own_peer_id;
  std::shared_ptr<const weftline_crypto::identity::StaticKeypair> identity;
  std::shared_ptr<sqlite_store::PeerStore> store;
  std::shared_ptr<DeferredResync> resync;  // may be null: no transfer engine
  std::shared_ptr<weftline_async::Clock> clock;
  WallClock wall = [] { return std::chrono::system_clock::now(); };
  machine::Timing timing;
  channel::PumpLimits pump;
  std::chrono::seconds handshake_limit{15};
  std::chrono::seconds duplicate_window{15};
  // How long an older session of a peer may stay silent after a newer one came up before it is
  // dropped as left by its peer (the keep-alive asked of it is answered within a round trip).
  std::chrono::milliseconds duplicate_answer{1000};
  std::size_t event_capacity = 256;
  std::size_t input_capacity = 64;
};

struct StartedHub {
  HubHandle handle;
  weftline_async::Receiver<AppEvent> events;
  weftline_async::TaskHandle<void> task;
};

// Builds the queues and starts the hub task.
StartedHub start_hub(const boost::asio::any_io_executor& executor, HubConfig config);

}  // namespace weftline_core::session::hub
