/*
 * Reads and writes the transfer rows in SQLite, turning table rows into Incoming and Outgoing
 * values and back. Row queries go through query_rows, which prepares a cached statement, binds
 * through a Binder and hands each row to a reader; inserts and full saves go through write_row and
 * bind_row. Readers and binders depend on the order of the two column lists, so the SELECT, INSERT
 * and UPDATE texts must agree with them. Database errors and values that can't be converted come
 * back as TransferError. The functions take a connection and open no transaction themselves.
 */
#include "weftline_core/transfer/rows.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "text_util.hpp"

namespace weftline_core::transfer::rows {
namespace {

using db::sqlite::Statement;
using model::OutState;

// This order is a contract: read_incoming counts columns from 0, while bind_row and the UPDATE in
// incoming_save count parameters from 1. file_size, for instance, is column 3 and ?4. Moving or
// adding a column means changing all of them together.
constexpr std::string_view kInCols =
    "peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, mime_type, part_id, "
    "destination_dir, part_path, final_path, received_offset, state, sender_paused, receiver_paused, "
    "receiver_pause_reason, reason_code, created_at, updated_at, last_activity_at, expires_at";
// The same contract holds for read_outgoing, the outgoing bind_row and outgoing_save: acked_offset
// is column 9 and ?10.
constexpr std::string_view kOutCols =
    "transfer_id, peer_id, source_path, file_name, file_size, source_mtime_ns, hash_alg, file_hash, chunk_size, "
    "acked_offset, state, sender_paused, receiver_paused, reason_code, created_at, updated_at, last_activity_at, "
    "expires_at";
constexpr std::string_view kInOpen = "state IN ('pending_accept','receiving','paused','verifying')";
constexpr std::string_view kOutOpen =
    "state IN ('hashing','queued','offered','pending_accept','sending','paused','awaiting_verify')";

// A stored value that can't be used is reported as a database error with no SQLite code, its text
// naming the part that failed.
TransferError refused(std::string_view text) {
  return TransferError::database(error::SqliteError{std::nullopt, fmt::format("conversion failure: {}", text)});
}
TransferError dberr(error::SqliteError e) { return TransferError::database(std::move(e)); }

template <typename T>
TResult<T> lift(db::sqlite::Result<T> r) {
  if (!r) return std::unexpected(dberr(std::move(r.error())));
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

// Both macros expand to several statements and return from the enclosing function, so they can't
// be the body of an if without braces. TRY_DB wraps a database error; TRY_T passes a TransferError
// on as it is.
#define TRY_DB(var, expr)                                    \
  auto var##_r = (expr);                                     \
  if (!var##_r) return std::unexpected(dberr(var##_r.error())); \
  auto var = std::move(*var##_r)
#define TRY_T(var, expr)                                   \
  auto var##_r = (expr);                                   \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)

std::span<const std::uint8_t> blob(const TransferIdBytes& t) { return t; }

// SQLite integers are signed 64-bit, so a larger value is refused here instead of being stored as
// a negative number.
TResult<std::int64_t> unsigned_param(std::uint64_t v) {
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return std::unexpected(TransferError::source_unusable(kValueTooLarge));
  return static_cast<std::int64_t>(v);
}

// The type is checked before the bytes are read, so text that happens to have the right length is
// refused too.
template <std::size_t N>
TResult<std::array<std::uint8_t, N>> fixed_blob(const Statement& s, int col, std::string_view refusal) {
  if (s.column_type(col) != db::sqlite::Type::Blob) return std::unexpected(refused(refusal));
  auto v = s.column_blob_view(col);
  if (v.size() != N) return std::unexpected(refused(refusal));
  std::array<std::uint8_t, N> out{};
  std::copy(v.begin(), v.end(), out.begin());
  return out;
}

// A negative number in the table reads as 0, so it doesn't fail the whole listing.
TResult<std::uint64_t> non_negative(const Statement& s, int col) {
  TRY_DB(v, s.column_int(col));
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}

// Null, negative and too large values all read as no reason, unlike chunk, where a value out of
// range refuses the row.
TResult<std::optional<std::uint32_t>> reason(const Statement& s, int col) {
  TRY_DB(v, s.column_opt_int(col));
  if (!v || *v < 0 || *v > UINT32_MAX) return std::optional<std::uint32_t>{};
  return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*v));
}

TResult<std::optional<std::filesystem::path>> opt_path(const Statement& s, int col) {
  TRY_DB(v, s.column_opt_text(col));
  if (!v) return std::optional<std::filesystem::path>{};
  return std::optional<std::filesystem::path>(std::move(*v));
}

// 1 is the one value bind_row writes, so a row with another is refused.
TResult<void> check_alg(const Statement& s, int col) {
  TRY_DB(v, s.column_int(col));
  if (v != 1) return std::unexpected(refused("hash_alg"));
  return {};
}

TResult<std::uint32_t> chunk(const Statement& s, int col) {
  TRY_DB(v, s.column_int(col));
  if (v < 0 || v > UINT32_MAX) return std::unexpected(refused("chunk_size"));
  return static_cast<std::uint32_t>(v);
}

// Values are checked as they are read: a wrong blob length, hash_alg, chunk size, state or pause
// reason refuses the row, while a negative size reads as 0 and a reason code out of range as none.
TResult<Incoming> read_incoming(const Statement& s) {
  Incoming r;
  TRY_DB(peer, s.column_text(0));
  r.peer_id = std::move(peer);
  TRY_T(tid, fixed_blob<16>(s, 1, "id length"));
  r.transfer_id = tid;
  TRY_DB(name, s.column_text(2));
  r.file_name = std::move(name);
  TRY_T(size, non_negative(s, 3));
  r.file_size = size;
  if (auto a = check_alg(s, 4); !a) return std::unexpected(a.error());
  TRY_T(hash, fixed_blob<32>(s, 5, "hash length"));
  r.expected_hash = hash;
  TRY_T(cs, chunk(s, 6));
  r.chunk_size = cs;
  TRY_DB(mime, s.column_opt_text(7));
  r.mime_type = std::move(mime);
  TRY_T(part, fixed_blob<16>(s, 8, "id length"));
  r.part_id = part;
  TRY_T(dest, opt_path(s, 9));
  r.destination_dir = std::move(dest);
  TRY_T(pp, opt_path(s, 10));
  r.part_path = std::move(pp);
  TRY_T(fp, opt_path(s, 11));
  r.final_path = std::move(fp);
  TRY_T(off, non_negative(s, 12));
  r.received_offset = off;
  TRY_DB(state, s.column_text(13));
  auto st = model::parse_in_state(state);
  if (!st) return std::unexpected(refused("state"));
  r.state = *st;
  TRY_DB(sp, s.column_int(14));
  r.sender_paused = sp != 0;
  // Column 15, the receiver_paused flag, is skipped: the pause is rebuilt from the reason text
  // alone, which bind_row writes together with the flag.
  TRY_DB(why, s.column_opt_text(16));
  if (why) {
    auto pr = model::parse_pause_reason(*why);
    if (!pr) return std::unexpected(refused("pause reason"));
    r.receiver_pause = *pr;
  }
  TRY_T(code, reason(s, 17));
  r.reason_code = code;
  TRY_DB(c1, s.column_int(18));
  TRY_DB(c2, s.column_int(19));
  TRY_DB(c3, s.column_int(20));
  TRY_DB(c4, s.column_int(21));
  r.created_at = c1;
  r.updated_at = c2;
  r.last_activity_at = c3;
  r.expires_at = c4;
  return r;
}

TResult<Outgoing> read_outgoing(const Statement& s) {
  Outgoing r;
  TRY_T(tid, fixed_blob<16>(s, 0, "id length"));
  r.transfer_id = tid;
  TRY_DB(peer, s.column_text(1));
  r.peer_id = std::move(peer);
  TRY_DB(src, s.column_text(2));
  r.source_path = std::move(src);
  TRY_DB(name, s.column_text(3));
  r.file_name = std::move(name);
  TRY_T(size, non_negative(s, 4));
  r.file_size = size;
  TRY_DB(mt, s.column_int(5));
  r.source_mtime_ns = mt;
  if (auto a = check_alg(s, 6); !a) return std::unexpected(a.error());
  // A row may be stored without a hash, and null then leaves file_hash empty; a value that is not
  // null must be a 32-byte blob.
  if (s.column_type(7) != db::sqlite::Type::Null) {
    TRY_T(h, fixed_blob<32>(s, 7, "hash length"));
    r.file_hash = h;
  }
  TRY_T(cs, chunk(s, 8));
  r.chunk_size = cs;
  TRY_T(acked, non_negative(s, 9));
  r.acked_offset = acked;
  TRY_DB(state, s.column_text(10));
  auto st = model::parse_out_state(state);
  if (!st) return std::unexpected(refused("state"));
  r.state = *st;
  TRY_DB(sp, s.column_int(11));
  TRY_DB(rp, s.column_int(12));
  r.sender_paused = sp != 0;
  r.receiver_paused = rp != 0;
  TRY_T(code, reason(s, 13));
  r.reason_code = code;
  TRY_DB(c1, s.column_int(14));
  TRY_DB(c2, s.column_int(15));
  TRY_DB(c3, s.column_int(16));
  TRY_DB(c4, s.column_int(17));
  r.created_at = c1;
  r.updated_at = c2;
  r.last_activity_at = c3;
  r.expires_at = c4;
  return r;
}

// Binds parameters in order from 1.
struct Binder {
  Statement& s;
  // Each call uses up a number, a null's too, so leaving one out shifts every later value to the
  // wrong parameter.
  int i = 1;
  TResult<void> operator()(std::int64_t v) { return lift(s.bind(i++, v)); }
  TResult<void> operator()(std::string_view v) { return lift(s.bind(i++, v)); }
  TResult<void> operator()(std::span<const std::uint8_t> v) { return lift(s.bind(i++, v)); }
  TResult<void> null() { return lift(s.bind_null(i++)); }
  TResult<void> opt_text(const std::optional<std::string>& v) { return v ? (*this)(std::string_view(*v)) : null(); }
  TResult<void> opt_path(const std::optional<std::filesystem::path>& v) {
    if (!v) return null();
    const std::string t = detail::lossy_path(*v);
    return (*this)(std::string_view(t));
  }
  TResult<void> opt_int(const std::optional<std::uint32_t>& v) { return v ? (*this)(std::int64_t{*v}) : null(); }
};

#define BIND(expr) \
  if (auto b_ = (expr); !b_) return std::unexpected(b_.error())

// Stops at the first failure and drops the rows read so far, so the caller gets the full result or
// an error.
template <typename Row, typename Read, typename Bind>
TResult<std::vector<Row>> query_rows(Conn& c, std::string_view sql, Read read, Bind bind) {
  TRY_DB(st, c.prepare_cached(sql));
  Binder b{*st};
  BIND(bind(b));
  std::vector<Row> out;
  for (;;) {
    TRY_DB(more, st->step());
    if (!more) break;
    TRY_T(row, read(*st));
    out.push_back(std::move(row));
  }
  return out;
}

// Every matching row is still read before the first is taken, so the callers name a key or add
// LIMIT 1.
template <typename Row, typename Read, typename Bind>
TResult<std::optional<Row>> query_one(Conn& c, std::string_view sql, Read read, Bind bind) {
  TRY_T(rows, (query_rows<Row>(c, sql, read, bind)));
  if (rows.empty()) return std::optional<Row>{};
  return std::optional<Row>(std::move(rows.front()));
}

auto no_params = [](Binder&) -> TResult<void> { return {}; };

std::string in_select(std::string_view tail) { return fmt::format("SELECT {} FROM incoming_transfers {}", kInCols, tail); }
std::string out_select(std::string_view tail) {
  return fmt::format("SELECT {} FROM outgoing_transfers {}", kOutCols, tail);
}

// placeholders(3) gives "?,?,?". For 0 it gives nothing, and SQLite accepts the resulting IN () as
// a list that matches no row.
std::string placeholders(std::size_t n) {
  std::string p;
  for (std::size_t i = 0; i < n; ++i) p += i == 0 ? "?" : ",?";
  return p;
}

// An insert of every column of a table, its parameters numbered in the columns' order.
std::string insert_sql(std::string_view table, std::string_view cols) {
  // Counts commas, so a column list must hold plain names with no comma inside an expression.
  // kInCols has 21 commas and gets 22 parameters.
  const auto n = static_cast<std::size_t>(std::count(cols.begin(), cols.end(), ',')) + 1;
  return fmt::format("INSERT INTO {} ({}) VALUES ({})", table, cols, placeholders(n));
}

TResult<std::int64_t> execute(Statement& s) { return lift(s.execute()); }

// The last four columns of either table.
template <typename Row>
TResult<void> bind_times(Binder& b, const Row& r) {
  BIND(b(r.created_at));
  BIND(b(r.updated_at));
  BIND(b(r.last_activity_at));
  return b(r.expires_at);
}

// Binds every column of a row, numbered as in kInCols: an insert names them all, an update the
// ones it changes by the same numbers (SQLite allows the gaps).
TResult<void> bind_row(Binder& b, const Incoming& r) {
  // Both sizes are checked before anything is bound, so one that is too large fails with no
  // parameter set.
  TRY_T(size, unsigned_param(r.file_size));
  TRY_T(off, unsigned_param(r.received_offset));
  BIND(b(std::string_view(r.peer_id)));
  BIND(b(blob(r.transfer_id)));
  BIND(b(std::string_view(r.file_name)));
  BIND(b(size));
  BIND(b(std::int64_t{1}));
  BIND(b(std::span<const std::uint8_t>(r.expected_hash)));
  BIND(b(std::int64_t{r.chunk_size}));
  BIND(b.opt_text(r.mime_type));
  BIND(b(std::span<const std::uint8_t>(r.part_id)));
  BIND(b.opt_path(r.destination_dir));
  BIND(b.opt_path(r.part_path));
  BIND(b.opt_path(r.final_path));
  BIND(b(off));
  BIND(b(model::text(r.state)));
  BIND(b(std::int64_t{r.sender_paused ? 1 : 0}));
  // The flag and the reason come from the same optional, so the two columns are written in
  // agreement.
  BIND(b(std::int64_t{r.receiver_pause ? 1 : 0}));
  if (r.receiver_pause) {
    BIND(b(model::text(*r.receiver_pause)));
  } else {
    BIND(b.null());
  }
  BIND(b.opt_int(r.reason_code));
  return bind_times(b, r);
}

// The same for an outgoing row, numbered as in kOutCols.
TResult<void> bind_row(Binder& b, const Outgoing& r) {
  TRY_T(size, unsigned_param(r.file_size));
  TRY_T(acked, unsigned_param(r.acked_offset));
  const std::string src = detail::lossy_path(r.source_path);
  BIND(b(blob(r.transfer_id)));
  BIND(b(std::string_view(r.peer_id)));
  BIND(b(std::string_view(src)));
  BIND(b(std::string_view(r.file_name)));
  BIND(b(size));
  BIND(b(r.source_mtime_ns));
  BIND(b(std::int64_t{1}));
  if (r.file_hash) {
    BIND(b(std::span<const std::uint8_t>(*r.file_hash)));
  } else {
    BIND(b.null());
  }
  BIND(b(std::int64_t{r.chunk_size}));
  BIND(b(acked));
  BIND(b(model::text(r.state)));
  BIND(b(std::int64_t{r.sender_paused ? 1 : 0}));
  BIND(b(std::int64_t{r.receiver_paused ? 1 : 0}));
  BIND(b.opt_int(r.reason_code));
  return bind_times(b, r);
}

// Runs the insert or update of one row, its columns bound by bind_row: the number of rows changed.
template <typename Row>
TResult<std::int64_t> write_row(Conn& c, const Row& r, std::string_view sql) {
  TRY_DB(st, c.prepare_cached(sql));
  Binder b{*st};
  BIND(bind_row(b, r));
  return execute(*st);
}

// Reads the rows that follow a cursor instead of skipping an offset. The cursor's order is time,
// side, transfer id, where the side is one value for the whole query; this lets one cursor run
// over the pages of both sides. Read comes before Row in the template list, so callers must spell
// out both.
template <typename Read, typename Row>
TResult<std::vector<Row>> page(Conn& c, const PageQuery& q, std::string_view cols, std::string_view table,
                               std::string_view open, Read read) {
  // Row times are clamped to 0 or more, so all of them would lie after a negative cursor and the
  // listing would start again from the top; an empty page is returned instead.
  if (q.cursor && q.cursor->created_at < 0) return std::vector<Row>{};
  // No index orders the rows by creation time, so every page reads the whole table: each row
  // costs what its filter and sort key cost. The time clamp is written inline (a function call
  // per row took a fifth of a page), and a filter that cannot fail (no peer, no cursor) is left out.
  constexpr std::string_view time = "(CASE WHEN created_at > 0 THEN created_at ELSE 0 END)";
  std::vector<std::string> filters;
  if (!q.all) filters.emplace_back(open);
  if (q.peer) filters.emplace_back("peer_id = ?4");
  // ?2 settles rows with the cursor's own time: 1 takes them all, 0 takes those with a greater
  // transfer id, -1 takes none. With a cursor at time 500 on the lower side, a query for the
  // higher side gets 1 and keeps its rows at 500, while one for the lower side gets 0 and goes on
  // from the cursor's id.
  if (q.cursor)
    filters.push_back(
        fmt::format("({0} > ?1 OR ({0} = ?1 AND (?2 > 0 OR (?2 = 0 AND transfer_id > ?3))))", time));
  // LIMIT uses ?5 in every variant, so SQLite gives the statement five parameters and the binds
  // for ?1 to ?4 stay valid when their filters are left out.
  const std::string sql =
      fmt::format("SELECT {} FROM {} {}{} ORDER BY {}, transfer_id, peer_id LIMIT ?5", cols, table,
                  filters.empty() ? "" : "WHERE ", fmt::join(filters, " AND "), time);
  return query_rows<Row>(c, sql, read, [&](Binder& b) -> TResult<void> {
    std::int64_t dir = 0;
    if (q.cursor) dir = q.side > q.cursor->side ? 1 : q.side == q.cursor->side ? 0 : -1;
    BIND(b(q.cursor ? q.cursor->created_at : std::int64_t{-1}));
    BIND(b(dir));
    if (q.cursor) {
      BIND(b(blob(q.cursor->transfer_id)));
    } else {
      BIND(b(std::span<const std::uint8_t>()));
    }
    if (q.peer) {
      BIND(b(std::string_view(*q.peer)));
    } else {
      BIND(b.null());
    }
    // A limit above INT64_MAX would turn negative in the cast, and SQLite reads a negative LIMIT
    // as no limit.
    return b(static_cast<std::int64_t>(std::min<std::uint64_t>(q.limit, INT64_MAX)));
  });
}

}  // namespace

// Compares the paths as text, component by component, with empty components dropped: /a//b/ equals
// /a/b. The disk isn't consulted, so links aren't followed, and dot components stay as they are,
// so /a/./b differs from /a/b.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  auto norm = [](const std::filesystem::path& p) {
    std::vector<std::string> parts;
    for (const auto& c : p) {
      if (!c.empty()) parts.push_back(c.native());
    }
    return parts;
  };
  return norm(a) == norm(b);
}

