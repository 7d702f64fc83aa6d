/*
 * Stores and reads peers, their addresses and their policies in the state database. Full peer rows
 * pass through read_peer_row, which turns stored text and numbers into types and brings odd
 * numbers into range, so the list, the page and the single lookup agree. Addresses are kept as the
 * text that SocketAddress::to_string gives and are read back by parse, so the two must stay in
 * step. replace_mdns_addresses, set_policy and revoke each work inside a Transaction, and their
 * early returns skip the commit.
 */
#include "weftline_core/db/dbq/peers.hpp"

#include <arpa/inet.h>

#include <limits>

#include "db/try.hpp"
#include "weftline_protocol/text.hpp"
#include "weftline_core/db/dbq/relays.hpp"

namespace weftline_core::db::dbq {

using db::sqlite::Statement;
using db::sqlite::Transaction;
using weftline_protocol::ipc::AcceptMode;
using weftline_protocol::ipc::ByteLimit;
using weftline_protocol::secret::Secret;

namespace {

// The order matters: read_peer_row reads by position, from 0 for peer_id to 13 for platform.
constexpr std::string_view peer_columns =
    "peer_id, static_public, display_name, alias, status, paired_at, last_seen_at, accept_mode, max_file_size, "
    "max_incomplete_bytes, max_pending_transfers, clip_send, clip_receive, platform";

// Decimal digits only, the value at most `max`.
template <typename T>
std::optional<T> parse_decimal(std::string_view text, std::uint64_t max) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the value small: for 65536 with a maximum of 65535, it is
    // 6553 before the last digit and 65536 after it, so the text is refused. With maxima of up to
    // 32 bits, as used here, the 64-bit value cannot overflow.
    if (value > max) return std::nullopt;
  }
  return static_cast<T>(value);
}

PeerStatus status_of(std::string_view s) {
  if (s == "revoked") return PeerStatus::Revoked;
  if (s == "needs_repair") return PeerStatus::NeedsRepair;
  return PeerStatus::Trusted;
}

AcceptMode accept_mode_of(std::string_view s) {
  if (s == "auto") return AcceptMode::Auto;
  if (s == "deny") return AcceptMode::Deny;
  // Text that is neither auto nor deny, an unknown word included, yields Ask and not Auto.
  return AcceptMode::Ask;
}

std::string_view accept_mode_text(AcceptMode m) {
  switch (m) {
    case AcceptMode::Auto: return "auto";
    case AcceptMode::Deny: return "deny";
    case AcceptMode::Ask: break;
  }
  return "ask";
}

AddressSource source_of(std::string_view s) {
  if (s == "mdns") return AddressSource::Mdns;
  if (s == "pairing") return AddressSource::Pairing;
  return AddressSource::Observed;
}

ByteLimit limit_of(std::optional<std::int64_t> stored) {
  // NULL in the column means no limit, while 0 is a real limit. A negative number, which the cast
  // would turn into a huge limit, becomes 0.
  if (!stored) return weftline_protocol::ipc::kNoLimit;
  return static_cast<std::uint64_t>(std::max<std::int64_t>(*stored, 0));
}

db::StateResult<PeerRow> read_peer_row(const Statement& st) {
  PeerRow row;
  WL_SQL_LET(peer_id, st.column_text(0));
  WL_SQL_LET(pub, st.column_blob(1));
  // Guards the copy below, which writes into a fixed-size array and would run past its end with a
  // longer key.
  if (pub.size() != row.static_public.size()) {
    return std::unexpected(db::db_error(db::sqlite::own_error("static_public is not 32 bytes")));
  }
  WL_SQL_LET(display, st.column_text(2));
  WL_SQL_LET(alias, st.column_opt_text(3));
  WL_SQL_LET(status, st.column_text(4));
  WL_SQL_LET(paired_at, st.column_int(5));
  WL_SQL_LET(last_seen, st.column_opt_int(6));
  WL_SQL_LET(accept, st.column_text(7));
  WL_SQL_LET(max_file, st.column_opt_int(8));
  WL_SQL_LET(max_incomplete, st.column_opt_int(9));
  WL_SQL_LET(max_pending, st.column_int(10));
  WL_SQL_LET(clip_send, st.column_int(11));
  WL_SQL_LET(clip_receive, st.column_int(12));
  WL_SQL_LET(platform, st.column_opt_int(13));

  row.peer_id = std::move(peer_id);
  std::copy(pub.begin(), pub.end(), row.static_public.begin());
  row.display_name = std::move(display);
  row.alias = std::move(alias);
  row.status = status_of(status);
  row.paired_at = paired_at;
  row.last_seen_at = last_seen;
  constexpr auto max_u32 = std::numeric_limits<std::uint32_t>::max();
  row.policy.accept_mode = accept_mode_of(accept);
  row.policy.max_file_size = limit_of(max_file);
  row.policy.max_incomplete_bytes = limit_of(max_incomplete);
  // A negative count or one beyond 32 bits becomes the largest 32-bit value: both -1 and
  // 5000000000 give 4294967295.
  row.policy.max_pending_transfers = (max_pending < 0 || max_pending >= static_cast<std::int64_t>(max_u32))
                                         ? max_u32
                                         : static_cast<std::uint32_t>(max_pending);
  row.policy.clip_send = clip_send != 0;
  row.policy.clip_receive = clip_receive != 0;
  // NULL leaves the field as PeerRow sets it, 1 to 7 are kept, and other numbers become 0. The
  // range test comes before the narrowing cast, which would otherwise turn 300 into 44.
  if (platform) row.platform = (*platform >= 1 && *platform <= 7) ? static_cast<std::uint8_t>(*platform) : 0;
  return row;
}

