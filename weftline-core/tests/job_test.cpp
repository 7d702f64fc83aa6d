#include "weftline_core/db/dbq/job.hpp"

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "db_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/db/dbq/meta.hpp"

namespace weftline_core::test {
namespace {

namespace asio = boost::asio;
using Kind = error::StateError::Kind;

class Jobs : public ::testing::Test {
 protected:
  Jobs() : handle(std::make_shared<db::dbq::SharedStateDb>(open_db(dir))) {
    handle->set_storage_observer([this](bool ok) {
      std::lock_guard lock(heard_mutex);
      heard.push_back(ok);
    });
  }
  template <typename T>
  T run(asio::awaitable<T> body) {
    return weftline_async::block_on(runtime.executor(), std::move(body));
  }
  std::vector<bool> heard_now() {
    std::lock_guard lock(heard_mutex);
    return heard;
  }

  weftline_async::Runtime runtime{weftline_async::Runtime::Options{2, 4}};
  TempDir dir;
  db::dbq::StateDbHandle handle;
  std::mutex heard_mutex;
  std::vector<bool> heard;
};

TEST_F(Jobs, QueriesRunOnTheBlockingPoolOneAtATime) {
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
  std::atomic<int> on_caller_thread{0};
  auto pool = runtime.blocking_executor();
  auto one = [&](int i) -> asio::awaitable<db::StateResult<void>> {
    const auto caller = std::this_thread::get_id();
    co_return co_await db::dbq::run_job(pool, handle, [&, i, caller](db::StateDb& db) -> db::StateResult<void> {
      if (std::this_thread::get_id() == caller) ++on_caller_thread;
      if (inside.fetch_add(1) != 0) overlapped = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      auto r = db::dbq::store_display_name(db, db::names::Name::new_truncated("n" + std::to_string(i), 64));
      inside.fetch_sub(1);
      return r;
    });
  };
  run([&]() -> asio::awaitable<void> {
    std::vector<weftline_async::TaskHandle<db::StateResult<void>>> tasks;
    for (int i = 0; i < 16; ++i) tasks.push_back(weftline_async::spawn(runtime.executor(), one(i)));
    for (auto& t : tasks) {
      auto r = co_await t.join();
      EXPECT_TRUE(r && *r) << (r && !*r ? r->error().message() : (r ? "" : r.error().message));
    }
  }());
  EXPECT_FALSE(overlapped);
  EXPECT_EQ(on_caller_thread, 0);
  EXPECT_TRUE(heard_now().empty());  // successes are told only when asked for
}

TEST_F(Jobs, AFailedJobIsReportedRolledBackAndPoisonsTheMutex) {
  auto pool = runtime.blocking_executor();
  auto broken = run(db::dbq::run_job(pool, handle, [](db::StateDb& db) -> db::StateResult<void> {
    auto tx = db::sqlite::Transaction::begin(db.connection());
    exec(db.connection(), "INSERT INTO meta(key, value) VALUES ('half', 1)");
    throw std::runtime_error("query broke");
  }));
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().message(), "I/O error: blocking task failed");
  EXPECT_TRUE(heard_now().empty());  // a job without a result is not reported

  bool ran = false;
  auto next = run(db::dbq::run_job(pool, handle, [&](db::StateDb& db) {
    ran = true;
    return db::dbq::store_display_name(db, db::names::Name::new_truncated("x", 64));
  }));
  ASSERT_FALSE(next);
  EXPECT_FALSE(ran);
  EXPECT_EQ(next.error().message(), "I/O error: state.db mutex poisoned");
  EXPECT_EQ(heard_now(), std::vector<bool>{false});

  run(db::dbq::close(pool, handle));
  EXPECT_FALSE(std::filesystem::exists(dir / "state.db-wal"));  // closed: the log was folded in
  auto c = db::sqlite::Connection::open((dir / "state.db").string(), db::sqlite::OpenFlags::read_only());
  EXPECT_EQ(query_int(*c, "SELECT count(*) FROM meta WHERE key = 'half'"), 0);
}

TEST_F(Jobs, TheObserverHearsDatabaseErrorsAndRequestedSuccess) {
  auto pool = runtime.blocking_executor();
  auto ok = run(db::dbq::run_job(
      pool, handle, [](db::StateDb& db) { return db::dbq::display_name(db); }, db::dbq::JobOptions{.report_success = true}));
  ASSERT_TRUE(ok);
  auto failed = run(db::dbq::run_job(pool, handle, [](db::StateDb& db) -> db::StateResult<void> {
    if (auto r = db.connection().execute_batch("INSERT INTO meta(key, value) VALUES ('k', NULL)"); !r) {
      return std::unexpected(db::db_error(r.error()));
    }
    return {};
  }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::Database);
  auto auth = run(db::dbq::run_job(pool, handle, [](db::StateDb&) -> db::StateResult<void> {
    return std::unexpected(db::StateError::authentication_failed());
  }));
  ASSERT_FALSE(auth);
  EXPECT_EQ(heard_now(), (std::vector<bool>{true, false}));
}

}  // namespace
}  // namespace weftline_core::test
