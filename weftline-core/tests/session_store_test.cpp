// The session peer store's own statements on a real state.db.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_support.hpp"
#include "weftline_core/session/sqlite_store.hpp"

namespace weftline_core::test {
namespace {

namespace ops = session::sqlite_store::ops;
using session::sqlite_store::SecretsUpdate;
using weftline_protocol::fields::RelayEntry;
using weftline_protocol::secret::SecretBytes;

// Printable characters, so that the id can stand as a quoted literal in the SQL built below.
const std::string kPeer(32, 'p');

class SessionStore : public ::testing::Test {
 protected:
  // Opening the database needs the directory, so dir must stay declared before db. Destruction
  // runs in reverse and closes the database first.
  SessionStore() : db(open_db(dir)) {
    exec(db.connection(), fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) "
                                      "VALUES ('{}', x'{}', 'P', 'trusted', 1)",
                                      kPeer, std::string(64, 'a')));
  }
  // NULL reads as -1, which keeps it apart from a stored 0. The argument is pasted into the
  // SELECT, so an expression such as an IS NULL test works too.
  std::int64_t column(std::string_view col) {
    return query_int(db.connection(),
                     fmt::format("SELECT coalesce({}, -1) FROM peers WHERE peer_id = '{}'", col, kPeer));
  }
  std::string url() {
    // Reads the first row without naming a peer, which holds as long as the fixture's peer is the
    // only one. NULL reads as a dash.
    auto st = db.connection().prepare(fmt::format("SELECT coalesce(supplied_relay_url, '-') FROM peers"));
    (void)st->step();
    return st->column_text(0).value();
  }
  // Without a URL and without the removed flag the update carries a sequence number and no word on
  // the relay.
  static SecretsUpdate update(std::uint64_t seq, std::optional<std::string> relay_url = std::nullopt,
                              bool removed = false) {
    SecretsUpdate u;
    u.sequence = seq;
    if (relay_url) u.relay = RelayEntry{*relay_url, SecretBytes(std::vector<std::uint8_t>(20, 3))};
    u.relay_removed = removed;
    return u;
  }
  TempDir dir;
  db::StateDb db;
};

TEST_F(SessionStore, TrustedKeyOnlyForTrustedPeers) {
  EXPECT_TRUE(ops::trusted_static_key(db, kPeer).value());
  for (const char* status : {"needs_repair", "revoked"}) {
    exec(db.connection(), fmt::format("UPDATE peers SET status = '{}'", status));
    // The call itself succeeds for these peers; it is the key inside the result that is absent.
    EXPECT_FALSE(ops::trusted_static_key(db, kPeer).value()) << status;
  }
}

TEST_F(SessionStore, LastSeenClampsAndNameAndPlatformAreStored) {
  // SQLite integers are signed 64-bit, so the largest unsigned value is stored as INT64_MAX and
  // not refused.
  ASSERT_TRUE(ops::touch_last_seen(db, kPeer, UINT64_MAX));
  EXPECT_EQ(column("last_seen_at"), INT64_MAX);
  ASSERT_TRUE(ops::set_name_and_platform(db, kPeer, "Café", 0));
  // Platform 0 is stored as a value; NULL would read as -1 here.
  EXPECT_EQ(column("platform"), 0);
  EXPECT_TRUE(ops::touch_last_seen(db, std::string(32, 'z'), 5));  // unknown peer: nothing, no error
}

TEST_F(SessionStore, AcknowledgementsOnlyRiseUpToTheOwnSequence) {
  ASSERT_TRUE(ops::record_secrets_ack(db, kPeer, 3));  // no own sequence yet: nothing
  EXPECT_EQ(column("secrets_update_acked"), 0);
  exec(db.connection(), "INSERT INTO meta(key, value) VALUES ('secrets_update_seq', 5)");
  // 6 is above the own sequence 5, so it is passed over without an error and the column stays 0.
  ASSERT_TRUE(ops::record_secrets_ack(db, kPeer, 6));
  EXPECT_EQ(column("secrets_update_acked"), 0);
  ASSERT_TRUE(ops::record_secrets_ack(db, kPeer, 4));
  // 2 comes after 4 and is ignored, so a late acknowledgement cannot lower the column.
  ASSERT_TRUE(ops::record_secrets_ack(db, kPeer, 2));
  EXPECT_EQ(column("secrets_update_acked"), 4);
  // 2^63 is one more than INT64_MAX. Unlike the last-seen time it is not clamped but reported as
  // an error.
  auto big = ops::record_secrets_ack(db, kPeer, std::uint64_t{1} << 63);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "I/O error: value exceeds INTEGER");
}

TEST_F(SessionStore, UpdatesApplyOncePerSequence) {
  auto first = ops::apply_secrets_update(db, kPeer, update(3, "wss://r.example/"));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->applied_seq, 3u);
  EXPECT_TRUE(first->relay_url_changed);
  // Sequence 3 is already applied, so the other URL is dropped. The call still succeeds and
  // answers with the sequence that holds.
  auto stale = ops::apply_secrets_update(db, kPeer, update(3, "wss://other.example/"));
  EXPECT_EQ(stale->applied_seq, 3u);
  EXPECT_FALSE(stale->relay_url_changed);
  EXPECT_EQ(url(), "wss://r.example/");
  // A new sequence with the same URL reports no change of URL.
  auto same = ops::apply_secrets_update(db, kPeer, update(4, "wss://r.example/"));
  EXPECT_FALSE(same->relay_url_changed);
  ASSERT_TRUE(ops::apply_secrets_update(db, kPeer, update(5)));  // neither: relay stays
  EXPECT_EQ(url(), "wss://r.example/");
  // Removal clears the URL and the token together.
  ASSERT_TRUE(ops::apply_secrets_update(db, kPeer, update(6, std::nullopt, true)));
  EXPECT_EQ(url(), "-");
  EXPECT_EQ(column("supplied_relay_token_enc IS NULL"), 1);
  exec(db.connection(), "UPDATE peers SET status = 'revoked'");
  // A revoked peer's update is not applied although 9 is newer: the answer and the column stay at
  // 6.
  EXPECT_EQ(ops::apply_secrets_update(db, kPeer, update(9, "wss://x.example/"))->applied_seq, 6u);
  EXPECT_EQ(column("peer_update_applied"), 6);
  auto unknown = ops::apply_secrets_update(db, std::string(32, 'z'), update(1));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "I/O error: unknown peer");
}

TEST_F(SessionStore, AFailingUpdateInsideTheTransactionLeavesNothing) {
  // The trigger makes the write of the URL fail, to show what happens to the rest of the same
  // update.
  exec(db.connection(),
       "CREATE TRIGGER refuse BEFORE UPDATE OF supplied_relay_url ON peers "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = ops::apply_secrets_update(db, kPeer, update(2, "wss://r.example/"));
  ASSERT_FALSE(r);
  // The sequence must roll back with the URL. Were 2 kept, the retry below would count as stale
  // and the relay would be lost.
  EXPECT_EQ(column("peer_update_applied"), 0);
  // Autocommit is on again, so the failed call has left no transaction open.
  EXPECT_TRUE(db.connection().is_autocommit());
  exec(db.connection(), "DROP TRIGGER refuse");
  EXPECT_EQ(ops::apply_secrets_update(db, kPeer, update(2, "wss://r.example/"))->applied_seq, 2u);
}

}  // namespace
}  // namespace weftline_core::test
