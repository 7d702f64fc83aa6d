// The engine's owner of clipboard sync: a cheap handle to the state every clipboard task and
// request shares (the core behind the clipboard lock, the sessions that are up, the sink and
// backend of the system clipboard, the item kept for absent peers, the last private write, the
// settings copy and the notice channel), with the flows that send and receive items.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <expected>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/clipboard/backend.hpp"
#include "weftline_core/clipboard/core.hpp"
#include "weftline_core/clipboard/store.hpp"
#include "weftline_core/session/hub.hpp"
#include "weftline_protocol/caps.hpp"
#include "weftline_protocol/message.hpp"

namespace weftline_core::clipboard {

using weftline_protocol::caps::EffectiveLimits;

// The road to the session hub for clipboard items; the answers are the hub's one-byte send
// outcomes (255 queued, 9 beyond the session's send window, anything else a failure).
class ClipboardHub {
 public:
  virtual ~ClipboardHub() = default;
  virtual boost::asio::awaitable<std::uint8_t> send(std::string peer_id, weftline_protocol::message::Message message) = 0;
  virtual boost::asio::awaitable<std::uint8_t> send_on_session(std::uint64_t session_id, std::uint32_t stream,
                                                               weftline_protocol::message::Message message,
                                                               bool close) = 0;
  virtual void close_session(std::uint64_t session_id, std::uint32_t code) = 0;
};

// The running session hub as the clipboard's road.
class HubRoad final : public ClipboardHub {
 public:
  explicit HubRoad(session::hub::HubHandle hub) : hub_(std::move(hub)) {}
  boost::asio::awaitable<std::uint8_t> send(std::string peer_id, weftline_protocol::message::Message message) override;
  boost::asio::awaitable<std::uint8_t> send_on_session(std::uint64_t session_id, std::uint32_t stream,
                                                       weftline_protocol::message::Message message,
                                                       bool close) override;
  void close_session(std::uint64_t session_id, std::uint32_t code) override;

