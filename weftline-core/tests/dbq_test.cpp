#include <fmt/format.h>
#include <gtest/gtest.h>

#include "db_support.hpp"
#include "weftline_core/db/dbq/meta.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/db/names.hpp"

namespace weftline_core::test {
namespace {

namespace dbq = db::dbq;
using error::StateError;
using Kind = StateError::Kind;
using weftline_protocol::ipc::AcceptMode;
using weftline_protocol::ipc::ByteLimit;

// A policy member holding a byte limit: a count, or no limit.
std::optional<ByteLimit> limit(std::uint64_t n) { return ByteLimit(n); }
const std::optional<ByteLimit> no_limit{weftline_protocol::ipc::kNoLimit};
using weftline_protocol::ipc::PeerPolicy;

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

std::string peer_of(char c) { return std::string(32, c); }

// A database with peers inserted directly, their secrets sealed for their own rows.
class Dbq : public ::testing::Test {
 protected:
  Dbq() : db(open_db(dir)) {}

  void add_peer(char id, std::string_view status, std::int64_t paired_at, std::string_view extra_cols = "",
                std::string_view extra_vals = "") {
    exec(db.connection(), fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at{}) "
                                      "VALUES ('{}', x'{}', 'Peer {}', '{}', {}{})",
                                      extra_cols, peer_of(id), std::string(62, '0') + fmt::format("{:02x}", id), id,
                                      status, paired_at, extra_vals));
  }
  void set_sealed(char id, std::string_view column, std::string_view plain, std::string_view row_key = "") {
    auto sealed = db.seal("peers", column, row_key.empty() ? peer_of(id) : std::string(row_key), bytes_of(plain));
    ASSERT_TRUE(sealed);
    auto st = db.connection().prepare(fmt::format("UPDATE peers SET {} = ?1 WHERE peer_id = ?2", column));
    ASSERT_TRUE(st->bind(1, std::span<const std::uint8_t>(*sealed)));
    ASSERT_TRUE(st->bind(2, std::string_view(peer_of(id))));
    ASSERT_TRUE(st->execute());
  }
  std::int64_t update_seq() {
    return query_int(db.connection(),
                     "SELECT coalesce((SELECT value FROM meta WHERE key = 'secrets_update_seq'), 0)");
  }

  TempDir dir;
  db::StateDb db;
};

// ---- meta values and names ---------------------------------------------------

TEST(Names, NewTruncatedDropsControlsNormalisesAndCutsAtCharacters) {
  const std::string three_byte_chars = [] {
    std::string s;
    for (int i = 0; i < 22; ++i) s += "\xE2\x82\xAC";  // €
    return s;
  }();
  const struct {
    std::string in;
    std::size_t max;
    std::string out;
  } cases[] = {
      {std::string(70, 'a'), 64, std::string(64, 'a')},
      {three_byte_chars, 64, three_byte_chars.substr(0, 63)},
      {"e\xCC\x81", 64, "\xC3\xA9"},
      {"Kitchen\tMac\nmini\x7f\xC2\x85", 64, "KitchenMacmini"},
      {"\x01\x02", 64, ""},
      {"anything", 0, ""},
      {"caf\xC3\xA9", 4, "caf"},
      {"\xE2\x80\x8B zero-width space and private \xEE\x80\x80 stay", 64,
       "\xE2\x80\x8B zero-width space and private \xEE\x80\x80 stay"},
      // Bytes that are not UTF-8 become U+FFFD; a broken sequence swallows no valid character.
      {"ab\xC2" "Az", 64, "ab\xEF\xBF\xBD" "Az"},
      {"x\xFF\xE2\x82", 64, "x\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"x\xFF", 3, "x"},
  };
  for (const auto& c : cases) EXPECT_EQ(db::names::Name::new_truncated(c.in, c.max).as_str(), c.out) << c.in;
}

TEST_F(Dbq, DisplayNameIsStoredOnceAndThenKept) {
  EXPECT_EQ(*db::dbq::display_name(db), std::nullopt);
  EXPECT_EQ(*db::dbq::load_or_store_display_name(db, db::names::Name::new_truncated("First", 64)), "First");
  EXPECT_EQ(*db::dbq::load_or_store_display_name(db, db::names::Name::new_truncated("Second", 64)), "First");
  ASSERT_TRUE(db::dbq::store_display_name(db, db::names::Name::new_truncated("Third", 64)));
  EXPECT_EQ(*db::dbq::display_name(db), "Third");

  exec(db.connection(), "UPDATE meta SET value = 42 WHERE key = 'display_name'");
  auto wrong = db::dbq::display_name(db);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().kind(), Kind::Database);
}

