/*
 * Looks up peers by key, marks them for repair and gathers the secrets a trusted peer has not yet
 * acknowledged. The free functions do the SQL on a StateDb; the StoreAdaptor methods of the same
 * names wrap them in jobs, hand these to run and return awaitables. Marking a peer also sends a
 * note through notes_ once its job has succeeded.
 */
#include "weftline_core/db/dbq/stores.hpp"

#include <algorithm>

#include "db/try.hpp"

namespace weftline_core::db::dbq::stores {

namespace {

using weftline_protocol::secret::Secret;
using weftline_protocol::secret::SecretBytes;

// Unknown text gives nullopt, which peer_by_static_key turns into "no such peer" rather than an
// error.
std::optional<PeerStatus> status_of(std::string_view text) {
  if (text == "trusted") return PeerStatus::Trusted;
  if (text == "revoked") return PeerStatus::Revoked;
  if (text == "needs_repair") return PeerStatus::NeedsRepair;
  return std::nullopt;
}

// A sealed BLOB column opened under its place, or the authentication failure.
db::StateResult<SecretBytes> open_blob(db::StateDb& db, const db::sqlite::Statement& st, int column,
                                       std::string_view table, std::string_view col, std::string_view row) {
  if (st.column_type(column) != db::sqlite::Type::Blob) return std::unexpected(db::StateError::authentication_failed());
  auto plain = db.open_sealed(table, col, row, st.column_blob_view(column));
  if (!plain) return std::unexpected(db::StateError::authentication_failed());
  return std::move(*plain);
}

}  // namespace

db::StateResult<std::optional<PeerMatch>> peer_by_static_key(db::StateDb& db,
                                                             std::span<const std::uint8_t, 32> static_public) {
  WL_SQL_LET(st, db.connection().prepare_cached("SELECT peer_id, status FROM peers WHERE static_public = ?1"));
  WL_SQL(st->bind(1, std::span<const std::uint8_t>(static_public)));
  WL_SQL_LET(row, st->step());
  if (!row) return std::optional<PeerMatch>{};
  WL_SQL_LET(peer_id, st->column_text(0));
  WL_SQL_LET(status_text, st->column_text(1));
  const auto status = status_of(status_text);
  if (!status) return std::optional<PeerMatch>{};
  return std::optional<PeerMatch>(PeerMatch{std::move(peer_id), *status});
}

// The status filter lets only a trusted peer change, so a revoked one stays revoked. Success means
// the statement ran, not that a row changed.
db::StateResult<void> mark_needs_repair(db::StateDb& db, std::string_view peer_id) {
  WL_SQL_LET(st, db.connection().prepare_cached(
                     "UPDATE peers SET status = 'needs_repair' WHERE peer_id = ?1 AND status = 'trusted'"));
  WL_SQL(st->bind(1, peer_id));
  WL_SQL(st->execute());
  return {};
}

// Returns nullopt for a peer that is not trusted or has caught up. With the counter at 5, a peer
// at 5 gets nothing and a peer at 4 gets sequence 5. The content is the present state, not a list
// of changes, so a peer at 2 gets the same as one at 4.
db::StateResult<std::optional<SecretsToShare>> secrets_to_share(db::StateDb& db, std::string_view peer_id) {
  auto& c = db.connection();
  // Stays 0 until bump_update_seq has created the row, so a peer with 0 acknowledged is due
  // nothing before then.
  std::int64_t sequence = 0;
  {
    WL_SQL_LET(st, c.prepare_cached("SELECT value FROM meta WHERE key = 'secrets_update_seq'"));
    WL_SQL_LET(row, st->step());
    if (row) {
      WL_SQL_LET(v, st->column_int(0));
      sequence = v;
    }
  }
  {
    WL_SQL_LET(st, c.prepare_cached("SELECT secrets_update_acked FROM peers WHERE peer_id = ?1 AND status = 'trusted'"));
    WL_SQL(st->bind(1, peer_id));
    WL_SQL_LET(row, st->step());
    if (!row) return std::optional<SecretsToShare>{};
    WL_SQL_LET(acked, st->column_int(0));
    if (acked >= sequence) return std::optional<SecretsToShare>{};
  }

  SecretsToShare out;
  // A negative stored value would turn into a huge number in the unsigned cast, so it is raised to
  // 0 first.
  out.sequence = static_cast<std::uint64_t>(std::max<std::int64_t>(sequence, 0));
  {
    WL_SQL_LET(st, c.prepare_cached("SELECT value FROM meta WHERE key = 'discovery_secret_enc'"));
    WL_SQL_LET(row, st->step());
    if (row) {
      WL_TRY_LET(plain, open_blob(db, *st, 0, "meta", "value", "discovery_secret_enc"));
      // The fixed-size span below needs 32 bytes to read, so any other length is reported as a
      // failed opening.
      if (plain.size() != 32) return std::unexpected(db::StateError::authentication_failed());
      out.secret.emplace(std::span<const std::uint8_t, 32>(plain.data(), 32));
    }
  }
  {
    // Only the first row is used; relay_add clears the flag on other rows whenever it shares one.
    WL_SQL_LET(st, c.prepare_cached("SELECT id, url, access_token_enc FROM relays WHERE shared = 1"));
    WL_SQL_LET(row, st->step());
    if (row) {
      WL_SQL_LET(id, st->column_int(0));
      WL_SQL_LET(url, st->column_text(1));
      WL_TRY_LET(token, open_blob(db, *st, 2, "relays", "access_token_enc", std::to_string(id)));
      out.relay.emplace(weftline_protocol::fields::RelayEntry{std::move(url), std::move(token)});
    }
  }
  // Also true if no relay was ever shared: it states that none is shared now.
  out.relay_removed = !out.relay.has_value();
  return std::optional<SecretsToShare>(std::move(out));
}

// The jobs are built outside coroutines (GCC 12 mishandles lambda captures of coroutine
// parameters); only the note after mark_needs_repair needs a coroutine of its own.

namespace {

// Waits for the job and sends the note only on success; the job's result is passed on either way.
// The parameters are taken by value because the coroutine can outlive the call that made it. A
// note that cannot be queued is dropped without changing the result.
boost::asio::awaitable<db::StateResult<void>> note_after(boost::asio::awaitable<db::StateResult<void>> job,
                                                         weftline_async::Sender<StoreNote> notes, std::string peer_id) {
  auto result = co_await std::move(job);
  if (result) (void)notes.try_send(StoreNote{NoteKind::NeedsRepair, std::move(peer_id)});
  co_return result;
}

}  // namespace

boost::asio::awaitable<db::StateResult<std::optional<PeerMatch>>> StoreAdaptor::peer_by_static_key(
    std::array<std::uint8_t, 32> static_public) {
  // The key is captured by value, so the job does not depend on the lifetime of this call's
  // argument.
  return run([static_public](db::StateDb& db) { return db::dbq::stores::peer_by_static_key(db, static_public); });
}

boost::asio::awaitable<db::StateResult<void>> StoreAdaptor::mark_needs_repair(std::string peer_id) {
  // Copied rather than moved into the job, because the note below still needs peer_id.
  auto job = run([peer_id](db::StateDb& db) { return db::dbq::stores::mark_needs_repair(db, peer_id); });
  return note_after(std::move(job), notes_, std::move(peer_id));
}

boost::asio::awaitable<db::StateResult<std::optional<SecretsToShare>>> StoreAdaptor::secrets_to_share(
    std::string peer_id) {
  return run(
      [peer_id = std::move(peer_id)](db::StateDb& db) { return db::dbq::stores::secrets_to_share(db, peer_id); });
}

// Does not wait for room in the channel, and a note that cannot be sent is lost without the caller
// being told.
void StoreAdaptor::note(NoteKind kind, std::string peer_id) {
  (void)notes_.try_send(StoreNote{kind, std::move(peer_id)});
}

}  // namespace weftline_core::db::dbq::stores