 private:
  session::hub::HubHandle hub_;
};

inline constexpr std::uint8_t kHubSent = 255;
inline constexpr std::uint8_t kHubBeyondWindow = 9;
// The wire codes the flows send: a received item too large (on stream 0), a tampered item
// (the session is closed).
inline constexpr std::uint32_t kLimitExceeded = 6;
inline constexpr std::uint32_t kProtocolViolation = 2;

// How long a kept item waits for absent peers, and how long a private write stays.
struct ClipboardTiming {
  std::chrono::milliseconds keep_for{60'000};
  std::chrono::milliseconds private_for{60'000};
};

// Why a received item was dropped; the names are what the engine logs.
enum class DropReason : std::uint8_t {
  Policy = 0,
  Duplicate = 1,
  Stale = 2,
  Drift = 3,
  TooLarge = 4,
  HashMismatch = 5,
  Storage = 6,
};
std::string_view name(DropReason reason) noexcept;

namespace event {
struct Received {
  bool applied = false;
  std::uint32_t len = 0;  // saturating
  ItemId id{};
  std::int64_t received_at = 0;
  std::string from;
};
struct Dropped {
  DropReason reason = DropReason::Policy;
  std::string peer;
};
struct Sent {
  std::uint32_t len = 0;
  std::vector<std::string> sent_to;
  std::vector<std::string> too_large_for;
};
struct BackendStatus {
  bool failed = false;
};
}  // namespace event

// A clipboard notice for the engine core.
using ClipboardEvent = std::variant<event::Received, event::Dropped, event::Sent, event::BackendStatus>;

// A text length as the notices carry it: saturating at 2^32 - 1.
constexpr std::uint32_t notice_len(std::uint64_t len) noexcept {
  return len > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(len);
}

// The item kept for peers that were away when it was sent.
struct KeptItem {
  ClipboardItem item;
  std::optional<std::vector<std::string>> only;  // when present, only these peers may get it
  weftline_async::Clock::time_point kept_at{};
  std::set<std::string> delivered;
  std::uint64_t seq = 0;
};

// The last text placed privately on the system clipboard for a pairing.
struct PrivateWrite {
  Digest digest{};
  std::array<std::uint8_t, 16> handle{};
  std::uint64_t seq = 0;
};

struct ConnectedPeer {
  std::string peer_id;
  EffectiveLimits limits;
};

// What one send did, per connected target (each in exactly one list, ascending by peer id).
struct FanOutReport {
  std::vector<std::string> sent;
  std::vector<std::string> too_large;
  std::vector<std::string> skipped;
  std::vector<std::string> failed;
};

using PeerFilter = std::optional<std::vector<std::string>>;
using PairingHandle = std::array<std::uint8_t, 16>;

class ClipboardEngine {
 public:
  struct Inner;

  // Builds the engine idle; nothing is started. Without a sink but with a backend, the sink
  // applies through the backend (its bounded wait on `clock`). Blocking work goes to `pool`,
  // the engine's own tasks to `executor`.
  static std::pair<ClipboardEngine, weftline_async::Receiver<ClipboardEvent>> start_with(
      std::shared_ptr<ClipboardHub> hub, ClipboardCore core, std::shared_ptr<ClipboardSink> sink,
      std::shared_ptr<ClipboardBackend> backend, std::shared_ptr<ClipboardRuntime> runtime,
      boost::asio::any_io_executor pool, std::shared_ptr<weftline_async::Clock> clock,
      boost::asio::any_io_executor executor, ClipboardTiming timing = {});

  // Starts the backend's watcher and answers the two long-lived tasks (local changes, backend
  // status) for the caller to spawn; none without a backend.
  std::vector<boost::asio::awaitable<void>> start_backend() const;

  // ---- outgoing ----
  // The connected peers (restricted to `only`) whose policy and session allow clipboard items;
  // empty on any failure.
  boost::asio::awaitable<std::vector<std::string>> eligible_peers(PeerFilter only) const;
  // Sends the item to every connected target, one at a time, and makes one `Sent` notice.
  boost::asio::awaitable<std::expected<FanOutReport, ClipboardError>> fan_out(ClipboardItem item, PeerFilter only,
                                                                              bool keep_it) const;
  // `fan_out`, with the limit error when nobody took the item and it was too large for someone.
  boost::asio::awaitable<std::expected<FanOutReport, ClipboardError>> send_item(ClipboardItem item, PeerFilter only,
                                                                                bool keep_it) const;
  // Keeps the item for peers not in `delivered` (while sync and deliver-latest are on).
  void keep(ClipboardItem item, PeerFilter only, std::set<std::string> delivered) const;
  // Sends the kept item to a peer that came back, at most once, within the keep time.
  void redeliver_later(std::string peer) const;
  // Puts a notice on the channel; nothing once the engine is stopping.
  void notice(ClipboardEvent event) const;

  // ---- incoming ----
  // One hub event: session up and down keep the session table; a clipboard item message is
  // judged and applied (its text is taken from the event). Never awaits a hub answer.
  boost::asio::awaitable<void> on_hub_event(session::hub::AppEvent& event) const;

  // ---- private writes ----
  // Places a pairing's text on the system clipboard without ever sending it to peers; taken
  // back after 60 s, when its pairing ends, before the next private write or at shutdown.
  boost::asio::awaitable<bool> write_private_for_pairing(SecretString text, PairingHandle handle) const;
  // Takes back the private write (only the pairing's own when a handle is given).
  boost::asio::awaitable<void> withdraw_private(std::optional<PairingHandle> handle) const;
  // A pairing ended: its private write is withdrawn by a task of its own.
  void pairing_done(PairingHandle handle) const;

  // The shutdown step: no private write or notice from here on, the private write withdrawn,
  // the kept item dropped, the backend stopped, the engine's own tasks aborted.
  boost::asio::awaitable<void> stop() const;

  // Switches sharing on or off: the setting, the applied digest forgotten, the kept item
  // dropped when off, and the backend's watching.
  void set_sync(bool on) const;
  // One entry per connected peer, ascending by peer id; a peer with several sessions gets the
  // smallest clipboard size and the AND of the clipboard flags.
  std::vector<ConnectedPeer> connected() const;
  void discard_kept() const;
  void dropped(std::string peer, DropReason reason) const;
  bool pending_equals(const Digest& digest) const;
  std::optional<LastReceived> get() const;

  // The session table, kept from the hub's session events.
  void session_up(std::uint64_t session_id, std::string peer_id, EffectiveLimits limits) const;
  void session_down(std::uint64_t session_id) const;

  const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

 private:
  explicit ClipboardEngine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}
  std::shared_ptr<Inner> inner_;
};

struct ClipboardEngine::Inner {
  std::shared_ptr<ClipboardHub> hub;
  ClipboardLock lock;
  mutable std::mutex connected_mutex;
  std::map<std::uint64_t, ConnectedPeer> connected;
  std::shared_ptr<ClipboardSink> sink;
  std::shared_ptr<ClipboardBackend> backend;
  weftline_async::Sender<ClipboardEvent> events;
  std::shared_ptr<ClipboardRuntime> runtime;
  mutable std::mutex kept_mutex;
  std::optional<KeptItem> kept;
  mutable std::mutex private_mutex;
  std::optional<PrivateWrite> private_write;
  std::atomic<std::uint64_t> kept_seq{0};
  std::atomic<bool> stopping{false};  // written under `private_mutex` only
  boost::asio::any_io_executor pool;
  std::shared_ptr<weftline_async::Clock> clock;
  boost::asio::any_io_executor executor;
  ClipboardTiming timing;
  // The short-lived tasks (timers, redeliveries, limit notices, pairing withdrawals).
  std::mutex tasks_mutex;
  std::vector<weftline_async::TaskHandle<void>> tasks;

  // Starts a short-lived task, unless the engine is stopping.
  void spawn(boost::asio::awaitable<void> body);

  Inner(std::shared_ptr<ClipboardHub> h, ClipboardCore core, weftline_async::Sender<ClipboardEvent> e)
      : hub(std::move(h)), lock(std::move(core)), events(std::move(e)) {}
};

}  // namespace weftline_core::clipboard
