/*
 * Turns relay URLs into comparable keys and keeps the relays table, with access tokens stored
 * sealed. Lookups by URL go through matching_relays, which compares record keys as well as raw
 * text, so several rows may stand for one relay; adding folds them into one and removing deletes
 * them all. The multi-step writers open a transaction, match, change rows and commit last, so an
 * early return leaves before the commit. Adding or removing a shared relay also raises the
 * secrets_update_seq counter in meta, which secrets_to_share compares with the number a peer has
 * acknowledged.
 */
#include "weftline_core/db/dbq/relays.hpp"

#include "db/try.hpp"

namespace weftline_core::db::dbq {

using db::sqlite::Connection;
using db::sqlite::Transaction;

namespace {
constexpr std::string_view scheme = "wss://";

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }

// A port text of one or more digits with a value from 1 to 65535 (leading zeros allowed).
std::optional<std::uint32_t> parse_port(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  for (char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    // Testing inside the loop keeps value at 65535 or less before the next multiply, so it peaks
    // at 655359 and a long run of digits cannot wrap. For "65536" the fifth digit gives 65536 and
    // the text is refused.
    if (value > 65535) return std::nullopt;
  }
  if (value == 0) return std::nullopt;
  return value;
}
}  // namespace

std::optional<std::string> origin_of(std::string_view url) {
  if (!url.starts_with(scheme)) return std::nullopt;
  const auto rest = url.substr(scheme.size());
  // Without any of the three characters find_first_of returns npos, and substr then takes the
  // whole rest.
  const auto authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  for (char ch : authority) {
    // char may be signed; the cast makes bytes from 0x80 up compare as 128 to 255, as the range
    // checks below expect.
    const auto c = static_cast<unsigned char>(ch);
    if (c == '%' || c == '@' || c == '\\' || c >= 0x80 || c < 0x20 || c == 0x7f || c == ' ') return std::nullopt;
  }

  std::string_view host;
  std::optional<std::string_view> port_text;
  // A bracketed host has colons of its own, so the port is looked for only behind the closing
  // bracket: [::1]:8443 gives host [::1] and port text 8443.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (after.starts_with(':')) port_text = after.substr(1);
  } else {
    // The first colon ends the host. For a:1:2 the port text is 1:2, which parse_port refuses.
    const auto colon = authority.find(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port_text = authority.substr(colon + 1);
  }
  if (host.empty() || host == "[]") return std::nullopt;

  std::optional<std::uint32_t> port;
  if (port_text) {
    port = parse_port(*port_text);
    if (!port) return std::nullopt;
  }

  std::string origin(scheme);
  for (char c : host) origin.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  // 443 is the default port of wss, so leaving it out gives host and host:443 one origin. Printing
  // the parsed number also drops leading zeros: 08443 becomes 8443.
  if (port && *port != 443) {
    origin.push_back(':');
    origin += std::to_string(*port);
  }
  return origin;
}

std::string record_key(std::string_view url) {
  if (!url.starts_with(scheme)) return std::string(url);
  const auto rest = url.substr(scheme.size());
  const auto slash = rest.find('/');
  // The first slash must also be the last character: host/ is bare, host/a and host// are not. An
  // empty rest has no slash, so the subtraction is not reached for it.
  const bool bare = slash == std::string_view::npos || slash == rest.size() - 1;
  if (!bare || url.find_first_of("?#") != std::string_view::npos) return std::string(url);
  auto origin = origin_of(url);
  return origin ? std::move(*origin) : std::string(url);
}

