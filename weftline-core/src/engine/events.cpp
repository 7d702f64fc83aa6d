/*
 * Delivers events to the registered clients' outboxes. A publish walks the sink list under one
 * mutex, filters by subscription mask and agreed minor version, encodes the event at most once per
 * minor, and pushes a clone of that frame to the sinks that pass. Outboxes are held weakly, so a
 * client that closes or drops its outbox is removed at the next registration or publish.
 */
#include "weftline_core/engine/events.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "weftline_protocol/ipc/settings_params.hpp"

namespace weftline_core::engine::events {

namespace ipc = weftline_protocol::ipc;

// ---- Subscription, EffectiveMinor ----

std::uint32_t Subscription::mask_of(std::initializer_list<std::uint16_t> kinds) noexcept {
  std::uint32_t mask = 0;
  // Bit n stands for kind n, so {1, 3} gives 0b1010. Kinds from 32 up have no bit and are skipped,
  // as shifting a 32-bit value that far is undefined.
  for (auto k : kinds)
    if (k < 32) mask |= std::uint32_t{1} << k;
  return mask;
}

bool EffectiveMinor::agree(std::uint32_t client_minor) noexcept {
  std::uint32_t expected = kUnset;
  // The exchange succeeds only while the value is kUnset, so the first agreement stands and a
  // later call returns false.
  return value_.compare_exchange_strong(expected, std::min<std::uint32_t>(client_minor, kMaxMinor),
                                        std::memory_order_acq_rel);
}

IpcMinor EffectiveMinor::effective() const noexcept {
  const std::uint32_t v = raw();
  // A value too wide for 16 bits reads as minor 0 instead of being truncated by the cast.
  if (v > 0xFFFF) return 0;
  return static_cast<IpcMinor>(std::min<std::uint32_t>(v, kMaxMinor));
}

// ---- EventBus ----

namespace {

bool outbox_open(const Sink& sink) {
  auto outbox = sink.outbox.lock();
  return outbox && !outbox->is_closed();
}

struct CachedFrame {
  IpcMinor minor;
  std::optional<SecretBytes> frame;  // none: encoding failed at this minor
};

}  // namespace

void EventBus::register_client(const Client& client) {
  std::lock_guard lock(mutex_);
  // Purging here too keeps the list from growing when clients come and go without a publish.
  std::erase_if(sinks_, [](const Sink& s) { return !outbox_open(s); });
  sinks_.push_back(Sink{client.outbox, client.subscription, client.minor});
}

Client EventBus::open_client(std::uint64_t budget) {
  Client client{Outbox::create(budget), std::make_shared<Subscription>(), std::make_shared<EffectiveMinor>()};
  register_client(client);
  return client;
}

void EventBus::publish_filtered(const IpcEvent& event, IpcMinor min_minor, const SkipPredicate& skip) {
  const std::uint16_t kind = event.kind();
  const bool droppable = kind == kDroppableKind;
  if (kind >= kFirstMinorOneKind && min_minor == 0) min_minor = 1;

  std::vector<CachedFrame> cache;  // frames wipe themselves when the cache goes
  std::lock_guard lock(mutex_);
  // Returning true removes the sink; a sink that is merely filtered out returns false and stays
  // registered.
  std::erase_if(sinks_, [&](const Sink& sink) {
    auto outbox = sink.outbox.lock();
    if (!outbox || outbox->is_closed()) return true;
    const IpcMinor m = sink.minor->effective();
    if (m < min_minor) return false;
    if (!sink.subscription->wants(kind)) return false;
    if (kind == kSettingsKind) {
      const auto& items = std::get<ipc::events::SettingsChanged>(event.event).settings;
      if (ipc::settings_visible_at(items, m).empty()) return false;
    }
    if (skip && skip(m)) return false;
    auto hit = std::find_if(cache.begin(), cache.end(), [m](const CachedFrame& c) { return c.minor == m; });
    if (hit == cache.end()) {
      auto [k, payload] = event.to_event_at(m);
      ipc::IpcMessage message{ipc::IpcMessage::Event{k, std::move(payload)}};
      // A failed encoding is cached as well, so other sinks at this minor do not retry it.
      cache.push_back(CachedFrame{m, message.frame()});
      message.wipe();
      encodings_.fetch_add(1, std::memory_order_relaxed);
      hit = std::prev(cache.end());
    }
    if (hit->frame) outbox->push(hit->frame->clone(), droppable);
    return false;
  });
}

bool EventBus::wants(std::uint16_t kind) const {
  std::lock_guard lock(mutex_);
  return std::any_of(sinks_.begin(), sinks_.end(),
                     [kind](const Sink& s) { return s.subscription->wants(kind) && outbox_open(s); });
}

std::size_t EventBus::sink_count() const {
  std::lock_guard lock(mutex_);
  return sinks_.size();
}

// Skips a client only when the platform changed but its minor serialises both versions alike. With
// no previous version or an unchanged platform, the event goes out.
SkipPredicate peer_skip_predicate(std::optional<ipc::PeerInfo> previous, ipc::PeerInfo next) {
  return [previous = std::move(previous), next = std::move(next)](IpcMinor m) {
    if (!previous) return false;
    if (previous->platform == next.platform) return false;
    return previous->to_value_at(m) == next.to_value_at(m);
  };
}

}  // namespace weftline_core::engine::events
