/*
 * Reads and updates peer records in SQLite on behalf of sessions. The functions in `ops` do the
 * SQL on an open `StateDb`; the `SqlitePeerStore` coroutines pass them as jobs to `adaptor_`, or
 * call a ready-made adaptor operation, and await the result. Writes that change a peer's name,
 * discovery secret or relay are followed by a note through the adaptor, sent only after the job
 * has succeeded.
 */
#include "weftline_core/session/sqlite_store.hpp"

#include <limits>

#include "db/try.hpp"
#include "weftline_core/db/dbq/job.hpp"

namespace weftline_core::session::sqlite_store {

using db::StateError;

namespace sqlite = db::sqlite;

namespace {

// This is 2^63, the first value that no longer fits SQLite's signed 64-bit integer. Sequence
// numbers from here up are refused, since a cast would turn them negative and break the
// comparisons in SQL.
constexpr std::uint64_t kIntegerLimit = std::uint64_t{1} << 63;

StateError exceeds_integer() { return StateError::io_other(std::string(error::value_exceeds_integer_text)); }

// Unlike a sequence number, a time too large for the column is stored as the largest integer
// instead of failing the call.
std::int64_t clamp_i64(std::uint64_t v) {
  return v > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(v);
}

std::uint64_t non_negative(std::int64_t v) { return v < 0 ? 0 : static_cast<std::uint64_t>(v); }

// Binds the arguments in order to ?1, ?2 and so on, so their order at the call must match the
// numbers in the SQL. After the first failed bind the rest are skipped and that error is returned.
// The number of rows changed isn't looked at, so an UPDATE that matches no peer is no error here.
StateResult<void> exec(db::StateDb& d, std::string_view sql, auto&&... binds) {
  WL_SQL_LET(st, d.connection().prepare_cached(sql));
  int i = 1;
  auto bind_one = [&](const auto& v) -> sqlite::Result<void> { return st->bind(i++, v); };
  sqlite::Result<void> ok{};
  ((ok = ok ? bind_one(binds) : ok), ...);
  WL_SQL(ok);
  WL_SQL(st->execute());
  return {};
}

}  // namespace

namespace ops {

StateResult<std::optional<Key>> trusted_static_key(db::StateDb& d, const std::string& peer_id) {
  WL_SQL_LET(
      st, d.connection().prepare_cached("SELECT static_public FROM peers WHERE peer_id = ?1 AND status = 'trusted'"));
  WL_SQL(st->bind(1, std::string_view(peer_id)));
  WL_SQL_LET(row, st->step());
  if (!row) return std::nullopt;
  WL_SQL_LET(blob, st->column_blob(0));
  // A key of the wrong length counts as no key, and the check keeps a longer blob from running
  // past the end of `k`.
  if (blob.size() != 32) return std::nullopt;
  Key k{};
  std::copy(blob.begin(), blob.end(), k.begin());
  return k;
}

StateResult<void> touch_last_seen(db::StateDb& d, const std::string& peer_id, std::uint64_t wall_ms) {
  return exec(d, "UPDATE peers SET last_seen_at = ?1 WHERE peer_id = ?2", clamp_i64(wall_ms),
              std::string_view(peer_id));
}

StateResult<void> set_name_and_platform(db::StateDb& d, const std::string& peer_id, const std::string& name,
                                        std::uint8_t platform) {
  return exec(d, "UPDATE peers SET display_name = ?1, platform = ?2 WHERE peer_id = ?3", std::string_view(name),
              std::int64_t{platform}, std::string_view(peer_id));
}

StateResult<void> record_secrets_ack(db::StateDb& d, const std::string& peer_id, std::uint64_t seq) {
  if (seq >= kIntegerLimit) return std::unexpected(exceeds_integer());
  // The acknowledged number only moves forward and never passes the sequence stored in `meta`,
  // which counts as 0 when absent. With 4 acknowledged and a stored sequence of 7, an ack of 6 is
  // recorded, while 3 and 9 leave the row as it was.
  return exec(d,
              "UPDATE peers SET secrets_update_acked = ?1\n"
              "                 WHERE peer_id = ?2 AND ?1 > secrets_update_acked\n"
              "                   AND ?1 <= COALESCE((SELECT value FROM meta WHERE key = 'secrets_update_seq'), 0)",
              static_cast<std::int64_t>(seq), std::string_view(peer_id));
}

StateResult<AppliedUpdate> apply_secrets_update(db::StateDb& d, const std::string& peer_id, const SecretsUpdate& u) {
  if (u.sequence >= kIntegerLimit) return std::unexpected(exceeds_integer());
  std::optional<std::vector<std::uint8_t>> secret_enc;
  std::optional<std::vector<std::uint8_t>> token_enc;
  // Both values are sealed before the transaction begins, so a failure here returns with no row
  // touched.
  if (u.secret) {
    WL_TRY_LET(s, d.seal("peers", "discovery_secret_enc", peer_id, u.secret->bytes()));
    secret_enc = std::move(s);
  }
  if (u.relay) {
    WL_TRY_LET(s, d.seal("peers", "supplied_relay_token_enc", peer_id, u.relay->token.bytes()));
    token_enc = std::move(s);
  }
  auto& c = d.connection();
  // The sequence check and the updates share one transaction, so a new secret, the relay and the
  // applied number are committed together. The returns above the commit leave without committing.
  WL_SQL_LET(tx, sqlite::Transaction::begin(c));
  std::int64_t applied = 0;
  std::optional<std::string> stored_url;
  {
    WL_SQL_LET(
        st, c.prepare_cached("SELECT peer_update_applied, supplied_relay_url, status FROM peers WHERE peer_id = ?1"));
    WL_SQL(st->bind(1, std::string_view(peer_id)));
    WL_SQL_LET(row, st->step());
    if (!row) return std::unexpected(StateError::io_other("unknown peer"));
    WL_SQL_LET(a, st->column_int(0));
    WL_SQL_LET(url, st->column_opt_text(1));
    WL_SQL_LET(status, st->column_text(2));
    applied = a;
    stored_url = std::move(url);
    // An update that was already applied, or one for a revoked peer, writes nothing and reports
    // the stored number. With 5 applied, a repeat of 5 returns 5 and false, and 6 goes on. The
    // cast fits because of the limit check at the top.
    if (static_cast<std::int64_t>(u.sequence) <= applied || status == "revoked") {
      return AppliedUpdate{non_negative(applied), false};
    }
  }
  if (secret_enc) {
    WL_TRY(exec(d, "UPDATE peers SET discovery_secret_enc = ?1 WHERE peer_id = ?2",
                std::span<const std::uint8_t>(*secret_enc), std::string_view(peer_id)));
  }
  bool changed = false;
  if (u.relay) {
    // Only a different URL, or a first one, counts as changed. A new token under the same URL is
    // stored but reported as unchanged, and so is a removal.
    changed = !stored_url || *stored_url != u.relay->url;
    WL_TRY(exec(d, "UPDATE peers SET supplied_relay_url = ?1, supplied_relay_token_enc = ?2 WHERE peer_id = ?3",
                std::string_view(u.relay->url), std::span<const std::uint8_t>(*token_enc), std::string_view(peer_id)));
  } else if (u.relay_removed) {
    // Reached only when the update brings no relay, so a supplied relay wins over the removal
    // flag. URL and token are cleared together.
    WL_TRY(exec(d, "UPDATE peers SET supplied_relay_url = NULL, supplied_relay_token_enc = NULL WHERE peer_id = ?1",
                std::string_view(peer_id)));
  }
  // The number is stored even when the update carried neither secret nor relay; otherwise the same
  // update would pass the check above again.
  WL_TRY(exec(d, "UPDATE peers SET peer_update_applied = ?1 WHERE peer_id = ?2", static_cast<std::int64_t>(u.sequence),
              std::string_view(peer_id)));
  WL_SQL(tx.commit());
  return AppliedUpdate{u.sequence, changed};
}

}  // namespace ops

boost::asio::awaitable<StateResult<std::optional<std::pair<std::string, PeerStatus>>>>
SqlitePeerStore::peer_by_static_key(Key key) {
  auto w = adaptor_.peer_by_static_key(key);
  auto r = co_await std::move(w);
  if (!r) co_return std::unexpected(std::move(r.error()));
  // An unknown key is a success with no value, so callers can tell it from a database error. The
  // status is handed on as it is, and callers must look at it themselves.
  if (!*r) co_return std::nullopt;
  co_return std::pair{std::move((*r)->peer_id), (*r)->status};
}

boost::asio::awaitable<StateResult<std::optional<Key>>> SqlitePeerStore::trusted_static_key(std::string peer_id) {
  // The job owns its copy of the peer id, so it doesn't refer to this coroutine's parameters.
  auto w = adaptor_.run([p = std::move(peer_id)](db::StateDb& d) { return ops::trusted_static_key(d, p); });
  co_return co_await std::move(w);
}

boost::asio::awaitable<StateResult<void>> SqlitePeerStore::mark_needs_repair(std::string peer_id) {
  auto w = adaptor_.mark_needs_repair(std::move(peer_id));
  co_return co_await std::move(w);
}

boost::asio::awaitable<StateResult<void>> SqlitePeerStore::touch_last_seen(std::string peer_id, std::uint64_t wall_ms) {
  auto w =
      adaptor_.run([p = std::move(peer_id), wall_ms](db::StateDb& d) { return ops::touch_last_seen(d, p, wall_ms); });
  co_return co_await std::move(w);
}

boost::asio::awaitable<StateResult<void>> SqlitePeerStore::set_name_and_platform(std::string peer_id, std::string name,
                                                                                 std::uint8_t platform) {
  // Copied before `peer_id` is moved into the job, because the note below needs it.
  const std::string peer = peer_id;
  auto w = adaptor_.run([p = std::move(peer_id), n = std::move(name), platform](db::StateDb& d) {
    return ops::set_name_and_platform(d, p, n, platform);
  });
  auto r = co_await std::move(w);
  if (r) adaptor_.note(NoteKind::NameAndPlatform, peer);
  co_return r;
}

boost::asio::awaitable<StateResult<std::optional<SecretsToShare>>> SqlitePeerStore::secrets_to_share(
    std::string peer_id) {
  auto w = adaptor_.secrets_to_share(std::move(peer_id));
  co_return co_await std::move(w);
}

boost::asio::awaitable<StateResult<void>> SqlitePeerStore::record_secrets_ack(std::string peer_id, std::uint64_t seq) {
  // Refuses the number before a job is handed over; `ops` checks again for callers that go to it
  // directly.
  if (seq >= kIntegerLimit) co_return std::unexpected(exceeds_integer());
  auto w = adaptor_.run([p = std::move(peer_id), seq](db::StateDb& d) { return ops::record_secrets_ack(d, p, seq); });
  co_return co_await std::move(w);
}

boost::asio::awaitable<StateResult<AppliedUpdate>> SqlitePeerStore::apply_secrets_update(std::string peer_id,
                                                                                         SecretsUpdate update) {
  if (update.sequence >= kIntegerLimit) co_return std::unexpected(exceeds_integer());
  const std::string peer = peer_id;
  // Both flags are read now because the update is moved into the job below.
  const bool had_secret = update.secret.has_value();
  const bool relay_news = update.relay.has_value() || update.relay_removed;
  auto w = adaptor_.run(
      [p = std::move(peer_id), u = std::move(update)](db::StateDb& d) { return ops::apply_secrets_update(d, p, u); });
  auto r = co_await std::move(w);
  // The notes follow what the update carried, not the `changed` result: a new token under an
  // unchanged URL still gives a relay note.
  if (r) {
    if (had_secret) adaptor_.note(NoteKind::DiscoverySecret, peer);
    if (relay_news) adaptor_.note(NoteKind::Relay, peer);
  }
  co_return r;
}

}  // namespace weftline_core::session::sqlite_store
