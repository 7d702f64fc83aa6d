// The update notice: its file, its view and offer, the check and the daily schedule, over
// fake wall clock, jitter and source, with the schedule on a virtual clock.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>

#include "quillmar_desktop/update_notice/notice.hpp"
#include "temp_dir.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_log/log.hpp"

namespace {

namespace un = quillmar_desktop::update_notice;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using un::Json;

constexpr std::uint64_t kBase = 1'800'000'000;
constexpr un::Version kInstalled{0, 8, 6};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// Wall-clock seconds: kBase plus what the virtual clock has advanced, plus a manual offset.
class FakeWall final : public un::WallClock {
 public:
  explicit FakeWall(std::shared_ptr<weftline_async::VirtualClock> v = nullptr) : virtual_(std::move(v)) {}
  std::uint64_t now() override {
    std::uint64_t t = kBase + offset.load();
    if (virtual_) t += std::chrono::duration_cast<std::chrono::seconds>(virtual_->now().time_since_epoch()).count();
    return t;
  }
  std::atomic<std::uint64_t> offset{0};

 private:
  std::shared_ptr<weftline_async::VirtualClock> virtual_;
};

// Always the same draw, cut to the bound.
class FixedJitter final : public un::Jitter {
 public:
  explicit FixedJitter(std::uint64_t v) : value(v) {}
  std::uint64_t below(std::uint64_t n) override { return n == 0 ? 0 : std::min(value, n - 1); }
  std::uint64_t value;
};

class RecordingSink final : public un::StateSink {
 public:
  void emit(const Json& view) override {
    std::lock_guard lock(mutex_);
    views_.push_back(view);
  }
  std::vector<Json> views() const {
    std::lock_guard lock(mutex_);
    return views_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Json> views_;
};

// Answers `result`; with `hold` set, each fetch waits until released.
class FakeSource final : public un::NoticeSource {
 public:
  un::FetchResult fetch() override {
    std::unique_lock lock(mutex_);
    ++fetches_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold_; });
    return result_;
  }
  void answer(un::FetchResult r) {
    std::lock_guard lock(mutex_);
    result_ = r;
  }
  void hold(bool on) {
    std::lock_guard lock(mutex_);
    hold_ = on;
    changed_.notify_all();
  }
  int fetches() const {
    std::lock_guard lock(mutex_);
    return fetches_;
  }
  bool wait_fetches(int n) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 30s, [&] { return fetches_ >= n; });
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  un::FetchResult result_ = un::Failed{};
  bool hold_ = false;
  int fetches_ = 0;
};

struct Parts {
  std::shared_ptr<FakeSource> source = std::make_shared<FakeSource>();
  std::shared_ptr<FakeWall> wall;
  std::shared_ptr<FixedJitter> jitter;
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();

  explicit Parts(std::uint64_t jitter_value = 0, std::shared_ptr<weftline_async::VirtualClock> v = nullptr)
      : wall(std::make_shared<FakeWall>(std::move(v))), jitter(std::make_shared<FixedJitter>(jitter_value)) {}
  un::Collaborators collaborators() const { return {source, wall, jitter, sink}; }
};

std::shared_ptr<un::Notice> make(const std::optional<fs::path>& dir, const Parts& parts,
                                 std::optional<un::TaskRuntime> runtime = std::nullopt) {
  return un::Notice::create(dir, parts.collaborators(), kInstalled, std::move(runtime));
}

Json view(const un::StateResult& r) {
  EXPECT_TRUE(r.has_value());
  return r ? *r : Json();
}

TEST(Version, ParsesOnlyThreePlainNumbers) {
  EXPECT_EQ(un::parse_version("0.8.6"), (un::Version{0, 8, 6}));
  EXPECT_EQ(un::parse_version("10.0.123456"), (un::Version{10, 0, 123456}));
  for (const char* bad : {"1.02.3", "1.2", "1.2.3.4", "1.2.3.", "v1.2.3", "1.2.1234567", "", "1..3", "+1.2.3", " 1.2.3",
                          "1.2.3-rc1", "1.2.a"})
    EXPECT_FALSE(un::parse_version(bad)) << bad;
  EXPECT_LT((un::Version{0, 9, 0}), (un::Version{1, 0, 0}));
  EXPECT_EQ(un::installed_version("0.8.6-dev.3"), kInstalled);
  EXPECT_EQ(un::installed_version("nonsense"), (un::Version{}));
}