TResult<std::vector<Incoming>> incoming_all(Conn& c) {
  return query_rows<Incoming>(c, in_select("ORDER BY created_at, transfer_id"), read_incoming, no_params);
}
TResult<std::vector<Incoming>> incoming_active(Conn& c) {
  return query_rows<Incoming>(c, in_select(fmt::format("WHERE {} ORDER BY created_at, transfer_id", kInOpen)),
                              read_incoming, no_params);
}
// Rows in pending_accept are returned whatever their expiry; the others, in any state, once
// expires_at has been reached. At now = 1000 a row expiring at 1000 is due.
TResult<std::vector<Incoming>> incoming_due(Conn& c, std::int64_t now) {
  return query_rows<Incoming>(
      c, in_select("WHERE state = 'pending_accept' OR expires_at <= ?1 ORDER BY created_at, transfer_id"),
      read_incoming, [&](Binder& b) { return b(now); });
}
TResult<std::optional<Incoming>> incoming_get(Conn& c, std::string_view peer, const TransferIdBytes& tid) {
  return query_one<Incoming>(c, in_select("WHERE peer_id = ?1 AND transfer_id = ?2"), read_incoming,
                             [&](Binder& b) -> TResult<void> {
                               BIND(b(peer));
                               return b(blob(tid));
                             });
}
TResult<std::vector<Incoming>> incoming_for_peer(Conn& c, std::string_view peer) {
  return query_rows<Incoming>(c, in_select("WHERE peer_id = ?1 ORDER BY created_at, transfer_id"), read_incoming,
                              [&](Binder& b) { return b(peer); });
}
TResult<std::vector<Incoming>> incoming_in_states(Conn& c, std::span<const InState> states) {
  return query_rows<Incoming>(
      c, in_select(fmt::format("WHERE state IN ({}) ORDER BY created_at, transfer_id", placeholders(states.size()))),
      read_incoming, [&](Binder& b) -> TResult<void> {
        for (auto s : states) BIND(b(model::text(s)));
        return {};
      });
}
// Oldest by last update, not by creation; the further sort keys keep the choice the same from call
// to call when times are equal.
TResult<std::optional<Incoming>> incoming_oldest_completed(Conn& c) {
  return query_one<Incoming>(
      c, in_select("WHERE state = 'completed' ORDER BY updated_at, transfer_id, created_at, peer_id LIMIT 1"),
      read_incoming, no_params);
}
TResult<std::vector<Incoming>> incoming_page(Conn& c, const PageQuery& q) {
  return page<decltype(read_incoming)*, Incoming>(c, q, kInCols, "incoming_transfers", kInOpen, read_incoming);
}

