// The pairing store on real state.db files.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/pairing/sqlite_store.hpp"
#include "weftline_crypto/identity.hpp"

namespace weftline_core::pairing {
namespace {

using test::exec;
using test::query_int;
namespace ops = store_ops;

// Equal arguments give equal keys, so a test can rebuild a key later instead of keeping it.
Key32 filled(std::uint8_t b) {
  Key32 k{};
  k.fill(b);
  return k;
}

// The key byte alone settles which peer this is, because the peer id is derived from
// static_public. Two calls with the same byte therefore stand for the same device pairing twice,
// whatever else differs.
PairedPeer peer_of(std::uint8_t key, std::vector<std::string> addresses = {}) {
  PairedPeer p;
  p.display_name = "Cafe\xcc\x81";  // decomposed: stored composed
  p.addresses = std::move(addresses);
  p.static_public = filled(key);
  p.discovery_secret = Secret<32>(filled(0x11));
  p.relay_rendezvous_key = Secret<32>(filled(0x22));
  p.paired_at = 1'000;
  p.platform = 3;
  return p;
}

class PairingStore : public ::testing::Test {
 protected:
  // dir has to stay declared before db. Members are initialised in declaration order, so the
  // directory exists when the database is opened in it, and they are destroyed in reverse, so the
  // database closes before its directory goes.
  PairingStore() : db(test::open_db(dir)) {}
  std::int64_t count(std::string_view sql) { return query_int(db.connection(), sql); }
  std::string text(std::string_view sql) {
    auto st = db.connection().prepare(sql);
    EXPECT_TRUE(st->step_row());
    return st->column_text(0).value();
  }
  test::TempDir dir;
  db::StateDb db;
};

TEST_F(PairingStore, UsedCodesLapseAtTheirExpiryAndKeepTheFirstRecord) {
  const auto hash = filled(7), other = filled(8);
  constexpr std::int64_t T = 5'000'000;
  ASSERT_TRUE(ops::record_used_code(db, other, T - 10, T));  // lapses at T
  // The row for other expires exactly at T and now is also T, so a code counts as lapsed once now
  // reaches its expiry, and recording a new code is what removes it.
  EXPECT_TRUE(ops::record_used_code(db, hash, T, used_code_expiry(T)).value());
  EXPECT_EQ(count("SELECT count(*) FROM used_pairing_codes"), 1);  // the lapsed one was purged
  // A repeat within the window returns false and leaves the row alone. The expiry below is still T
  // + 180000 and not T + 180010, so presenting a code again can't prolong its own record.
  EXPECT_FALSE(ops::record_used_code(db, hash, T + 10, used_code_expiry(T + 10)).value());
  EXPECT_EQ(count("SELECT expires_at FROM used_pairing_codes"), T + 180'000);
  // The window is half open: with T = 5000000 the code is still used at 5179999 and free again at
  // 5180000, where recording it succeeds as if new.
  EXPECT_TRUE(ops::code_was_used(db, hash, T + 179'999).value());
  EXPECT_FALSE(ops::code_was_used(db, hash, T + 180'000).value());
  EXPECT_TRUE(ops::record_used_code(db, hash, T + 180'000, T + 360'000).value());
  // Adding 180000 here would overflow a signed 64-bit integer, so the expiry stops at the largest
  // value instead.
  EXPECT_EQ(used_code_expiry(INT64_MAX - 5), INT64_MAX);
}

TEST_F(PairingStore, OwnSecretIsMadeOnceAndSharedRelayOpensUnderItsRow) {
  auto first = ops::secrets_to_share(db);
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->shared_relay);
  // The first call had to create the secret, as the database was new. The second must read that
  // one back, or peers would be given differing secrets.
  auto second = ops::secrets_to_share(db);
  EXPECT_EQ(first->discovery_secret, second->discovery_secret);

  // A token sealed under another row key does not open: the whole call fails.
  auto sealed = db.seal("relays", "access_token_enc", "6", std::vector<std::uint8_t>{1, 2, 3}).value();
  // The row gets id 5 while its token was sealed for row "6". Table, column and row key are all
  // part of the seal, so bytes moved between rows can't be opened.
  auto ins = db.connection().prepare(
      "INSERT INTO relays(id, url, access_token_enc, shared, added_at) VALUES (5, 'wss://r.example', ?1, 1, 1)");
  ASSERT_TRUE(ins->bind(1, std::span<const std::uint8_t>(sealed)));
  ASSERT_TRUE(ins->execute());
  auto bad = ops::secrets_to_share(db);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), db::StateError::authentication_failed().message());

  // Same bytes, now sealed for the row that holds them. The relay comes back with its token, which
  // shows that the row key alone caused the failure above.
  sealed = db.seal("relays", "access_token_enc", "5", std::vector<std::uint8_t>{1, 2, 3}).value();
  auto upd = db.connection().prepare("UPDATE relays SET access_token_enc = ?1");
  ASSERT_TRUE(upd->bind(1, std::span<const std::uint8_t>(sealed)));
  ASSERT_TRUE(upd->execute());
  auto good = ops::secrets_to_share(db);
  ASSERT_TRUE(good && good->shared_relay);
  EXPECT_EQ(good->shared_relay->url, "wss://r.example");
  EXPECT_EQ(good->shared_relay->token.size(), 3u);

  // An own secret of the wrong length is the same authentication failure.
  auto short_secret = db.seal("meta", "value", "discovery_secret_enc", std::vector<std::uint8_t>(31, 1)).value();
  // This value is sealed for its proper place, so only its length is wrong: 31 bytes instead of
  // 32.
  auto put = db.connection().prepare("UPDATE meta SET value = ?1 WHERE key = 'discovery_secret_enc'");
  ASSERT_TRUE(put->bind(1, std::span<const std::uint8_t>(short_secret)));
  ASSERT_TRUE(put->execute());
  EXPECT_EQ(ops::secrets_to_share(db).error(), db::StateError::authentication_failed());
}

TEST_F(PairingStore, SaveInsertsThenRepairingResetsPoliciesAndKeepsAlias) {
  auto id = ops::save_trusted_peer(db, peer_of(9, {"10.0.0.1:7000", "[fe80::1]:7000"}));
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, weftline_crypto::identity::peer_id(filled(9)));
  // The name went in as e followed by the combining accent CC 81 and is stored as the single
  // character C3 A9, so the two spellings of one name end up as the same bytes.
  EXPECT_EQ(text("SELECT display_name FROM peers"), "Caf\xc3\xa9");
  EXPECT_EQ(count("SELECT count(*) FROM peer_addresses WHERE source = 'pairing'"), 2);
  EXPECT_EQ(count("SELECT platform FROM peers"), 3);

  // The sealed values open under their own column and peer id only.
  auto st = db.connection().prepare("SELECT discovery_secret_enc, relay_rendezvous_key_enc FROM peers");
  ASSERT_TRUE(st->step_row());
  EXPECT_TRUE(db.open_sealed("peers", "discovery_secret_enc", *id, st->column_blob_view(0)));
  EXPECT_TRUE(db.open_sealed("peers", "relay_rendezvous_key_enc", *id, st->column_blob_view(1)));
  // First the right peer with the wrong column, then the right column with another peer id. Each
  // part of the binding is tried by itself.
  EXPECT_FALSE(db.open_sealed("peers", "relay_rendezvous_key_enc", *id, st->column_blob_view(0)));
  EXPECT_FALSE(db.open_sealed("peers", "discovery_secret_enc", std::string(32, 'a'), st->column_blob_view(0)));
  // Lets go of the SELECT before the writes below. It was stepped to a row and not finished, and
  // the blob views above are tied to that row.
  st = {};

  // Moves each setting away from the value expected after pairing again, so the check below can
  // tell a reset from a column that was never touched. The alias is the one value here that must
  // survive.
  exec(db.connection(), fmt::format("UPDATE peers SET status = 'revoked', revoked_at = 5, alias = 'Mine', "
                                    "accept_mode = 'auto', clip_receive = 1, max_pending_transfers = 2, "
                                    "supplied_relay_url = 'wss://old', secrets_update_acked = 4 WHERE peer_id = '{}'",
                                    *id));
  auto again = peer_of(9);
  again.platform.reset();
  ASSERT_TRUE(ops::save_trusted_peer(db, again));
  // The 108 is three columns run together: clip_send 1, clip_receive 0 and max_pending_transfers
  // 8. The nullable columns go through coalesce because joining a NULL in SQLite makes the whole
  // text NULL. Platform ends as null since the second save carried none.
  EXPECT_EQ(text("SELECT status || '|' || coalesce(revoked_at, 'null') || '|' || alias || '|' || accept_mode || '|' "
                 "|| clip_send || clip_receive || max_pending_transfers || '|' || coalesce(supplied_relay_url, 'null') "
                 "|| '|' || secrets_update_acked || '|' || coalesce(platform, 'null') FROM peers"),
            "trusted|null|Mine|ask|108|null|0|null");
  EXPECT_EQ(count("SELECT count(*) FROM peer_addresses"), 2);  // earlier rows stay
}

TEST_F(PairingStore, OneFailingAddressRollsTheWholeSaveBack) {
  // Only the second address meets the trigger's condition. RAISE(ABORT) undoes just the failing
  // statement and leaves an open transaction open, so the save has to roll back by itself; the
  // autocommit check at the end shows that it did. A TEMP trigger belongs to this connection, the
  // one the save uses.
  exec(db.connection(),
       "CREATE TEMP TRIGGER refuse BEFORE INSERT ON peer_addresses WHEN NEW.address = '10.0.0.2:1' "
       "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto r = ops::save_trusted_peer(db, peer_of(9, {"10.0.0.1:1", "10.0.0.2:1"}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), db::StateError::Kind::Database);
  EXPECT_EQ(count("SELECT count(*) FROM peers"), 0);
  EXPECT_EQ(count("SELECT count(*) FROM peer_addresses"), 0);
  EXPECT_TRUE(db.connection().is_autocommit());
}

TEST(PairingStoreJobs, LedgerTakesTheUsedCodesAndPoisonIsReported) {
  test::TempDir dir;
  weftline_async::Runtime rt{{.workers = 1}};
  auto handle = std::make_shared<db::dbq::SharedStateDb>(test::open_db(dir));
  SqlitePairingStore plain(rt.blocking_executor(), handle);
  int calls = 0;
  // The ledger always answers false, whereas a fresh state.db would answer true for a new code.
  // The result therefore shows which of the two was asked.
  auto ledgered = SqlitePairingStore(rt.blocking_executor(), handle)
                      .with_ledger([&calls](Key32, std::int64_t, std::int64_t)
                                       -> boost::asio::awaitable<db::StateResult<bool>> {
                        ++calls;
                        co_return false;
                      });
  auto run = [&](auto a) { return weftline_async::block_on(rt.executor(), std::move(a)); };
  EXPECT_FALSE(run(ledgered.record_used_code(filled(1), 10, 20)).value());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(run(plain.code_was_used(filled(1), 10)).value());  // state.db untouched, still asked
  // True here means the ledgered call left no row behind. The lookup after it goes through the
  // ledgered store and still finds this row, so the ledger takes over recording only and lookups
  // keep reading state.db.
  EXPECT_TRUE(run(plain.record_used_code(filled(1), 10, 20)).value());
  EXPECT_TRUE(run(ledgered.code_was_used(filled(1), 10)).value());

  try {
    (void)handle->with_db([](db::StateDb&) -> db::StateResult<void> { throw std::runtime_error("x"); });
  } catch (const std::runtime_error&) {
  }
  // The exception reached the caller above but left the shared handle poisoned. Later jobs on it
  // must come back with an error value, not throw or carry on with the database.
  auto poisoned = run(plain.save_trusted_peer(peer_of(4)));
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error().message(), "I/O error: state.db mutex poisoned");
}

}  // namespace
}  // namespace weftline_core::pairing
