// relay.list, relay.add and relay.remove over the stored relays, and the secrets update that
// follows a change of what this device shares with its peers.
#include "handlers.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/engine/relay_gate.hpp"

namespace weftline_core::engine::api::handlers {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;
namespace fields = weftline_protocol::fields;
using weftline_protocol::cbor::Value;
using weftline_protocol::secret::SecretBytes;

namespace {

// Each change to the stored relays runs as a small job object on the blocking pool while its
// handler awaits it. Add and remove cancel provisioning of the URL on both sides of that write;
// when the store reports a change that matters to peers, relays_changed passes it on, and the live
// relay part is woken last. `inner->relays` can be null: list, add and remove then work from the
// database alone, while provisioning is refused.
constexpr std::string_view kSchemeText = "a relay URL must be wss://";
constexpr std::string_view kQueryText = "a relay URL must not have a query or a fragment";
constexpr std::string_view kScheme = "wss://";
constexpr std::size_t kUrlMax = 255;
constexpr std::size_t kTokenMin = 16;
constexpr std::size_t kTokenMax = 64;

struct RelaysJob {
  auto operator()(db::StateDb& db) const { return db::dbq::relays(db); }
};
// Owns its URL and token, so both stay valid while the handler is suspended. `shared` keeps three
// cases apart: true, false and not given.
struct AddJob {
  std::string url;
  SecretBytes token;
  std::optional<bool> shared;
  std::int64_t now;
  auto operator()(db::StateDb& db) const { return db::dbq::relay_add(db, url, token.bytes(), shared, now); }
};
struct RemoveJob {
  std::string url;
  auto operator()(db::StateDb& db) const { return db::dbq::relay_remove(db, url); }
};
struct TrustedJob {
  auto operator()(db::StateDb& db) const { return db::dbq::trusted_peer_ids(db); }
};

// A URL that could never be dialed: white space or a control character anywhere, or an
// authority the relay gate cannot read.
bool undialable(std::string_view url) {
  // Bytes are read as unsigned: with a signed char, a UTF-8 byte such as 0xC3 would be negative
  // and count as a control character.
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7F) return true;
  return !db::dbq::origin_of(url).has_value();
}

// The token, wiped when the request ends on any path.
std::expected<SecretBytes, ApiError> take_token(Params& p) {
  auto v = p.take(2);
  if (!v) return std::unexpected(ApiError::schema());
  auto* bytes = v->as_bytes();
  // Both bounds are inclusive: 16 and 64 bytes pass, 15 and 65 do not.
  if (bytes == nullptr || bytes->size() < kTokenMin || bytes->size() > kTokenMax) {
    // The value has left `p`, whose own wipe no longer covers it, so a refused token is wiped
    // here.
    v->wipe();
    return std::unexpected(ApiError::schema());
  }
  return SecretBytes(std::move(*bytes));
}

}  // namespace

// `inner` is taken by value so that the coroutine keeps it alive while suspended. A failed read
// ends it before a peer is told or a dialer woken, and the caller then refuses although its own
// write has already run.
asio::awaitable<std::expected<void, ApiError>> relays_changed(std::shared_ptr<Inner> inner) {
  auto reading = db::dbq::run_job(inner->pool, inner->db, TrustedJob{});
  auto ids = co_await std::move(reading);
  if (!ids) co_return std::unexpected(ApiError::from(ids.error()));
  if (inner->hub)
    for (auto& id : *ids) inner->hub->secrets_changed(std::move(id));
  // A dial task that found nothing to try sleeps until woken: a relay may give it a way now.
  inner->wake_all_dialers();
  co_return std::expected<void, ApiError>{};
}