TEST(Store, FileIsByteExactAndRoundTrips) {
  weftline_core::test_support::TempDir dir;
  const auto data = dir.path() / "deep" / "data";
  un::Store s;
  ASSERT_TRUE(un::save_store(data, s));
  EXPECT_EQ(read_file(data / "update-notice.json"), R"({"offer_state":"pending","update_check":false})");

  s = {true, 1234, un::Version{0, 9, 0}, un::Version{0, 8, 9}, un::Version{0, 8, 6}, un::OfferState::Answered, true};
  ASSERT_TRUE(un::save_store(data, s));
  EXPECT_EQ(
      read_file(data / "update-notice.json"),
      R"({"dismissed_version":"0.8.9","last_attempt":1234,"last_run_version":"0.8.6","last_seen_version":"0.9.0",)"
      R"("offer_state":"answered","update_check":true})");
  EXPECT_FALSE(fs::exists(data / "update-notice.json.tmp"));
  s.offer_owed = false;  // not meaningful beside a run version, so not kept
  EXPECT_EQ(un::load_store(data), s);

  un::Store owed;
  owed.offer_owed = true;
  ASSERT_TRUE(un::save_store(data, owed));
  EXPECT_EQ(read_file(data / "update-notice.json"),
            R"({"offer_owed":true,"offer_state":"pending","update_check":false})");
  EXPECT_EQ(un::load_store(data), owed);
}

TEST(Store, LoadsMemberByMember) {
  weftline_core::test_support::TempDir dir;
  const auto file = dir.path() / "update-notice.json";
  auto padded = [](std::size_t size) {
    std::string head = R"({"update_check":true,"pad":")";
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
  };
  struct Case {
    std::string text;
    un::Store expected;
  };
  auto store = [](auto set) {
    un::Store s;
    set(s);
    return s;
  };
  const auto on = store([](un::Store& s) { s.update_check = true; });
  const std::vector<Case> cases{
      {R"({"last_attempt":-5,"update_check":true})", on},
      {R"({"last_attempt":1.5,"update_check":true})", on},
      {R"({"last_attempt":"7","update_check":1})", {}},
      {R"({"last_attempt":7})", store([](un::Store& s) { s.last_attempt = 7; })},
      {R"({"last_seen_version":"1.02.3","dismissed_version":"0.9","update_check":true})", on},
      {R"({"offer_owed":true,"last_run_version":"0.8.5"})", store([](un::Store& s) {
         s.last_run_version = un::Version{0, 8, 5};
       })},
      {R"({"offer_owed":true,"last_run_version":"bad"})", store([](un::Store& s) { s.offer_owed = true; })},
      {R"({"offer_state":"Answered"})", {}},
      {R"({"offer_state":"answered"})", store([](un::Store& s) { s.offer_state = un::OfferState::Answered; })},
      {padded(4096), on},
      {padded(4097), {}},
      {"[true]", {}},
      {"{\"update_check\":true,\"x\":\"\xff\"}", {}},
      {"{\"update_check\":true", {}},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(un::load_store(dir.path()), c.expected) << c.text.substr(0, 80);
  }
  EXPECT_EQ(un::load_store(std::nullopt), un::Store{});

  // A FIFO in its place neither blocks nor counts.
  fs::remove(file);
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  EXPECT_EQ(un::load_store(dir.path()), un::Store{});
}

TEST(Store, FailedSavesKeepTheOldFile) {
  weftline_core::test_support::TempDir dir;
  un::Store on;
  on.update_check = true;
  ASSERT_TRUE(un::save_store(dir.path(), on));
  // A symbolic link at the temporary name is not followed.
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "update-notice.json.tmp");
  EXPECT_FALSE(un::save_store(dir.path(), un::Store{}));
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  EXPECT_EQ(un::load_store(dir.path()), on);
  // A data folder below a regular file cannot be made.
  write_file(dir.path() / "plain", "x");
  EXPECT_FALSE(un::save_store(dir.path() / "plain" / "data", on));
  EXPECT_FALSE(un::save_store(std::nullopt, on));
}

