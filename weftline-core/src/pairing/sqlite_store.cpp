/*
 * Keeps pairing state in SQLite: the pairing codes already used, this device's own secrets to hand
 * out, and the peers it trusts. The functions in store_ops do the SQL synchronously on a database
 * handle. Small job structs carry their arguments to run_job, and the store's coroutines await the
 * answer. Recording a used code can instead go to a ledger callback, which then replaces the
 * database for that one step.
 */
#include "weftline_core/pairing/sqlite_store.hpp"

#include <limits>

#include "db/try.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/db/dbq/meta.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::pairing {

// Adds the lifetime but stops at the largest value. The test subtracts from the maximum, so the
// sum itself cannot overflow: a time 1 ms below the maximum yields the maximum rather than a
// negative expiry.
std::int64_t used_code_expiry(std::int64_t now_ms) noexcept {
  if (now_ms > std::numeric_limits<std::int64_t>::max() - kCapabilityTtlMs) return std::numeric_limits<std::int64_t>::max();
  return now_ms + kCapabilityTtlMs;
}

namespace store_ops {

namespace {
using Blob = std::span<const std::uint8_t>;
}  // namespace

// A code counts as used while its expiry lies strictly after now. With an expiry of 1000 it is
// used at 999 and no longer at 1000, the same edge at which record_used_code purges it.
db::StateResult<bool> code_was_used(db::StateDb& db, const Key32& cap_hash, std::int64_t now) {
  WL_SQL_LET(st, db.connection().prepare_cached(
                     "SELECT EXISTS(SELECT 1 FROM used_pairing_codes WHERE cap_hash = ?1 AND expires_at > ?2)"));
  WL_SQL(st->bind(1, Blob(cap_hash)));
  WL_SQL(st->bind(2, now));
  // EXISTS yields one row whether or not the code is found, so a row is required here.
  WL_SQL(st->step_row());
  WL_SQL_LET(found, st->column_int(0));
  return found != 0;
}

// Returns true if this call entered the code and false if an unexpired entry was there already.
// The insert itself decides, so callers need no separate look beforehand that another caller could
// slip past.
db::StateResult<bool> record_used_code(db::StateDb& db, const Key32& cap_hash, std::int64_t now,
                                       std::int64_t expires_at) {
  auto& c = db.connection();
  WL_SQL_LET(tx, db::sqlite::Transaction::begin(c));
  {
    // Must come before the insert: an expired row with the same hash would otherwise make the
    // insert be ignored, and the code would look used. A row expiring at 1000 is removed when now
    // is 1000 but stays when it is 999.
    WL_SQL_LET(purge, c.prepare_cached("DELETE FROM used_pairing_codes WHERE expires_at <= ?1"));
    WL_SQL(purge->bind(1, now));
    WL_SQL(purge->execute());
  }
  std::int64_t changed = 0;
  {
    WL_SQL_LET(ins, c.prepare_cached("INSERT OR IGNORE INTO used_pairing_codes(cap_hash, expires_at) VALUES (?1, ?2)"));
    WL_SQL(ins->bind(1, Blob(cap_hash)));
    WL_SQL(ins->bind(2, expires_at));
    // The count is 1 for a new row and 0 when the insert was ignored as a duplicate.
    WL_SQL_LET(n, ins->execute());
    changed = n;
  }
  WL_SQL(tx.commit());
  return changed == 1;
}

db::StateResult<OwnSecrets> secrets_to_share(db::StateDb& db) {
  // Created on first need by a statement of its own: once stored it stays, whatever follows.
  WL_TRY_LET(own, db::dbq::own_discovery_secret(db));
  OwnSecrets out{std::move(own), std::nullopt};
  WL_SQL_LET(st, db.connection().prepare_cached("SELECT id, url, access_token_enc FROM relays WHERE shared = 1"));
  // One row is read at most. Without a shared relay the call still succeeds, with the relay left
  // empty.
  WL_SQL_LET(row, st->step());
  if (row) {
    WL_SQL_LET(id, st->column_int(0));
    WL_SQL_LET(url, st->column_text(1));
    // A token that is not a blob, NULL included, fails the whole call instead of sharing a relay
    // without its token.
    if (st->column_type(2) != db::sqlite::Type::Blob) return std::unexpected(db::StateError::authentication_failed());
    // The token is opened under its table, column and row id, so it has to have been sealed under
    // the same three.
    auto token = db.open_sealed("relays", "access_token_enc", std::to_string(id), st->column_blob_view(2));
    if (!token) return std::unexpected(db::StateError::authentication_failed());
    out.shared_relay.emplace(SharedRelay{id, std::move(url), std::move(*token)});
  }
  return out;
}

// Inserts a new peer or renews a known one, and returns its id. The id is derived from the static
// public key, so pairing again with the same key meets the same row.
db::StateResult<std::string> save_trusted_peer(db::StateDb& db, const PairedPeer& peer) {
  std::string peer_id = weftline_crypto::identity::peer_id(peer.static_public);
  const std::string name = weftline_protocol::text::nfc(peer.display_name);
  // The secrets are sealed before the transaction begins, so a failure to seal leaves the tables
  // untouched.
  WL_TRY_LET(disc, db.seal("peers", "discovery_secret_enc", peer_id, peer.discovery_secret.bytes()));
  WL_TRY_LET(rv, db.seal("peers", "relay_rendezvous_key_enc", peer_id, peer.relay_rendezvous_key.bytes()));
  // Set exactly when the peer supplied a relay; the binding of parameter 8 relies on that when it
  // dereferences this.
  std::optional<std::vector<std::uint8_t>> token;
  if (peer.supplied_relay) {
    WL_TRY_LET(t, db.seal("peers", "supplied_relay_token_enc", peer_id, peer.supplied_relay->token.bytes()));
    token = std::move(t);
  }

  auto& c = db.connection();
  WL_SQL_LET(tx, db::sqlite::Transaction::begin(c));
  // Read inside the transaction that also writes, so the choice between update and insert fits the
  // row as this transaction sees it.
  bool exists = false;
  {
    WL_SQL_LET(st, c.prepare_cached("SELECT EXISTS(SELECT 1 FROM peers WHERE peer_id = ?1)"));
    WL_SQL(st->bind(1, peer_id));
    WL_SQL(st->step_row());
    WL_SQL_LET(v, st->column_int(0));
    exists = v != 0;
  }
  {
    // Re-pairing keeps the alias and the earlier addresses; everything else starts afresh.
    WL_SQL_LET(st, c.prepare_cached(
                       exists ? "UPDATE peers SET static_public = ?2, display_name = ?3, status = 'trusted',\n"
                                "paired_at = ?4, revoked_at = NULL, last_seen_at = NULL,\n"
                                "discovery_secret_enc = ?5, relay_rendezvous_key_enc = ?6,\n"
                                "supplied_relay_url = ?7, supplied_relay_token_enc = ?8,\n"
                                "accept_mode = 'ask', max_file_size = NULL, max_incomplete_bytes = NULL,\n"
                                "max_pending_transfers = 8, clip_send = 1, clip_receive = 0,\n"
                                "secrets_update_acked = 0, peer_update_applied = 0, platform = ?9\n"
                                "WHERE peer_id = ?1"
                              : "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at,\n"
                                "discovery_secret_enc, relay_rendezvous_key_enc,\n"
                                "supplied_relay_url, supplied_relay_token_enc, platform)\n"
                                "VALUES (?1, ?2, ?3, 'trusted', ?4, ?5, ?6, ?7, ?8, ?9)"));
    // Both statements number their parameters alike, from 1 for the id to 9 for the platform, so
    // one run of binds serves either. A change to one statement's numbering has to be made in the
    // other too.
    WL_SQL(st->bind(1, peer_id));
    WL_SQL(st->bind(2, Blob(peer.static_public)));
    WL_SQL(st->bind(3, name));
    WL_SQL(st->bind(4, peer.paired_at));
    WL_SQL(st->bind(5, Blob(disc)));
    WL_SQL(st->bind(6, Blob(rv)));
    if (peer.supplied_relay) {
      WL_SQL(st->bind(7, std::string_view(peer.supplied_relay->url)));
      WL_SQL(st->bind(8, Blob(*token)));
    } else {
      // Binding NULL matters on an update: pairing again without a relay clears the URL and token
      // stored before.
      WL_SQL(st->bind_null(7));
      WL_SQL(st->bind_null(8));
    }
    if (peer.platform) {
      WL_SQL(st->bind(9, std::int64_t{*peer.platform}));
    } else {
      WL_SQL(st->bind_null(9));
    }
    WL_SQL(st->execute());
  }
  // Addresses already stored, or listed twice, are ignored rather than failing the save, and an
  // earlier row keeps its source.
  for (const auto& address : peer.addresses) {
    WL_SQL_LET(st, c.prepare_cached("INSERT OR IGNORE INTO peer_addresses(peer_id, address, source)\n"
                                    "VALUES (?1, ?2, 'pairing')"));
    WL_SQL(st->bind(1, peer_id));
    WL_SQL(st->bind(2, std::string_view(address)));
    WL_SQL(st->execute());
  }
  WL_SQL(tx.commit());
  return peer_id;
}

}  // namespace store_ops

