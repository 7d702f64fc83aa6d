/*
 * Reads and writes two rows of the meta table: the display name as plain text and this side's
 * discovery secret in sealed form. For both, a stored value wins, and one is created only when the
 * row is missing. A stored secret that does not open is returned as an error and not replaced.
 */
#include "weftline_core/db/dbq/meta.hpp"

#include "db/try.hpp"

namespace weftline_core::db::dbq {

using weftline_protocol::secret::Secret;

db::StateResult<std::optional<std::string>> display_name(db::StateDb& db) {
  WL_SQL_LET(st, db.connection().prepare_cached("SELECT value FROM meta WHERE key = 'display_name'"));
  WL_SQL_LET(row, st->step());
  if (!row) return std::optional<std::string>{};
  WL_SQL_LET(name, st->column_text(0));
  return std::optional<std::string>(std::move(name));
}

db::StateResult<void> store_display_name(db::StateDb& db, const db::names::Name& name) {
  WL_SQL_LET(st, db.connection().prepare_cached("INSERT INTO meta(key, value) VALUES ('display_name', ?1)\n"
                                                "         ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
  WL_SQL(st->bind(1, std::string_view(name.as_str())));
  WL_SQL(st->execute());
  return {};
}

// The default is written on first use, so later calls return that name even when they pass another
// default.
db::StateResult<std::string> load_or_store_display_name(db::StateDb& db, const db::names::Name& default_name) {
  WL_TRY_LET(stored, display_name(db));
  if (stored) return std::move(*stored);
  WL_TRY(store_display_name(db, default_name));
  return default_name.as_str();
}

namespace {

// The stored secret: none without a row, AuthenticationFailed when it does not open to 32 bytes.
db::StateResult<std::optional<DiscoverySecret>> read_own_secret(db::StateDb& db) {
  WL_SQL_LET(st, db.connection().prepare_cached("SELECT value FROM meta WHERE key = 'discovery_secret_enc'"));
  WL_SQL_LET(row, st->step());
  if (!row) return std::optional<DiscoverySecret>{};
  // A value of another type gets its own error, distinct from a blob that does not open.
  if (st->column_type(0) != db::sqlite::Type::Blob) {
    return std::unexpected(db::db_error(db::sqlite::own_error("discovery_secret_enc is not a BLOB")));
  }
  // These are the same three names that own_discovery_secret passes to seal; keep the two calls in
  // step.
  auto plain = db.open_sealed("meta", "value", "discovery_secret_enc", st->column_blob_view(0));
  if (!plain || plain->size() != DiscoverySecret::size()) return std::unexpected(db::StateError::authentication_failed());
  return std::optional<DiscoverySecret>(DiscoverySecret(plain->bytes().first<32>()));
}

}  // namespace

db::StateResult<DiscoverySecret> own_discovery_secret(db::StateDb& db) {
  WL_TRY_LET(existing, read_own_secret(db));
  if (existing) return std::move(*existing);

  auto fresh = DiscoverySecret::random();
  if (!fresh) return std::unexpected(db::StateError::random_failure());
  WL_TRY_LET(sealed, db.seal("meta", "value", "discovery_secret_enc", fresh->bytes()));
  {
    // OR IGNORE leaves a row stored since the first read in place, and the fresh secret is then
    // dropped.
    WL_SQL_LET(ins, db.connection().prepare_cached(
                        "INSERT OR IGNORE INTO meta(key, value) VALUES ('discovery_secret_enc', ?1)"));
    WL_SQL(ins->bind(1, std::span<const std::uint8_t>(sealed)));
    WL_SQL(ins->execute());
  }
  // The stored row is what counts, also when another writer got there first.
  WL_TRY_LET(stored, read_own_secret(db));
  // Missing even after the insert: reported as an error, never answered with the unsaved fresh
  // secret.
  if (!stored) return std::unexpected(db::db_error(db::sqlite::own_error(std::string(db::sqlite::no_rows_text))));
  return std::move(*stored);
}

}  // namespace weftline_core::db::dbq