TEST(NoticeView, AnnouncesOnlyANewerUndismissedVersionWhileOn) {
  struct Case {
    bool on;
    std::optional<un::Version> seen, dismissed;
    Json notice;
  };
  const un::Version v090{0, 9, 0};
  const std::vector<Case> cases{
      {true, v090, std::nullopt, "0.9.0"},         {true, v090, v090, nullptr},
      {true, v090, un::Version{1, 0, 0}, nullptr}, {true, v090, un::Version{0, 8, 9}, "0.9.0"},
      {false, v090, std::nullopt, nullptr},        {true, un::Version{0, 8, 6}, std::nullopt, nullptr},
      {true, std::nullopt, std::nullopt, nullptr},
  };
  for (const auto& c : cases) {
    weftline_core::test_support::TempDir dir;
    un::Store s;
    s.update_check = c.on;
    s.last_seen_version = c.seen;
    s.dismissed_version = c.dismissed;
    s.last_attempt = 99;
    ASSERT_TRUE(un::save_store(dir.path(), s));
    Parts parts;
    auto v = view(make(dir.path(), parts)->get());
    EXPECT_EQ(v["notice"], c.notice) << v.dump();
    EXPECT_EQ(v.dump(), Json::parse(R"({"seq":1,"enabled":)" + std::string(c.on ? "true" : "false") +
                                    R"(,"lastChecked":99,)" + R"("installedVersion":"0.8.6","newestSeen":)" +
                                    (c.seen ? "\"" + un::to_string(*c.seen) + "\"" : "null") + R"(,"notice":)" +
                                    c.notice.dump() + R"(,"result":null,"checking":false,"offer":false})")
                            .dump());
    EXPECT_TRUE(parts.sink->views().empty());  // reading emits nothing
  }
}

TEST(NoticeOffer, FirstRunningStateDecidesOnce) {
  struct Case {
    const char* name;
    std::string file;  // empty: none
    std::size_t peers;
    bool offer;
    std::string saved;  // empty: no file written
  };
  const std::vector<Case> cases{
      {"first installation", "", 0, false,
       R"({"last_run_version":"0.8.6","offer_state":"pending","update_check":false})"},
      {"earlier installation with peers", "", 2, true,
       R"({"offer_owed":true,"offer_state":"pending","update_check":false})"},
      {"owed from before", R"({"offer_owed":true})", 0, true, ""},
      {"updated", R"({"last_run_version":"0.8.5"})", 0, true, ""},
      {"same version", R"({"last_run_version":"0.8.6"})", 3, false, ""},
      {"downgraded", R"({"last_run_version":"0.9.0"})", 0, false,
       R"({"last_run_version":"0.8.6","offer_state":"pending","update_check":false})"},
      {"answered", R"({"offer_state":"answered","last_run_version":"0.8.5"})", 1, false,
       R"({"last_run_version":"0.8.6","offer_state":"answered","update_check":false})"},
      {"checking on", R"({"update_check":true,"offer_owed":true})", 1, false,
       R"({"last_run_version":"0.8.6","offer_state":"pending","update_check":true})"},
  };
  for (const auto& c : cases) {
    weftline_core::test_support::TempDir dir;
    const auto file = dir.path() / "update-notice.json";
    if (!c.file.empty()) write_file(file, c.file);
    Parts parts;
    auto n = make(dir.path(), parts);
    n->on_engine_running(c.peers);
    n->on_engine_running(0);  // only the first call counts
    const auto views = parts.sink->views();
    ASSERT_EQ(views.size(), 1u) << c.name;
    EXPECT_EQ(views[0]["offer"], c.offer) << c.name;
    EXPECT_EQ(read_file(file), c.saved.empty() ? c.file : c.saved) << c.name;
  }
}

TEST(NoticeOffer, ShownThenDismissedIsAnswered) {
  weftline_core::test_support::TempDir dir;
  write_file(dir.path() / "update-notice.json", R"({"last_run_version":"0.8.5"})");
  Parts parts;
  auto n = make(dir.path(), parts);
  EXPECT_EQ(view(n->dismiss(un::DismissKind::Offer))["offer"], false);  // nothing showing: unchanged, still emitted
  EXPECT_EQ(parts.sink->views().size(), 1u);
  n->on_engine_running(0);
  EXPECT_EQ(view(n->offer_shown())["offer"], true);
  EXPECT_EQ(read_file(dir.path() / "update-notice.json"),
            R"({"last_run_version":"0.8.6","offer_state":"pending","update_check":false})");
  EXPECT_EQ(view(n->dismiss(un::DismissKind::Offer))["offer"], false);
  EXPECT_EQ(read_file(dir.path() / "update-notice.json"),
            R"({"last_run_version":"0.8.6","offer_state":"answered","update_check":false})");
}