TEST_F(Dbq, OwnDiscoverySecretIsMadeOnceAndMustOpen) {
  auto first = db::dbq::own_discovery_secret(db);
  auto second = db::dbq::own_discovery_secret(db);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(*first, *second);

  // One changed byte, or a value that opens to 16 bytes: authentication failure.
  exec(db.connection(), "UPDATE meta SET value = CAST(substr(value, 1, 30) || x'ff' || substr(value, 32) AS BLOB) "
                        "WHERE key = 'discovery_secret_enc'");
  auto tampered = db::dbq::own_discovery_secret(db);
  ASSERT_FALSE(tampered);
  EXPECT_EQ(tampered.error().kind(), Kind::AuthenticationFailed);

  auto short_value = db.seal("meta", "value", "discovery_secret_enc", std::vector<std::uint8_t>(16, 1));
  auto st = db.connection().prepare("UPDATE meta SET value = ?1 WHERE key = 'discovery_secret_enc'");
  ASSERT_TRUE(st->bind(1, std::span<const std::uint8_t>(*short_value)));
  ASSERT_TRUE(st->execute());
  auto short_result = db::dbq::own_discovery_secret(db);
  ASSERT_FALSE(short_result);
  EXPECT_EQ(short_result.error().kind(), Kind::AuthenticationFailed);
}

TEST_F(Dbq, OwnDiscoverySecretStoresNothingWhenRandomFails) {
  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto r = db::dbq::own_discovery_secret(db);
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::RandomFailure);
  EXPECT_EQ(query_int(db.connection(), "SELECT count(*) FROM meta WHERE key = 'discovery_secret_enc'"), 0);
}

TEST_F(Dbq, SetAlias) {
  add_peer('a', "trusted", 1);
  EXPECT_EQ(db::names::set_alias(db, peer_of('b'), "x"), false);
  EXPECT_EQ(db::names::set_alias(db, peer_of('a'), "Desk"), true);
  EXPECT_EQ(db::dbq::peer(db, peer_of('a'))->value().alias, "Desk");
  EXPECT_EQ(db::names::set_alias(db, peer_of('a'), std::nullopt), true);
  EXPECT_EQ(db::dbq::peer(db, peer_of('a'))->value().alias, std::nullopt);
  // Stored text cannot steer the statement.
  EXPECT_EQ(db::names::set_alias(db, peer_of('a'), "'; DROP TABLE peers; --"), true);
  EXPECT_EQ(db::dbq::peer(db, peer_of('a'))->value().alias, "'; DROP TABLE peers; --");
}

// ---- peers ---------------------------------------------------------------------

