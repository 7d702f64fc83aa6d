// The engine's six run-time settings: the precedence of fixed, stored and default values, their
// persistence in state.db, and the validated, serialised change operation.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "weftline_async/mutex.hpp"
#include "weftline_core/db/state_db.hpp"
#include "weftline_core/engine/api/error.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"
#include "weftline_core/engine/kind.hpp"
#include "weftline_protocol/settings.hpp"

namespace weftline_core::engine::settings {

using weftline_protocol::settings::DESCRIPTORS;
using weftline_protocol::settings::SettingChange;
using weftline_protocol::settings::SettingDescriptor;
using weftline_protocol::settings::SettingItem;
using weftline_protocol::settings::SettingSource;
using weftline_protocol::settings::SettingValue;
using IpcMinor = std::uint16_t;

inline constexpr std::uint16_t kIncomingDirId = 5;
inline constexpr std::uint16_t kMarginId = 6;

inline constexpr std::string_view kLogTarget = "weftline_core::engine::settings";
inline constexpr std::string_view kRejectedWarning =
    "a stored setting has the wrong type or is out of range; the default applies";
inline constexpr std::string_view kUnknownSettingText = "a setting this engine does not know";

// One setting's current value and where it comes from.
struct Entry {
  SettingValue value;
  SettingSource source;
  friend bool operator==(const Entry&, const Entry&) = default;
};

// What a store holds: the accepted values, and the ids whose stored value was rejected.
struct Loaded {
  std::vector<std::pair<std::uint16_t, SettingValue>> accepted;
  std::vector<std::uint16_t> rejected;
};

// A list of changes: a value stores it, none removes the stored value.
using CommitList = std::vector<SettingChange>;

// Where settings persist. A host may supply its own; it must report the same lists and apply
// commit lists atomically.
class SettingsStore {
 public:
  virtual ~SettingsStore() = default;
  virtual db::StateResult<Loaded> load() = 0;
  virtual db::StateResult<void> commit(const CommitList& entries) = 0;
  // Runs commit on the blocking pool; a job that cannot be joined is "blocking task failed".
  virtual boost::asio::awaitable<db::StateResult<void>> commit_async(CommitList entries) = 0;
};

// The settings as rows of state.db's meta table ("setting." + name).
class MetaSettingsStore final : public SettingsStore {
 public:
  MetaSettingsStore(boost::asio::any_io_executor pool, db::dbq::StateDbHandle db)
      : pool_(std::move(pool)), db_(std::move(db)) {}

  db::StateResult<Loaded> load() override;
  db::StateResult<void> commit(const CommitList& entries) override;
  boost::asio::awaitable<db::StateResult<void>> commit_async(CommitList entries) override;

  // The blocking halves, for a caller that already holds the database.
  static db::StateResult<Loaded> load_from(db::StateDb& db);
  static db::StateResult<void> commit_to(db::StateDb& db, const CommitList& entries);

 private:
  boost::asio::any_io_executor pool_;
  db::dbq::StateDbHandle db_;
};

// True when a new file can be created in `dir` and removed again.
bool probe_directory(const std::filesystem::path& dir);

// One setting that an update changed (its kind, value or source).
struct Changed {
  std::uint16_t id;
  Entry before;
  Entry after;
};

// A successful update: the changes in request order and the still-held update lock. The
// caller applies the changes and publishes the event before letting the lock go.
struct Update {
  std::vector<Changed> changed;
  weftline_async::MutexGuard lock;

  // The settings event's items: (id, new value, new source).
  std::vector<SettingItem> items() const;
};

// A refusal of the request (API error) or the store's failure.
using UpdateError = std::variant<api::ApiError, db::StateError>;

class Settings {
 public:
  using MarginSupplier = std::function<std::uint64_t()>;

  // Loads the store, logging each rejected stored value and using the default for it.
  static db::StateResult<std::unique_ptr<Settings>> load(std::shared_ptr<SettingsStore> store,
                                                         std::optional<std::filesystem::path> fixed_incoming_dir,
                                                         std::filesystem::path default_incoming_dir);

