/*
 * Tests the SQLite-backed clock and policy store on a database in a temporary directory, then the
 * locked clipboard operations on a core that uses it. Peers and odd values are written as raw SQL,
 * past the store, and read back through load(), policy() or a core built on top. The core loads
 * its clock when it is created and saves it as it issues values, which is what the restart test
 * relies on. One object serves as both clock store and policy source.
 */
#include "weftline_core/clipboard/store.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "clipboard/digest.hpp"
#include "db_support.hpp"

namespace weftline_core::clipboard {
namespace {

using test::exec;
using test::open_db;
using test::TempDir;

class StoreClock final : public transfer::model::Clock {
 public:
  std::int64_t now_ms() const override { return 1'700'000'000'000; }
};

const std::string kPeerA(32, 'a'), kPeerB(32, 'b'), kPeerC(32, 'c');

// The extra text is pasted into the column and value lists, so both strings must start with a
// comma and name the same number of entries in the same order. Left empty, the clipboard columns
// take the schema's defaults.
void add_peer(db::StateDb& db, const std::string& id, std::string_view status, std::string_view extra_cols = "",
              std::string_view extra_vals = "") {
  exec(db.connection(), fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at{}) "
                                    "VALUES ('{}', randomblob(32), 'n', '{}', 1{})",
                                    extra_cols, id, status, extra_vals));
}

// A sink that takes every text and may report its writes back.
class TakingSink final : public ClipboardSink {
 public:
  // The flag decides whether the core has to expect an applied text to come back as a local copy.
  explicit TakingSink(bool reports) : reports_(reports) {}
  bool apply(std::string_view text) override {
    applied.emplace_back(text);
    return true;
  }
  bool reports_own_writes() const override { return reports_; }
  std::vector<std::string> applied;

 private:
  bool reports_;
};

struct StoreFixture : ::testing::Test {
  // The directory is declared before the database and so outlives it: members are destroyed in
  // reverse order, and the files must not vanish under an open handle.
  TempDir dir;
  db::dbq::StateDbHandle db = std::make_shared<db::dbq::SharedStateDb>(open_db(dir));
  std::shared_ptr<SqliteClipboardStore> store = std::make_shared<SqliteClipboardStore>(db);

  void sql(std::string_view s) {
    db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      exec(d.connection(), s);
      return {};
    });
  }
  // Creation can fail because it loads the stored clock, hence the expected return; callers that
  // dereference it directly count on a readable row.
  std::expected<ClipboardCore, StateError> core() {
    return ClipboardCore::with_capacity(std::string(32, 'o'), store, store, std::make_shared<StoreClock>(), kRecentIds);
  }
};

TEST_F(StoreFixture, ClockValueRows) {
  EXPECT_EQ(store->load(), 0u);
  ASSERT_TRUE(store->save(42));
  EXPECT_EQ(store->load(), 42u);
  // SQLite integers are signed 64-bit, so the largest unsigned value does not fit. It comes back
  // as kHlcMax rather than as a negative number, and a negative row, as written below, loads as 0.
  ASSERT_TRUE(store->save(UINT64_MAX));
  EXPECT_EQ(store->load(), kHlcMax);
  sql("UPDATE meta SET value = -5 WHERE key = 'clipboard_hlc'");
  EXPECT_EQ(store->load(), 0u);

  // A value of another type fails the load, and with it the core.
  sql("UPDATE meta SET value = 'x' WHERE key = 'clipboard_hlc'");
  EXPECT_FALSE(store->load());
  auto failed = core();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), StateError::Kind::Database);
}

TEST_F(StoreFixture, ClockSurvivesARestart) {
  std::uint64_t issued = 0;
  {
    auto c = core();
    ASSERT_TRUE(c);
    // Nothing is saved explicitly: originate() has to store the new value itself for the reopened
    // database to return it.
    issued = c->originate("x")->hlc;
  }
  db->close();
  auto reopened = std::make_shared<db::dbq::SharedStateDb>(open_db(dir));
  auto again = ClipboardCore::with_capacity(std::string(32, 'o'), std::make_shared<SqliteClipboardStore>(reopened),
                                            store, std::make_shared<StoreClock>(), kRecentIds);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->hlc(), issued);
}

TEST_F(StoreFixture, PeerPolicies) {
  db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
    add_peer(d, kPeerA, "trusted");
    add_peer(d, kPeerB, "revoked", ", clip_send, clip_receive", ", 1, 1");
    add_peer(d, kPeerC, "needs_repair", ", clip_send, clip_receive", ", 0, 1");
    return {};
  });
  // Status and columns both count. B's columns allow both directions, but revoked overrules them;
  // needs_repair leaves C's columns in force. An unknown peer gets neither direction.
  EXPECT_EQ(store->policy(kPeerA), (ClipPolicy{true, false}));  // a fresh peer: send only
  EXPECT_EQ(store->policy(kPeerB), (ClipPolicy{false, false}));
  EXPECT_EQ(store->policy(std::string(32, 'u')), (ClipPolicy{false, false}));
  EXPECT_EQ(store->policy(kPeerC), (ClipPolicy{false, true}));

  ClipboardLock lock(std::move(*core()));
  // The flags match the ids by position, so a repeated id gets its own flag and an empty list
  // gives an empty one.
  EXPECT_EQ(send_flags(lock, {kPeerA, kPeerC, kPeerA}), (std::vector<bool>{true, false, true}));
  EXPECT_EQ(send_flags(lock, {}), std::vector<bool>{});
}