TEST_F(Dbq, PeerRowsConvertWhatIsStored) {
  EXPECT_TRUE(db::dbq::peers(db)->empty());
  EXPECT_TRUE(db::dbq::trusted_peer_ids(db)->empty());
  EXPECT_TRUE(db::dbq::discovery_peers(db)->empty());

  add_peer('c', "needs_repair", 5, ", max_file_size, max_pending_transfers, platform", ", NULL, -1, 0");
  add_peer('b', "revoked", 5, ", max_file_size, max_incomplete_bytes, platform, accept_mode, clip_send",
           ", -5, 7, 9, 'deny', 0");
  add_peer('a', "trusted", 9, ", max_pending_transfers, accept_mode, clip_receive, platform, alias",
           ", 4294967295, 'auto', 1, NULL, 'Cafe\xCC\x81'");

  auto rows = db::dbq::peers(db);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 3u);
  EXPECT_EQ((*rows)[0].peer_id, peer_of('b'));  // paired_at, then peer_id
  EXPECT_EQ((*rows)[1].peer_id, peer_of('c'));
  EXPECT_EQ((*rows)[2].peer_id, peer_of('a'));

  const auto& b = (*rows)[0];
  EXPECT_EQ(b.status, db::dbq::PeerStatus::Revoked);
  EXPECT_EQ(b.policy, (PeerPolicy{AcceptMode::Deny, limit(0), limit(7), 8, false, false}));
  EXPECT_EQ(b.platform, 0);
  const auto& c = (*rows)[1];
  EXPECT_EQ(c.status, db::dbq::PeerStatus::NeedsRepair);
  EXPECT_EQ(c.policy.max_file_size, no_limit);
  EXPECT_EQ(c.policy.max_pending_transfers, 4294967295u);
  EXPECT_EQ(c.platform, 0);
  const auto& a = (*rows)[2];
  EXPECT_EQ(a.policy.accept_mode, AcceptMode::Auto);
  EXPECT_EQ(a.policy.max_pending_transfers, 4294967295u);
  EXPECT_EQ(a.policy.clip_receive, true);
  EXPECT_EQ(a.platform, std::nullopt);
  EXPECT_EQ(a.static_public[31], 'a');
  EXPECT_EQ(a.effective_name(), "Caf\xC3\xA9");
  EXPECT_EQ(c.effective_name(), "Peer c");

  EXPECT_EQ(db::dbq::peer(db, peer_of('b'))->value().peer_id, peer_of('b'));
  EXPECT_EQ(*db::dbq::peer(db, peer_of('z')), std::nullopt);
  EXPECT_EQ(*db::dbq::trusted_peer_ids(db), std::vector<std::string>{peer_of('a')});

  exec(db.connection(), fmt::format("UPDATE peers SET alias = '' WHERE peer_id = '{}'", peer_of('c')));
  EXPECT_EQ(db::dbq::peer(db, peer_of('c'))->value().effective_name(), "");
}

TEST_F(Dbq, DiscoveryPeersSkipSecretsThatDoNotOpen) {
  add_peer('a', "trusted", 1);
  add_peer('b', "trusted", 2);
  add_peer('c', "trusted", 3);
  add_peer('d', "revoked", 4);
  add_peer('e', "trusted", 5);
  set_sealed('a', "discovery_secret_enc", std::string(32, 'A'));
  set_sealed('b', "discovery_secret_enc", std::string(32, 'B'), peer_of('a'));  // sealed for another row
  set_sealed('c', "discovery_secret_enc", std::string(31, 'C'));                // wrong length
  set_sealed('d', "discovery_secret_enc", std::string(32, 'D'));                // revoked
  auto pairs = db::dbq::discovery_peers(db);
  ASSERT_TRUE(pairs);
  ASSERT_EQ(pairs->size(), 1u);
  EXPECT_EQ((*pairs)[0].first, peer_of('a'));
  EXPECT_EQ(text_of((*pairs)[0].second.bytes()), std::string(32, 'A'));

  // Sealed under another state key: left out as well.
  TempDir other_dir;
  auto other = open_db(other_dir, 2);
  auto foreign = other.seal("peers", "discovery_secret_enc", peer_of('e'), bytes_of(std::string(32, 'E')));
  auto st = db.connection().prepare("UPDATE peers SET discovery_secret_enc = ?1 WHERE peer_id = ?2");
  ASSERT_TRUE(st->bind(1, std::span<const std::uint8_t>(*foreign)));
  ASSERT_TRUE(st->bind(2, std::string_view(peer_of('e'))));
  ASSERT_TRUE(st->execute());
  EXPECT_EQ(db::dbq::discovery_peers(db)->size(), 1u);
}

