// The peer methods: list, get, revoke, policy and alias of the paired peers in state.db.
#include <limits>

#include "handlers.hpp"
#include "weftline_core/engine/api/paging.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/db/names.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::engine::api::handlers {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;
namespace fields = weftline_protocol::fields;
using weftline_protocol::cbor::Value;

namespace {

constexpr std::string_view kAliasText = "alias must be at most 64 bytes";
constexpr std::size_t kAliasMax = 64;
constexpr std::size_t kCursorTimeBytes = 8;

// The jobs in this group own their arguments, because they run on the pool and must not refer back
// into a handler's frame.
struct PageJob {
  std::optional<std::pair<std::int64_t, std::string>> after;
  std::uint32_t count;
  auto operator()(db::StateDb& db) const { return db::dbq::peer_page(db, after, count); }
};
struct PeerJob {
  std::string id;
  auto operator()(db::StateDb& db) const { return db::dbq::peer(db, id); }
};
struct RevokeJob {
  std::string id;
  std::int64_t now;
  auto operator()(db::StateDb& db) const { return db::dbq::revoke(db, id, now); }
};
struct PolicyJob {
  std::string id;
  pipc::PeerPolicy policy;
  auto operator()(db::StateDb& db) const { return db::dbq::set_policy(db, id, policy); }
};
struct AliasJob {
  std::string id;
  std::optional<std::string> alias;
  auto operator()(db::StateDb& db) const { return db::names::set_alias(db, id, alias); }
};
struct TrustedJob {
  auto operator()(db::StateDb& db) const { return db::dbq::trusted_peer_ids(db); }
};

std::expected<std::string, ApiError> take_peer_id(Params& p) {
  // The minimum and maximum are the same, so an id of 31 or 33 bytes is refused before the
  // database is asked.
  auto id = fields::take_text_range(p, 1, kPeerIdLen, kPeerIdLen);
  if (!id) return std::unexpected(ApiError::from(id.error()));
  return std::move(*id);
}

// A limit has two optional layers: the field may be absent, or present without a bound, and both
// fit. A bound fits up to 9223372036854775807; one more would not go into a signed 64-bit column.
bool fits_integer(const std::optional<pipc::ByteLimit>& limit) {
  return !limit || !*limit || **limit <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
}

}  // namespace

asio::awaitable<std::expected<db::dbq::PeerRow, ApiError>> load_peer(std::shared_ptr<Inner> inner, std::string id) {
  auto reading = db::dbq::run_job(inner->pool, inner->db, PeerJob{std::move(id)});
  auto row = co_await std::move(reading);
  // A failed query and a missing row are separate cases: the first keeps the database's error, the
  // second becomes not found.
  if (!row) co_return std::unexpected(ApiError::from(row.error()));
  if (!*row) co_return std::unexpected(ApiError::not_found());
  co_return std::move(**row);
}

asio::awaitable<Outcome> peer_list(ApiSession& s, Params p) {
  auto page = page_params(p);
  if (!page) co_return refuse(std::move(page.error()));
  std::optional<std::pair<std::int64_t, std::string>> cursor;
  if (page->cursor) {
    const auto& c = *page->cursor;
    // page_params has already ruled out an empty cursor, but the time needs eight bytes. Whatever
    // follows them is taken as the peer id, without a length check.
    if (c.size() < kCursorTimeBytes) co_return refuse(ApiError::invalid(kInvalidCursorText));
    std::uint64_t bits = 0;
    // Inverse of peer_cursor: each step shifts the earlier bytes up and appends the next, so a
    // tail of 1, 2 becomes 258. The cast to signed then restores negative times.
    for (std::size_t i = 0; i < kCursorTimeBytes; ++i) bits = (bits << 8) | c[i];
    cursor.emplace(static_cast<std::int64_t>(bits), std::string(c.begin() + kCursorTimeBytes, c.end()));
  }
  const auto minor = s.minor();
  const auto inner = s.inner();
  // One row past the limit tells whether a next page exists.
  auto reading = db::dbq::run_job(inner->pool, inner->db, PageJob{std::move(cursor), page->limit + 1});
  auto rows = co_await std::move(reading);
  if (!rows) co_return refuse(ApiError::from(rows.error()));
  const auto& all = *rows;
  // The lambdas borrow the rows and other locals from this frame, which works because fill_page
  // calls them before it returns. With a limit of 2 and three rows read, rows 0 and 1 are encoded,
  // and the third just causes a cursor to be added.
  co_return answer(fill_page(
      all.size(), page->limit, [&](std::size_t i) { return inner->peer_info(all[i]).to_value_at(minor); },
      [&](std::size_t i) { return peer_cursor(all[i].paired_at, all[i].peer_id); }));
}

asio::awaitable<Outcome> peer_get(ApiSession& s, Params p) {
  auto id = take_peer_id(p);
  if (!id) co_return refuse(std::move(id.error()));
  auto loading = load_peer(s.inner(), std::move(*id));
  auto row = co_await std::move(loading);
  if (!row) co_return refuse(std::move(row.error()));
  co_return answer(s.inner()->peer_info(*row).to_value_at(s.minor()));
}