  Settings(const Settings&) = delete;
  Settings& operator=(const Settings&) = delete;

  // For engines that receive no files into a directory: id 5 disappears.
  void without_incoming_dir();
  // Installed at start, before the settings are shared. Called under the settings lock.
  void set_margin_default_supplier(MarginSupplier supplier);

  std::optional<Entry> entry(std::uint16_t id) const;
  // The settings a client at `minor` sees, in id order; only `requested` ids when given.
  std::vector<SettingItem> snapshot(IpcMinor minor, const std::optional<std::vector<std::uint16_t>>& requested) const;

  bool clipboard_sync() const;
  std::uint64_t max_clipboard_size() const;
  bool deliver_latest_on_reconnect() const;
  std::uint64_t min_free_space_margin() const;
  std::filesystem::path incoming_dir() const;

  // Validates the request (first failing entry decides), commits it to the store and applies
  // it. Updates run one at a time: the returned lock keeps the next one waiting.
  boost::asio::awaitable<std::expected<Update, UpdateError>> update(boost::asio::any_io_executor pool,
                                                                    IpcMinor minor, CommitList request);

 private:
  struct Guarded {
    std::optional<std::filesystem::path> fixed_incoming_dir;
    std::map<std::uint16_t, SettingValue> stored;
    std::map<std::uint16_t, SettingValue> fixed;
  };

  Settings(std::shared_ptr<SettingsStore> store, std::filesystem::path default_incoming_dir)
      : default_incoming_dir_(std::move(default_incoming_dir)), store_(std::move(store)) {}

  Entry entry_in(const Guarded& g, const SettingDescriptor& d) const;
  std::optional<api::ApiError> check_fixed(const CommitList& request) const;
  std::vector<std::pair<std::uint16_t, Entry>> before_list(const CommitList& request) const;
  std::vector<Changed> apply(const CommitList& request, std::vector<std::pair<std::uint16_t, Entry>> before);

  const std::filesystem::path default_incoming_dir_;
  std::shared_ptr<SettingsStore> store_;
  std::shared_ptr<weftline_async::Mutex> update_lock_ = std::make_shared<weftline_async::Mutex>();
  mutable std::mutex mutex_;
  Guarded g_;  // guarded by mutex_
  MarginSupplier margin_supplier_;
  bool incoming_dir_settable_ = true;
};

// ---- engine start ----

// Where received files go unless a setting says otherwise: `incoming` in the state directory.
std::filesystem::path default_incoming_dir(const std::filesystem::path& state_dir);

// Loads the settings on the blocking pool: the incoming-directory option fixes id 5 for this
// run, except for mobile and browser engines, which have no incoming directory setting; a
// margin default supplier, when given, is installed. A load error fails the start.
boost::asio::awaitable<db::StateResult<std::unique_ptr<Settings>>> load_at_start(
    boost::asio::any_io_executor pool, std::shared_ptr<SettingsStore> store,
    std::optional<std::filesystem::path> incoming_dir_option, std::filesystem::path state_dir, EngineKind kind,
    Settings::MarginSupplier margin_supplier = {});

// Creates the incoming directory and its missing parents (0777 before the umask) on the
// blocking pool, unless the user chose it (a stored value), which is left as it is.
boost::asio::awaitable<db::StateResult<void>> ensure_incoming_dir(boost::asio::any_io_executor pool,
                                                                  const Settings& settings);

// The texts of the refusals, for the engine API and tests.
std::string unknown_setting_text(std::uint16_t id);
std::string wrong_type_text(const SettingDescriptor& d);
std::string out_of_range_text(const SettingDescriptor& d);
std::string bad_directory_text(const SettingDescriptor& d);
std::string fixed_text(const SettingDescriptor& d);

}  // namespace weftline_core::engine::settings