TEST(SocketAddress, TextFormRoundTrips) {
  const std::pair<std::string, std::string> round_trips[] = {
      {"192.168.1.20:7000", "192.168.1.20:7000"},
      {"[fe80::1%4]:7000", "[fe80::1%4]:7000"},
      {"[FE80:0:0:0:0:0:0:1%0]:80", "[fe80::1]:80"},
      {"[2001:db8:0:0:1:0:0:1]:1", "[2001:db8::1:0:0:1]:1"},
      {"[::ffff:1.2.3.4]:9", "[::ffff:1.2.3.4]:9"},
      {"0.0.0.0:00065535", "0.0.0.0:65535"},
  };
  for (const auto& [in, out] : round_trips) {
    auto a = db::dbq::SocketAddress::parse(in);
    ASSERT_TRUE(a) << in;
    EXPECT_EQ(a->to_string(), out);
  }
  EXPECT_EQ(db::dbq::SocketAddress::parse("[fe80::1%4]:7000")->scope_id, 4u);
  for (std::string bad : {"1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "1.2.3.4:+1", "01.2.3.4:1", "host:80", "::1:80",
                          "[::1]", "[::1]80", "[::1%]:80", "[::1%eth0]:80", "[1.2.3.4]:80", "1.2.3.4:80 ", ""}) {
    EXPECT_FALSE(db::dbq::SocketAddress::parse(bad)) << bad;
  }
  // Stored text with a NUL byte is not an address, whatever precedes the NUL.
  using namespace std::string_view_literals;
  for (auto bad : {"1.2.3.4\0x:80"sv, "[::1\0x]:80"sv}) {
    EXPECT_FALSE(db::dbq::SocketAddress::parse(bad));
  }
}

TEST_F(Dbq, AddressesAreRecordedReplacedAndRead) {
  add_peer('a', "trusted", 1);
  add_peer('b', "trusted", 2);
  const auto a = peer_of('a');
  const auto addr = [](std::string_view t) { return *db::dbq::SocketAddress::parse(t); };
  exec(db.connection(),
       fmt::format(
           "INSERT INTO peer_addresses(peer_id, address, source) VALUES "
           "('{0}', '10.0.0.1:1', 'mdns'), ('{0}', '10.0.0.2:2', 'pairing'), ('{0}', 'not an address', 'observed'), "
           "('{1}', '10.0.0.9:9', 'mdns')",
           a, peer_of('b')));

  ASSERT_TRUE(db::dbq::record_success(db, a, addr("10.0.0.1:1"), 100));  // keeps source mdns
  ASSERT_TRUE(db::dbq::record_success(db, a, addr("[fe80::1%4]:5"), 200));  // new: observed
  auto found = db::dbq::candidates(db, a);
  ASSERT_TRUE(found);
  std::map<std::string, std::pair<db::dbq::AddressSource, std::optional<std::int64_t>>> got;
  for (const auto& c : *found) got[c.address.to_string()] = {c.source, c.last_success_at};
  using S = db::dbq::AddressSource;
  EXPECT_EQ(got, (decltype(got){{"10.0.0.1:1", {S::Mdns, 100}},
                                {"10.0.0.2:2", {S::Pairing, std::nullopt}},
                                {"[fe80::1%4]:5", {S::Observed, 200}}}));

  // Replacing: the old mDNS row (with its time) goes, a pairing address stays pairing, a
  // duplicate is stored once, other peers are untouched.
  ASSERT_TRUE(db::dbq::replace_mdns_addresses(db, a, {addr("10.0.0.2:2"), addr("10.0.0.3:3"), addr("10.0.0.3:3")}));
  EXPECT_EQ(query_int(db.connection(), fmt::format("SELECT count(*) FROM peer_addresses WHERE peer_id = '{}'", a)), 4);
  EXPECT_EQ(query_text(db.connection(), "SELECT source FROM peer_addresses WHERE address = '10.0.0.2:2'"), "pairing");
  EXPECT_EQ(query_int(db.connection(), "SELECT count(*) FROM peer_addresses WHERE address = '10.0.0.1:1'"), 0);
  ASSERT_TRUE(db::dbq::replace_mdns_addresses(db, a, {}));
  EXPECT_EQ(query_int(db.connection(), "SELECT count(*) FROM peer_addresses WHERE source = 'mdns'"), 1);
  ASSERT_TRUE(db::dbq::clear_mdns_addresses(db, peer_of('b')));
  ASSERT_TRUE(db::dbq::clear_mdns_addresses(db, peer_of('z')));
  EXPECT_EQ(query_int(db.connection(), "SELECT count(*) FROM peer_addresses WHERE source = 'mdns'"), 0);
  EXPECT_TRUE(db::dbq::candidates(db, peer_of('z'))->empty());

  // An unknown peer: the foreign key refuses, and the replacement leaves nothing behind.
  auto refused = db::dbq::replace_mdns_addresses(db, peer_of('z'), {addr("1.1.1.1:1")});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), Kind::Database);
  EXPECT_TRUE(db.connection().is_autocommit());
}

