#include "weftline_core/db/dbq/stores.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"

namespace weftline_core::db::dbq::stores {
namespace {

using test::exec;
using weftline_protocol::secret::Secret;

std::string peer_id(char c) { return std::string(32, c); }
std::array<std::uint8_t, 32> key_of_peer(char c) {
  std::array<std::uint8_t, 32> k{};
  k[31] = static_cast<std::uint8_t>(c);
  return k;
}
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A real state.db behind the engine's shared handle, an adaptor over it and its note channel.
class Stores : public ::testing::Test {
 protected:
  Stores() {
    auto [tx, rx] = weftline_async::unbounded_channel<StoreNote>();
    notes.emplace(std::move(rx));
    db = std::make_shared<db::dbq::SharedStateDb>(test::open_db(dir));
    adaptor.emplace(rt.blocking_executor(), db, std::move(tx));
  }

  void sql(std::string_view text) {
    (void)db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      exec(d.connection(), text);
      return {};
    });
  }
  void add_peer(char id, std::string_view status, std::int64_t acked = 0) {
    sql(fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at, "
                    "secrets_update_acked) VALUES ('{}', x'{}{:02x}', 'Peer', '{}', 1, {})",
                    peer_id(id), std::string(62, '0'), id, status, acked));
  }
  // A sealed value under its own place, or the given bytes as they are.
  void put_blob(std::string_view insert, std::string_view table, std::string_view column, std::string_view row,
                std::string_view plain, bool corrupt = false) {
    (void)db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      auto sealed = d.seal(table, column, row, bytes_of(plain));
      EXPECT_TRUE(sealed);
      if (corrupt) sealed->back() ^= 1;
      auto st = d.connection().prepare(insert);
      EXPECT_TRUE(st->bind(1, std::span<const std::uint8_t>(*sealed)));
      EXPECT_TRUE(st->execute());
      return {};
    });
  }
  void set_discovery_secret(std::string_view plain, bool corrupt = false) {
    put_blob("INSERT INTO meta(key, value) VALUES ('discovery_secret_enc', ?1)", "meta", "value",
             "discovery_secret_enc", plain, corrupt);
  }
  void set_shared_relay(std::string_view token, bool corrupt = false) {
    put_blob("INSERT INTO relays(id, url, access_token_enc, shared, added_at) VALUES (5, 'wss://r.example', ?1, 1, 1)",
             "relays", "access_token_enc", "5", token, corrupt);
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return weftline_async::block_on(rt.executor(), std::move(a));
  }
  std::vector<StoreNote> take_notes() {
    std::vector<StoreNote> out;
    while (auto n = notes->try_recv()) out.push_back(std::move(*n));
    return out;
  }
  std::string status_of(char id) {
    std::string out;
    (void)db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      auto st = d.connection().prepare("SELECT status FROM peers WHERE peer_id = ?1");
      EXPECT_TRUE(st->bind(1, std::string_view(peer_id(id))));
      EXPECT_TRUE(st->step_row());
      out = *st->column_text(0);
      return {};
    });
    return out;
  }

  weftline_async::Runtime rt{{.workers = 2}};
  test::TempDir dir;
  db::dbq::StateDbHandle db;
  std::optional<weftline_async::Receiver<StoreNote>> notes;
  std::optional<StoreAdaptor> adaptor;
};

TEST_F(Stores, PeerByStaticKey) {
  add_peer('a', "trusted");
  add_peer('r', "revoked");
  add_peer('n', "needs_repair");
  const std::pair<char, std::optional<PeerMatch>> cases[] = {
      {'a', PeerMatch{peer_id('a'), PeerStatus::Trusted}},
      {'r', PeerMatch{peer_id('r'), PeerStatus::Revoked}},
      {'n', PeerMatch{peer_id('n'), PeerStatus::NeedsRepair}},
      {'x', std::nullopt},
  };
  for (const auto& [c, want] : cases) {
    auto got = run(adaptor->peer_by_static_key(key_of_peer(c)));
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, want) << c;
  }
}