namespace {

// Table and column passed to seal and open_sealed for relay tokens. secrets_to_share spells out
// the same two strings, so a change here must be made there too.
constexpr std::string_view relays_table = "relays";
constexpr std::string_view token_column = "access_token_enc";

// Must stay the plain decimal id, because secrets_to_share builds the same text when it opens a
// shared relay's token.
std::string row_key(std::int64_t id) { return std::to_string(id); }

// Returns the bytes still sealed. Callers open them, and relay_renew also compares them in its
// update.
db::StateResult<std::vector<std::uint8_t>> stored_token(Connection& c, std::int64_t id) {
  WL_SQL_LET(st, c.prepare_cached("SELECT access_token_enc FROM relays WHERE id = ?1"));
  WL_SQL(st->bind(1, id));
  WL_SQL(st->step_row());
  WL_SQL_LET(blob, st->column_blob(0));
  return blob;
}

db::StateResult<void> delete_relay(Connection& c, std::int64_t id) {
  WL_SQL_LET(st, c.prepare_cached("DELETE FROM relays WHERE id = ?1"));
  WL_SQL(st->bind(1, id));
  WL_SQL(st->execute());
  return {};
}

// The row id is part of what the token is sealed under, so the row must exist first.
// relay_insert_provisioned inserts it with an empty blob and calls this in the same transaction.
db::StateResult<void> store_sealed_token(db::StateDb& db, std::int64_t id, std::span<const std::uint8_t> token) {
  WL_TRY_LET(sealed, db.seal(relays_table, token_column, row_key(id), token));
  WL_SQL_LET(st, db.connection().prepare_cached("UPDATE relays SET access_token_enc = ?1 WHERE id = ?2"));
  WL_SQL(st->bind(1, std::span<const std::uint8_t>(sealed)));
  WL_SQL(st->bind(2, id));
  WL_SQL(st->execute());
  return {};
}

// Reads a BLOB or NULL column into `out` in place.
db::sqlite::Result<void> read_opt_blob(const db::sqlite::Statement& st, int column,
                                       std::optional<std::vector<std::uint8_t>>& out) {
  // NULL leaves `out` untouched, so the caller must pass an empty optional for NULL to read as
  // absent.
  if (st.column_type(column) == db::sqlite::Type::Null) return {};
  // Relies on column_blob failing for every type other than BLOB, since error() may only be called
  // on a result that holds no value.
  if (st.column_type(column) != db::sqlite::Type::Blob) return std::unexpected(st.column_blob(column).error());
  const auto bytes = st.column_blob_view(column);
  out.emplace(bytes.begin(), bytes.end());
  return {};
}

}  // namespace

// Reads every row, because the key is worked out in C++ and not stored. Matches come back in id
// order, which relay_for_url and relay_add rely on when they take the front one.
db::StateResult<std::vector<StoredRelay>> matching_relays(Connection& c, std::string_view url) {
  const auto key = record_key(url);
  WL_SQL_LET(st, c.prepare_cached("SELECT id, url, shared, provisioned, token_expires_at FROM relays ORDER BY id"));
  std::vector<StoredRelay> out;
  for (;;) {
    WL_SQL_LET(row, st->step());
    if (!row) break;
    WL_SQL_LET(id, st->column_int(0));
    WL_SQL_LET(row_url, st->column_text(1));
    WL_SQL_LET(shared, st->column_int(2));
    WL_SQL_LET(provisioned, st->column_int(3));
    WL_SQL_LET(expires, st->column_opt_int(4));
    // Equal text gives equal keys, so the first test only saves parsing. row_url is moved from
    // after both comparisons are done.
    if (row_url == url || record_key(row_url) == key) {
      out.push_back(StoredRelay{id, std::move(row_url), shared != 0, provisioned != 0, expires});
    }
  }
  return out;
}

db::StateResult<std::optional<StoredRelay>> relay_for_url(Connection& c, std::string_view url) {
  WL_TRY_LET(matches, matching_relays(c, url));
  if (matches.empty()) return std::optional<StoredRelay>{};
  for (auto& m : matches) {
    if (m.url == url) return std::optional<StoredRelay>(std::move(m));
  }
  return std::optional<StoredRelay>(std::move(matches.front()));
}

// The first call creates the counter at 1 and later calls add one. relay_add and relay_remove call
// it before their commit, so the counter and the relay change are stored together or not at all.
db::StateResult<void> bump_update_seq(Connection& c) {
  WL_SQL_LET(st, c.prepare_cached("INSERT INTO meta(key, value) VALUES ('secrets_update_seq', 1)\n"
                                  "         ON CONFLICT(key) DO UPDATE SET value = value + 1"));
  WL_SQL(st->execute());
  return {};
}