asio::awaitable<Outcome> relay_list(ApiSession& s, Params) {
  const auto inner = s.inner();
  auto reading = db::dbq::run_job(inner->pool, inner->db, RelaysJob{}, {.report_success = true});
  auto rows = co_await std::move(reading);
  if (!rows) co_return refuse(ApiError::from(rows.error()));
  std::vector<Value> out;
  out.reserve(rows->size());
  for (auto& [row, peer] : *rows) {
    pipc::RelayInfo info;
    info.url = row.url;
    // A row that came from a peer is never shown as shared, whatever the row itself says.
    info.shared = !peer && row.shared;
    if (inner->relays) {
      info.status = inner->relays->status(row.url, peer);
      info.reason = inner->relays->reason(row.url, peer);
      // Only this device's own rows report provisioning. The live part gives the state when it
      // exists; without it a provisioned row counts as Ok.
      if (!peer && row.provisioned) info.provision = inner->relays->provision_state(row.url);
    } else if (!peer && row.provisioned) {
      info.provision = pipc::ProvisionState::Ok;
    }
    if (peer) info.supplied_by = pipc::PeerId{*peer};
    out.push_back(info.to_value_at(s.minor()));
  }
  co_return answer(Value::array(std::move(out)));
}

asio::awaitable<Outcome> relay_add(ApiSession& s, Params p) {
  auto url = fields::take_text_range(p, 1, 1, kUrlMax);
  if (!url) co_return refuse(ApiError::from(url.error()));
  auto token = take_token(p);
  if (!token) co_return refuse(std::move(token.error()));
  auto shared = fields::take_opt_bool(p, 3);
  if (!shared) co_return refuse(ApiError::from(shared.error()));
  const std::string_view u = *url;
  if (u.size() <= kScheme.size() || !u.starts_with(kScheme)) co_return refuse(ApiError::invalid(kSchemeText));
  if (u.find_first_of("?#") != std::string_view::npos) co_return refuse(ApiError::invalid(kQueryText));
  if (undialable(u)) co_return refuse(ApiError::invalid(kSchemeText));
  const auto inner = s.inner();
  const auto now = now_clamped();
  if (inner->relays) inner->relays->provision_cancel(*url);
  // The URL is copied because the cancel after the write still needs it; the token is moved.
  auto adding = db::dbq::run_job(inner->pool, inner->db, AddJob{*url, std::move(*token), *shared, now},
                             {.report_success = true});
  auto changed = co_await std::move(adding);
  if (!changed) co_return refuse(ApiError::from(changed.error()));
  // Repeated because the handler was suspended during the write, when another request could have
  // started provisioning the same URL.
  if (inner->relays) inner->relays->provision_cancel(*url);
  if (*changed) {
    auto telling = relays_changed(inner);
    auto told = co_await std::move(telling);
    if (!told) co_return refuse(std::move(told.error()));
  }
  if (inner->relays) inner->relays->wake();
  co_return no_result();
}

asio::awaitable<Outcome> relay_remove(ApiSession& s, Params p) {
  auto url = fields::take_text_range(p, 1, 1, kUrlMax);
  if (!url) co_return refuse(ApiError::from(url.error()));
  const auto inner = s.inner();
  if (inner->relays) inner->relays->provision_cancel(*url);
  auto removing = db::dbq::run_job(inner->pool, inner->db, RemoveJob{*url}, {.report_success = true});
  auto removed = co_await std::move(removing);
  // Runs ahead of the result checks, so it also happens when the removal failed or found no row.
  if (inner->relays) inner->relays->provision_cancel(*url);
  if (!removed) co_return refuse(ApiError::from(removed.error()));
  // The result has three layers: an error is a failed job, an empty optional is a URL with no row,
  // and the inner bool decides whether peers are told.
  if (!*removed) co_return refuse(ApiError::not_found());
  if (**removed) {
    auto telling = relays_changed(inner);
    auto told = co_await std::move(telling);
    if (!told) co_return refuse(std::move(told.error()));
  }
  if (inner->relays) inner->relays->wake();
  co_return no_result();
}

asio::awaitable<Outcome> relay_provision(ApiSession& s, Params p) {
  auto url = fields::take_text_range(p, 1, 1, kUrlMax);
  if (!url) co_return refuse(ApiError::from(url.error()));
  const auto inner = s.inner();
  // Checked after the URL, so a malformed parameter gets its own error even where provisioning
  // does not exist.
  if (!inner->relays) co_return refuse(ApiError::unknown_method());
  auto provisioning = inner->relays->provision(std::move(*url));
  auto result = co_await std::move(provisioning);
  if (!result) co_return refuse(std::move(result.error()));
  inner->wake_all_dialers();
  co_return answer(result->to_value());
}

}  // namespace weftline_core::engine::api::handlers