TEST(NoticeStorage, StrictSavesFailWithoutChangeOthersLogAndCarryOn) {
  weftline_core::test_support::TempDir dir;
  write_file(dir.path() / "plain", "x");
  const auto data = dir.path() / "plain" / "data";
  Parts parts;
  auto n = make(data, parts);
  n->on_engine_running(1);  // offer owed; its save fails and is logged

  weftline_log::CaptureSink logs;
  EXPECT_EQ(n->set_enabled(true), (un::StateResult{std::unexpected(un::NoticeError::Storage)}));
  EXPECT_EQ(view(n->get())["enabled"], false);
  EXPECT_EQ(n->next_check(), std::nullopt);
  const auto emitted = parts.sink->views().size();

  auto shown = view(n->offer_shown());
  EXPECT_EQ(shown["offer"], true);
  EXPECT_EQ(parts.sink->views().size(), emitted + 1);
  const auto warnings = logs.find("update notice");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].target, "quillmar_desktop::update_notice");
  EXPECT_EQ(warnings[0].field("result"), "settings_not_saved");
}

TEST(NoticeState, DisablingTwiceSavesOnceAndSeqRises) {
  weftline_core::test_support::TempDir dir;
  Parts parts;
  auto n = make(dir.path(), parts);
  ASSERT_TRUE(n->set_enabled(true));
  auto first = view(n->set_enabled(false));
  ASSERT_TRUE(fs::exists(dir.path() / "update-notice.json"));
  fs::remove(dir.path() / "update-notice.json");
  auto second = view(n->set_enabled(false));
  EXPECT_FALSE(fs::exists(dir.path() / "update-notice.json"));  // nothing changed, nothing saved
  EXPECT_GT(second["seq"].get<std::uint64_t>(), first["seq"].get<std::uint64_t>());
  second["seq"] = first["seq"];
  EXPECT_EQ(first, second);

  // Views built on many threads carry distinct numbers, rising on each thread.
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<std::uint64_t>> seen(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i)
        seen[t].push_back(view(t % 2 ? n->get() : n->dismiss(un::DismissKind::Notice))["seq"]);
    });
  for (auto& t : threads) t.join();
  std::set<std::uint64_t> all;
  for (const auto& s : seen) {
    EXPECT_TRUE(std::is_sorted(s.begin(), s.end()) && std::adjacent_find(s.begin(), s.end()) == s.end());
    all.insert(s.begin(), s.end());
  }
  EXPECT_EQ(all.size(), std::size_t{kThreads * kEach});
  EXPECT_EQ(*all.rbegin(), std::uint64_t{kThreads * kEach + 3});
}