// Gathers the configured relays, then the rendezvous keys and supplied relays of trusted peers.
// Each half reads its rows into a plain vector and opens sealed values after the statement's scope
// has ended. A sealed value that cannot be opened is skipped, so one bad row does not cost the
// caller the others; a failed query or column read still fails the whole call.
db::StateResult<RelaySetup> relay_setup(db::StateDb& db) {
  auto& c = db.connection();
  RelaySetup setup;

  // Filled by position in the push_back below, so the field order and that list must change
  // together.
  struct ConfiguredRow {
    std::string url;
    std::vector<std::uint8_t> sealed;
    std::int64_t id;
    bool shared, provisioned;
    std::optional<std::int64_t> expires;
  };
  std::vector<ConfiguredRow> configured;
  {
    WL_SQL_LET(st, c.prepare_cached("SELECT id, url, access_token_enc, shared, provisioned, token_expires_at\n"
                                    "             FROM relays ORDER BY id"));
    for (;;) {
      WL_SQL_LET(row, st->step());
      if (!row) break;
      WL_SQL_LET(id, st->column_int(0));
      WL_SQL_LET(url, st->column_text(1));
      WL_SQL_LET(sealed, st->column_blob(2));
      WL_SQL_LET(shared, st->column_int(3));
      WL_SQL_LET(provisioned, st->column_int(4));
      WL_SQL_LET(expires, st->column_opt_int(5));
      configured.push_back({std::move(url), std::move(sealed), id, shared != 0, provisioned != 0, expires});
    }
  }
  for (auto& r : configured) {
    auto token = db.open_sealed(relays_table, token_column, row_key(r.id), r.sealed);
    if (!token) continue;
    setup.configured.push_back(RelayConfig{std::move(r.url), std::move(*token), r.shared, r.provisioned, r.expires});
  }

  struct PeerRelayRow {
    std::string peer_id;
    std::optional<std::string> url;
    std::optional<std::vector<std::uint8_t>> token;
    std::optional<std::vector<std::uint8_t>> key;
  };
  std::vector<PeerRelayRow> peers;
  {
    WL_SQL_LET(st, c.prepare_cached(
                       "SELECT peer_id, supplied_relay_url, supplied_relay_token_enc, relay_rendezvous_key_enc\n"
                       "             FROM peers WHERE status = 'trusted' ORDER BY paired_at, peer_id"));
    for (;;) {
      WL_SQL_LET(row, st->step());
      if (!row) break;
      WL_SQL_LET(peer_id, st->column_text(0));
      WL_SQL_LET(url, st->column_opt_text(1));
      // The row is added with both blobs empty and then filled in place, so NULL columns stay
      // absent. The reference p holds only until the next emplace_back, which may move the
      // elements.
      auto& p = peers.emplace_back(PeerRelayRow{std::move(peer_id), std::move(url), {}, {}});
      WL_SQL(read_opt_blob(*st, 2, p.token));
      WL_SQL(read_opt_blob(*st, 3, p.key));
    }
  }
  for (auto& p : peers) {
    // Key and supplied relay are handled apart: a peer may add either, both or neither, and a key
    // that fails to open does not hold back its relay.
    if (p.key) {
      auto key = db.open_sealed("peers", "relay_rendezvous_key_enc", p.peer_id, *p.key);
      // first<32>() needs at least 32 bytes, so the size is tested first; a key of another length
      // is left out.
      if (key && key->size() == 32) setup.rendezvous.emplace_back(p.peer_id, Secret<32>(key->bytes().first<32>()));
    }
    // A URL without a token, or a token without a URL, gives no entry. Supplied relays are
    // reported as neither shared nor provisioned and without an expiry.
    if (p.url && p.token) {
      auto token = db.open_sealed("peers", "supplied_relay_token_enc", p.peer_id, *p.token);
      if (token) {
        setup.supplied.emplace_back(p.peer_id, RelayConfig{std::move(*p.url), std::move(*token), false, false, {}});
      }
    }
  }
  return setup;
}

// Lists configured relays in id order, then those supplied by trusted peers in pairing order. The
// second half of a pair is the supplying peer's id, and nullopt marks a configured relay. No token
// is opened, so a relay that relay_setup skips for its token is still listed.
db::StateResult<std::vector<std::pair<RelayRow, std::optional<std::string>>>> relays(db::StateDb& db) {
  auto& c = db.connection();
  std::vector<std::pair<RelayRow, std::optional<std::string>>> out;
  {
    WL_SQL_LET(st, c.prepare_cached("SELECT url, shared, provisioned FROM relays ORDER BY id"));
    for (;;) {
      WL_SQL_LET(row, st->step());
      if (!row) break;
      WL_SQL_LET(url, st->column_text(0));
      WL_SQL_LET(shared, st->column_int(1));
      WL_SQL_LET(provisioned, st->column_int(2));
      out.emplace_back(RelayRow{std::move(url), shared != 0, provisioned != 0}, std::nullopt);
    }
  }
  WL_SQL_LET(st, c.prepare_cached(
                     "SELECT supplied_relay_url, peer_id FROM peers\n"
                     "         WHERE supplied_relay_url IS NOT NULL AND status = 'trusted' ORDER BY paired_at, peer_id"));
  for (;;) {
    WL_SQL_LET(row, st->step());
    if (!row) break;
    WL_SQL_LET(url, st->column_text(0));
    WL_SQL_LET(peer_id, st->column_text(1));
    out.emplace_back(RelayRow{std::move(url), false, false}, std::move(peer_id));
  }
  return out;
}