TResult<std::vector<Outgoing>> outgoing_all(Conn& c) {
  return query_rows<Outgoing>(c, out_select("ORDER BY created_at, transfer_id"), read_outgoing, no_params);
}
TResult<std::vector<Outgoing>> outgoing_active(Conn& c) {
  return query_rows<Outgoing>(c, out_select(fmt::format("WHERE {} ORDER BY created_at, transfer_id", kOutOpen)),
                              read_outgoing, no_params);
}
TResult<std::optional<Outgoing>> outgoing_get(Conn& c, const TransferIdBytes& tid) {
  return query_one<Outgoing>(c, out_select("WHERE transfer_id = ?1"), read_outgoing,
                             [&](Binder& b) { return b(blob(tid)); });
}
TResult<std::vector<Outgoing>> outgoing_paused_for_peer(Conn& c, std::string_view peer) {
  return query_rows<Outgoing>(
      c, out_select("WHERE state = 'paused' AND sender_paused = 0 AND peer_id = ?1 ORDER BY created_at, transfer_id"),
      read_outgoing, [&](Binder& b) { return b(peer); });
}
// Sorted by creation time, so a small count takes the earliest created transfers. A negative count
// would lift the limit in SQLite.
TResult<std::vector<Outgoing>> outgoing_queued_for_peer(Conn& c, std::string_view peer, std::int64_t count) {
  return query_rows<Outgoing>(
      c,
      out_select(
          "WHERE state = 'queued' AND sender_paused = 0 AND peer_id = ?1 ORDER BY created_at, transfer_id LIMIT ?2"),
      read_outgoing, [&](Binder& b) -> TResult<void> {
        BIND(b(peer));
        return b(count);
      });
}
// Covers the open states other than hashing and queued, plus recent cancellations.
// outgoing_cancel_if_open stamps updated_at, so with since = 1000 a row cancelled at 1000 is
// included and one cancelled at 999 is not.
TResult<std::vector<Outgoing>> outgoing_resync_for_peer(Conn& c, std::string_view peer, std::int64_t since) {
  return query_rows<Outgoing>(
      c,
      out_select("WHERE peer_id = ?1 AND (state IN ('offered','pending_accept','sending','paused','awaiting_verify') OR "
                 "(state = 'cancelled' AND updated_at >= ?2)) ORDER BY created_at, transfer_id"),
      read_outgoing, [&](Binder& b) -> TResult<void> {
        BIND(b(peer));
        return b(since);
      });
}
TResult<std::vector<Outgoing>> outgoing_page(Conn& c, const PageQuery& q) {
  return page<decltype(read_outgoing)*, Outgoing>(c, q, kOutCols, "outgoing_transfers", kOutOpen, read_outgoing);
}