asio::awaitable<Outcome> peer_revoke(ApiSession& s, Params p) {
  auto id = take_peer_id(p);
  if (!id) co_return refuse(std::move(id.error()));
  const auto inner = s.inner();
  auto loading = load_peer(inner, *id);
  auto row = co_await std::move(loading);
  if (!row) co_return refuse(std::move(row.error()));
  // Revoking twice succeeds without repeating the work below, so a client may retry after losing
  // the first answer.
  if (row->status == db::dbq::PeerStatus::Revoked) co_return no_result();
  auto revoking = db::dbq::run_job(inner->pool, inner->db, RevokeJob{*id, now_clamped()}, {.report_success = true});
  auto revoked = co_await std::move(revoking);
  if (!revoked) co_return refuse(ApiError::from(revoked.error()));
  // Still possible after load_peer found the row, because the two are separate jobs and the row
  // can change between them.
  if (!*revoked) co_return refuse(ApiError::not_found());
  // Committed: from here on nothing turns the answer into an error.
  if (inner->transfers) {
    // If the listing fails, the cancellations are skipped, and the result of each cancel is
    // ignored, since the revocation itself already stands.
    auto listing = inner->transfers->active_transfers();
    auto active = co_await std::move(listing);
    if (active) {
      for (const auto& t : *active) {
        if (t.peer_id.text != *id) continue;
        // The listing and the cancel call use different direction enums, so the value is
        // translated here.
        const auto side = t.direction == pipc::Direction::Incoming ? seams::Direction::Incoming
                                                                    : seams::Direction::Outgoing;
        auto cancelling = inner->transfers->cancel(side, *id, t.transfer_id.bytes);
        (void)co_await std::move(cancelling);
      }
    }
  }
  // The revocation is already stored when the peer's connections are closed, and the error code
  // tells the other side why.
  if (inner->hub) inner->hub->close_peer(*id, static_cast<std::uint32_t>(ErrorCode::PeerNotTrusted));
  if (inner->relays) inner->relays->wake();
  if (auto discovery = inner->discovery_handle()) {
    // A successful revoke also hands back the secret that discovery is to use from now on. It is
    // moved out here, so the result must not be read again afterwards.
    auto sending = discovery->set_own_secret(std::move(**revoked));
    co_await std::move(sending);
  }
  auto refreshing = Inner::refresh_discovery(inner);
  co_await std::move(refreshing);
  // Read after the commit, so the list reflects the revocation. The peers that are still trusted
  // are then marked for a secrets update; if the read fails, this step is skipped.
  auto trusted_reading = db::dbq::run_job(inner->pool, inner->db, TrustedJob{});
  auto trusted = co_await std::move(trusted_reading);
  if (trusted && inner->hub)
    for (auto& other : *trusted) inner->hub->secrets_changed(std::move(other));
  auto publishing = Inner::publish_peer(inner, *id);
  co_await std::move(publishing);
  co_return no_result();
}

asio::awaitable<Outcome> peer_set_policy(ApiSession& s, Params p) {
  auto id = take_peer_id(p);
  if (!id) co_return refuse(std::move(id.error()));
  auto policy = fields::take_record(p, 2, pipc::PeerPolicy::from_value);
  if (!policy) co_return refuse(ApiError::from(policy.error()));
  // A limit SQLite cannot hold is the client's fault, not the database's.
  if (!fits_integer(policy->max_file_size) || !fits_integer(policy->max_incomplete_bytes))
    co_return refuse(ApiError::schema());
  const auto inner = s.inner();
  auto writing = db::dbq::run_job(inner->pool, inner->db, PolicyJob{*id, *policy}, {.report_success = true});
  auto written = co_await std::move(writing);
  if (!written) co_return refuse(ApiError::from(written.error()));
  // There is no load_peer beforehand: the write itself reports whether the peer exists, which
  // saves a query and leaves no gap between check and change.
  if (!*written) co_return refuse(ApiError::not_found());
  // Published only after a successful write, so a refused change triggers no peer update.
  auto publishing = Inner::publish_peer(inner, *id);
  co_await std::move(publishing);
  co_return no_result();
}

asio::awaitable<Outcome> peer_rename(ApiSession& s, Params p) {
  auto id = take_peer_id(p);
  if (!id) co_return refuse(std::move(id.error()));
  auto text = fields::take_text_range(p, 2, 0, kAliasMax);
  if (!text) co_return refuse(ApiError::from(text.error()));
  std::optional<std::string> alias;
  // An empty text is valid and leaves the alias unset, so nullopt, not an empty string, goes to
  // the store.
  if (!text->empty()) {
    alias = weftline_protocol::text::nfc(*text);
    // Checked again because normalising can lengthen a text. U+0958 takes three bytes, but its NFC
    // form takes six, so twenty of them pass the first check at 60 bytes and fail here at 120.
    if (alias->size() > kAliasMax) co_return refuse(ApiError::invalid(kAliasText));
  }
  const auto inner = s.inner();
  // The alias is moved into the job but the id is copied, because publishing still needs it
  // afterwards.
  auto writing = db::dbq::run_job(inner->pool, inner->db, AliasJob{*id, std::move(alias)}, {.report_success = true});
  auto written = co_await std::move(writing);
  if (!written) co_return refuse(ApiError::from(written.error()));
  if (!*written) co_return refuse(ApiError::not_found());
  auto publishing = Inner::publish_peer(inner, *id);
  co_await std::move(publishing);
  co_return no_result();
}

}  // namespace weftline_core::engine::api::handlers