// The jobs are built outside the coroutines: GCC 12 mishandles lambda captures of coroutine
// parameters.
namespace {

// The jobs own copies of their arguments, so they do not depend on the caller's variables while
// they run.
struct WasUsed {
  Key32 hash;
  std::int64_t now;
  db::StateResult<bool> operator()(db::StateDb& db) const { return store_ops::code_was_used(db, hash, now); }
};
struct Record {
  Key32 hash;
  std::int64_t now;
  std::int64_t expiry;
  db::StateResult<bool> operator()(db::StateDb& db) const { return store_ops::record_used_code(db, hash, now, expiry); }
};
struct Secrets {
  db::StateResult<OwnSecrets> operator()(db::StateDb& db) const { return store_ops::secrets_to_share(db); }
};
struct Save {
  // Shared so that copying the job copies a pointer and not the peer with its secrets.
  std::shared_ptr<PairedPeer> peer;
  db::StateResult<std::string> operator()(db::StateDb& db) const { return store_ops::save_trusted_peer(db, *peer); }
};

}  // namespace

// Consumes the store and returns it with the ledger set. Only record_used_code consults the
// ledger; code_was_used goes on reading the database.
SqlitePairingStore SqlitePairingStore::with_ledger(UsedCodeLedger ledger) && {
  ledger_ = std::make_shared<UsedCodeLedger>(std::move(ledger));
  return std::move(*this);
}

