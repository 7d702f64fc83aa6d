/*
 * Answers a request for a relay token: it checks the URL, looks for a stored record and, if there
 * is none, registers a token at the relay and stores it. Requests for the same key share one
 * registration: the first puts a watch receiver in the in-flight map and does the work, and those
 * that find the entry wait on a copy for its answer. Refusals by the relay are successful results
 * that carry an outcome, while bad input and database failures are errors.
 */
#include "weftline_core/engine/provision_request.hpp"

#include <limits>

#include "weftline_core/db/dbq/job.hpp"
#include "weftline_relay_client/token_api.hpp"

namespace weftline_core::engine::provision {

namespace token_api = weftline_relay_client::token_api;
using weftline_protocol::error::ErrorCode;
using weftline_protocol::ipc::ProvisionOutcome;
using weftline_protocol::ipc::RelayInfo;
using Answer = std::expected<RelayProvisionResult, api::ApiError>;

namespace {

constexpr std::string_view kKeepsNoTokenText = "this mode keeps no token that a relay issued";
constexpr std::uint64_t kI64Max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

api::ApiError invalid(std::string_view text) { return api::ApiError(ErrorCode::IpcInvalidParams, std::string(text)); }

RelayProvisionResult outcome_only(ProvisionOutcome o) { return RelayProvisionResult{o, std::nullopt}; }

RelayProvisionResult registered(RelayInfo info) { return RelayProvisionResult{ProvisionOutcome::Registered, std::move(info)}; }

// The prefix alone is 6 characters, so a longer size means that something follows it.
bool well_formed(std::string_view url) {
  return url.size() > 6 && url.starts_with("wss://") && url.find_first_of("?#") == std::string_view::npos;
}

// What the relay table holds for a URL: nothing, the record of a relay-issued token, or the
// refusal of an entered token.
using Lookup = std::expected<std::optional<RelayInfo>, api::ApiError>;

// The engine and URL are taken by value, so they live in the coroutine frame across the database
// wait.
boost::asio::awaitable<Lookup> load_info(std::shared_ptr<relay::RelayEngine> engine, std::string url) {
  auto finding = db::dbq::run_job(engine->pool, engine->db,
                              [u = url](db::StateDb& db) { return db::dbq::relay_for_url(db.connection(), u); });
  auto found = co_await std::move(finding);
  if (!found) co_return std::unexpected(api::ApiError::from(found.error()));
  if (!*found) co_return std::optional<RelayInfo>{};
  if (!(*found)->provisioned) co_return std::unexpected(invalid(kEnteredTokenText));
  co_return std::optional<RelayInfo>(info_of(*engine, (*found)->url));
}

// An error and an existing record both settle the request; only an empty result means that a token
// has still to be registered.
std::optional<Answer> decided(Lookup lookup) {
  if (!lookup) return Answer(std::unexpected(std::move(lookup.error())));
  if (*lookup) return Answer(registered(std::move(**lookup)));
  return std::nullopt;
}

boost::asio::awaitable<Answer> register_token(std::shared_ptr<relay::RelayEngine> engine, std::string url,
                                              token_api::ApiTarget target) {
  auto registering = token_api::register_token(engine->manager->client(), target);
  auto outcome = co_await std::move(registering);
  using K = token_api::RegistrationOutcome::Kind;
  // Only Registered leaves the switch, so the token is read below for that kind alone and the
  // other kinds store nothing.
  switch (outcome.kind) {
    case K::Registered:
      break;
    case K::RateLimited:
      co_return outcome_only(ProvisionOutcome::RateLimited);
    case K::Busy:
      co_return outcome_only(ProvisionOutcome::Busy);
    case K::IssuanceOff:
      co_return outcome_only(ProvisionOutcome::IssuanceOff);
    case K::Overloaded:
      co_return outcome_only(ProvisionOutcome::Overloaded);
    case K::Unexpected:
      co_return outcome_only(ProvisionOutcome::Unsupported);
    case K::Unreachable:
      co_return outcome_only(ProvisionOutcome::Unreachable);
    case K::TlsFailure:
      co_return outcome_only(ProvisionOutcome::TlsFailure);
  }
  // The expiry is unsigned but stored as signed; a value above the signed maximum is capped so
  // that it does not turn into a negative time.
  const auto expiry = static_cast<std::int64_t>(std::min(outcome.token->expires_at, kI64Max));
  const std::int64_t now_ms = engine->wall->now_ms();
  // The job gets its own copy of the token, and the one in the outcome is dropped before the wait
  // on the database.
  weftline_protocol::secret::SecretBytes token(std::span<const std::uint8_t>(outcome.token->token.bytes()));
  outcome.token.reset();
  auto storing = db::dbq::run_job(engine->pool, engine->db,
                              [u = url, tok = std::move(token), expiry, now_ms](db::StateDb& db) {
                                return db::dbq::relay_insert_provisioned(db, u, tok.bytes(), expiry, now_ms);
                              });
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(api::ApiError::from(stored.error()));
  // The manager is woken only after the row is stored, so it can find the new token. A false
  // result leads to a fresh lookup, which answers with the record that is there.
  if (*stored) {
    engine->manager->wake();
    co_return registered(info_of(*engine, url));
  }
  auto again = co_await load_info(engine, url);
  if (!again) co_return std::unexpected(std::move(again.error()));
  if (*again) co_return registered(std::move(**again));
  co_return std::unexpected(invalid(kEnteredTokenText));
}

// Removes the owner's in-flight entry however the owner's request ends.
struct InflightGuard {
  // A plain reference is enough because the engine pointer in the coroutine frame outlives this
  // guard.
  Provisioner& provisioner;
  std::string key;
  ~InflightGuard() {
    std::lock_guard lock(provisioner.inflight_mutex());
    provisioner.inflight_locked().erase(key);
  }
};

// Turns the variant sent through the watch back into the expected type that the request returns.
Answer answer_of(const ProvisionAnswer& a) {
  if (const auto* r = std::get_if<RelayProvisionResult>(&a)) return *r;
  return std::unexpected(std::get<api::ApiError>(a));
}

}  // namespace

RelayInfo info_of(relay::RelayEngine& engine, const std::string& url) {
  const relay::RelayKey key{url, std::nullopt};
  RelayInfo info;
  info.url = url;
  info.shared = false;
  // Status 2 alone counts as connected. A reason of 255 is left out of the answer.
  info.status = engine.manager->status(key) == 2 ? weftline_protocol::ipc::RelayLinkStatus::Connected
                                                 : weftline_protocol::ipc::RelayLinkStatus::Disconnected;
  if (auto r = engine.manager->reason(key); r && *r != 255) {
    info.reason = static_cast<weftline_protocol::ipc::RelayFailReason>(*r);
  }
  info.provision = engine.provisioner->state(url);
  return info;
}

boost::asio::awaitable<Answer> provision_relay(std::shared_ptr<relay::RelayEngine> engine, std::string url) {
  if (engine->kind == EngineKind::Browser && engine->host && engine->host->keeps_no_token &&
      engine->host->keeps_no_token())
    co_return std::unexpected(api::ApiError(ErrorCode::PolicyDenied, std::string(kKeepsNoTokenText)));
  if (!well_formed(url)) co_return std::unexpected(invalid(kUrlFormText));
  auto target = token_api::ApiTarget::from_relay_url(url);
  if (!target) {
    // An unsupported path is reported as an outcome, whereas other malformed relay URLs are
    // parameter errors.
    if (target.error() == token_api::UrlError::PathNotSupported) co_return outcome_only(ProvisionOutcome::Unsupported);
    co_return std::unexpected(invalid(kNotRelayUrlText));
  }
  auto looking = load_info(engine, url);
  if (auto first = decided(co_await std::move(looking))) co_return std::move(*first);

  auto& prov = *engine->provisioner;
  const auto key = db::dbq::record_key(url);
  std::optional<weftline_async::WatchReceiver<InflightValue>> joined;
  std::optional<weftline_async::WatchSender<InflightValue>> owner;
  {
    // Search and insertion share one lock, so two simultaneous requests cannot both become owner.
    // The block has no co_await, so the mutex is not held across a suspension.
    std::lock_guard lock(prov.inflight_mutex());
    auto& map = prov.inflight_locked();
    if (auto it = map.find(key); it != map.end()) {
      joined.emplace(it->second);
    } else {
      auto [tx, rx] = weftline_async::make_watch<InflightValue>(std::nullopt);
      map.emplace(key, std::move(rx));
      owner.emplace(std::move(tx));
    }
  }
  if (joined) {
    for (;;) {
      // The value is read before waiting, since the owner may have answered already.
      if (auto v = joined->borrow()) co_return answer_of(*v);
      const bool more = co_await joined->changed();
      // The sender is gone. One more read catches an answer sent just before it went; without one,
      // the owner ended early and the waiter reports Unreachable.
      if (!more) {
        if (auto v = joined->borrow()) co_return answer_of(*v);
        co_return outcome_only(ProvisionOutcome::Unreachable);
      }
    }
  }
  // Declared after the sender, the guard is destroyed first: the map entry goes before the channel
  // closes, so a new request cannot join a dead one. It also has to stay outside the locked block,
  // as its destructor takes the same mutex.
  InflightGuard guard{prov, key};
  // An earlier owner may have stored a token and left the map after the first lookup here. Without
  // this second look, the relay would be asked for another token.
  auto relooking = load_info(engine, url);
  auto second = decided(co_await std::move(relooking));
  Answer result = std::unexpected(api::ApiError{});
  if (second) {
    result = std::move(*second);
  } else {
    auto registering = register_token(engine, url, std::move(*target));
    result = co_await std::move(registering);
  }
  // Sent while the entry is still in the map, so a request that joins before the guard removes it
  // reads this answer at once.
  owner->send(result ? ProvisionAnswer(*result) : ProvisionAnswer(result.error()));
  co_return result;
}

}  // namespace weftline_core::engine::provision