TEST(NoticeCheck, OutcomesAndWhatTheyRecord) {
  struct Case {
    un::FetchResult fetched;
    const char* result;
    Json newest;
  };
  const std::vector<Case> cases{
      {un::Version{0, 9, 0}, R"({"code":"newer","version":"0.9.0"})", "0.9.0"},
      {un::Version{0, 8, 6}, R"({"code":"latest","version":"0.8.6"})", "0.8.6"},
      {un::Version{0, 8, 5}, R"({"code":"lower","version":null})", "0.8.5"},
      {un::NoInformation{}, R"({"code":"noInformation","version":null})", nullptr},
      {un::Failed{}, R"({"code":"failed","version":null})", nullptr},
  };
  for (const auto& c : cases) {
    weftline_core::test_support::TempDir dir;
    Parts parts(7);
    auto n = make(dir.path(), parts);
    ASSERT_TRUE(n->set_enabled(true));
    parts.source->answer(c.fetched);
    parts.wall->offset = 500;
    weftline_log::CaptureSink logs;
    auto v = *n->check(false);
    EXPECT_EQ(v["result"], Json::parse(c.result));
    EXPECT_EQ(v["newestSeen"], c.newest);
    EXPECT_EQ(v["lastChecked"], kBase + 500);
    EXPECT_EQ(v["notice"], c.newest == "0.9.0" ? Json("0.9.0") : Json(nullptr));
    EXPECT_EQ(n->next_check(), kBase + 500 + 86400 + 7);
    ASSERT_EQ(logs.find("update check").size(), 1u);
    // The running check was shown first, with its time.
    const auto views = parts.sink->views();
    ASSERT_GE(views.size(), 2u);
    EXPECT_EQ(views[views.size() - 2]["checking"], true);
    EXPECT_EQ(views[views.size() - 2]["lastChecked"], kBase + 500);
    EXPECT_EQ(views.back(), v);
  }

  // Checking off: an unforced check does nothing; a forced one records only its outcome.
  weftline_core::test_support::TempDir dir;
  Parts parts;
  parts.source->answer(un::Version{0, 9, 0});
  auto n = make(dir.path(), parts);
  EXPECT_EQ(n->check(false), std::nullopt);
  EXPECT_EQ(parts.source->fetches(), 0);
  auto v = view(n->check_now());
  EXPECT_EQ(parts.source->fetches(), 1);
  EXPECT_EQ(v["result"]["code"], "newer");
  EXPECT_EQ(v["newestSeen"], nullptr);
  EXPECT_EQ(v["notice"], nullptr);
  EXPECT_EQ(n->next_check(), std::nullopt);
  EXPECT_EQ(un::load_store(dir.path()).last_attempt, kBase);
}

TEST(NoticeCheck, ACommandDuringACheckAnswersCheckingAndTurningOffIsRespected) {
  weftline_core::test_support::TempDir dir;
  Parts parts;
  auto n = make(dir.path(), parts);
  ASSERT_TRUE(n->set_enabled(true));
  parts.source->answer(un::Version{0, 9, 0});
  parts.source->hold(true);
  std::thread running([&] { (void)n->check(false); });
  ASSERT_TRUE(parts.source->wait_fetches(1));
  auto during = view(n->check_now());
  EXPECT_EQ(during["checking"], true);
  EXPECT_EQ(parts.source->fetches(), 1);
  ASSERT_TRUE(n->set_enabled(false));  // meanwhile
  parts.source->hold(false);
  running.join();
  auto after = view(n->get());
  EXPECT_EQ(after["checking"], false);
  EXPECT_EQ(after["result"]["code"], "newer");
  EXPECT_EQ(after["newestSeen"], nullptr);
  EXPECT_EQ(n->next_check(), std::nullopt);
}

TEST(NoticeSchedule, FirstCheckAfterStartOrAfterARecentAttempt) {
  struct Case {
    std::optional<std::int64_t> attempt_age;  // seconds before start; negative: in the future
    std::uint64_t jitter;
    std::uint64_t due;  // after kBase
  };
  const std::vector<Case> cases{
      {std::nullopt, 0, 60},   {std::nullopt, 1800, 300}, {1800, 0, 86400 - 1800}, {1800, 1800, 88200 - 1800},
      {3599, 0, 86400 - 3599}, {7200, 1800, 300},         {-600, 0, 60},
  };
  for (const auto& c : cases) {
    weftline_core::test_support::TempDir dir;
    un::Store s;
    s.update_check = true;
    if (c.attempt_age) s.last_attempt = static_cast<std::uint64_t>(static_cast<std::int64_t>(kBase) - *c.attempt_age);
    ASSERT_TRUE(un::save_store(dir.path(), s));
    Parts parts(c.jitter);
    EXPECT_EQ(make(dir.path(), parts)->next_check(), kBase + c.due) << c.attempt_age.value_or(0) << " " << c.jitter;
  }
}

// The task on a virtual clock: checks come when due and only then.
class ScheduleTest : public ::testing::Test {
 protected:
  weftline_core::test_support::TempDir dir;
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  weftline_async::Runtime runtime{{.workers = 2, .blocking_threads = 2}};
  un::TaskRuntime task() { return {runtime.executor(), runtime.blocking_executor(), clock}; }

  // Moves virtual time on once the task sleeps again.
  void advance(std::chrono::seconds d) {
    ASSERT_TRUE(clock->wait_for_sleepers(1, 30s));
    clock->advance(d);
  }
};