TResult<void> incoming_insert(Conn& c, const Incoming& r) {
  static const std::string sql = insert_sql("incoming_transfers", kInCols);
  TRY_T(n, write_row(c, r, sql));
  (void)n;
  return {};
}

// bind_row binds the whole row, but the UPDATE writes just part of it: changes made in memory to
// file_size, expected_hash, chunk_size, mime_type, part_id or created_at are not stored. The row
// is found by peer and transfer id together.
TResult<void> incoming_save(Conn& c, const Incoming& r) {
  TRY_T(n, write_row(c, r,
                     "UPDATE incoming_transfers SET destination_dir = ?10, part_path = ?11, final_path = ?12, "
                     "received_offset = ?13, state = ?14, sender_paused = ?15, receiver_paused = ?16, "
                     "receiver_pause_reason = ?17, reason_code = ?18, updated_at = ?20, last_activity_at = ?21, "
                     "expires_at = ?22, file_name = ?3 WHERE peer_id = ?1 AND transfer_id = ?2"));
  // SQLite counts a matched row even when its values stay the same, so 0 means that no such row
  // exists.
  if (n == 0) return std::unexpected(TransferError::not_found());
  return {};
}

// Records progress without loading the row. The state test is part of the statement, so a
// checkpoint that arrives after the transfer was paused or ended changes nothing and returns
// false, as it does for a missing row. An absent part_path keeps the stored one through coalesce,
// so this call can't clear it.
TResult<bool> incoming_checkpoint(Conn& c, std::string_view peer, const TransferIdBytes& tid, std::uint64_t offset,
                                  std::int64_t now, std::int64_t expires_at,
                                  const std::optional<std::filesystem::path>& part_path) {
  TRY_T(off, unsigned_param(offset));
  TRY_DB(st, c.prepare_cached(
                 "UPDATE incoming_transfers SET received_offset = ?1, last_activity_at = ?2, updated_at = ?2, "
                 "expires_at = ?3, part_path = coalesce(?4, part_path) WHERE peer_id = ?5 AND transfer_id = ?6 AND "
                 "state = 'receiving'"));
  Binder b{*st};
  BIND(b(off));
  BIND(b(now));
  BIND(b(expires_at));
  BIND(b.opt_path(part_path));
  BIND(b(peer));
  BIND(b(blob(tid)));
  TRY_T(n, execute(*st));
  return n > 0;
}

