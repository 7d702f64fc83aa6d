// The engine's owner of clipboard sync: a cheap handle to the state every clipboard task and
// request shares (the core behind the clipboard lock, the sessions that are up, the sink and
// backend of the system clipboard, the item kept for absent peers, the last private write, the
// settings copy and the notice channel). The flows that send and receive items build on it.
#pragma once

#include <atomic>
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
#include "weftline_core/clipboard/backend.hpp"
#include "weftline_core/clipboard/core.hpp"
#include "weftline_core/clipboard/store.hpp"
#include "weftline_protocol/caps.hpp"
#include "weftline_protocol/message.hpp"

namespace weftline_core::clipboard {

using weftline_protocol::caps::EffectiveLimits;

// The road to the session hub for clipboard items. Stands in for the hub's handle until the
// session layer is wired in; the answers are the hub's one-byte send outcomes.
class ClipboardHub {
 public:
  virtual ~ClipboardHub() = default;
  virtual boost::asio::awaitable<std::uint8_t> send(std::string peer_id, weftline_protocol::message::Message message) = 0;
  virtual boost::asio::awaitable<std::uint8_t> send_on_session(std::uint64_t session_id, std::uint32_t stream,
                                                               weftline_protocol::message::Message message,
                                                               bool close) = 0;
  virtual void close_session(std::uint64_t session_id, std::uint32_t code) = 0;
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

class ClipboardEngine {
 public:
  struct Inner;

  // Builds the engine idle; nothing is started. Without a sink but with a backend, the sink
  // applies through the backend (its bounded wait on `clock`). Blocking work goes to `pool`.
  static std::pair<ClipboardEngine, weftline_async::Receiver<ClipboardEvent>> start_with(
      std::shared_ptr<ClipboardHub> hub, ClipboardCore core, std::shared_ptr<ClipboardSink> sink,
      std::shared_ptr<ClipboardBackend> backend, std::shared_ptr<ClipboardRuntime> runtime,
      boost::asio::any_io_executor pool, std::shared_ptr<weftline_async::Clock> clock);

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

  Inner(std::shared_ptr<ClipboardHub> h, ClipboardCore core, weftline_async::Sender<ClipboardEvent> e)
      : hub(std::move(h)), lock(std::move(core)), events(std::move(e)) {}
};

}  // namespace weftline_core::clipboard
