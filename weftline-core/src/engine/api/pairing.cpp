// The pairing methods: invite, join, confirm, cancel and list. The pairings themselves run in the
// pairing manager; these only check parameters, register and start a join, and shape answers.
#include "handlers.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"
#include "weftline_core/pairing/sqlite_store.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_protocol/fields.hpp"
#include "weftline_protocol/pairing_link.hpp"

namespace weftline_core::engine::api::handlers {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;
namespace fields = weftline_protocol::fields;
using weftline_protocol::cbor::Entry;
using weftline_protocol::cbor::Value;
using weftline_protocol::secret::SecretString;

namespace {

constexpr std::uint32_t kDefaultTtl = 180;
constexpr std::size_t kLinkMax = 2048;
constexpr std::string_view kNotALinkText = "not a pairing URI";
constexpr std::string_view kUnconfirmedRelayText = "the relay of this link is not confirmed";
constexpr pipc::IpcMinor kRelayClassMinor = 3;

// The link, held wiped from the moment it leaves the map.
std::expected<SecretString, ApiError> take_link(Params& p) {
  auto v = p.take(1);
  if (!v) return std::unexpected(ApiError::schema());
  auto* text = v->as_text();
  // A value of the wrong type, an empty text and one over 2048 bytes get the same schema refusal
  // as a missing one. The rejected value is wiped first, because it may still hold a link.
  if (text == nullptr || text->empty() || text->size() > kLinkMax) {
    v->wipe();
    return std::unexpected(ApiError::schema());
  }
  return SecretString(std::move(*text));
}

// With browser seams, a link's relay must be confirmed or configured here: the join would
// otherwise meet the inviter through a relay the user never accepted.
asio::awaitable<std::optional<ApiError>> check_link_relay(const std::shared_ptr<Inner>& inner,
                                                          const std::optional<std::string>& relay) {
  // Without browser seams, or when the link names no relay, there is nothing to confirm and the
  // join may go on. In this function nullopt means "allowed".
  if (!inner->seams || !relay) co_return std::nullopt;
  const auto origin = db::dbq::origin_of(*relay);
  // The gate is asked first, so a relay that is already confirmed costs no database read.
  if (origin && inner->relay_gate->is_confirmed(*origin)) co_return std::nullopt;
  if (origin) {
    auto reading = db::dbq::run_job(inner->pool, inner->db, [](db::StateDb& db) { return db::dbq::relays(db); });
    auto rows = co_await std::move(reading);
    if (!rows) co_return ApiError::from(rows.error());
    // Only relays stored without a peer count as configured here; one that belongs to a peer does
    // not vouch for this link. Both sides are compared through origin_of, not as raw URLs.
    for (const auto& [row, peer] : *rows)
      if (!peer && db::dbq::origin_of(row.url) == origin) co_return std::nullopt;
  }
  // Reached when no stored relay matches, and also when the link's relay yields no origin at all,
  // so an unusable address is denied and not let through.
  co_return ApiError(ErrorCode::PolicyDenied, std::string(kUnconfirmedRelayText));
}

}  // namespace

asio::awaitable<Outcome> pair_invite(ApiSession& s, Params p) {
  auto ttl = fields::take_opt_u32(p, 1);
  if (!ttl) co_return refuse(ApiError::from(ttl.error()));
  auto relay = fields::take_opt_bool(p, 2);
  if (!relay) co_return refuse(ApiError::from(relay.error()));
  // An omitted lifetime becomes 180. The relay flag stays optional, so the manager can tell an
  // omitted flag from an explicit false.
  auto inviting = pairing_mgr::pair_invite(s.inner(), ttl->value_or(kDefaultTtl), *relay);
  auto invited = co_await std::move(inviting);
  if (!invited) co_return refuse(std::move(invited.error()));
  std::vector<Entry> entries;
  entries.push_back({1, Value::bytes(std::span<const std::uint8_t>(invited->handle))});
  entries.push_back({2, Value::text(std::string(invited->link.view()))});
  entries.push_back({3, Value::uint(invited->expires_at_ms)});
  // The class is sent one higher than it is held, so class 0 goes out as 1. It is widened before
  // the addition, which therefore cannot wrap. Older sessions, and invites without a class, get no
  // key 4.
  if (s.minor() >= kRelayClassMinor && invited->relay_class != pairing_mgr::kNoClass)
    entries.push_back({4, Value::uint(std::uint64_t{invited->relay_class} + 1)});
  co_return answer(Value::map(std::move(entries)));
}

asio::awaitable<Outcome> pair_join(ApiSession& s, Params p) {
  auto text = take_link(p);
  if (!text) co_return refuse(std::move(text.error()));
  // The text is parsed before anything is looked up, and a malformed link is reported as an
  // invalid value, not as a schema error.
  auto link = weftline_protocol::uri::PairingUri::parse(text->view());
  if (!link) co_return refuse(ApiError::invalid(kNotALinkText));
  const auto inner = s.inner();
  auto checking = check_link_relay(inner, link->relay);
  if (auto refused = co_await std::move(checking)) co_return refuse(std::move(*refused));
  // Computed while the link is still whole, since the runner takes it over further down. The store
  // is asked about the hash, not about the value itself.
  const auto cap_hash = weftline_crypto::hash::blake2s({link->cap.bytes()});
  auto asking = inner->pairing_store->code_was_used(cap_hash, now_clamped());
  auto used = co_await std::move(asking);
  if (!used) co_return refuse(ApiError::from(used.error()));
  // A used code is refused before an id is drawn or a pairing is registered, so the attempt leaves
  // no entry in the manager.
  if (*used) co_return refuse(ApiError(ErrorCode::PairingConsumed));
  // From here on nothing waits: an abandoned request leaves nothing, a finished one a started join.
  auto id = pairing_mgr::PairingManager::new_id();
  if (!id) co_return refuse(std::move(id.error()));
  // The runner holds the receiving end, and the signal is sent last, once the manager has the
  // entry and the engine has the task. A start signal therefore cannot reach the join before its
  // entry exists.
  auto [start_tx, start_rx] = weftline_async::make_oneshot<std::monostate>();
  auto task = weftline_async::spawn(inner->runtime,
                                    inner->pairings->join_runner(inner, std::move(start_rx), *id, std::move(*link)));
  (void)inner->pairings->insert(*id, task, pairing_mgr::Role::Joiner, std::nullopt);
  // Takes the task over, so the manager's insert, which also needs it, has to come first.
  inner->spawn("pairing join", std::move(task));
  (void)start_tx.send(std::monostate{});
  co_return answer(Value::map({Entry{1, Value::bytes(std::span<const std::uint8_t>(*id))}}));
}

asio::awaitable<Outcome> pair_confirm(ApiSession& s, Params p) {
  auto id = fields::take_id16(p, 1);
  if (!id) co_return refuse(ApiError::from(id.error()));
  auto accept = fields::take_bool(p, 2);
  if (!accept) co_return refuse(ApiError::from(accept.error()));
  // Rejecting goes through the same call as accepting, with accept set to false. A failure, such
  // as one over the id, comes from the manager and is passed on unchanged.
  auto done = s.inner()->pairings->confirm(*id, *accept);
  if (!done) co_return refuse(std::move(done.error()));
  co_return no_result();
}

asio::awaitable<Outcome> pair_cancel(ApiSession& s, Params p) {
  auto id = fields::take_id16(p, 1);
  if (!id) co_return refuse(ApiError::from(id.error()));
  // Cancelling needs just the id and, like confirm, does not wait: the coroutine has no suspension
  // point between reading the parameter and answering.
  auto done = s.inner()->pairings->cancel(*id);
  if (!done) co_return refuse(std::move(done.error()));
  co_return no_result();
}

asio::awaitable<Outcome> pair_list(ApiSession& s, Params) {
  std::vector<Value> out;
  // Each record is encoded for the session's minor version. The list is not paged, and having no
  // pairings gives an empty array, not a refusal.
  for (const auto& info : s.inner()->pairings->list()) out.push_back(info.to_value_at(s.minor()));
  co_return answer(Value::array(std::move(out)));
}

}  // namespace weftline_core::engine::api::handlers