// Deleting a row that isn't there succeeds too.
TResult<void> incoming_delete(Conn& c, std::string_view peer, const TransferIdBytes& tid) {
  TRY_DB(st, c.prepare_cached("DELETE FROM incoming_transfers WHERE peer_id = ?1 AND transfer_id = ?2"));
  Binder b{*st};
  BIND(b(peer));
  BIND(b(blob(tid)));
  TRY_T(n, execute(*st));
  (void)n;
  return {};
}

// Deletes the peer's cancelled and failed rows, least recently updated first, until one more fits
// under the limit; completed rows are neither counted nor deleted. With a limit of 100, 99 rows
// delete none, 100 delete 1 and 102 delete 3, leaving 99. max(0, ...) matters: SQLite takes a
// negative LIMIT as no limit, and all of these rows would go.
TResult<std::uint64_t> incoming_make_room_for_terminal(Conn& c, std::string_view peer, std::int64_t limit) {
  TRY_DB(st, c.prepare_cached(
                 "DELETE FROM incoming_transfers WHERE peer_id = ?1 AND transfer_id IN (SELECT transfer_id FROM "
                 "incoming_transfers WHERE peer_id = ?1 AND state IN ('cancelled','failed') ORDER BY updated_at, "
                 "transfer_id LIMIT max(0, (SELECT count(*) FROM incoming_transfers WHERE peer_id = ?1 AND state IN "
                 "('cancelled','failed')) - ?2 + 1))"));
  Binder b{*st};
  BIND(b(peer));
  BIND(b(limit));
  TRY_T(n, execute(*st));
  return static_cast<std::uint64_t>(n);
}