TEST_F(Dbq, SetPolicyAppliesPresentMembersOrNothing) {
  add_peer('a', "revoked", 1);
  const auto a = peer_of('a');
  const auto before = db::dbq::peer(db, a)->value().policy;
  EXPECT_EQ(db::dbq::set_policy(db, a, PeerPolicy{}), true);
  EXPECT_EQ(db::dbq::peer(db, a)->value().policy, before);
  EXPECT_EQ(db::dbq::set_policy(db, peer_of('z'), PeerPolicy{AcceptMode::Auto}), false);

  PeerPolicy all{AcceptMode::Deny, limit(1000), no_limit, 3, false, true};
  EXPECT_EQ(db::dbq::set_policy(db, a, all), true);
  EXPECT_EQ(db::dbq::peer(db, a)->value().policy, all);

  const std::uint64_t too_big = std::uint64_t{1} << 63;
  for (auto patch : {PeerPolicy{AcceptMode::Auto, limit(too_big)},
                     PeerPolicy{AcceptMode::Auto, std::nullopt, limit(too_big)}}) {
    auto r = db::dbq::set_policy(db, a, patch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "I/O error: value exceeds INTEGER");
    EXPECT_EQ(db::dbq::peer(db, a)->value().policy, all);  // the accept mode was rolled back too
    EXPECT_TRUE(db.connection().is_autocommit());
  }
  PeerPolicy largest{std::nullopt, limit(too_big - 1)};
  EXPECT_EQ(db::dbq::set_policy(db, a, largest), true);
  EXPECT_EQ(db::dbq::peer(db, a)->value().policy.max_file_size, limit(too_big - 1));
}