boost::asio::awaitable<db::StateResult<bool>> SqlitePairingStore::code_was_used(Key32 cap_hash, std::int64_t now) const {
  auto job = db::dbq::run_job(pool_, db_, WasUsed{cap_hash, now});
  co_return co_await std::move(job);
}

boost::asio::awaitable<db::StateResult<bool>> SqlitePairingStore::record_used_code(Key32 cap_hash, std::int64_t now,
                                                                                   std::int64_t expires_at) const {
  if (ledger_) {
    // This copy keeps the callback alive until its answer has arrived, even if the store goes away
    // in the meantime.
    auto ledger = ledger_;
    auto answer = (*ledger)(cap_hash, now, expires_at);
    co_return co_await std::move(answer);
  }
  auto job = db::dbq::run_job(pool_, db_, Record{cap_hash, now, expires_at});
  co_return co_await std::move(job);
}

boost::asio::awaitable<db::StateResult<OwnSecrets>> SqlitePairingStore::secrets_to_share() const {
  auto job = db::dbq::run_job(pool_, db_, Secrets{});
  co_return co_await std::move(job);
}

boost::asio::awaitable<db::StateResult<std::string>> SqlitePairingStore::save_trusted_peer(PairedPeer peer) const {
  // The peer is taken by value and moved into the job, so the caller's object need not outlive the
  // call.
  auto job = db::dbq::run_job(pool_, db_, Save{std::make_shared<PairedPeer>(std::move(peer))});
  co_return co_await std::move(job);
}

}  // namespace weftline_core::pairing