TResult<void> outgoing_insert(Conn& c, const Outgoing& r) {
  static const std::string sql = insert_sql("outgoing_transfers", kOutCols);
  TRY_T(n, write_row(c, r, sql));
  (void)n;
  return {};
}

// peer_id, file_name, hash_alg and created_at are bound but not written, so they keep the values
// from the insert. Unlike the incoming save, this one stores the file size, hash and chunk size
// again.
TResult<void> outgoing_save(Conn& c, const Outgoing& r) {
  // chunk_size: the chunk size an offer named for its session; the data runs read it back.
  TRY_T(n, write_row(c, r,
                     "UPDATE outgoing_transfers SET file_size = ?5, source_mtime_ns = ?6, file_hash = ?8, "
                     "acked_offset = ?10, state = ?11, sender_paused = ?12, receiver_paused = ?13, reason_code = ?14, "
                     "updated_at = ?16, last_activity_at = ?17, expires_at = ?18, source_path = ?3, chunk_size = ?9 "
                     "WHERE transfer_id = ?1"));
  if (n == 0) return std::unexpected(TransferError::not_found());
  return {};
}

// Cancels in one statement instead of a load and a save, so a transfer that has reached a terminal
// state keeps it. False means a missing row or one already terminal; the caller can't tell which.
TResult<bool> outgoing_cancel_if_open(Conn& c, const TransferIdBytes& tid, std::uint32_t code, std::int64_t now,
                                      std::int64_t expires_at) {
  TRY_DB(st, c.prepare_cached(
                 "UPDATE outgoing_transfers SET state = 'cancelled', reason_code = ?2, updated_at = ?3, "
                 "last_activity_at = ?3, expires_at = ?4 WHERE transfer_id = ?1 AND state NOT IN "
                 "('completed','cancelled','failed')"));
  Binder b{*st};
  BIND(b(blob(tid)));
  BIND(b(std::int64_t{code}));
  BIND(b(now));
  BIND(b(expires_at));
  TRY_T(n, execute(*st));
  return n > 0;
}

