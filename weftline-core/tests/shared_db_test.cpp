#include "weftline_core/db/dbq/shared_db.hpp"

#include <stdexcept>

#include <gtest/gtest.h>

#include "db_support.hpp"
#include "weftline_core/db/dbq/meta.hpp"

namespace weftline_core::test {
namespace {

using db::dbq::SharedStateDb;

TEST(SharedStateDb, AQueryLeftByAnExceptionRollsBackAndPoisons) {
  TempDir dir;
  SharedStateDb shared(open_db(dir));

  EXPECT_THROW(shared.with_db([](db::StateDb& db) -> db::StateResult<void> {
    auto tx = db::sqlite::Transaction::begin(db.connection());
    exec(db.connection(), "INSERT INTO meta(key, value) VALUES ('half', 1)");
    throw std::runtime_error("query broke");
  }),
               std::runtime_error);
  EXPECT_TRUE(shared.is_poisoned());

  bool ran = false;
  auto r = shared.with_db([&](db::StateDb&) -> db::StateResult<int> {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(ran);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "I/O error: state.db mutex poisoned");

  // Closing still goes ahead; what the broken query wrote was rolled back.
  shared.close();
  auto c = db::sqlite::Connection::open((dir / "state.db").string(), db::sqlite::OpenFlags::read_only());
  EXPECT_EQ(query_int(*c, "SELECT count(*) FROM meta WHERE key = 'half'"), 0);
}

TEST(SharedStateDb, ObserverHearsStorageFailuresAndReportedSuccess) {
  TempDir dir;
  SharedStateDb shared(open_db(dir));
  std::vector<bool> heard;
  shared.set_storage_observer([&](bool ok) { heard.push_back(ok); });
  const auto db_error = db::StateError::database({1, "x"});
  const auto io_error = SharedStateDb::poisoned_error();
  const auto auth = db::StateError::authentication_failed();
  shared.report(nullptr, false);
  shared.report(nullptr, true);
  shared.report(&db_error, true);
  shared.report(&io_error, false);
  shared.report(&auth, true);
  EXPECT_EQ(heard, (std::vector<bool>{true, false, false}));
}

}  // namespace
}  // namespace weftline_core::test