// A byte limit as a bound value: NULL for unlimited; a value beyond SQLite's INTEGER is refused
// rather than wrapped.
db::StateResult<std::optional<std::int64_t>> limit_value(const ByteLimit& limit) {
  if (!limit) return std::optional<std::int64_t>{};
  // 9223372036854775807 is the largest value that fits; one more would be cast to a negative
  // number, which limit_of reads back as 0.
  if (*limit > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(db::StateError::io_other(std::string(error::value_exceeds_integer_text)));
  }
  return std::optional<std::int64_t>(static_cast<std::int64_t>(*limit));
}

// Opens no transaction itself, so replace_mdns_addresses can run it inside its own. Rows with
// another source stay.
db::StateResult<void> delete_mdns(db::sqlite::Connection& c, std::string_view peer_id) {
  WL_SQL_LET(st, c.prepare_cached("DELETE FROM peer_addresses WHERE peer_id = ?1 AND source = 'mdns'"));
  WL_SQL(st->bind(1, peer_id));
  WL_SQL(st->execute());
  return {};
}

template <typename T>
db::StateResult<void> update_policy_column(db::sqlite::Connection& c, std::string_view sql, const T& value,
                                           std::string_view peer_id) {
  // The SQL must take the value as ?1 and the peer id as ?2. No matching row is not an error here,
  // which is why set_policy tests for the peer first.
  WL_SQL_LET(st, c.prepare_cached(sql));
  WL_SQL(st->bind(1, value));
  WL_SQL(st->bind(2, peer_id));
  WL_SQL(st->execute());
  return {};
}

}  // namespace

// ---- SocketAddress -----------------------------------------------------------

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
  // The address parsers stop at a NUL byte; stored text may hold one, and must then not parse.
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  // For `[fe80::1%3]:443` the part inside the brackets is cut at the percent sign: 3 goes to
  // scope_id and fe80::1 to inet_pton, which takes no scope. The scope must be a number; an
  // interface name is refused.
  SocketAddress a;
  std::string_view port_text;
  if (text.starts_with('[')) {
    const auto close = text.find(']');
    // substr allows a start equal to the length, so a text that ends at the bracket gives an empty
    // piece and fails without throwing.
    if (close == std::string_view::npos || text.substr(close + 1, 1) != ":") return std::nullopt;
    auto inside = text.substr(1, close - 1);
    port_text = text.substr(close + 2);
    if (const auto pct = inside.find('%'); pct != std::string_view::npos) {
      auto scope = parse_decimal<std::uint32_t>(inside.substr(pct + 1), std::numeric_limits<std::uint32_t>::max());
      if (!scope) return std::nullopt;
      a.scope_id = *scope;
      inside = inside.substr(0, pct);
    }
    const std::string ip(inside);
    if (::inet_pton(AF_INET6, ip.c_str(), a.ip.data()) != 1) return std::nullopt;
    a.v6 = true;
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string ip(text.substr(0, colon));
    port_text = text.substr(colon + 1);
    if (::inet_pton(AF_INET, ip.c_str(), a.ip.data()) != 1) return std::nullopt;
  }
  auto port = parse_decimal<std::uint16_t>(port_text, std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::nullopt;
  a.port = *port;
  return a;
}