// SELECT EXISTS yields one row of 0 or 1 even for an empty table, so one step is enough. Relays
// supplied by peers are not counted.
db::StateResult<bool> any_configured_relay(db::StateDb& db) {
  WL_SQL_LET(st, db.connection().prepare_cached("SELECT EXISTS (SELECT 1 FROM relays)"));
  WL_SQL(st->step_row());
  WL_SQL_LET(any, st->column_int(0));
  return any != 0;
}

// Adds a relay, or replaces the token of the lowest-id match, which keeps its id, URL text and
// added_at. The result says whether the update counter was raised, not whether a row was inserted.
db::StateResult<bool> relay_add(db::StateDb& db, std::string_view url, std::span<const std::uint8_t> token,
                                std::optional<bool> shared, std::int64_t added_at) {
  auto& c = db.connection();
  WL_SQL_LET(tx, Transaction::begin(c));
  WL_TRY_LET(matches, matching_relays(c, url));
  // Points into matches, so matches must stay unchanged for the rest of the function.
  const StoredRelay* kept = matches.empty() ? nullptr : &matches.front();

  bool new_shared = false;
  bool raise = false;
  if (kept != nullptr) {
    // Without an explicit choice the row keeps its flag. The counter is raised if the relay was
    // shared or becomes shared, so a new token for a shared relay reaches peers, and so does the
    // end of sharing.
    new_shared = shared.value_or(kept->shared);
    raise = kept->shared || new_shared;
    // Duplicates are deleted below, and losing a shared one is a change for peers too. Index 0 is
    // the kept row, already covered above.
    for (std::size_t i = 1; i < matches.size() && !raise; ++i) raise = matches[i].shared;
  } else {
    new_shared = shared.value_or(false);
    raise = new_shared;
  }

  for (std::size_t i = 1; i < matches.size(); ++i) WL_TRY(delete_relay(c, matches[i].id));

  if (new_shared) {
    WL_SQL_LET(st, c.prepare_cached("UPDATE relays SET shared = 0 WHERE shared = 1 AND id != ?1"));
    // SQLite's own ids normally start at 1, so -1 spares no row when the relay is new and the flag
    // is cleared everywhere else.
    WL_SQL(st->bind(1, kept != nullptr ? kept->id : std::int64_t{-1}));
    WL_SQL_LET(changed, st->execute());
    if (changed > 0) raise = true;
  }

  std::int64_t id = 0;
  if (kept == nullptr) {
    // The token is sealed under the row id, which is known only after the insert, so an empty blob
    // holds its place until the update below.
    WL_SQL_LET(st, c.prepare_cached(
                       "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES (?1, zeroblob(0), 0, ?2)"));
    WL_SQL(st->bind(1, url));
    WL_SQL(st->bind(2, added_at));
    WL_SQL(st->execute());
    // Has to be read before the next insert on this connection, such as the one in
    // bump_update_seq, can replace it.
    id = c.last_insert_rowid();
  } else {
    id = kept->id;
  }

  WL_TRY_LET(sealed, db.seal(relays_table, token_column, row_key(id), token));
  {
    // New and kept rows both pass through here. A provisioned row turns into an ordinary one
    // without expiry, after which relay_renew and relay_provisioned_token no longer accept it.
    WL_SQL_LET(st, c.prepare_cached(
                       "UPDATE relays SET access_token_enc = ?1, shared = ?2, provisioned = 0, token_expires_at = NULL\n"
                       "         WHERE id = ?3"));
    WL_SQL(st->bind(1, std::span<const std::uint8_t>(sealed)));
    WL_SQL(st->bind(2, std::int64_t{new_shared ? 1 : 0}));
    WL_SQL(st->bind(3, id));
    WL_SQL(st->execute());
  }
  if (raise) WL_TRY(bump_update_seq(c));
  WL_SQL(tx.commit());
  return raise;
}

// Deletes every matching row, not just the exact text. nullopt means nothing matched, true that a
// shared relay went and the counter was raised, false that the removed rows were all unshared.
db::StateResult<std::optional<bool>> relay_remove(db::StateDb& db, std::string_view url) {
  auto& c = db.connection();
  WL_SQL_LET(tx, Transaction::begin(c));
  WL_TRY_LET(matches, matching_relays(c, url));
  if (matches.empty()) return std::optional<bool>{};
  bool any_shared = false;
  for (const auto& m : matches) {
    WL_TRY(delete_relay(c, m.id));
    any_shared = any_shared || m.shared;
  }
  if (any_shared) WL_TRY(bump_update_seq(c));
  WL_SQL(tx.commit());
  return std::optional<bool>(any_shared);
}

