// The dispatcher, the version gate, hello, and the methods about the engine as a whole:
// status, display name, event subscription and the stop request.
#include <limits>

#include "handlers.hpp"
#include "weftline_core/db/dbq/meta.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/ipc/methods.hpp"
#include "weftline_core/db/names.hpp"
#include "weftline_core/version.hpp"
#include "weftline_protocol/ipc/status_records.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::engine::api {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;
namespace fields = weftline_protocol::fields;
using namespace handlers;

namespace {

// A request enters through dispatch, which finds the method in the shared table, applies the minor
// version gate, and then either answers hello itself or awaits the handler chosen by code. The
// minor that hello agrees on is what the gate and the versioned encoders use for later requests of
// that client. The display name lives in memory under `display_name_mutex`, read by hello and
// status and replaced only after the database has stored the new one. The conversions at the end
// turn storage and transfer errors into the codes that handlers refuse with.
constexpr std::string_view kMajorText = "the IPC major version of the client and the engine differ";
constexpr std::string_view kDisplayNameText = "display name must be 1..=64 bytes";
constexpr std::string_view kNotDaemonText = "only a daemon can be stopped";
constexpr std::size_t kClientNameMax = 64;
constexpr std::uint64_t kMaskBits = 32;
// Ends in a space because the transfer error's own text is appended to it.
constexpr std::string_view kNotAllowedText = "not allowed in state ";

// A coroutine like the real handlers, so dispatch can await it without a special case.
asio::awaitable<Outcome> unknown(ApiSession&, Params) { co_return refuse(ApiError::unknown_method()); }

// The handler of each method code; the gate comes from the shared method table.
Handler handler_of(std::uint16_t code) {
  // Code 0 has no case because dispatch answers hello before it gets here. A method added to the
  // shared table but not to this switch is answered as unknown.
  switch (code) {
    case 1: return status;
    case 2: return display_name_set;
    case 3: return settings_get;
    case 4: return settings_set;
    case 10: return peer_list;
    case 11: return peer_get;
    case 12: return peer_revoke;
    case 13: return peer_set_policy;
    case 14: return peer_rename;
    case 20: return pair_invite;
    case 21: return pair_join;
    case 22: return pair_confirm;
    case 23: return pair_cancel;
    case 24: return pair_list;
    case 30: return transfer_send;
    case 31: return transfer_list;
    case 32: return transfer_accept;
    case 33: return transfer_cancel;
    case 34: return transfer_pause;
    case 35: return transfer_resume;
    case 36: return transfer_get;
    case 37: return transfer_export;
    case 40: return clip_send;
    case 41: return clip_get;
    case 42: return clip_send_current;
    case 50: return events_subscribe;
    case 51: return events_unsubscribe;
    case 60: return engine_stop;
    case 70: return relay_list;
    case 71: return relay_add;
    case 72: return relay_remove;
    case 73: return relay_provision;
    default: return unknown;
  }
}

// Clamps instead of wrapping: 4294967296 becomes 4294967295, where a plain cast would give 0.
std::uint32_t saturate32(std::uint64_t n) {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

// What status reads on the blocking pool, in one job: whether a relay is configured here (the
// rows themselves are not needed), then the number of active transfers when the transfer
// engine can count them there. One job instead of one per read: with many clients at once the
// hops to and from the pool, not the reads, took most of the time.
struct StatusReads {
  db::StateResult<bool> configured;
  // Empty means that no count was made, and `status` may then fall back to listing the transfers.
  // A value that holds an error is a count that failed, and it is not tried again.
  std::optional<seams::TransferResult<std::uint64_t>> active;
};

struct StatusReadJob {
  db::dbq::StateDbHandle db;
  std::shared_ptr<seams::TransferEngine> transfers;
  StatusReads operator()() {
    // Moved into locals so that the job's handles are dropped when this call returns, not later
    // when the job object is destroyed.
    auto held = std::move(db);
    auto engine = std::move(transfers);
    StatusReads r{held->with_db([](db::StateDb& d) { return db::dbq::any_configured_relay(d); }), std::nullopt};
    // The count is skipped after a failed relay read, since `status` refuses on that error anyway.
    if (r.configured && engine) r.active = engine->count_active_here();
    return r;
  }
};

struct StoreNameJob {
  db::names::Name name;
  db::StateResult<void> operator()(db::StateDb& db) const { return db::dbq::store_display_name(db, name); }
};

}  // namespace

// A clock value of 2^63 or more becomes the largest signed value; a plain cast would make it
// negative.
std::int64_t handlers::now_clamped() {
  const auto ms = engine::now_ms();
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

asio::awaitable<Outcome> ApiSession::dispatch(std::uint16_t method, pipc::MapEntries entries) {
  Params params(std::move(entries));  // wipes what no handler takes, on every path
  const auto entry = ipc::methods::by_code(method);
  if (!entry) co_return refuse(ApiError::unknown_method());
  if (entry->min_minor > 0) {
    // hello reads the minor as 16 bits, so a raw value above 0xFFFF is not one that a client sent.
    // It needs its own test: 0x10000 is not below a minimum of 1 and would pass the second
    // comparison.
    const auto raw = client_.minor->raw();
    if (raw > 0xFFFF || raw < entry->min_minor) co_return refuse(ApiError::unknown_method());
  }
  if (method == 0) co_return hello(std::move(params));
  // The handler coroutine holds this session by reference, so the session must stay alive until
  // the await ends.
  auto run = handler_of(method)(*this, std::move(params));
  co_return co_await std::move(run);
}

Outcome ApiSession::hello(Params params) {
  auto major = fields::take_u16(params, 1);
  if (!major) return refuse(ApiError::from(major.error()));
  auto minor = fields::take_u16(params, 2);
  if (!minor) return refuse(ApiError::from(minor.error()));
  auto name = fields::take_text_range(params, 3, 1, kClientNameMax);
  if (!name) return refuse(ApiError::from(name.error()));
  // All parameters are read before the majors are compared, so a malformed hello gets its field
  // error even when the major differs too. No minor is agreed unless the major matches.
  if (*major != kIpcMajor) return refuse(ApiError(ErrorCode::IpcVersion, std::string(kMajorText)));
  // Must come before the result is built, which reports the effective minor.
  client_.minor->agree(*minor);
  std::lock_guard lock(inner_->display_name_mutex);
  pipc::HelloResult h{kIpcMajor, client_.minor->effective(), std::string(engine_version),
                      pipc::PeerId{inner_->peer_id}, inner_->display_name, inner_->daemon};
  return answer(h.to_value());
}

namespace handlers {

asio::awaitable<Outcome> status(ApiSession& s, Params) {
  const auto inner = s.inner();
  auto reading = weftline_async::spawn_blocking(inner->pool, StatusReadJob{inner->db, inner->transfers});
  auto joined = co_await std::move(reading);
  // As db::dbq::run_job: a job without a result is not reported, a failed read is.
  if (!joined) co_return refuse(ApiError::from(db::StateError::io_other(std::string(error::blocking_task_failed_text))));
  const auto& configured = joined->configured;
  if (!configured) {
    // This job goes to the pool directly and not through run_job, so the failed read has to be
    // reported by hand.
    inner->db->report(&configured.error(), false);
    co_return refuse(ApiError::from(configured.error()));
  }
  std::uint64_t active = 0;
  if (joined->active) {
    if (!*joined->active) co_return refuse(ApiError::from(joined->active->error()));
    active = **joined->active;
  } else if (inner->transfers) {
    // Reached when there is a transfer engine but the job brought back no count; the whole list is
    // then fetched just for its size.
    auto listing = inner->transfers->active_transfers();
    auto infos = co_await std::move(listing);
    if (!infos) co_return refuse(ApiError::from(infos.error()));
    active = infos->size();
  }
  const auto minor = s.minor();
  // Taken after the last await: a std::mutex must be unlocked by the thread that locked it, and a
  // suspended coroutine may resume on another one.
  std::lock_guard lock(inner->display_name_mutex);
  pipc::StatusResult r;
  r.peer_id = pipc::PeerId{inner->peer_id};
  r.display_name = inner->display_name;
  r.connected_peers = saturate32(inner->sessions.connected_count());
  // The stored setting is tested first, so NotConfigured wins over any live connection. A
  // configured relay without a live relay part shows as Disconnected.
  r.relay = !*configured                                ? pipc::RelayLinkStatus::NotConfigured
            : (inner->relays && inner->relays->any_connected()) ? pipc::RelayLinkStatus::Connected
                                                                : pipc::RelayLinkStatus::Disconnected;
  r.active_transfers = saturate32(active);
  r.fingerprint = inner->fingerprint;
  r.conditions = inner->conditions->list();
  r.clipboard = inner->clipboard_status();
  co_return answer(r.to_value_at(minor));
}

asio::awaitable<Outcome> display_name_set(ApiSession& s, Params p) {
  auto text = fields::take_text_range(p, 1, 1, db::names::display_name_max_bytes);
  if (!text) co_return refuse(ApiError::from(text.error()));
  auto normal = weftline_protocol::text::nfc(*text);
  // Normalizing can change the length, so the range is tested again: U+0958 takes 3 bytes in UTF-8
  // and its NFC form takes 6.
  if (normal.empty() || normal.size() > db::names::display_name_max_bytes)
    co_return refuse(ApiError::invalid(kDisplayNameText));
  // What is stored and kept: the NFC text without control characters.
  auto name = db::names::Name::new_truncated(normal, db::names::display_name_max_bytes);
  // A name made only of control characters passes the size test above and is empty only now.
  if (name.as_str().empty()) co_return refuse(ApiError::invalid(kDisplayNameText));
  const auto inner = s.inner();
  // Overlapping changes run one at a time, so memory and state.db end with the same name.
  auto locking = inner->display_name_change.lock();
  // `order` is held to the end of the coroutine, so the hub is also given overlapping changes in
  // the order they were stored.
  auto order = co_await std::move(locking);
  auto storing = db::dbq::run_job(inner->pool, inner->db, StoreNameJob{name}, {.report_success = true});
  auto stored = co_await std::move(storing);
  // A failed write returns here with the old name still in memory.
  if (!stored) co_return refuse(ApiError::from(stored.error()));
  {
    std::lock_guard lock(inner->display_name_mutex);
    inner->display_name = name.as_str();
  }
  if (inner->hub) inner->hub->set_info(inner->local_info());
  co_return no_result();
}

asio::awaitable<Outcome> events_subscribe(ApiSession& s, Params p) {
  auto kinds = fields::take_u16_list(p, 1);
  if (!kinds) co_return refuse(ApiError::from(kinds.error()));
  // The new mask replaces the old one instead of adding to it. Kinds 1, 3 and 40 give 2 + 8 = 10:
  // a kind of 32 or more is ignored, as shifting a 32-bit value that far is undefined. An empty
  // list gives 0, the same as unsubscribing.
  std::uint32_t mask = 0;
  for (auto k : *kinds)
    if (k < kMaskBits) mask |= 1u << k;
  s.client().subscription->set(mask);
  const auto inner = s.inner();
  if (inner->services) {
    // The mask is already set, so a change published by this pass meets the new subscription.
    auto pass = inner->services->reconcile_pass(inner);
    co_await std::move(pass);
  }
  co_return no_result();
}

asio::awaitable<Outcome> events_unsubscribe(ApiSession& s, Params) {
  s.client().subscription->set(0);
  co_return no_result();
}

asio::awaitable<Outcome> engine_stop(ApiSession& s, Params) {
  if (!s.inner()->daemon) co_return refuse(ApiError(ErrorCode::PolicyDenied, std::string(kNotDaemonText)));
  // Only sends the request; the handler answers without waiting for the engine to stop.
  s.inner()->stop_request.send(true);
  co_return no_result();
}

}  // namespace handlers

}  // namespace weftline_core::engine::api

// The engine's conversions of the state's and the transfers' errors into the API's error.
namespace weftline_core::ipc {

// Only a locked state and a too new schema keep codes of their own; every other kind becomes a
// storage failure without its details.
ApiError ApiError::from(const error::StateError& e) {
  using K = error::StateError::Kind;
  switch (e.kind()) {
    case K::Locked: return ApiError(ErrorCode::StateLocked);
    case K::SchemaTooNew: return ApiError(ErrorCode::StateVersion);
    default: return ApiError(ErrorCode::StorageFailure);
  }
}

ApiError ApiError::from(const transfer::TransferError& e) {
  using K = transfer::TransferError::Kind;
  switch (e.kind()) {
    // Goes through the conversion above, so a locked database is still reported as locked. An
    // error of kind State must carry its state error, because the pointer is dereferenced
    // unchecked.
    case K::State: return from(*e.state_error());
    case K::NotFound:
    // A peer that is not trusted looks the same as a missing transfer here. The send handler's own
    // trust check answers with PeerNotTrusted instead.
    case K::PeerNotTrusted: return not_found();
    case K::NotAllowed: return invalid(std::string(engine::api::kNotAllowedText) + std::string(e.fixed_text()));
    case K::SourceUnusable: return invalid(e.fixed_text());
    default: return ApiError(ErrorCode::StorageFailure);
  }
}

}  // namespace weftline_core::ipc