TEST_F(StoreFixture, ReceiveAppliesAndRecognisesTheEcho) {
  db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
    add_peer(d, kPeerA, "trusted", ", clip_receive", ", 1");
    return {};
  });
  ClipboardLock lock(std::move(*core()));
  ClipboardRuntime runtime;
  runtime.max_clipboard_size = 4;
  TakingSink echoing(true);

  const std::uint64_t h = std::uint64_t{1'700'000'000'000} << 16;
  auto item = [&](std::string_view text, std::uint8_t id) {
    // Ids are spaced 100 apart in the hlc: item 3 is h + 300, item 4 h + 400. Local copies made in
    // between also advance the clock, and the gap keeps the next incoming item newer than them.
    ClipboardItem i{SecretString(text), {}, h + 100u * id, digest_of(text)};
    i.id.fill(id);
    return i;
  };
  // The smaller of the session's limit and the setting applies.
  EXPECT_EQ(receive_locked(lock, runtime, &echoing, kPeerA, item("12345", 1), 100)->outcome, ReceiveOutcome::TooLarge);
  EXPECT_EQ(receive_locked(lock, runtime, &echoing, kPeerA, item("123", 2), 2)->outcome, ReceiveOutcome::TooLarge);
  auto accepted = receive_locked(lock, runtime, &echoing, kPeerA, item("hey", 3), 100);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->outcome, ReceiveOutcome::Accepted);
  EXPECT_TRUE(accepted->applied);
  EXPECT_EQ(accepted->len, 3u);
  EXPECT_EQ(accepted->last_received_at, 1'700'000'000'000);
  EXPECT_EQ(echoing.applied, std::vector<std::string>{"hey"});

  // The applied text reported back is no new item; a second copy of it is.
  auto echo = originate_local(lock, SecretString(std::string_view("hey")));
  ASSERT_TRUE(echo);
  // The call succeeded but holds no item, so the outer and inner results are checked separately.
  // The match uses up the digest, which is why the same text makes an item the next time.
  EXPECT_FALSE(*echo);
  auto copied = originate_local(lock, SecretString(std::string_view("hey")));
  ASSERT_TRUE(copied && *copied);
  EXPECT_EQ((*copied)->text.view(), "hey");

  // A different text drops the digest too: the same text after it makes items both times.
  EXPECT_TRUE(receive_locked(lock, runtime, &echoing, kPeerA, item("abc", 4), 100)->applied);
  EXPECT_TRUE(*originate_local(lock, SecretString(std::string_view("zzz"))));
  EXPECT_TRUE(*originate_local(lock, SecretString(std::string_view("abc"))));

  // Without a sink the item is accepted, not applied; with sync off it is refused.
  auto unapplied = receive_locked(lock, runtime, nullptr, kPeerA, item("new", 5), 100);
  EXPECT_EQ(unapplied->outcome, ReceiveOutcome::Accepted);
  EXPECT_FALSE(unapplied->applied);
  runtime.clipboard_sync = false;
  EXPECT_EQ(receive_locked(lock, runtime, &echoing, kPeerA, item("off", 6), 100)->outcome, ReceiveOutcome::Refused);
}

TEST_F(StoreFixture, PoisonedLockFailsEveryCoreOperationButForgetting) {
  ClipboardLock lock(std::move(*core()));
  // The exception passes through with() to the caller and leaves the lock poisoned, so the calls
  // below fail before touching the core.
  EXPECT_THROW(lock.with([](ClipboardCore&) -> std::expected<int, ClipboardError> { throw std::runtime_error("x"); }),
               std::runtime_error);
  ASSERT_TRUE(lock.is_poisoned());
  const auto poisoned = ClipboardError(StateError::io_other("clipboard mutex poisoned"));
  ClipboardRuntime runtime;
  ClipboardItem i{SecretString(std::string_view("t")), {}, 1, digest_of("t")};
  // The locked helpers return the poisoning as an ordinary error instead of throwing, and it is
  // the same error for each, in kind and text.
  EXPECT_EQ(receive_locked(lock, runtime, nullptr, kPeerA, i, 100).error(), poisoned);
  EXPECT_EQ(originate_local(lock, SecretString(std::string_view("t"))).error(), poisoned);
  EXPECT_EQ(originate_text(lock, SecretString(std::string_view("t"))).error(), poisoned);
  EXPECT_EQ(originate_current(lock, SecretString(std::string_view("t"))).error(), poisoned);
  EXPECT_EQ(send_flags(lock, {kPeerA}).error(), poisoned);
  EXPECT_EQ(poisoned.message(), "I/O error: clipboard mutex poisoned");
  forget_applied(lock);  // silent
}

}  // namespace
}  // namespace weftline_core::clipboard
