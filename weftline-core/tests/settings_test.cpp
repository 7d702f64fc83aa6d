/*
 * Takes engine settings from load through update against a state database and checks values, their
 * sources and the rows left behind. A value comes from a fixed option, a stored meta row or a
 * default, in that order of rank. The fixture shares one database between raw SQL, the store and
 * the Settings objects, so a test can plant rows, load them and compare what an update wrote. A
 * successful update returns with a lock held, which must be released before the next update on the
 * same Settings can finish. The last tests cover the folder steps at engine start and a directory
 * the user cannot write to.
 */
#include "weftline_core/engine/settings.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "db_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_log/log.hpp"

namespace weftline_core::engine::settings {
namespace {

using test::exec;
using weftline_protocol::error::ErrorCode;
using V = SettingValue;
using S = SettingSource;

// A store in memory that commits atomically like the real one; for the test that has to run
// as another user, where no state.db is at hand.
class MemoryStore final : public SettingsStore {
 public:
  // Nothing is ever stored: load reports no values, and both commits accept a list and drop it.
  // That is enough for a test whose update has to be refused.
  db::StateResult<Loaded> load() override { return Loaded{}; }
  db::StateResult<void> commit(const CommitList&) override { return {}; }
  boost::asio::awaitable<db::StateResult<void>> commit_async(CommitList) override { co_return db::StateResult<void>{}; }
};

class SettingsTest : public ::testing::Test {
 protected:
  // The store needs rt and shared, both built by the time the body runs. The folder "in" is the
  // existing, writable directory that the incoming_dir tests set.
  SettingsTest() : shared(std::make_shared<db::dbq::SharedStateDb>(test::open_db(dir))) {
    store = std::make_shared<MetaSettingsStore>(rt.blocking_executor(), shared);
    std::filesystem::create_directory(dir / "in");
  }

  // Runs the text straight on the shared connection, past the checks of Settings and of the store,
  // so a test can plant values that an update would refuse.
  void sql(std::string_view text) {
    (void)shared->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      exec(d.connection(), text);
      return {};
    });
  }
  std::vector<std::pair<std::string, std::string>> meta_settings() {
    std::vector<std::pair<std::string, std::string>> rows;
    (void)shared->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      // The cast lets integer and text values compare as strings, and the sort by key gives a
      // fixed order to compare against.
      auto st = d.connection().prepare("SELECT key, CAST(value AS TEXT) FROM meta WHERE key LIKE 'setting.%' ORDER BY key");
      while (*st->step()) rows.emplace_back(*st->column_text(0), *st->column_text(1));
      return {};
    });
    return rows;
  }
  // The fixed argument plays the part of the command-line option. The default folder "default-in"
  // is only named here, not created.
  std::unique_ptr<Settings> load(std::optional<std::filesystem::path> fixed = std::nullopt) {
    auto s = Settings::load(store, std::move(fixed), dir / "default-in");
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  }
  // Blocks until the update is done. The Update it returns still holds the settings lock, so a
  // second call on the same Settings would block for good while the first result keeps it.
  std::expected<Update, UpdateError> update(Settings& s, CommitList req, IpcMinor minor = 5) {
    return weftline_async::block_on(rt.executor(), s.update(rt.blocking_executor(), minor, std::move(req)));
  }

  // Members are built in this order and destroyed in reverse: dir has to exist before shared opens
  // the database in it, and rt outlives the store that was given its executor.
  weftline_async::Runtime rt{{.workers = 2}};
  test::TempDir dir;
  db::dbq::StateDbHandle shared;
  std::shared_ptr<MetaSettingsStore> store;
};