TEST_F(Dbq, RevokeReplacesSecretsOnceAndRaisesTheSequence) {
  add_peer('a', "trusted", 1, ", alias, last_seen_at, supplied_relay_url", ", 'A', 77, 'wss://r'");
  add_peer('b', "needs_repair", 2);
  set_sealed('a', "discovery_secret_enc", std::string(32, 'x'));
  set_sealed('a', "relay_rendezvous_key_enc", std::string(32, 'y'));
  set_sealed('a', "supplied_relay_token_enc", "tok");
  exec(db.connection(), fmt::format("INSERT INTO peer_addresses(peer_id, address, source) VALUES ('{}', '1.1.1.1:1', "
                                    "'mdns')",
                                    peer_of('a')));
  auto& c = db.connection();

  auto secret = db::dbq::revoke(db, peer_of('a'), 1234);
  ASSERT_TRUE(secret && *secret);
  EXPECT_EQ(query_text(c, "SELECT status || revoked_at || alias || last_seen_at FROM peers WHERE alias = 'A'"),
            "revoked1234A77");
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM peers WHERE alias = 'A' AND discovery_secret_enc IS NULL AND "
                         "relay_rendezvous_key_enc IS NULL AND supplied_relay_url IS NULL AND "
                         "supplied_relay_token_enc IS NULL"),
            1);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM peer_addresses"), 1);
  EXPECT_EQ(update_seq(), 1);
  EXPECT_EQ(*db::dbq::own_discovery_secret(db), **secret);

  const auto meta_before = query_text(c, "SELECT hex(value) FROM meta WHERE key = 'discovery_secret_enc'");
  EXPECT_EQ(*db::dbq::revoke(db, peer_of('a'), 9999), std::nullopt);
  EXPECT_EQ(*db::dbq::revoke(db, peer_of('z'), 9999), std::nullopt);
  EXPECT_EQ(query_text(c, "SELECT hex(value) FROM meta WHERE key = 'discovery_secret_enc'"), meta_before);
  EXPECT_EQ(update_seq(), 1);
  EXPECT_EQ(query_int(c, "SELECT revoked_at FROM peers WHERE alias = 'A'"), 1234);

  ASSERT_TRUE(*db::dbq::revoke(db, peer_of('b'), 5));
  EXPECT_EQ(update_seq(), 2);

  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  add_peer('d', "trusted", 3);
  auto failed = db::dbq::revoke(db, peer_of('d'), 6);
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::RandomFailure);
  EXPECT_EQ(db::dbq::peer(db, peer_of('d'))->value().status, db::dbq::PeerStatus::Trusted);
}

// ---- relays --------------------------------------------------------------------

TEST_F(Dbq, RelayAddDecidesSharingAndTheSequence) {
  auto& c = db.connection();
  const auto shared_url = [&] {
    return query_text(c, "SELECT coalesce((SELECT group_concat(url) FROM relays WHERE shared = 1), '-')");
  };
  // A new relay without a shared value: typed, not shared, nothing raised.
  EXPECT_EQ(db::dbq::relay_add(db, "wss://one.example", bytes_of("t1"), std::nullopt, 10), false);
  EXPECT_EQ(query_text(c, "SELECT shared || provisioned || quote(token_expires_at) FROM relays"), "00NULL");
  EXPECT_EQ(update_seq(), 0);
  const auto id1 = query_int(c, "SELECT id FROM relays");
  {
    auto st = c.prepare("SELECT access_token_enc FROM relays");
    ASSERT_TRUE(*st->step());
    const auto sealed = *st->column_blob(0);
    EXPECT_EQ(text_of(db.open_sealed("relays", "access_token_enc", std::to_string(id1), sealed)->bytes()), "t1");
  }

  const struct Step {
    std::string url;
    std::optional<bool> shared;
    bool raised;
    std::string shared_after;
    std::int64_t seq_after;
  } steps[] = {
      {"wss://two.example", true, true, "wss://two.example", 1},   // new and shared
      {"wss://one.example", true, true, "wss://one.example", 2},   // the flag moves
      {"wss://one.example", std::nullopt, true, "wss://one.example", 3},  // new token for the shared relay
      {"wss://one.example/", false, true, "-", 4},                 // unshared, via its trailing-slash form
      {"wss://two.example", false, false, "-", 4},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.url);
    EXPECT_EQ(db::dbq::relay_add(db, s.url, bytes_of("tok"), s.shared, 20), s.raised);
    EXPECT_EQ(shared_url(), s.shared_after);
    EXPECT_EQ(update_seq(), s.seq_after);
  }
  // The trailing-slash form rewrote the stored row, whose URL stays as it was.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM relays"), 2);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM relays WHERE url = 'wss://one.example' AND added_at = 10"), 1);
}