// Virtual time that counts the waits started on it: each is one wake-up of the task.
class CountingClock final : public weftline_async::Clock {
 public:
  explicit CountingClock(std::shared_ptr<weftline_async::VirtualClock> inner) : inner_(std::move(inner)) {}
  time_point now() const override { return inner_->now(); }
  void start_wait(time_point deadline, std::shared_ptr<Waiter> w, boost::asio::cancellation_slot slot) override {
    ++waits;
    inner_->start_wait(deadline, std::move(w), slot);
  }
  std::atomic<int> waits{0};

 private:
  std::shared_ptr<weftline_async::VirtualClock> inner_;
};

TEST_F(ScheduleTest, ChecksAtStartThenDaily) {
  for (std::uint64_t jitter : {0u, 1800u}) {
    weftline_core::test_support::TempDir data;
    un::Store s;
    s.update_check = true;
    ASSERT_TRUE(un::save_store(data.path(), s));
    auto vclock = std::make_shared<weftline_async::VirtualClock>();
    auto counting = std::make_shared<CountingClock>(vclock);
    Parts parts(jitter, vclock);
    auto n = make(data.path(), parts, un::TaskRuntime{runtime.executor(), runtime.blocking_executor(), counting});
    const auto first = jitter == 0 ? 60s : 300s;
    const auto daily = std::chrono::seconds(86400 + jitter);
    ASSERT_TRUE(vclock->wait_for_sleepers(1, 30s));
    vclock->advance(first - 1s);
    ASSERT_TRUE(vclock->wait_for_sleepers(1, 30s));
    EXPECT_EQ(parts.source->fetches(), 0);
    vclock->advance(1s);
    ASSERT_TRUE(parts.source->wait_fetches(1));
    for (int day = 0; day < 2; ++day) {
      ASSERT_TRUE(vclock->wait_for_sleepers(1, 30s));
      vclock->advance(daily - 1s);
      ASSERT_TRUE(vclock->wait_for_sleepers(1, 30s));
      EXPECT_EQ(parts.source->fetches(), 1 + day);
      vclock->advance(1s);
      ASSERT_TRUE(parts.source->wait_fetches(2 + day));
    }
    // Idle between checks: one wait before the first check and one after each check, no more.
    ASSERT_TRUE(vclock->wait_for_sleepers(1, 30s));
    EXPECT_EQ(counting->waits.load(), 1 + parts.source->fetches());
  }
}

TEST_F(ScheduleTest, CheckingOffSendsNothingUntilCheckNow) {
  Parts parts(0, clock);
  auto n = make(dir.path(), parts, task());
  ASSERT_TRUE(n->set_enabled(true));   // starts the task
  ASSERT_TRUE(n->set_enabled(false));  // and sends it back to waiting
  for (int day = 0; day < 30; ++day) clock->advance(std::chrono::hours(24));
  EXPECT_EQ(parts.source->fetches(), 0);
  auto v = view(n->check_now());
  EXPECT_EQ(parts.source->fetches(), 1);
  EXPECT_EQ(v["newestSeen"], nullptr);
  EXPECT_EQ(n->next_check(), std::nullopt);

  // Turning it on again wakes the task for the new schedule, a day after that attempt.
  ASSERT_TRUE(n->set_enabled(true));
  advance(std::chrono::seconds(86400 - 1));
  ASSERT_TRUE(clock->wait_for_sleepers(1, 30s));
  EXPECT_EQ(parts.source->fetches(), 1);
  advance(1s);
  ASSERT_TRUE(parts.source->wait_fetches(2));
}

TEST(NoticeDocument, OnlySchemaOneWithAVersionNamesIt) {
  auto parse = [](std::string_view text) {
    return un::parse_notice({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  };
  EXPECT_EQ(parse(R"({"schema":1,"version":"0.9.0","extra":[1]})"), un::FetchResult(un::Version{0, 9, 0}));
  for (const char* doc : {R"({"schema":2,"version":"0.9.0"})", R"({"schema":1.0,"version":"0.9.0"})",
                          R"({"schema":"1","version":"0.9.0"})", R"({"version":"0.9.0"})",
                          R"({"schema":1,"version":"0.9"})", R"({"schema":1,"version":9})", "[1]", "{"})
    EXPECT_EQ(parse(doc), un::FetchResult(un::NoInformation{})) << doc;
}

}  // namespace
