/*
 * Loads, validates, serves and updates the engine's settings, which are kept as rows of the meta
 * table. At start the stored rows are checked against their descriptors, and those that fit are
 * held in memory; reads are answered from there under a mutex. A value comes from the run's fixed
 * options first, then from the stored rows, then from a default. An update validates the whole
 * request, commits it to the database and only then changes memory, so a failed commit leaves what
 * readers see untouched. Database and file system work on the start and update paths runs on a
 * blocking pool.
 */
#include "weftline_core/engine/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "db/try.hpp"
#include "detail/text_util.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_log/log.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::engine::settings {

namespace {

using weftline_protocol::error::ErrorCode;
using weftline_protocol::settings::descriptor;
using weftline_protocol::settings::SettingDefault;
using weftline_protocol::settings::SettingType;

// The key is built from the descriptor's name, not its id, so renaming a descriptor would leave
// its stored row unread. A name of "abc" gives "setting.abc".
std::string key_of(const SettingDescriptor& d) { return fmt::format("setting.{}", d.name); }

// The stored value of one row if it fits the descriptor.
std::optional<SettingValue> accept(const SettingDescriptor& d, const db::sqlite::Statement& st) {
  // The type is read before the value because SQLite leaves a column's reported type undefined
  // once a read has converted it.
  const auto type = st.column_type(0);
  switch (d.kind.type) {
    case SettingType::Bool: {
      if (type != db::sqlite::Type::Integer) return std::nullopt;
      const auto v = st.column_int(0);
      // Only 0 and 1 are booleans here; a stored 2 is rejected, not taken as true.
      if (!v || (*v != 0 && *v != 1)) return std::nullopt;
      return SettingValue::Bool(*v == 1);
    }
    case SettingType::Int: {
      if (type != db::sqlite::Type::Integer) return std::nullopt;
      const auto v = st.column_int(0);
      // Negative numbers have to be refused before the cast, where -1 would turn into
      // 18446744073709551615.
      if (!v || *v < 0) return std::nullopt;
      auto value = SettingValue::Int(static_cast<std::uint64_t>(*v));
      if (!d.kind.in_range(value)) return std::nullopt;
      return value;
    }
    case SettingType::Text: {
      if (type != db::sqlite::Type::Text) return std::nullopt;
      // The view points into the statement's current row, so the text is copied into the value
      // before the statement moves on. Taking bytes with a length also keeps any embedded NUL
      // visible to the checks.
      const auto bytes = st.column_blob_view(0);
      const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
      if (!detail::is_valid_utf8(text)) return std::nullopt;
      auto value = SettingValue::Text(std::string(text));
      if (!d.kind.in_range(value)) return std::nullopt;
      return value;
    }
  }
  // Reached only if the descriptor's type is none of the cases above.
  return std::nullopt;
}

api::ApiError invalid(std::string text) { return api::ApiError(ErrorCode::IpcInvalidParams, std::move(text)); }

// The directory check of an incoming directory: absolute, an existing directory (links
// followed) in which a file can be created. A NUL byte fails it: the system would check a
// shorter path than the one stored.
bool usable_directory(const std::string& text) {
  if (text.empty() || text.front() != '/' || text.find('\0') != std::string::npos) return false;
  struct stat st {};
  if (::stat(text.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The stat result does not show whether this process can create a file there, so one is actually
  // created.
  return probe_directory(text);
}

}  // namespace

std::string unknown_setting_text(std::uint16_t id) { return fmt::format("unknown setting {}", id); }
std::string wrong_type_text(const SettingDescriptor& d) {
  return fmt::format("setting {} ({}) has the wrong type", d.id, d.name);
}
std::string out_of_range_text(const SettingDescriptor& d) {
  return fmt::format("setting {} ({}) is out of range", d.id, d.name);
}
std::string bad_directory_text(const SettingDescriptor& d) {
  return fmt::format("setting {} ({}) must be an absolute path of an existing directory in which files can be created",
                     d.id, d.name);
}
std::string fixed_text(const SettingDescriptor& d) {
  return fmt::format("setting {} ({}) is fixed by a command-line option of this run", d.id, d.name);
}

// ---- probe ----

bool probe_directory(const std::filesystem::path& dir) {
  std::array<std::uint8_t, 8> random{};
  if (!weftline_protocol::secret::fill_random(random)) return false;
  std::string name = ".quillmar-probe-";
  // Two digits for each byte, zero-padded, give a fixed suffix of 16 characters; the byte 10 adds
  // "0a".
  for (auto b : random) name += fmt::format("{:02x}", b);
  const auto path = dir / name;
  // O_EXCL makes the open fail if the name already exists, so the unlink below can only remove a
  // file that this call created.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  // The probe file must also be removable; a directory that allows creation but not deletion
  // counts as unusable.
  return ::unlink(path.c_str()) == 0;
}

// ---- MetaSettingsStore ----

db::StateResult<Loaded> MetaSettingsStore::load_from(db::StateDb& db) {
  Loaded out;
  // The loop runs over the known descriptors, not over the table, so rows under other keys are
  // neither read nor reported.
  for (const auto& d : DESCRIPTORS) {
    WL_SQL_LET(st, db.connection().prepare_cached("SELECT value FROM meta WHERE key = ?1"));
    WL_SQL(st->bind(1, std::string_view(key_of(d))));
    WL_SQL_LET(row, st->step());
    // A missing row is the normal state of a setting nobody has stored. It is neither accepted nor
    // rejected, and the default applies.
    if (!row) continue;
    if (auto value = accept(d, *st)) {
      out.accepted.emplace_back(d.id, std::move(*value));
    } else {
      // Only the id is reported. The row itself stays in the table until a later commit replaces
      // or deletes it.
      out.rejected.push_back(d.id);
    }
  }
  return out;
}

db::StateResult<void> MetaSettingsStore::commit_to(db::StateDb& db, const CommitList& entries) {
  auto& c = db.connection();
  // All entries share one transaction, committed after the last of them, so any earlier return
  // skips the commit and no part of the request is kept.
  WL_SQL_LET(tx, db::sqlite::Transaction::begin(c));
  for (const auto& e : entries) {
    const auto* d = descriptor(e.id);
    if (d == nullptr) return std::unexpected(db::StateError::io_other(std::string(kUnknownSettingText)));
    const auto key = key_of(*d);
    // An entry without a value resets the setting. Its row is deleted, not filled with the
    // default, so the setting follows its default from then on.
    if (!e.value) {
      WL_SQL_LET(st, c.prepare_cached("DELETE FROM meta WHERE key = ?1"));
      WL_SQL(st->bind(1, std::string_view(key)));
      WL_SQL(st->execute());
      continue;
    }
    WL_SQL_LET(st, c.prepare_cached(
                       "INSERT INTO meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value"));
    WL_SQL(st->bind(1, std::string_view(key)));
    switch (e.value->type()) {
      case SettingType::Bool:
        // Written as integer 1 or 0, the only form the loading check takes for a boolean.
        WL_SQL(st->bind(2, std::int64_t{e.value->as_bool() ? 1 : 0}));
        break;
      case SettingType::Int:
        // SQLite integers are signed 64-bit. The largest value that fits is 9223372036854775807;
        // one more would be stored as a negative number, which loading rejects.
        if (e.value->as_int() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
          return std::unexpected(db::StateError::io_other(std::string(error::value_exceeds_integer_text)));
        WL_SQL(st->bind(2, static_cast<std::int64_t>(e.value->as_int())));
        break;
      case SettingType::Text:
        WL_SQL(st->bind(2, std::string_view(e.value->as_text())));
        break;
    }
    WL_SQL(st->execute());
  }
  WL_SQL(tx.commit());
  return {};
}

// Does its database work on the calling thread. The start path therefore calls it from a job on
// the blocking pool.
db::StateResult<Loaded> MetaSettingsStore::load() {
  return db_->with_db([](db::StateDb& db) { return load_from(db); });
}

db::StateResult<void> MetaSettingsStore::commit(const CommitList& entries) {
  return db_->with_db([&entries](db::StateDb& db) { return commit_to(db, entries); });
}

namespace {
// Owns its entries, so the job does not depend on the caller's list while it waits or runs on the
// pool.
struct CommitJob {
  CommitList entries;
  db::StateResult<void> operator()(db::StateDb& db) const { return MetaSettingsStore::commit_to(db, entries); }
};
}  // namespace

boost::asio::awaitable<db::StateResult<void>> MetaSettingsStore::commit_async(CommitList entries) {
  return db::dbq::run_job(pool_, db_, CommitJob{std::move(entries)});
}

// ---- Settings ----

std::vector<SettingItem> Update::items() const {
  std::vector<SettingItem> out;
  out.reserve(changed.size());
  // Carries the value and source after the change; the earlier entry is not passed on.
  for (const auto& c : changed) out.push_back(SettingItem{c.id, c.after.value, c.after.source});
  return out;
}

db::StateResult<std::unique_ptr<Settings>> Settings::load(std::shared_ptr<SettingsStore> store,
                                                          std::optional<std::filesystem::path> fixed_incoming_dir,
                                                          std::filesystem::path default_incoming_dir) {
  auto loaded = store->load();
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // A stored row that does not fit only causes a warning. The start goes on, and the setting falls
  // back as if it had no row.
  for (auto id : loaded->rejected) {
    if (const auto* d = descriptor(id)) weftline_log::warn(kLogTarget, kRejectedWarning, {{"setting", d->name}});
  }
  std::unique_ptr<Settings> s(new Settings(std::move(store), std::move(default_incoming_dir)));
  // The sort is stable and later inserts overwrite earlier ones, so if a store returns an id
  // twice, its last value wins. The list (2, a), (1, b), (2, c) is sorted to (1, b), (2, a), (2,
  // c), and setting 2 ends as c.
  std::stable_sort(loaded->accepted.begin(), loaded->accepted.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [id, value] : loaded->accepted) s->g_.stored.insert_or_assign(id, std::move(value));
  if (fixed_incoming_dir) {
    // The option is kept in two forms: text that may have lost undecodable bytes, for showing as a
    // setting, and the exact path, which incoming_dir() returns for file work.
    s->g_.fixed.emplace(kIncomingDirId, SettingValue::Text(detail::lossy_path(*fixed_incoming_dir)));
    s->g_.fixed_incoming_dir = std::move(fixed_incoming_dir);
  }
  return s;
}

void Settings::without_incoming_dir() {
  // This flag is written outside mutex_ and other methods read it without the lock, so the call
  // has to come before the object is shared. LoadJob makes it before handing the settings out.
  incoming_dir_settable_ = false;
  std::lock_guard lock(mutex_);
  g_.stored.erase(kIncomingDirId);
  g_.fixed.erase(kIncomingDirId);
  g_.fixed_incoming_dir.reset();
}

void Settings::set_margin_default_supplier(MarginSupplier supplier) {
  std::lock_guard lock(mutex_);
  margin_supplier_ = std::move(supplier);
}

// The caller must hold mutex_, as g is the guarded state. The order of the tests is the
// precedence: fixed, stored, then default.
Entry Settings::entry_in(const Guarded& g, const SettingDescriptor& d) const {
  if (auto it = g.fixed.find(d.id); it != g.fixed.end()) return {it->second, SettingSource::Fixed};
  if (auto it = g.stored.find(d.id); it != g.stored.end()) return {it->second, SettingSource::Stored};
  // The supplier runs on each read that reaches this point, with mutex_ held, so it should be
  // quick and must not call back into these settings.
  if (d.id == kMarginId && margin_supplier_) return {SettingValue::Int(margin_supplier_()), SettingSource::Default};
  switch (d.default_value.type) {
    case SettingDefault::Type::Bool:
      return {SettingValue::Bool(d.default_value.value != 0), SettingSource::Default};
    case SettingDefault::Type::Int:
      return {SettingValue::Int(d.default_value.value), SettingSource::Default};
    case SettingDefault::Type::Computed:
      break;
  }
  // Only the computed default arrives here, and its value is the default incoming directory.
  return {SettingValue::Text(detail::lossy_path(default_incoming_dir_)), SettingSource::Default};
}

std::optional<Entry> Settings::entry(std::uint16_t id) const {
  const auto* d = descriptor(id);
  // When the incoming directory cannot be set, it is answered exactly like an unknown id.
  if (d == nullptr || (id == kIncomingDirId && !incoming_dir_settable_)) return std::nullopt;
  std::lock_guard lock(mutex_);
  return entry_in(g_, *d);
}

std::vector<SettingItem> Settings::snapshot(IpcMinor minor,
                                            const std::optional<std::vector<std::uint16_t>>& requested) const {
  std::vector<SettingItem> out;
  // One lock spans the whole list, so the values belong to a single moment.
  std::lock_guard lock(mutex_);
  for (const auto& d : DESCRIPTORS) {
    if (d.min_minor > minor) continue;
    if (d.id == kIncomingDirId && !incoming_dir_settable_) continue;
    // The request only filters. The result keeps descriptor order, an id asked for twice appears
    // once, and unknown ids are passed over without an error.
    if (requested && std::find(requested->begin(), requested->end(), d.id) == requested->end()) continue;
    auto e = entry_in(g_, d);
    out.push_back(SettingItem{d.id, std::move(e.value), e.source});
  }
  return out;
}

bool Settings::clipboard_sync() const {
  auto e = entry(1);
  // A missing entry or one of another type reads as off.
  return e && e->value.is_bool() && e->value.as_bool();
}
std::uint64_t Settings::max_clipboard_size() const {
  auto e = entry(2);
  return e && e->value.is_int() ? e->value.as_int() : weftline_protocol::settings::kMaxClipboardSizeDefault;
}
bool Settings::deliver_latest_on_reconnect() const {
  auto e = entry(4);
  return e && e->value.is_bool() && e->value.as_bool();
}
std::uint64_t Settings::min_free_space_margin() const {
  auto e = entry(kMarginId);
  return e && e->value.is_int() ? e->value.as_int() : weftline_protocol::settings::kMinFreeSpaceMarginDefault;
}

std::filesystem::path Settings::incoming_dir() const {
  std::lock_guard lock(mutex_);
  // The exact path is used here, not the text form held among the fixed values. This method also
  // works when the setting is hidden: without_incoming_dir clears both overrides, which leaves the
  // default.
  if (g_.fixed_incoming_dir) return *g_.fixed_incoming_dir;
  if (auto it = g_.stored.find(kIncomingDirId); it != g_.stored.end() && it->second.is_text())
    return std::filesystem::path(it->second.as_text());
  return default_incoming_dir_;
}

std::optional<api::ApiError> Settings::check_fixed(const CommitList& request) const {
  std::lock_guard lock(mutex_);
  // A reset is refused for a fixed setting as well, not just a new value. The descriptor is
  // dereferenced without a null check, which relies on update having refused unknown ids first.
  for (const auto& e : request)
    if (g_.fixed.contains(e.id)) return api::ApiError(ErrorCode::PolicyDenied, fixed_text(*descriptor(e.id)));
  return std::nullopt;
}

std::vector<std::pair<std::uint16_t, Entry>> Settings::before_list(const CommitList& request) const {
  std::vector<std::pair<std::uint16_t, Entry>> before;
  std::lock_guard lock(mutex_);
  // Needs the same earlier id check, and has to run while the update lock is held; otherwise
  // another update could change these values before they are compared.
  for (const auto& e : request) before.emplace_back(e.id, entry_in(g_, *descriptor(e.id)));
  return before;
}

std::vector<Changed> Settings::apply(const CommitList& request, std::vector<std::pair<std::uint16_t, Entry>> before) {
  std::vector<Changed> changed;
  std::lock_guard lock(mutex_);
  // The entries are all applied before the comparison starts, in request order. An id given twice
  // therefore ends with its last value, as it does in the table.
  for (const auto& e : request) {
    if (e.value) {
      g_.stored.insert_or_assign(e.id, *e.value);
    } else {
      g_.stored.erase(e.id);
    }
  }
  for (auto& [id, old] : before) {
    // Asking entry_in again, instead of using the requested value, gives the right result for a
    // reset too: the entry then holds the default and its source.
    auto now = entry_in(g_, *descriptor(id));
    // SettingValue equality compares kind and value; a different source is a change too.
    if (!(old == now)) changed.push_back(Changed{id, std::move(old), std::move(now)});
  }
  return changed;
}

namespace {

struct DirectoryCheck {
  std::string text;
  bool operator()() const { return usable_directory(text); }
};

// The directory check on the blocking pool; false also when the job cannot be joined.
boost::asio::awaitable<bool> directory_usable(boost::asio::any_io_executor pool, std::string text) {
  auto job = weftline_async::spawn_blocking(std::move(pool), DirectoryCheck{std::move(text)});
  auto joined = co_await std::move(job);
  co_return joined.has_value() && *joined;
}

}  // namespace

// Nothing is changed until the whole request has passed its checks. The steps run in a fixed
// order: validate, refuse fixed settings, take the update lock, note the old entries, commit, then
// apply to memory.
boost::asio::awaitable<std::expected<Update, UpdateError>> Settings::update(boost::asio::any_io_executor pool,
                                                                            IpcMinor minor, CommitList request) {
  using R = std::expected<Update, UpdateError>;
  // 1. Each entry in order, nothing locked; the first failure decides.
  for (const auto& e : request) {
    const auto* d = descriptor(e.id);
    // An unknown id, a setting newer than the client's minor and a hidden incoming directory all
    // get the same answer. With min_minor 3, a client at minor 2 is told the setting is unknown.
    if (d == nullptr || d->min_minor > minor || (e.id == kIncomingDirId && !incoming_dir_settable_))
      co_return R(std::unexpect, invalid(unknown_setting_text(e.id)));
    // A reset has no value to check, but the test for fixed settings below still covers it.
    if (!e.value) continue;
    if (!d->kind.matches(*e.value)) co_return R(std::unexpect, invalid(wrong_type_text(*d)));
    if (!d->kind.in_range(*e.value)) co_return R(std::unexpect, invalid(out_of_range_text(*d)));
    // Each text value is checked as a directory, whatever its id. A new text setting that is not a
    // path would need its own case here.
    if (e.value->is_text()) {
      auto check = directory_usable(pool, e.value->as_text());
      if (!co_await std::move(check)) co_return R(std::unexpect, invalid(bad_directory_text(*d)));
    }
  }
  // 2. Values fixed for this run.
  if (auto refused = check_fixed(request)) co_return R(std::unexpect, std::move(*refused));
  // 3. One update at a time, from the before-list to the caller's event.
  auto locking = update_lock_->lock();
  // On success the guard travels inside the returned Update, so the next update waits until the
  // caller lets go of it. That keeps change events in commit order.
  auto guard = co_await std::move(locking);
  auto before = before_list(request);
  // The request is copied into the commit because apply needs it afterwards.
  auto committing = store_->commit_async(request);
  auto committed = co_await std::move(committing);
  // Memory has not been touched yet, so after a failed commit readers still see the old values.
  if (!committed) co_return R(std::unexpect, std::move(committed.error()));
  auto changed = apply(request, std::move(before));
  co_return Update{std::move(changed), std::move(guard)};
}

}  // namespace weftline_core::engine::settings

namespace weftline_core::engine::settings {

namespace {

db::StateError blocking_failed() { return db::StateError::io_other(std::string(error::blocking_task_failed_text)); }

struct LoadJob {
  std::shared_ptr<SettingsStore> store;
  std::optional<std::filesystem::path> fixed;
  std::filesystem::path default_dir;
  bool settable;
  Settings::MarginSupplier supplier;
  // Not const, because it moves its members out; a job is meant to run once.
  db::StateResult<std::unique_ptr<Settings>> operator()() {
    // If the incoming directory is not settable, the command-line option is dropped here and never
    // becomes a fixed value.
    auto s = Settings::load(std::move(store), settable ? std::move(fixed) : std::nullopt, std::move(default_dir));
    if (!s) return s;
    if (!settable) (*s)->without_incoming_dir();
    if (supplier) (*s)->set_margin_default_supplier(std::move(supplier));
    return s;
  }
};

struct MakeDirJob {
  std::filesystem::path dir;
  db::StateResult<void> operator()() const {
    std::error_code ec;
    // An existing directory is not an error here, and missing parents are created too. The
    // error_code overload reports failures without throwing.
    std::filesystem::create_directories(dir, ec);
    if (ec) return std::unexpected(db::StateError::io_errno(ec.value()));
    return {};
  }
};

}  // namespace

std::filesystem::path default_incoming_dir(const std::filesystem::path& state_dir) { return state_dir / "incoming"; }

// Only a native engine gets a settable incoming directory; mobile and browser engines use the
// default under the state directory.
boost::asio::awaitable<db::StateResult<std::unique_ptr<Settings>>> load_at_start(
    boost::asio::any_io_executor pool, std::shared_ptr<SettingsStore> store,
    std::optional<std::filesystem::path> incoming_dir_option, std::filesystem::path state_dir, EngineKind kind,
    Settings::MarginSupplier margin_supplier) {
  auto job = weftline_async::spawn_blocking(
      std::move(pool), LoadJob{std::move(store), std::move(incoming_dir_option), default_incoming_dir(state_dir),
                               kind == EngineKind::Native, std::move(margin_supplier)});
  auto joined = co_await std::move(job);
  // Two failures are kept apart: a job that could not be joined gets a general error here, while
  // an error from loading itself is passed on below.
  if (!joined) co_return std::unexpected(blocking_failed());
  co_return std::move(*joined);
}

boost::asio::awaitable<db::StateResult<void>> ensure_incoming_dir(boost::asio::any_io_executor pool,
                                                                  const Settings& settings) {
  const auto entry = settings.entry(kIncomingDirId);
  // A stored directory is not created, since it had to exist when it was set. A fixed or default
  // one is created, and so is the default when the setting is hidden and has no entry.
  if (entry && entry->source == SettingSource::Stored) co_return db::StateResult<void>{};
  // The path is copied into the job before the first suspension, and settings is not read after
  // that.
  auto job = weftline_async::spawn_blocking(std::move(pool), MakeDirJob{settings.incoming_dir()});
  auto joined = co_await std::move(job);
  if (!joined) co_return std::unexpected(blocking_failed());
  co_return std::move(*joined);
}

}  // namespace weftline_core::engine::settings