std::string SocketAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  ::inet_ntop(v6 ? AF_INET6 : AF_INET, ip.data(), buf, sizeof buf);
  std::string out;
  if (v6) {
    out = "[";
    out += buf;
    // Scope 0 is left out, so `%0` read by parse comes back without it. Equal addresses thus give
    // equal text, which record_success relies on to find a row.
    if (scope_id != 0) out += "%" + std::to_string(scope_id);
    out += "]";
  } else {
    out = buf;
  }
  out += ":" + std::to_string(port);
  return out;
}

// ---- reads -------------------------------------------------------------------

std::string PeerRow::effective_name() const { return weftline_protocol::text::nfc(alias ? *alias : display_name); }

// The peer id breaks ties between equal paired_at values, so the order is fixed; peer_page sorts
// in the same way.
db::StateResult<std::vector<PeerRow>> peers(db::StateDb& db) {
  WL_SQL_LET(st, db.connection().prepare(std::string("SELECT ") + std::string(peer_columns) +
                                         " FROM peers ORDER BY paired_at, peer_id"));
  std::vector<PeerRow> out;
  for (;;) {
    WL_SQL_LET(row, st.step());
    if (!row) break;
    WL_TRY_LET(p, read_peer_row(st));
    out.push_back(std::move(p));
  }
  return out;
}

db::StateResult<std::vector<PeerRow>> peer_page(db::StateDb& db,
                                                const std::optional<std::pair<std::int64_t, std::string>>& after,
                                                std::uint32_t count) {
  // Text compares as bytes (BINARY), a prefix first: the order of the cursor's peer id.
  WL_SQL_LET(st, db.connection().prepare_cached(std::string("SELECT ") + std::string(peer_columns) +
                                                " FROM peers WHERE ?1 IS NULL OR (paired_at, peer_id) > (?1, ?2)"
                                                " ORDER BY paired_at, peer_id LIMIT ?3"));
  // Without a cursor ?1 and ?2 stay NULL and the condition holds for every row; this counts on the
  // cached statement coming without old bindings. After the cursor (100, b), rows (100, c) and
  // (101, a) follow, while (100, a) and (100, b) do not. The last row of one page is the cursor
  // for the next.
  if (after) {
    WL_SQL(st->bind(1, after->first));
    WL_SQL(st->bind(2, std::string_view(after->second)));
  }
  WL_SQL(st->bind(3, static_cast<std::int64_t>(count)));
  std::vector<PeerRow> out;
  for (;;) {
    WL_SQL_LET(row, st->step());
    if (!row) break;
    WL_TRY_LET(p, read_peer_row(*st));
    out.push_back(std::move(p));
  }
  return out;
}

db::StateResult<std::optional<PeerRow>> peer(db::StateDb& db, std::string_view peer_id) {
  WL_SQL_LET(st, db.connection().prepare(std::string("SELECT ") + std::string(peer_columns) +
                                         " FROM peers WHERE peer_id = ?1"));
  WL_SQL(st.bind(1, peer_id));
  WL_SQL_LET(row, st.step());
  // No row gives an empty optional, not an error. The query does not test the status, so revoked
  // peers are found too.
  if (!row) return std::optional<PeerRow>{};
  WL_TRY_LET(p, read_peer_row(st));
  return std::optional<PeerRow>(std::move(p));
}

db::StateResult<std::vector<std::string>> trusted_peer_ids(db::StateDb& db) {
  WL_SQL_LET(st, db.connection().prepare_cached("SELECT peer_id FROM peers WHERE status = 'trusted'"));
  std::vector<std::string> out;
  for (;;) {
    WL_SQL_LET(row, st->step());
    if (!row) break;
    WL_SQL_LET(id, st->column_text(0));
    out.push_back(std::move(id));
  }
  return out;
}

