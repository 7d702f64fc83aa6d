// The event bus: the engine's fan-out of engine events to its local clients.
//
// Every local client owns one Outbox, a bounded queue of ready-made IPC frames that the
// client's writer drains; replies to requests go through the same outbox, so a client gets
// replies and events in one ordered stream. A publisher hands an event to the bus once; the bus
// decides per client whether it wants it (its Subscription, its agreed IPC minor, an optional
// skip predicate), encodes the event at most once per distinct minor and pushes a copy of the
// frame into each chosen outbox. Publications are serialised by the bus mutex, so every outbox
// receives events in publication order.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "weftline_core/ipc/outbox.hpp"
#include "weftline_protocol/ipc/event.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::engine::events {

using weftline_protocol::ipc::IpcEvent;
using weftline_protocol::ipc::IpcMinor;
using weftline_protocol::secret::SecretBytes;
using weftline_core::ipc::kDefaultOutboxBudget;
using weftline_core::ipc::kDroppableKind;
using weftline_core::ipc::Outbox;
using weftline_core::ipc::PushOutcome;

// The highest IPC minor this engine speaks; an agreed minor is capped at it.
inline constexpr IpcMinor kMaxMinor = 5;
// Kinds from this one on never reach a client at minor 0.
inline constexpr std::uint16_t kFirstMinorOneKind = 8;
inline constexpr std::uint16_t kSettingsKind = 10;

// Which event kinds one client wants: bit k stands for kind k. Bit 0 and kinds of 32 or more
// are never delivered. Read and replaced atomically, without a lock.
class Subscription {
 public:
  std::uint32_t mask() const noexcept { return mask_.load(std::memory_order_acquire); }
  void set(std::uint32_t mask) noexcept { mask_.store(mask, std::memory_order_release); }
  bool wants(std::uint16_t kind) const noexcept { return kind < 32 && ((mask() >> kind) & 1u) != 0; }
  // The mask naming exactly these kinds (kinds of 32 or more add nothing).
  static std::uint32_t mask_of(std::initializer_list<std::uint16_t> kinds) noexcept;

 private:
  std::atomic<std::uint32_t> mask_{0};
};

// The IPC minor agreed with one client; all 32 bits set until a hello agrees one.
class EffectiveMinor {
 public:
  static constexpr std::uint32_t kUnset = 0xFFFF'FFFF;

  // Sets the smaller of `client_minor` and kMaxMinor, only while none is agreed yet. True when
  // this call agreed the minor.
  bool agree(std::uint32_t client_minor) noexcept;
  std::uint32_t raw() const noexcept { return value_.load(std::memory_order_acquire); }
  bool is_agreed() const noexcept { return raw() <= 0xFFFF; }
  // The minor as the bus reads it: not agreed (or above 65,535) counts as 0, else capped at 5.
  IpcMinor effective() const noexcept;

 private:
  std::atomic<std::uint32_t> value_{kUnset};
};

// What one local client shares with the bus: its outbox, subscription and agreed minor.
struct Client {
  std::shared_ptr<Outbox> outbox;
  std::shared_ptr<Subscription> subscription;
  std::shared_ptr<EffectiveMinor> minor;
};

// The bus's record of one client.
struct Sink {
  std::weak_ptr<Outbox> outbox;
  std::shared_ptr<Subscription> subscription;
  std::shared_ptr<EffectiveMinor> minor;
};

// Answers true for a client minor that must not receive a publication.
using SkipPredicate = std::function<bool(IpcMinor)>;

class EventBus {
 public:
  EventBus() = default;
  EventBus(const EventBus&) = delete;
  EventBus& operator=(const EventBus&) = delete;

  // Registers one client (the bus's `register`; that word is reserved in C++). Sinks whose
  // outbox is gone or closed are dropped on the way, so clients coming and going on a quiet
  // engine leave nothing behind.
  void register_client(const Client& client);
  // Creates a client (an open outbox with `budget`, a Subscription of 0, an EffectiveMinor not
  // yet agreed), registers it and returns it: what an API session is built on.
  Client open_client(std::uint64_t budget = kDefaultOutboxBudget);

  // Publishes to every client that wants the event's kind.
  void publish(const IpcEvent& event) { publish_filtered(event, 0, {}); }
  // Publishes to every client that wants the event's kind, whose minor is at least
  // `min_minor` and for whose minor `skip` (when given) answers false.
  void publish_filtered(const IpcEvent& event, IpcMinor min_minor, const SkipPredicate& skip);
  // True when at least one open client subscribed to `kind` (its wire number, 1 to 12).
  bool wants(std::uint16_t kind) const;

  // Diagnostics: the registered sinks, and how many frames publication encoded so far.
  std::size_t sink_count() const;
  std::uint64_t encodings() const noexcept { return encodings_.load(std::memory_order_relaxed); }

 private:
  mutable std::mutex mutex_;
  std::vector<Sink> sinks_;  // guarded by mutex_, in registration order
  std::atomic<std::uint64_t> encodings_{0};
};

// The skip predicate of a peer publication: a client at minor m skips the new record when
// there was a previous one, the platform differs between them, and yet both encode equally at
// m (so the only change is one that m cannot see).
SkipPredicate peer_skip_predicate(std::optional<weftline_protocol::ipc::PeerInfo> previous,
                                  weftline_protocol::ipc::PeerInfo next);

}  // namespace weftline_core::engine::events
