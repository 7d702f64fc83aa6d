#include "weftline_core/clipboard/core.hpp"

#include <algorithm>
#include <cstring>
#include <functional>

#include "clipboard/digest.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::clipboard {

namespace {

std::uint64_t saturating_inc(std::uint64_t v) { return v == UINT64_MAX ? v : v + 1; }

// Pairs compare by clock value, then by the origin's bytes (a proper prefix is smaller).
bool greater(std::uint64_t hlc, std::string_view origin, std::uint64_t other_hlc, std::string_view other_origin) {
  if (hlc != other_hlc) return hlc > other_hlc;
  return origin.compare(other_origin) > 0;
}

}  // namespace

std::string ClipboardError::message() const {
  switch (kind_) {
    case Kind::TooLarge:
      return "clipboard text too large for its peers";
    case Kind::SyncOff:
      return "clipboard sync is off";
    case Kind::State:
      return state_->message();
  }
  return {};
}

std::size_t ClipboardCore::IdHash::operator()(const ItemId& id) const noexcept {
  return std::hash<std::string_view>{}(std::string_view(reinterpret_cast<const char*>(id.data()), id.size()));
}

std::expected<ClipboardCore, StateError> ClipboardCore::with_capacity(std::string own_peer_id,
                                                                       std::shared_ptr<ClockStore> clock_store,
                                                                       std::shared_ptr<PolicySource> policy,
                                                                       std::shared_ptr<const transfer::model::Clock> clock,
                                                                       std::size_t capacity) {
  auto loaded = clock_store->load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  ClipboardCore core;
  core.own_peer_id_ = std::move(own_peer_id);
  core.clock_store_ = std::move(clock_store);
  core.policy_ = std::move(policy);
  core.clock_ = std::move(clock);
  core.hlc_ = std::min(*loaded, kHlcMax);
  core.capacity_ = capacity == 0 ? 1 : capacity;
  return core;
}

std::expected<ClipboardItem, ClipboardError> ClipboardCore::originate(std::string_view text) {
  const std::int64_t now = std::clamp<std::int64_t>(clock_->now_ms(), 0, kPhysicalMax);
  const std::uint64_t physical = static_cast<std::uint64_t>(now) << 16;
  const std::uint64_t next = std::min(std::max(physical, saturating_inc(hlc_)), kHlcMax);
  if (auto saved = clock_store_->save(next); !saved) return std::unexpected(ClipboardError(std::move(saved.error())));
  hlc_ = next;
  ClipboardItem item;
  if (!weftline_protocol::secret::fill_random(item.id)) {
    return std::unexpected(ClipboardError(StateError::random_failure()));
  }
  newest_ = Newest{next, own_peer_id_};
  item.digest = digest_of(text);
  item.text = SecretString(text);
  item.hlc = next;
  return item;
}

std::expected<ReceiveOutcome, ClipboardError> ClipboardCore::on_receive_with(std::string_view from,
                                                                             std::uint64_t max_len, bool receiving,
                                                                             const ClipboardItem& item) {
  // Size before digest, so that at most `max_len` bytes are ever hashed.
  if (item.text.size() > max_len) return ReceiveOutcome::TooLarge;
  if (!weftline_protocol::secret::constant_time_equal(digest_of(item.text.view()), item.digest)) {
    return ReceiveOutcome::DigestMismatch;
  }
  const std::int64_t now = std::max<std::int64_t>(clock_->now_ms(), 0);
  const std::uint64_t physical = item.hlc >> 16;
  if (physical > static_cast<std::uint64_t>(now) + static_cast<std::uint64_t>(kMaxAheadMs)) {
    return ReceiveOutcome::TooFarAhead;
  }
  // From here on the merge stands whatever the verdict.
  const std::uint64_t next = std::min(saturating_inc(std::max(hlc_, item.hlc)), kHlcMax);
  if (auto saved = clock_store_->save(next); !saved) return std::unexpected(ClipboardError(std::move(saved.error())));
  hlc_ = next;

  if (!receiving) {
    remember(item.id);
    return ReceiveOutcome::Refused;
  }
  auto policy = policy_->policy(from);
  if (!policy) return std::unexpected(ClipboardError(std::move(policy.error())));
  if (!policy->receive) {
    remember(item.id);
    return ReceiveOutcome::Refused;
  }
  if (remember(item.id)) return ReceiveOutcome::Duplicate;
  if (newest_ && !greater(item.hlc, from, newest_->hlc, newest_->origin)) return ReceiveOutcome::Stale;
  newest_ = Newest{item.hlc, std::string(from)};
  last_received = LastReceived{item.text.clone(), std::string(from), clock_->now_ms(), item.id};
  return ReceiveOutcome::Accepted;
}

bool ClipboardCore::remember(const ItemId& id) {
  const bool known = recent_set_.contains(id);
  if (known) std::erase(recent_queue_, id);
  recent_queue_.push_back(id);
  recent_set_.insert(id);
  while (recent_queue_.size() > capacity_) {
    recent_set_.erase(recent_queue_.front());
    recent_queue_.pop_front();
  }
  return known;
}

}  // namespace weftline_core::clipboard