db::StateResult<std::vector<DiscoveryPair>> discovery_peers(db::StateDb& db) {
  // The rows are copied out first, so the statement is finished before the secrets are opened.
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> rows;
  {
    WL_SQL_LET(st, db.connection().prepare_cached(
                       "SELECT peer_id, discovery_secret_enc FROM peers\n"
                       "         WHERE status = 'trusted' AND discovery_secret_enc IS NOT NULL"));
    for (;;) {
      WL_SQL_LET(row, st->step());
      if (!row) break;
      WL_SQL_LET(id, st->column_text(0));
      WL_SQL_LET(sealed, st->column_blob(1));
      rows.emplace_back(std::move(id), std::move(sealed));
    }
  }
  std::vector<DiscoveryPair> out;
  for (auto& [id, sealed] : rows) {
    auto secret = db.open_sealed("peers", "discovery_secret_enc", id, sealed);
    // One secret that does not open or has the wrong length costs only its own peer; the others
    // are still returned.
    if (!secret || secret->size() != 32) continue;  // the holder wipes what it opened
    out.emplace_back(std::move(id), Secret<32>(secret->bytes().first<32>()));
  }
  return out;
}

db::StateResult<std::vector<Candidate>> candidates(db::StateDb& db, std::string_view peer_id) {
  struct Row {
    std::string address, source;
    std::optional<std::int64_t> last_success_at;
  };
  std::vector<Row> rows;
  {
    WL_SQL_LET(st, db.connection().prepare_cached(
                       "SELECT address, source, last_success_at FROM peer_addresses WHERE peer_id = ?1"));
    WL_SQL(st->bind(1, peer_id));
    for (;;) {
      WL_SQL_LET(row, st->step());
      if (!row) break;
      WL_SQL_LET(address, st->column_text(0));
      WL_SQL_LET(source, st->column_text(1));
      WL_SQL_LET(last, st->column_opt_int(2));
      rows.push_back({std::move(address), std::move(source), last});
    }
  }
  std::vector<Candidate> out;
  for (const auto& r : rows) {
    auto address = SocketAddress::parse(r.address);
    // Text that does not parse is skipped, so one bad row does not hide the peer's other
    // addresses. The query sets no order; a caller that needs one must sort.
    if (!address) continue;
    out.push_back(Candidate{*address, source_of(r.source), r.last_success_at});
  }
  return out;
}

// ---- writes ------------------------------------------------------------------

db::StateResult<void> record_success(db::StateDb& db, std::string_view peer_id, const SocketAddress& address,
                                     std::int64_t now) {
  auto& c = db.connection();
  const auto text = address.to_string();
  {
    // A new address enters as observed; a row that conflicts with it is left as it is, source
    // included. The update then stamps last_success_at in either case, so the insert must come
    // first.
    WL_SQL_LET(st, c.prepare_cached(
                       "INSERT OR IGNORE INTO peer_addresses(peer_id, address, source) VALUES (?1, ?2, 'observed')"));
    WL_SQL(st->bind(1, peer_id));
    WL_SQL(st->bind(2, std::string_view(text)));
    WL_SQL(st->execute());
  }
  WL_SQL_LET(st, c.prepare_cached("UPDATE peer_addresses SET last_success_at = ?1 WHERE peer_id = ?2 AND address = ?3"));
  WL_SQL(st->bind(1, now));
  WL_SQL(st->bind(2, peer_id));
  WL_SQL(st->bind(3, std::string_view(text)));
  WL_SQL(st->execute());
  return {};
}

db::StateResult<void> replace_mdns_addresses(db::StateDb& db, std::string_view peer_id,
                                             const std::vector<SocketAddress>& addresses) {
  auto& c = db.connection();
  // Deleting and inserting form one step: if an insert fails, the commit is not reached and the
  // old mDNS rows stay.
  WL_SQL_LET(tx, Transaction::begin(c));
  WL_TRY(delete_mdns(c, peer_id));
  for (const auto& a : addresses) {
    WL_SQL_LET(st, c.prepare_cached(
                       "INSERT OR IGNORE INTO peer_addresses(peer_id, address, source) VALUES (?1, ?2, ?3)"));
    WL_SQL(st->bind(1, peer_id));
    WL_SQL(st->bind(2, std::string_view(a.to_string())));
    WL_SQL(st->bind(3, std::string_view("mdns")));
    WL_SQL(st->execute());
  }
  WL_SQL(tx.commit());
  return {};
}

db::StateResult<void> clear_mdns_addresses(db::StateDb& db, std::string_view peer_id) {
  return delete_mdns(db.connection(), peer_id);
}

