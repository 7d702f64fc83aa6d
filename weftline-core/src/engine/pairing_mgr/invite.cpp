// Invitations: creating one (capability, link, inviter, registration, relay slot) and ending
// one that nobody consumed.
#include <limits>

#include "slot.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/linkaddr.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"
#include "weftline_core/engine/seams/services.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_log/log.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::engine::pairing_mgr {

namespace asio = boost::asio;
using weftline_protocol::error::ErrorCode;
using weftline_protocol::secret::Secret;

namespace {

constexpr std::string_view kTtlText = "ttl must be 1..=180 seconds";
constexpr std::string_view kNoRelayText = "no relay is configured on this device";
constexpr std::string_view kNoRouteText = "the device has no address to put into the link and no relay is set";
constexpr std::string_view kSlowSlotText =
    "the first pairing slot registration is still running; the code is handed out";
constexpr std::uint8_t kPlatformShownInLink = 7;

struct RelaySetupJob {
  auto operator()(db::StateDb& db) const { return db::dbq::relay_setup(db); }
};

api::ApiError storage_failure() { return api::ApiError(ErrorCode::StorageFailure); }

// Adds the lifetime in milliseconds and saturates instead of wrapping. ttl is widened to 64 bits
// before the multiplication, because a large 32-bit value times 1000 would not fit in 32 bits. A
// ttl of 180 adds 180000; if the current time lay closer than that to the largest value, the
// result would be the largest value itself.
std::uint64_t expiry_ms(std::uint32_t ttl) {
  const auto now = now_ms();
  const std::uint64_t add = std::uint64_t{ttl} * 1000;
  return now > std::numeric_limits<std::uint64_t>::max() - add ? std::numeric_limits<std::uint64_t>::max() : now + add;
}

}  // namespace

// Used by both pair_invite and run_join, so this device presents the same platform, name,
// descriptor and offer whichever role it takes.
pairing::MachineConfig machine_config(const Inner& inner) {
  const auto own = seams::own_hello(inner.local_info());
  pairing::MachineConfig c;
  c.platform = own.platform;
  c.name = own.name;
  c.descriptor = own.descriptor;
  c.offer = own.offer;
  return c;
}