// Inserts only when no row matches the URL; otherwise it returns false and leaves the present row
// as it is, even if that one was added by hand. The new row starts unshared, so the counter stays
// put.
db::StateResult<bool> relay_insert_provisioned(db::StateDb& db, std::string_view url,
                                               std::span<const std::uint8_t> token, std::int64_t token_expires_at,
                                               std::int64_t added_at) {
  auto& c = db.connection();
  WL_SQL_LET(tx, Transaction::begin(c));
  WL_TRY_LET(existing, relay_for_url(c, url));
  if (existing) return false;
  {
    WL_SQL_LET(st, c.prepare_cached(
                       "INSERT INTO relays(url, access_token_enc, shared, added_at, provisioned, token_expires_at)\n"
                       "         VALUES (?1, zeroblob(0), 0, ?2, 1, ?3)"));
    WL_SQL(st->bind(1, url));
    WL_SQL(st->bind(2, added_at));
    WL_SQL(st->bind(3, token_expires_at));
    WL_SQL(st->execute());
  }
  WL_TRY(store_sealed_token(db, c.last_insert_rowid(), token));
  WL_SQL(tx.commit());
  return true;
}

// Sets a new expiry, and a new token if one is given, provided current_token equals the stored
// one. False means no provisioned match, a different token or no row changed; a stored token that
// cannot be opened is an error instead.
db::StateResult<bool> relay_renew(db::StateDb& db, std::string_view url, std::span<const std::uint8_t> current_token,
                                  std::optional<std::span<const std::uint8_t>> new_token,
                                  std::int64_t token_expires_at) {
  auto& c = db.connection();
  WL_SQL_LET(tx, Transaction::begin(c));
  WL_TRY_LET(relay, relay_for_url(c, url));
  if (!relay || !relay->provisioned) return false;
  WL_TRY_LET(sealed_now, stored_token(c, relay->id));
  {
    auto opened = db.open_sealed(relays_table, token_column, row_key(relay->id), sealed_now);
    if (!opened) return std::unexpected(db::StateError::authentication_failed());
    const SecretBytes held(current_token);
    if (!opened->eq(held)) return false;
  }
  std::int64_t changed = 0;
  if (new_token) {
    WL_TRY_LET(sealed_new, db.seal(relays_table, token_column, row_key(relay->id), *new_token));
    // The WHERE compares the sealed bytes read above, so the row changes only if it still holds
    // the very value that was checked against current_token.
    WL_SQL_LET(st, c.prepare_cached("UPDATE relays SET access_token_enc = ?1, token_expires_at = ?2\n"
                                    "                 WHERE id = ?3 AND provisioned = 1 AND access_token_enc = ?4"));
    WL_SQL(st->bind(1, std::span<const std::uint8_t>(sealed_new)));
    WL_SQL(st->bind(2, token_expires_at));
    WL_SQL(st->bind(3, relay->id));
    WL_SQL(st->bind(4, std::span<const std::uint8_t>(sealed_now)));
    WL_SQL_LET(n, st->execute());
    changed = n;
  } else {
    WL_SQL_LET(st, c.prepare_cached("UPDATE relays SET token_expires_at = ?1\n"
                                    "                 WHERE id = ?2 AND provisioned = 1 AND access_token_enc = ?3"));
    WL_SQL(st->bind(1, token_expires_at));
    WL_SQL(st->bind(2, relay->id));
    WL_SQL(st->bind(3, std::span<const std::uint8_t>(sealed_now)));
    WL_SQL_LET(n, st->execute());
    changed = n;
  }
  WL_SQL(tx.commit());
  return changed == 1;
}

// A missing relay, one that is not provisioned and a token that cannot be opened all give nullopt,
// so the caller cannot tell them apart. relay_renew, in contrast, returns an error for the last
// case.
db::StateResult<std::optional<SecretBytes>> relay_provisioned_token(db::StateDb& db, std::string_view url) {
  auto& c = db.connection();
  WL_TRY_LET(relay, relay_for_url(c, url));
  if (!relay || !relay->provisioned) return std::optional<SecretBytes>{};
  WL_TRY_LET(sealed, stored_token(c, relay->id));
  auto token = db.open_sealed(relays_table, token_column, row_key(relay->id), sealed);
  if (!token) return std::optional<SecretBytes>{};
  return std::optional<SecretBytes>(std::move(*token));
}

}  // namespace weftline_core::db::dbq