db::StateResult<bool> set_policy(db::StateDb& db, std::string_view peer_id,
                                 const weftline_protocol::ipc::PeerPolicy& patch) {
  auto& c = db.connection();
  WL_SQL_LET(tx, Transaction::begin(c));
  {
    // An UPDATE that matches no row succeeds silently, so the peer's existence is tested first, in
    // the same transaction as the updates.
    WL_SQL_LET(st, c.prepare_cached("SELECT EXISTS(SELECT 1 FROM peers WHERE peer_id = ?1)"));
    WL_SQL(st->bind(1, peer_id));
    WL_SQL(st->step_row());
    WL_SQL_LET(exists, st->column_int(0));
    if (exists == 0) return false;
  }
  if (patch.accept_mode) {
    WL_TRY(update_policy_column(c, "UPDATE peers SET accept_mode = ?1 WHERE peer_id = ?2",
                                accept_mode_text(*patch.accept_mode), peer_id));
  }
  // The limits have two levels: a field absent from the patch leaves the column alone, while a
  // present one that holds no limit writes NULL.
  if (patch.max_file_size) {
    WL_TRY_LET(v, limit_value(*patch.max_file_size));
    WL_TRY(update_policy_column(c, "UPDATE peers SET max_file_size = ?1 WHERE peer_id = ?2", v, peer_id));
  }
  if (patch.max_incomplete_bytes) {
    // A limit too large to store returns here, before the commit, so columns already updated by
    // this patch are undone as well.
    WL_TRY_LET(v, limit_value(*patch.max_incomplete_bytes));
    WL_TRY(update_policy_column(c, "UPDATE peers SET max_incomplete_bytes = ?1 WHERE peer_id = ?2", v, peer_id));
  }
  if (patch.max_pending_transfers) {
    WL_TRY(update_policy_column(c, "UPDATE peers SET max_pending_transfers = ?1 WHERE peer_id = ?2",
                                std::int64_t{*patch.max_pending_transfers}, peer_id));
  }
  if (patch.clip_send) {
    WL_TRY(update_policy_column(c, "UPDATE peers SET clip_send = ?1 WHERE peer_id = ?2",
                                std::int64_t{*patch.clip_send ? 1 : 0}, peer_id));
  }
  if (patch.clip_receive) {
    WL_TRY(update_policy_column(c, "UPDATE peers SET clip_receive = ?1 WHERE peer_id = ?2",
                                std::int64_t{*patch.clip_receive ? 1 : 0}, peer_id));
  }
  WL_SQL(tx.commit());
  return true;
}

db::StateResult<std::optional<Secret<32>>> revoke(db::StateDb& db, std::string_view peer_id, std::int64_t now) {
  // Randomness and sealing first: nothing touches the database when they fail.
  auto secret = Secret<32>::random();
  if (!secret) return std::unexpected(db::StateError::random_failure());
  WL_TRY_LET(sealed, db.seal("meta", "value", "discovery_secret_enc", secret->bytes()));

  auto& c = db.connection();
  WL_SQL_LET(tx, Transaction::begin(c));
  {
    // The row itself stays, marked as revoked and stripped of its secrets and supplied relay, so
    // peers, peer_page and peer still return it.
    WL_SQL_LET(st, c.prepare_cached("UPDATE peers SET status = 'revoked', revoked_at = ?1,\n"
                                    "             discovery_secret_enc = NULL, relay_rendezvous_key_enc = NULL,\n"
                                    "             supplied_relay_url = NULL, supplied_relay_token_enc = NULL\n"
                                    "         WHERE peer_id = ?2 AND status != 'revoked'"));
    WL_SQL(st->bind(1, now));
    WL_SQL(st->bind(2, peer_id));
    WL_SQL_LET(changed, st->execute());
    // An unknown peer and one already revoked both end here with an empty result: this side's
    // secret is not changed again, and the first revoked_at stays.
    if (changed == 0) return std::optional<Secret<32>>{};
  }
  {
    // Replaces this side's discovery secret in the row that own_discovery_secret reads. Sharing
    // the transaction with the update above means that neither change is stored without the other.
    WL_SQL_LET(st, c.prepare_cached("INSERT INTO meta(key, value) VALUES ('discovery_secret_enc', ?1)\n"
                                    "         ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    WL_SQL(st->bind(1, std::span<const std::uint8_t>(sealed)));
    WL_SQL(st->execute());
  }
  // Runs on the same connection before the commit, so its effect is stored together with the
  // revocation or not at all.
  WL_TRY(bump_update_seq(c));
  WL_SQL(tx.commit());
  // Handed out only after the commit, so the caller never holds a secret that was not stored.
  return std::optional<Secret<32>>(std::move(*secret));
}

}  // namespace weftline_core::db::dbq
