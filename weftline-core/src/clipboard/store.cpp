/*
 * Connects the clipboard logic to its storage and to the system clipboard. SqliteClipboardStore
 * keeps one number in the meta table and reads policies from peers, while the functions below it
 * work on a ClipboardCore under its lock. When receive_locked writes an item to a sink that
 * reports its own writes, the digest stays in applied_digest until originate_local takes it and
 * drops the echo.
 */
#include "weftline_core/clipboard/store.hpp"

#include "clipboard/digest.hpp"
#include "db/try.hpp"

namespace weftline_core::clipboard {

std::expected<std::uint64_t, StateError> SqliteClipboardStore::load() {
  return db_->with_db([](db::StateDb& db) -> db::StateResult<std::uint64_t> {
    WL_SQL_LET(st, db.connection().prepare_cached("SELECT value FROM meta WHERE key = 'clipboard_hlc'"));
    WL_SQL_LET(row, st->step());
    if (!row) return std::uint64_t{0};
    WL_SQL_LET(value, st->column_int(0));
    // A negative number would turn into a huge unsigned one in the cast, so it reads as 0, like a
    // missing row.
    return value < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(value);
  });
}

std::expected<void, StateError> SqliteClipboardStore::save(std::uint64_t value) {
  // Larger values are cut to kHlcMax before the cast to the signed type that SQLite stores.
  const auto stored = static_cast<std::int64_t>(std::min(value, kHlcMax));
  return db_->with_db([stored](db::StateDb& db) -> db::StateResult<void> {
    WL_SQL_LET(st, db.connection().prepare_cached(
                       "INSERT INTO meta(key, value) VALUES ('clipboard_hlc', ?1) "
                       "ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    WL_SQL(st->bind(1, stored));
    WL_SQL(st->execute());
    return {};
  });
}

std::expected<ClipPolicy, StateError> SqliteClipboardStore::policy(std::string_view peer_id) {
  return db_->with_db([peer_id](db::StateDb& db) -> db::StateResult<ClipPolicy> {
    WL_SQL_LET(st, db.connection().prepare_cached(
                       "SELECT clip_send, clip_receive FROM peers WHERE peer_id = ?1 AND status != 'revoked'"));
    WL_SQL(st->bind(1, peer_id));
    WL_SQL_LET(row, st->step());
    // An unknown peer and a revoked one look the same here: no row, and so the default policy.
    if (!row) return ClipPolicy{};
    WL_SQL_LET(send, st->column_int(0));
    WL_SQL_LET(receive, st->column_int(1));
    return ClipPolicy{send != 0, receive != 0};
  });
}

std::expected<ReceiveReport, ClipboardError> receive_locked(ClipboardLock& lock, const ClipboardRuntime& runtime,
                                                            ClipboardSink* sink, std::string_view from,
                                                            const ClipboardItem& item, std::uint64_t limit) {
  return lock.with([&](ClipboardCore& core) -> std::expected<ReceiveReport, ClipboardError> {
    // The smaller bound wins: with a setting of 1000 and a limit of 400, the core gets 400.
    const std::uint64_t max_len = std::min(runtime.max_clipboard_size.load(), limit);
    const bool receiving = runtime.clipboard_sync.load();
    auto outcome = core.on_receive_with(from, max_len, receiving, item);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    ReceiveReport report;
    report.outcome = *outcome;
    report.len = item.text.size();
    if (*outcome == ReceiveOutcome::Accepted && sink != nullptr) {
      report.applied = sink->apply(item.text.view());
      // Remembered only after a write that succeeded and that the sink will report back; otherwise
      // no echo would use the digest up, and a later genuine copy of the same text would be
      // dropped.
      if (report.applied && sink->reports_own_writes()) core.applied_digest = item.digest;
    }
    report.last_received_at = core.last_received ? core.last_received->received_at : 0;
    return report;
  });
}

std::expected<std::optional<ClipboardItem>, ClipboardError> originate_local(ClipboardLock& lock, SecretString text) {
  return lock.with([&](ClipboardCore& core) -> std::expected<std::optional<ClipboardItem>, ClipboardError> {
    // Taken out whether it matches or not, so it covers one local change at most. After applying
    // A, a local B clears it, and a later copy of A is originated as new.
    const auto applied = std::exchange(core.applied_digest, std::nullopt);
    if (applied && *applied == digest_of(text.view())) return std::optional<ClipboardItem>{};
    auto item = core.originate(text.view());
    if (!item) return std::unexpected(std::move(item.error()));
    return std::optional<ClipboardItem>(std::move(*item));
  });
}

// Unlike originate_local, this neither reads nor clears applied_digest, so text that was just
// applied is originated too.
std::expected<ClipboardItem, ClipboardError> originate_text(ClipboardLock& lock, SecretString text) {
  return lock.with([&](ClipboardCore& core) { return core.originate(text.view()); });
}

std::expected<ClipboardItem, ClipboardError> originate_current(ClipboardLock& lock, SecretString text) {
  return lock.with([&](ClipboardCore& core) { return core.originate(text.view()); });
}

std::expected<std::vector<bool>, ClipboardError> send_flags(ClipboardLock& lock, const std::vector<std::string>& peers) {
  return lock.with([&](ClipboardCore& core) -> std::expected<std::vector<bool>, ClipboardError> {
    std::vector<bool> flags;
    flags.reserve(peers.size());
    for (const auto& p : peers) {
      auto policy = core.policy().policy(p);
      // One failed lookup discards the flags gathered so far; a full answer has one flag per peer,
      // in the order of peers.
      if (!policy) return std::unexpected(ClipboardError(std::move(policy.error())));
      flags.push_back(policy->send);
    }
    return flags;
  });
}

void forget_applied(ClipboardLock& lock) {
  lock.if_sound([](ClipboardCore& core) { core.applied_digest.reset(); });
}

Classified read_now(ClipboardBackend& backend) { return backend.read_now(); }

void clear_if_holds(ClipboardBackend& backend, const Digest& digest) { backend.clear_if_holds(digest); }

bool write_private(ClipboardBackend& backend, SecretString text) { return backend.write_private(text.view()); }

void stop(ClipboardBackend& backend) { backend.stop(); }

}  // namespace weftline_core::clipboard