TEST_F(Stores, MarkNeedsRepairChangesOnlyTrustedPeersAndNotesEverySuccess) {
  add_peer('a', "trusted");
  add_peer('r', "revoked");
  for (char c : {'a', 'r', 'x'}) ASSERT_TRUE(run(adaptor->mark_needs_repair(peer_id(c))));
  EXPECT_EQ(status_of('a'), "needs_repair");
  EXPECT_EQ(status_of('r'), "revoked");
  EXPECT_EQ(take_notes(), (std::vector<StoreNote>{{NoteKind::NeedsRepair, peer_id('a')},
                                                  {NoteKind::NeedsRepair, peer_id('r')},
                                                  {NoteKind::NeedsRepair, peer_id('x')}}));

  // A failed store sends nothing.
  sql("DROP TABLE peer_addresses; DROP TABLE incoming_transfers; DROP TABLE outgoing_transfers; DROP TABLE peers");
  auto failed = run(adaptor->mark_needs_repair(peer_id('a')));
  EXPECT_FALSE(failed);
  EXPECT_TRUE(take_notes().empty());
}

TEST_F(Stores, SecretsToShare) {
  add_peer('a', "trusted", 2);
  add_peer('b', "trusted", 3);
  add_peer('r', "revoked", 0);

  // Nothing owed: no sequence row and the default acknowledgement 0.
  auto nothing = run(adaptor->secrets_to_share(peer_id('a')));
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);

  sql("INSERT INTO meta(key, value) VALUES ('secrets_update_seq', 3)");
  for (char c : {'b', 'r', 'x'}) {  // acknowledged, revoked, unknown
    auto none = run(adaptor->secrets_to_share(peer_id(c)));
    ASSERT_TRUE(none) << c;
    EXPECT_FALSE(*none) << c;
  }

  // Owed, with only a discovery secret: the peer must drop any relay it had from us.
  const std::string secret(32, 's');
  set_discovery_secret(secret);
  auto only_secret = run(adaptor->secrets_to_share(peer_id('a')));
  ASSERT_TRUE(only_secret && *only_secret);
  EXPECT_EQ((*only_secret)->sequence, 3u);
  ASSERT_TRUE((*only_secret)->secret);
  EXPECT_EQ(std::string((*only_secret)->secret->bytes().begin(), (*only_secret)->secret->bytes().end()), secret);
  EXPECT_FALSE((*only_secret)->relay);
  EXPECT_TRUE((*only_secret)->relay_removed);

  // Only a shared relay.
  sql("DELETE FROM meta WHERE key = 'discovery_secret_enc'");
  set_shared_relay("token-bytes");
  auto only_relay = run(adaptor->secrets_to_share(peer_id('a')));
  ASSERT_TRUE(only_relay && *only_relay);
  EXPECT_FALSE((*only_relay)->secret);
  ASSERT_TRUE((*only_relay)->relay);
  EXPECT_EQ((*only_relay)->relay->url, "wss://r.example");
  EXPECT_EQ((*only_relay)->relay->token, weftline_protocol::secret::SecretBytes(bytes_of("token-bytes")));
  EXPECT_FALSE((*only_relay)->relay_removed);

  // A negative sequence is reported as 0 (owed only to a peer whose acknowledgement is lower).
  sql("UPDATE meta SET value = -3 WHERE key = 'secrets_update_seq'; UPDATE peers SET secrets_update_acked = -5");
  auto negative = run(adaptor->secrets_to_share(peer_id('a')));
  ASSERT_TRUE(negative && *negative);
  EXPECT_EQ((*negative)->sequence, 0u);
}

TEST_F(Stores, SecretsToShareFailsOnAStoredSecretThatDoesNotOpen) {
  add_peer('a', "trusted");
  sql("INSERT INTO meta(key, value) VALUES ('secrets_update_seq', 1)");
  const std::string_view auth = "stored secret failed authentication (restore a copy, or run `quillmar reset`)";

  set_discovery_secret(std::string(32, 's'), /*corrupt=*/true);
  auto bad_secret = run(adaptor->secrets_to_share(peer_id('a')));
  ASSERT_FALSE(bad_secret);
  EXPECT_EQ(bad_secret.error().message(), auth);

  sql("DELETE FROM meta WHERE key = 'discovery_secret_enc'");
  set_discovery_secret(std::string(31, 's'));  // opens, but not 32 bytes
  auto short_secret = run(adaptor->secrets_to_share(peer_id('a')));
  ASSERT_FALSE(short_secret);
  EXPECT_EQ(short_secret.error().message(), auth);

  sql("DELETE FROM meta WHERE key = 'discovery_secret_enc'");
  set_shared_relay("token", /*corrupt=*/true);
  auto bad_token = run(adaptor->secrets_to_share(peer_id('a')));
  ASSERT_FALSE(bad_token);
  EXPECT_EQ(bad_token.error().message(), auth);
}

}  // namespace
}  // namespace weftline_core::db::dbq::stores