TResult<void> outgoing_delete(Conn& c, const TransferIdBytes& tid) {
  TRY_DB(st, c.prepare_cached("DELETE FROM outgoing_transfers WHERE transfer_id = ?1"));
  Binder b{*st};
  BIND(b(blob(tid)));
  TRY_T(n, execute(*st));
  (void)n;
  return {};
}

// A peer without a row gives an empty optional, not an error. An unknown accept_mode is an error,
// so it doesn't quietly become some default mode.
TResult<std::optional<IncomingPolicy>> peer_policy(Conn& c, std::string_view peer) {
  TRY_DB(st, c.prepare_cached(
                 "SELECT accept_mode, max_file_size, max_incomplete_bytes, max_pending_transfers FROM peers WHERE "
                 "peer_id = ?1"));
  Binder b{*st};
  BIND(b(peer));
  TRY_DB(row, st->step());
  if (!row) return std::optional<IncomingPolicy>{};
  IncomingPolicy p;
  TRY_DB(mode, st->column_text(0));
  if (mode == "ask") {
    p.accept_mode = AcceptMode::Ask;
  } else if (mode == "auto") {
    p.accept_mode = AcceptMode::Auto;
  } else if (mode == "deny") {
    p.accept_mode = AcceptMode::Deny;
  } else {
    return std::unexpected(TransferError::source_unusable("accept_mode"));
  }
  // A null limit stays absent, while a negative one becomes 0.
  auto opt_u = [](std::optional<std::int64_t> v) -> std::optional<std::uint64_t> {
    if (!v) return std::nullopt;
    return *v < 0 ? 0 : static_cast<std::uint64_t>(*v);
  };
  TRY_DB(mfs, st->column_opt_int(1));
  TRY_DB(mib, st->column_opt_int(2));
  TRY_DB(mpt, st->column_int(3));
  p.max_file_size = opt_u(mfs);
  p.max_incomplete_bytes = opt_u(mib);
  p.max_pending_transfers = mpt < 0 ? 0 : static_cast<std::uint64_t>(mpt);
  return std::optional<IncomingPolicy>(p);
}