TEST_F(Dbq, RelayAddKeepsTheFirstMatchAndDropsDuplicates) {
  auto& c = db.connection();
  exec(c, "INSERT INTO relays(id, url, access_token_enc, shared, added_at) VALUES "
          "(3, 'wss://r.example/', x'', 0, 1), (5, 'wss://R.example', x'', 1, 1), (7, 'wss://r.example/path', x'', 0, 1)");
  auto stored = db::dbq::relay_for_url(c, "wss://R.example");
  ASSERT_TRUE(stored && *stored);
  EXPECT_EQ((*stored)->id, 5);  // the exact match
  EXPECT_EQ(db::dbq::relay_for_url(c, "wss://r.example")->value().id, 3);  // else the lowest id
  EXPECT_EQ(db::dbq::matching_relays(c, "wss://r.example")->size(), 2u);

  // Row 5 equals the argument exactly, yet row 3 is kept; 5 was shared, so the sequence rises.
  EXPECT_EQ(db::dbq::relay_add(db, "wss://R.example", bytes_of("new"), std::nullopt, 2), true);
  EXPECT_EQ(query_text(c, "SELECT group_concat(id) FROM relays"), "3,7");
  EXPECT_EQ(query_int(c, "SELECT shared FROM relays WHERE id = 3"), 0);
  EXPECT_EQ(update_seq(), 1);
}

TEST_F(Dbq, RelayRemove) {
  auto& c = db.connection();
  EXPECT_EQ(*db::dbq::relay_remove(db, "wss://none.example"), std::nullopt);
  exec(c, "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES "
          "('wss://a.example', x'', 1, 1), ('wss://a.example/', x'', 0, 1), ('wss://b.example', x'', 0, 1)");
  EXPECT_EQ(*db::dbq::relay_remove(db, "wss://A.example:443"), std::optional<bool>(true));
  EXPECT_EQ(update_seq(), 1);
  EXPECT_EQ(*db::dbq::relay_remove(db, "wss://b.example"), std::optional<bool>(false));
  EXPECT_EQ(update_seq(), 1);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM relays"), 0);
}

TEST_F(Dbq, ProvisionedTokensAreInsertedRenewedAndRead) {
  auto& c = db.connection();
  const std::string url = "wss://issued.example";
  EXPECT_EQ(db::dbq::relay_insert_provisioned(db, url, bytes_of("issued-1"), 1000, 5), true);
  EXPECT_EQ(db::dbq::relay_insert_provisioned(db, url + "/", bytes_of("other"), 1000, 5), false);
  EXPECT_EQ(text_of(db::dbq::relay_provisioned_token(db, url)->value().bytes()), "issued-1");
  EXPECT_EQ(*db::dbq::relay_provisioned_token(db, "wss://nothing.example"), std::nullopt);

  const auto stored = [&] { return query_text(c, "SELECT hex(access_token_enc) || ':' || token_expires_at FROM relays"); };
  const auto held = bytes_of("issued-1");

  // A stale token changes nothing.
  auto before = stored();
  EXPECT_EQ(db::dbq::relay_renew(db, url, bytes_of("issued-0"), bytes_of("issued-2"), 2000), false);
  EXPECT_EQ(stored(), before);
  // Expiry only: the token bytes stay exactly as they were.
  EXPECT_EQ(db::dbq::relay_renew(db, url, held, std::nullopt, 1500), true);
  EXPECT_EQ(stored(), before.substr(0, before.find(':')) + ":1500");
  // A new token.
  EXPECT_EQ(db::dbq::relay_renew(db, url, held, bytes_of("issued-2"), 2000), true);
  EXPECT_EQ(text_of(db::dbq::relay_provisioned_token(db, url)->value().bytes()), "issued-2");

  // A token that does not open: renew fails, the read gives none.
  exec(c, "UPDATE relays SET access_token_enc = x'0102'");
  auto r = db::dbq::relay_renew(db, url, bytes_of("issued-2"), std::nullopt, 1);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::AuthenticationFailed);
  EXPECT_EQ(*db::dbq::relay_provisioned_token(db, url), std::nullopt);

  // Adding over an issued token makes it typed; typed relays are neither renewed nor read.
  EXPECT_EQ(db::dbq::relay_add(db, url, bytes_of("typed"), std::nullopt, 9), false);
  EXPECT_EQ(query_text(c, "SELECT provisioned || quote(token_expires_at) FROM relays"), "0NULL");
  EXPECT_EQ(*db::dbq::relay_renew(db, url, bytes_of("typed"), std::nullopt, 1), false);
  EXPECT_EQ(*db::dbq::relay_provisioned_token(db, url), std::nullopt);
  EXPECT_EQ(*db::dbq::relay_insert_provisioned(db, url, bytes_of("x"), 1, 1), false);
}