// Until insert succeeds nothing is registered and no task runs, so an error return before that
// point leaves no invitation behind. After it, the expiry task and the slot loop live on their own
// and do not depend on the caller still waiting.
asio::awaitable<std::expected<InviteAnswer, api::ApiError>> pair_invite(std::shared_ptr<Inner> inner, std::uint32_t ttl,
                                                                        std::optional<bool> relay) {
  using Answer = std::expected<InviteAnswer, api::ApiError>;
  // A reference into the manager that is used again after several suspensions; inner is taken by
  // value, so the coroutine frame keeps its owner alive.
  const auto& limits = inner->pairings->limits();
  // Lifetime, before anything else.
  if (ttl < 1 || ttl > limits.max_ttl_s) co_return Answer(std::unexpected(api::ApiError::invalid(kTtlText)));

  // The configured relays and the choice among them; supplied relays are never used.
  auto reading = db::dbq::run_job(inner->pool, inner->db, RelaySetupJob{});
  auto setup = co_await std::move(reading);
  if (!setup) co_return Answer(std::unexpected(api::ApiError::from(setup.error())));
  std::optional<db::dbq::RelayConfig> chosen;
  // The first shared relay wins, otherwise the first configured one is taken. With A not shared, B
  // shared and C shared, B is chosen; with A alone, A is.
  for (auto& r : setup->configured) {
    if (r.shared) {
      chosen = std::move(r);
      break;
    }
  }
  if (!chosen && !setup->configured.empty()) chosen = std::move(setup->configured.front());
  // The lists are emptied here because setup lives in the coroutine frame until the call ends, and
  // the entries not chosen would stay in it through every later wait.
  setup->configured.clear();
  setup->supplied.clear();
  // relay has three cases: unset uses a relay if one is configured, true insists on one and fails
  // without it, false drops the choice so that neither the link nor a slot uses it.
  if (relay == true && !chosen) co_return Answer(std::unexpected(api::ApiError::invalid(kNoRelayText)));
  if (relay == false) chosen.reset();

  // Capability.
  Secret<16> capability;
  // The link and the inviter each get a clone; this original stays valid to the end, where the
  // rendezvous id is derived from it.
  if (!weftline_protocol::secret::fill_random(capability.mutable_bytes()))
    co_return Answer(std::unexpected(storage_failure()));

  // Name and addresses.
  auto name = inner->current_display_name();
  // Listing the interfaces may block, so it runs on the pool; the lambda holds its own copy of the
  // pointer to the source.
  auto listing = weftline_async::spawn_blocking(inner->pool, [ifs = inner->interfaces] { return ifs->interfaces(); });
  auto interfaces = co_await std::move(listing);
  if (!interfaces) co_return Answer(std::unexpected(storage_failure()));
  auto addrs = linkaddr::select_link_addrs(inner->listen_addr, *interfaces, linkaddr::InterfaceNaming::Linux);

  // The link.
  weftline_protocol::uri::PairingUri uri;
  uri.pk = inner->identity->public_key();
  uri.cap = capability.clone();
  uri.name = std::move(name);
  uri.addrs = std::move(addrs);
  if (chosen) uri.relay = chosen->url;
  if (inner->platform == kPlatformShownInLink) uri.platform = kPlatformShownInLink;
  auto link = uri.to_uri();
  // A link with no route is reported as invalid input, since the caller can change that by adding
  // a relay or an address. Other link errors become a storage failure.
  if (!link) {
    if (link.error().kind == weftline_protocol::uri::UriErrorKind::NoRoute)
      co_return Answer(std::unexpected(api::ApiError::invalid(kNoRouteText)));
    co_return Answer(std::unexpected(storage_failure()));
  }

  // The inviter (its capability key is derived from the capability it keeps).
  pairing::InviterConfig cfg{.local_info = machine_config(*inner),
                             .identity = inner->identity,
                             .capability = capability.clone(),
                             .expiry = inner->clock->now() + std::chrono::seconds(limits.max_ttl_s),
                             .store = *inner->pairing_store,
                             .clocks = pairing::LinkClocks{inner->clock},
                             .link_limits = {},
                             .handshake_limits = {},
                             .exchange_limits = {},
                             .admission_limits = {}};
  // Shared by the registry's handle, the expiry task and the slot loop, so that a cancel or a
  // consume through one of them is seen by the others.
  auto inviter = std::make_shared<pairing::Inviter>(std::move(cfg));

  // Handle, expiry, registration; the invitation it replaces is cancelled.
  auto id = PairingManager::new_id();
  if (!id) co_return Answer(std::unexpected(std::move(id.error())));
  const auto expires = expiry_ms(ttl);
  // insert refuses while the current open invitation is already consumed; otherwise it returns the
  // handle that was replaced, which is cancelled next. That cancel may fail if the old invitation
  // ended or was consumed in between, and this does not affect the new one.
  auto inserted = inner->pairings->insert(*id, inviter, Role::Inviter, expires);
  if (!inserted) co_return Answer(std::unexpected(std::move(inserted.error())));
  if (*inserted) (void)inner->pairings->cancel(**inserted);
  // The expiry runs from here, so an abandoned call never leaves a handle without an end.
  inner->spawn("pairing expiry", weftline_async::spawn(inner->runtime, expire_invite(inviter, inner, *id, ttl)));

  // kNoClass stands in the answer unless the relay reports a failure in time. It covers an
  // invitation without a relay, a slot that registered and a first outcome that is still pending.
  InviteAnswer answer{std::move(*link), *id, expires, kNoClass};
  if (!chosen) co_return Answer(std::move(answer));

  // The relay slot, and at most a short wait for its first outcome.
  auto rendezvous = weftline_crypto::derive::rendezvous_id_for_major(capability.bytes(), 1);
  if (!rendezvous) co_return Answer(std::unexpected(storage_failure()));
  auto [first_tx, first_rx] = weftline_async::make_oneshot<std::uint8_t>();
  SlotInputs slot{chosen->url,
                  std::move(chosen->access_token),
                  inner->clock->now() + std::chrono::seconds(ttl),
                  inner,
                  inviter,
                  *id,
                  *rendezvous,
                  std::move(first_tx)};
  inner->spawn("pairing slot", weftline_async::spawn(inner->runtime, relay_slot_loop(std::move(slot))));
  // Only the wait is limited: the slot loop goes on after a timeout, and later classes reach
  // clients through set_relay_class.
  auto waiting = weftline_async::timeout(*inner->clock, limits.first_outcome, first_rx.recv());
  auto first = co_await std::move(waiting);
  if (first) {
    // The inner value is empty if the loop ended and dropped its sender before any outcome; the
    // class then stays kNoClass.
    if (*first) answer.relay_class = **first;
  } else if (auto late = first_rx.try_recv()) {
    answer.relay_class = *late;  // arrived at the moment of the check
  } else {
    weftline_log::warn(kTarget, kSlowSlotText);
  }
  co_return Answer(std::move(answer));
}

asio::awaitable<void> expire_invite(std::shared_ptr<pairing::Inviter> inviter, std::shared_ptr<Inner> inner,
                                    HandleId id, std::uint32_t ttl) {
  // The receiver is taken before the open check. In the other order a close could fall between the
  // check and the subscription.
  auto closed = inviter->closed_signal();
  if (!inviter->is_open() || inviter->is_consumed()) co_return;
  auto waiting = weftline_async::timeout(*inner->clock, std::chrono::seconds(ttl), closed.changed());
  auto woke = co_await std::move(waiting);
  if (woke) co_return;  // consumed or cancelled: its own end publishes
  // Read before finish, which removes the handle; relay_class returns kNoClass for a handle that
  // is gone.
  const auto cls = inner->pairings->relay_class(id);
  if (!inviter->cancel()) co_return;  // a joiner spent the capability just now
  inner->pairings->finish(id, PairingOutcome::failure(static_cast<std::uint32_t>(ErrorCode::PairingExpired), cls));
}

}  // namespace weftline_core::engine::pairing_mgr