namespace {
// Meant for queries that give one row whatever the table holds, as count, sum and EXISTS do. peer
// is bound just when given, because SQLite rejects a bind to a parameter the text doesn't have.
TResult<std::int64_t> scalar(Conn& c, std::string_view sql, std::optional<std::string_view> peer) {
  TRY_DB(st, c.prepare_cached(sql));
  if (peer) {
    Binder b{*st};
    BIND(b(*peer));
  }
  if (auto r = st->step_row(); !r) return std::unexpected(dberr(r.error()));
  TRY_DB(v, st->column_int(0));
  return v;
}
}  // namespace

// Counts any state outside the terminal three, whereas incoming_active_total names the open ones;
// a new state has to be considered in both.
TResult<std::uint64_t> incoming_active_count(Conn& c, std::string_view peer) {
  TRY_T(v, scalar(c,
                  "SELECT count(*) FROM incoming_transfers WHERE peer_id = ?1 AND state NOT IN "
                  "('completed','cancelled','failed')",
                  peer));
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}
TResult<std::uint64_t> incoming_active_total(Conn& c) {
  static const std::string sql = fmt::format("SELECT count(*) FROM incoming_transfers WHERE {}", kInOpen);
  TRY_T(v, scalar(c, sql, std::nullopt));
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}
TResult<std::uint64_t> outgoing_active_total(Conn& c) {
  static const std::string sql = fmt::format("SELECT count(*) FROM outgoing_transfers WHERE {}", kOutOpen);
  TRY_T(v, scalar(c, sql, std::nullopt));
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}
// Counts the full size of each open transfer, not what is left of it: one of 100 bytes with 90
// received still counts 100. coalesce is needed because a sum over no rows is null in SQL.
TResult<std::uint64_t> incoming_reserved_bytes(Conn& c, std::string_view peer) {
  TRY_T(v, scalar(c,
                  "SELECT coalesce(sum(file_size), 0) FROM incoming_transfers WHERE peer_id = ?1 AND state IN "
                  "('pending_accept','receiving','paused','verifying')",
                  peer));
  return v < 0 ? 0 : static_cast<std::uint64_t>(v);
}
TResult<bool> incoming_has_completed(Conn& c) {
  TRY_T(v, scalar(c, "SELECT EXISTS (SELECT 1 FROM incoming_transfers WHERE state = 'completed')", std::nullopt));
  return v != 0;
}

// Rows without a final path are skipped, and a path shared by several rows comes back once for
// each.
TResult<std::vector<std::filesystem::path>> incoming_final_paths(Conn& c, std::span<const InState> states) {
  TRY_DB(st, c.prepare_cached(fmt::format(
                 "SELECT final_path FROM incoming_transfers WHERE state IN ({}) AND final_path IS NOT NULL",
                 placeholders(states.size()))));
  Binder b{*st};
  for (auto s : states) BIND(b(model::text(s)));
  std::vector<std::filesystem::path> out;
  for (;;) {
    TRY_DB(more, st->step());
    if (!more) break;
    TRY_DB(p, st->column_text(0));
    out.emplace_back(std::move(p));
  }
  return out;
}

// The paths are compared here with same_path, not in SQL, because text equality would miss
// different spellings such as /a//b and /a/b. The transfer's own row is excluded, so it doesn't
// count as another owner.
TResult<bool> incoming_final_path_owned_by_other(Conn& c, std::string_view peer, const TransferIdBytes& tid,
                                                 const std::filesystem::path& p) {
  TRY_DB(st, c.prepare_cached(
                 "SELECT final_path FROM incoming_transfers WHERE state = 'completed' AND final_path IS NOT NULL AND "
                 "NOT (peer_id = ?1 AND transfer_id = ?2)"));
  Binder b{*st};
  BIND(b(peer));
  BIND(b(blob(tid)));
  for (;;) {
    TRY_DB(more, st->step());
    if (!more) return false;
    TRY_DB(fp, st->column_text(0));
    if (same_path(fp, p)) return true;
  }
}

}  // namespace weftline_core::transfer::rows