TEST_F(Dbq, RelaySetupAndListTakeWhatOpens) {
  ASSERT_TRUE(db::dbq::relay_add(db, "wss://good.example", bytes_of("good"), true, 1));
  ASSERT_TRUE(db::dbq::relay_insert_provisioned(db, "wss://bad.example", bytes_of("bad"), 7, 2));
  exec(db.connection(), "UPDATE relays SET access_token_enc = x'00' WHERE url = 'wss://bad.example'");

  add_peer('a', "trusted", 2, ", supplied_relay_url", ", 'wss://peer-a.example'");
  add_peer('b', "trusted", 1, ", supplied_relay_url", ", 'wss://peer-b.example'");  // URL but no token
  add_peer('c', "revoked", 0, ", supplied_relay_url", ", 'wss://peer-c.example'");
  add_peer('d', "needs_repair", 0);
  set_sealed('a', "supplied_relay_token_enc", "token-a");
  set_sealed('a', "relay_rendezvous_key_enc", std::string(31, 'k'));  // wrong length
  set_sealed('b', "relay_rendezvous_key_enc", std::string(32, 'K'));
  set_sealed('c', "relay_rendezvous_key_enc", std::string(32, 'C'));
  set_sealed('d', "relay_rendezvous_key_enc", std::string(32, 'D'));

  auto setup = db::dbq::relay_setup(db);
  ASSERT_TRUE(setup);
  ASSERT_EQ(setup->configured.size(), 1u);
  EXPECT_EQ(setup->configured[0].url, "wss://good.example");
  EXPECT_EQ(text_of(setup->configured[0].access_token.bytes()), "good");
  EXPECT_TRUE(setup->configured[0].shared);
  ASSERT_EQ(setup->supplied.size(), 1u);
  EXPECT_EQ(setup->supplied[0].first, peer_of('a'));
  EXPECT_EQ(text_of(setup->supplied[0].second.access_token.bytes()), "token-a");
  ASSERT_EQ(setup->rendezvous.size(), 1u);
  EXPECT_EQ(setup->rendezvous[0].first, peer_of('b'));

  auto list = db::dbq::relays(db);
  ASSERT_TRUE(list);
  using Row = std::pair<db::dbq::RelayRow, std::optional<std::string>>;
  EXPECT_EQ(*list, (std::vector<Row>{{{"wss://good.example", true, false}, std::nullopt},
                                     {{"wss://bad.example", false, true}, std::nullopt},
                                     {{"wss://peer-b.example", false, false}, peer_of('b')},
                                     {{"wss://peer-a.example", false, false}, peer_of('a')}}));
}

TEST_F(Dbq, BumpUpdateSeq) {
  ASSERT_TRUE(db::dbq::bump_update_seq(db.connection()));
  EXPECT_EQ(update_seq(), 1);
  ASSERT_TRUE(db::dbq::bump_update_seq(db.connection()));
  EXPECT_EQ(update_seq(), 2);
}

}  // namespace
}  // namespace weftline_core::test