TEST_F(SettingsTest, StoredValuesOfTheWrongTypeOrOutOfRangeGiveTheWarningAndTheDefault) {
  // The bounds 4096 and 1048448 are themselves accepted, and one step outside either is rejected.
  // A real, a text or a blob is rejected for its stored type, even where it reads as 4096, so
  // nothing is converted on load.
  const struct {
    const char* stored;
    std::optional<std::uint64_t> accepted;
  } cases[] = {
      {"4095", std::nullopt}, {"1048449", std::nullopt}, {"4096.0", std::nullopt},
      {"'4096'", std::nullopt}, {"-1", std::nullopt},    {"x'00'", std::nullopt},
      {"4096", 4096},         {"1048448", 1048448},
  };
  for (const auto& c : cases) {
    sql(fmt::format("INSERT OR REPLACE INTO meta(key, value) VALUES ('setting.max_clipboard_size', {})", c.stored));
    // Has to exist before load() to catch its warnings, and a new one each round keeps out those
    // of earlier rounds.
    weftline_log::CaptureSink logs;
    auto s = load();
    const auto warnings = logs.find(kRejectedWarning);
    if (c.accepted) {
      EXPECT_TRUE(warnings.empty()) << c.stored;
      EXPECT_EQ(s->entry(2), (Entry{V::Int(*c.accepted), S::Stored})) << c.stored;
    } else {
      ASSERT_EQ(warnings.size(), 1u) << c.stored;
      EXPECT_EQ(warnings[0].level, weftline_log::Level::warn);
      EXPECT_EQ(warnings[0].target, kLogTarget);
      EXPECT_EQ(warnings[0].field("setting"), "max_clipboard_size");
      EXPECT_EQ(s->entry(2), (Entry{V::Int(262'144), S::Default})) << c.stored;
      EXPECT_EQ(s->max_clipboard_size(), 262'144u);
    }
  }

  // Booleans take 0 and 1 only; a text must be UTF-8.
  sql("INSERT INTO meta(key, value) VALUES ('setting.clipboard_sync', 2), ('setting.show_source_device', 0), "
      "('setting.incoming_dir', CAST(x'2f74ff' AS TEXT))");
  // The text ends in the byte ff, which cannot occur in UTF-8, and the cast gives it the TEXT
  // type, so only its encoding is wrong.
  weftline_log::CaptureSink logs;
  auto s = load();
  std::vector<std::string> named;
  for (const auto& r : logs.find(kRejectedWarning)) named.push_back(*r.field("setting"));
  // Only the two bad rows are named. The 0 is a valid boolean, and max_clipboard_size still holds
  // 1048448 from the last round above, which is in range.
  EXPECT_EQ(named, (std::vector<std::string>{"clipboard_sync", "incoming_dir"}));
  EXPECT_EQ(s->entry(1), (Entry{V::Bool(true), S::Default}));
  EXPECT_EQ(s->entry(3), (Entry{V::Bool(false), S::Stored}));
  EXPECT_EQ(s->incoming_dir(), dir / "default-in");
}

TEST_F(SettingsTest, FixedBeatsStoredBeatsDefault) {
  sql("INSERT INTO meta(key, value) VALUES ('setting.incoming_dir', '/stored'), ('setting.deliver_latest_on_reconnect', 1)");
  auto s = load("/fixed");
  // Id 5 has both a stored row and an option, and the option wins; id 4 has only its row, and the
  // others fall back to defaults.
  EXPECT_EQ(s->snapshot(1, std::nullopt),
            (std::vector<SettingItem>{{1, V::Bool(true), S::Default},
                                      {2, V::Int(262'144), S::Default},
                                      {3, V::Bool(true), S::Default},
                                      {4, V::Bool(true), S::Stored},
                                      {5, V::Text("/fixed"), S::Fixed},
                                      {6, V::Int(1'073'741'824), S::Default}}));
  EXPECT_EQ(s->incoming_dir(), "/fixed");
  // At minor 0 no setting is visible, so the list is empty rather than an error.
  EXPECT_TRUE(s->snapshot(0, std::nullopt).empty());
  // Of the ids 6, 9, 4 and 4, the unknown 9 is skipped and the repeated 4 counts once, which
  // leaves two items.
  EXPECT_EQ(s->snapshot(1, std::vector<std::uint16_t>{6, 9, 4, 4}).size(), 2u);

  // The same database loaded without the option shows that the fixed value never replaced the
  // stored row.
  auto stored = load();
  EXPECT_EQ(stored->entry(5), (Entry{V::Text("/stored"), S::Stored}));
  EXPECT_EQ(stored->incoming_dir(), "/stored");
  // No margin is stored, so the supplier's value is used in place of the built-in default.
  stored->set_margin_default_supplier([] { return std::uint64_t{77}; });
  EXPECT_EQ(stored->min_free_space_margin(), 77u);

  sql("DELETE FROM meta");
  auto empty = load();
  EXPECT_EQ(empty->entry(5), (Entry{V::Text((dir / "default-in").string()), S::Default}));

  // An engine without an incoming directory: id 5 is gone everywhere.
  s->without_incoming_dir();
  // This removes even the fixed value: incoming_dir() goes from /fixed back to the default folder.
  EXPECT_FALSE(s->entry(5));
  EXPECT_EQ(s->snapshot(1, std::nullopt).size(), 5u);
  EXPECT_EQ(s->incoming_dir(), dir / "default-in");
  // The directory exists and is writable, so the refusal can only come from the missing id.
  auto refused = update(*s, {{5, V::Text((dir / "in").string())}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(std::get<api::ApiError>(refused.error()), api::ApiError(ErrorCode::IpcInvalidParams, "unknown setting 5"));
}

TEST_F(SettingsTest, RefusalsNameTheFirstFailingEntryAndStoreNothing) {
  auto s = load();
  auto fixed = load("/fixed");
  test::write_file(dir / "file", "x");
  const std::string in = (dir / "in").string();
  const std::string bad_dir =
      "setting 5 (incoming_dir) must be an absolute path of an existing directory in which files can be created";
  // An empty path and one of 4,097 bytes fail on range, before the directory is looked at; the
  // other bad paths fail the directory check. The path with a zero byte would end at the existing
  // folder "in" if cut there as a C string, so it must be refused as a whole.
  const struct {
    Settings* settings;
    // An entry without a value asks for a reset to the default. A fixed setting refuses that as
    // well as a new value.
    CommitList request;
    IpcMinor minor;
    ErrorCode code;
    std::string text;
  } cases[] = {
      {s.get(), {{0, V::Bool(true)}}, 5, ErrorCode::IpcInvalidParams, "unknown setting 0"},
      {s.get(), {{7, std::nullopt}}, 5, ErrorCode::IpcInvalidParams, "unknown setting 7"},
      {s.get(), {{65'535, V::Bool(true)}}, 5, ErrorCode::IpcInvalidParams, "unknown setting 65535"},
      {s.get(), {{1, V::Bool(true)}}, 0, ErrorCode::IpcInvalidParams, "unknown setting 1"},
      {s.get(), {{1, V::Int(1)}}, 5, ErrorCode::IpcInvalidParams, "setting 1 (clipboard_sync) has the wrong type"},
      {s.get(), {{2, V::Int(4'095)}}, 5, ErrorCode::IpcInvalidParams, "setting 2 (max_clipboard_size) is out of range"},
      {s.get(), {{5, V::Text("")}}, 5, ErrorCode::IpcInvalidParams, "setting 5 (incoming_dir) is out of range"},
      {s.get(), {{5, V::Text("/" + std::string(4'096, 'a'))}}, 5, ErrorCode::IpcInvalidParams,
       "setting 5 (incoming_dir) is out of range"},
      {s.get(), {{5, V::Text("relative/dir")}}, 5, ErrorCode::IpcInvalidParams, bad_dir},
      {s.get(), {{5, V::Text((dir / "file").string())}}, 5, ErrorCode::IpcInvalidParams, bad_dir},
      {s.get(), {{5, V::Text((dir / "missing").string())}}, 5, ErrorCode::IpcInvalidParams, bad_dir},
      {s.get(), {{5, V::Text(in + std::string(1, '\0') + "x")}}, 5, ErrorCode::IpcInvalidParams, bad_dir},
      // The first failing entry decides; valid entries before it are not stored either.
      {s.get(), {{1, V::Bool(false)}, {2, V::Bool(true)}, {9, V::Bool(true)}}, 5, ErrorCode::IpcInvalidParams,
       "setting 2 (max_clipboard_size) has the wrong type"},
      {fixed.get(), {{1, V::Bool(false)}, {5, V::Text(in)}}, 5, ErrorCode::PolicyDenied,
       "setting 5 (incoming_dir) is fixed by a command-line option of this run"},
      {fixed.get(), {{5, std::nullopt}}, 5, ErrorCode::PolicyDenied,
       "setting 5 (incoming_dir) is fixed by a command-line option of this run"},
  };
  for (const auto& c : cases) {
    auto r = update(*c.settings, c.request, c.minor);
    ASSERT_FALSE(r) << c.text;
    // Checked first because std::get throws when the variant holds the other error type.
    ASSERT_TRUE(std::holds_alternative<api::ApiError>(r.error())) << c.text;
    EXPECT_EQ(std::get<api::ApiError>(r.error()), api::ApiError(c.code, c.text));
  }
  // Covers the requests whose first entry, clipboard_sync false, was valid: neither the table nor
  // the values in memory took it.
  EXPECT_TRUE(meta_settings().empty());
  EXPECT_EQ(s->entry(1), (Entry{V::Bool(true), S::Default}));
}

TEST_F(SettingsTest, ChangesOfValueAndOfSourceAreReported) {
  auto s = load();
  const std::string in = (dir / "in").string();
  // Id 2 is set to the value it already has by default, so only its source changes, and that still
  // counts as a change.
  auto first = update(*s, {{2, V::Int(262'144)}, {5, V::Text(in)}, {4, V::Bool(false)}});
  ASSERT_TRUE(first);
  ASSERT_EQ(first->changed.size(), 3u);  // the same values, now stored
  EXPECT_EQ(first->changed[0].before, (Entry{V::Int(262'144), S::Default}));
  EXPECT_EQ(first->changed[0].after, (Entry{V::Int(262'144), S::Stored}));
  EXPECT_EQ(first->changed[1].after, (Entry{V::Text(in), S::Stored}));
  EXPECT_EQ(first->changed[2].id, 4);
  // Without this the next update on s would wait for the lock while this thread waits for that
  // update.
  first->lock.unlock();
  EXPECT_EQ(s->incoming_dir(), in);
  EXPECT_EQ(meta_settings(), (std::vector<std::pair<std::string, std::string>>{
                                 {"setting.deliver_latest_on_reconnect", "0"},
                                 {"setting.incoming_dir", in},
                                 {"setting.max_clipboard_size", "262144"}}));

  // Value and source both stay as they were, so nothing is reported.
  auto same = update(*s, {{2, V::Int(262'144)}});
  ASSERT_TRUE(same);
  EXPECT_TRUE(same->changed.empty());
  same->lock.unlock();

  auto reset = update(*s, {{2, std::nullopt}, {1, std::nullopt}});
  ASSERT_TRUE(reset);
  ASSERT_EQ(reset->changed.size(), 1u);  // id 1 had nothing stored
  // The reset leaves the value at 262,144, but the source goes from Stored back to Default.
  EXPECT_EQ(reset->items(), (std::vector<SettingItem>{{2, V::Int(262'144), S::Default}}));
  reset->lock.unlock();
  // Three rows were stored and the reset deleted that of id 2.
  EXPECT_EQ(meta_settings().size(), 2u);

  // A fresh load sees what was stored.
  auto again = load();
  EXPECT_EQ(again->entry(5), (Entry{V::Text(in), S::Stored}));
  EXPECT_EQ(again->entry(4), (Entry{V::Bool(false), S::Stored}));
}

TEST_F(SettingsTest, ACommitIsAllOrNothing) {
  // Goes to the store directly, past the checks in Settings::update, so that the failure comes
  // after a valid first entry.
  auto r = store->commit({{1, V::Bool(false)}, {2, V::Int(5'000)}, {7, V::Bool(true)}});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: a setting this engine does not know");
  // 1 << 63 is one more than the largest value a signed 64-bit INTEGER column can hold.
  auto big = store->commit({{1, V::Bool(false)}, {6, V::Int(std::uint64_t{1} << 63)}});
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "I/O error: value exceeds INTEGER");
  EXPECT_TRUE(meta_settings().empty());

  // A failing store: the update reports its error, and neither the maps nor the lock stay taken.
  auto s = load();
  // Dropped only after load(), which reads this table; now the commit itself has to fail.
  sql("DROP TABLE meta");
  auto failed = update(*s, {{1, V::Bool(false)}});
  ASSERT_FALSE(failed);
  ASSERT_TRUE(std::holds_alternative<db::StateError>(failed.error()));
  EXPECT_EQ(s->entry(1), (Entry{V::Bool(true), S::Default}));
  sql("CREATE TABLE meta (key TEXT PRIMARY KEY, value ANY NOT NULL) STRICT");
  // Would never return if the failed update had kept the lock.
  EXPECT_TRUE(update(*s, {{1, V::Bool(false)}}));
}

// Settings, events and the mutex are taken by reference, so the caller must keep them alive until
// the task is joined. The pool and the request are copied into the coroutine, as the caller's
// temporaries may be gone when it resumes.
boost::asio::awaitable<std::optional<Changed>> update_then_note(Settings& st, boost::asio::any_io_executor pool,
                                                               CommitList request, std::vector<std::string>& events,
                                                               std::mutex& m) {
  auto u = co_await st.update(std::move(pool), 5, std::move(request));
  if (!u || u->changed.size() != 1) co_return std::nullopt;
  // Guards the list, which the test's thread also writes. The settings lock in u is still held
  // here, so the event is noted before another update could get in.
  std::lock_guard lock(m);
  events.push_back("second");
  co_return u->changed[0];
}

// Update returns with its lock held: a second update waits for it, and its before-list then
// holds the first update's values, so changes and events come in commit order.
TEST_F(SettingsTest, ConcurrentUpdatesAreSerialised) {
  auto s = load();
  auto first = update(*s, {{2, V::Int(5'000)}});
  ASSERT_TRUE(first);

  std::vector<std::string> events;
  std::mutex events_mutex;
  auto second = weftline_async::spawn(
      rt.executor(), update_then_note(*s, rt.blocking_executor(), CommitList{{2, V::Int(6'000)}}, events, events_mutex));

  // Gives the second update time to reach the lock. If it has not started by then, the value is
  // still 5,000, so a slow machine cannot make the check fail.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(s->max_clipboard_size(), 5'000u);  // the second is still waiting for the lock
  {
    // Noted before the unlock; afterwards the second update could add its event first.
    std::lock_guard lock(events_mutex);
    events.push_back("first");
  }
  first->lock.unlock();

  auto joined = weftline_async::block_on(rt.executor(), second.join());
  // The outer value says the task ran to its end, the inner one that its update succeeded with
  // exactly one change.
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->before, (Entry{V::Int(5'000), S::Stored}));
  EXPECT_EQ((*joined)->after, (Entry{V::Int(6'000), S::Stored}));
  EXPECT_EQ(events, (std::vector<std::string>{"first", "second"}));
}

TEST_F(SettingsTest, StartSteps) {
  // Loads against the fixture's store, with "state" as the directory that the default incoming
  // folder lies under.
  auto start = [&](EngineKind kind, std::optional<std::filesystem::path> option, Settings::MarginSupplier supplier = {}) {
    auto r = weftline_async::block_on(rt.executor(), load_at_start(rt.blocking_executor(), store, std::move(option),
                                                                   dir / "state", kind, std::move(supplier)));
    EXPECT_TRUE(r);
    return std::move(*r);
  };
  // Making the folder is a step of its own after the load, so a test can look at the settings
  // first and expect a failure from this step alone.
  auto ensure = [&](const Settings& s) {
    return weftline_async::block_on(rt.executor(), ensure_incoming_dir(rt.blocking_executor(), s));
  };

  // The default folder is made, parents included.
  auto native = start(EngineKind::Native, std::nullopt);
  EXPECT_EQ(native->incoming_dir(), dir / "state" / "incoming");
  ASSERT_TRUE(ensure(*native));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "state" / "incoming"));

  // The option fixes it for a native engine, and is made too.
  auto fixed = start(EngineKind::Native, dir / "opt" / "in", [] { return std::uint64_t{5}; });
  EXPECT_EQ(fixed->entry(5)->source, S::Fixed);
  EXPECT_EQ(fixed->min_free_space_margin(), 5u);
  ASSERT_TRUE(ensure(*fixed));
  EXPECT_TRUE(std::filesystem::is_directory(dir / "opt" / "in"));

  // Mobile and browser engines have no such setting and ignore the option.
  auto mobile = start(EngineKind::Mobile, dir / "opt2");
  EXPECT_FALSE(mobile->entry(5));
  EXPECT_EQ(mobile->incoming_dir(), dir / "state" / "incoming");

  // A folder the user chose is left alone, even when it is gone.
  sql(fmt::format("INSERT INTO meta(key, value) VALUES ('setting.incoming_dir', '{}')", (dir / "chosen").string()));
  // The path comes from a stored row, so the step succeeds without making or demanding the folder.
  auto chosen = start(EngineKind::Native, std::nullopt);
  ASSERT_TRUE(ensure(*chosen));
  EXPECT_FALSE(std::filesystem::exists(dir / "chosen"));

  // A folder that cannot be made fails the start with the I/O error.
  test::write_file(dir / "blocker", "x");
  // The parent is a regular file, so no directory can be made below it. The option also outranks
  // the stored "chosen" row, without which this step would leave the folder alone and succeed.
  auto blocked = start(EngineKind::Native, dir / "blocker" / "in");
  auto failed = ensure(*blocked);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), db::StateError::Kind::Io);
}

// A directory the engine's user cannot write to. CI runs as root, who may write anywhere, so
// the check runs in a child that has become another user.
TEST(SettingsDirectory, UnwritableDirectoryIsRefused) {
  test::TempDir dir;
  const auto ro = dir / "ro";
  // The parent gets mode 0755 so that another user can reach the folder inside, and the folder
  // gets 0555, which allows listing and entering but no new files.
  std::filesystem::create_directory(ro);
  ::chmod(dir.path().c_str(), 0755);
  ::chmod(ro.c_str(), 0555);
  // An ordinary user is already bound by the mode bits, so no child is needed.
  if (::geteuid() != 0) {
    auto s = Settings::load(std::make_shared<MemoryStore>(), std::nullopt, "/tmp");
    weftline_async::Runtime rt({.workers = 1});
    auto r = weftline_async::block_on(rt.executor(),
                                      (*s)->update(rt.blocking_executor(), 5, {{5, V::Text(ro.string())}}));
    ASSERT_FALSE(r);
    EXPECT_EQ(std::get<api::ApiError>(r.error()).message, bad_directory_text(*weftline_protocol::settings::descriptor(5)));
    return;
  }
  // Forked before this test starts a runtime, since only the calling thread lives on in a child.
  // Test failures recorded there would not reach the parent, so the exit code carries the result:
  // 0 for refused, 1 for any other outcome, 3 if the change of user failed.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The group goes first, because after setuid the process no longer has the right to change it.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    auto s = Settings::load(std::make_shared<MemoryStore>(), std::nullopt, "/tmp");
    weftline_async::Runtime rt({.workers = 1});
    auto r = weftline_async::block_on(rt.executor(),
                                      (*s)->update(rt.blocking_executor(), 5, {{5, V::Text(ro.string())}}));
    const bool refused = !r && std::holds_alternative<api::ApiError>(r.error()) &&
                         std::get<api::ApiError>(r.error()).message ==
                             bad_directory_text(*weftline_protocol::settings::descriptor(5));
    ::_exit(refused ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // False if a signal ended the child, in which case there is no exit code to read.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Shows that the refusal in the child came from its user's rights and not from the folder being
  // unusable.
  EXPECT_TRUE(probe_directory(ro));  // root itself may write there
}

}  // namespace
}  // namespace weftline_core::engine::settings
