/*
 * Checks how relay addresses are reduced to a comparable form and when a relay named by a peer may
 * be used. A URL becomes an origin made of scheme, host and any port other than 443, and confirmed
 * origins are read back from a CBOR array in the meta table. A supplied address passes if its
 * origin is confirmed or configured; otherwise it is refused and a question is raised, once per
 * origin. Addresses must be reduced before they are compared, because the sets hold exact text.
 */
#include "weftline_core/engine/relay_gate.hpp"

#include <gtest/gtest.h>

#include "db_support.hpp"
#include "weftline_protocol/cbor.hpp"

namespace weftline_core::engine::relay_gate {
namespace {

TEST(RelayGate, OriginOf) {
  // The host is lowercased but the scheme must already be lowercase wss. A port is digits only,
  // from 1 to 65535, and is rewritten as a number, so 0080 becomes 80. The twenty-digit port must
  // be refused rather than wrap round into range. Path, query and fragment are dropped, as is
  // stray text after a closing bracket.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"wss://Relay.Example.COM", "wss://relay.example.com"},
      {"wss://relay.example.com:443/path?q#f", "wss://relay.example.com"},
      {"wss://relay.example.com:0080", "wss://relay.example.com:80"},
      {"wss://relay.example.com:65535", "wss://relay.example.com:65535"},
      {"wss://[2001:DB8::1]:8443/x", "wss://[2001:db8::1]:8443"},
      {"wss://[::1]junk", "wss://[::1]"},
      {"wss://host?x", "wss://host"},
      // No origin.
      {"WSS://relay.example.com", std::nullopt},
      {"ws://relay.example.com", std::nullopt},
      {"wss://", std::nullopt},
      {"wss:///path", std::nullopt},
      {"wss://user@host", std::nullopt},
      {"wss://ho%41st", std::nullopt},
      {"wss://ho\\st", std::nullopt},
      {"wss://ho st", std::nullopt},
      {"wss://ho\tst", std::nullopt},
      {"wss://h\x7fst", std::nullopt},
      {"wss://hös", std::nullopt},
      {"wss://host:0", std::nullopt},
      {"wss://host:", std::nullopt},
      {"wss://host:65536", std::nullopt},
      {"wss://host:99999999999999999999", std::nullopt},
      {"wss://host:+80", std::nullopt},
      {"wss://[::1", std::nullopt},
      {"wss://[]:80", std::nullopt},
      {"wss://:80", std::nullopt},
  };
  for (const auto& [url, origin] : cases) EXPECT_EQ(db::dbq::origin_of(url), origin) << url;
}

TEST(RelayGate, RecordKey) {
  // Narrower than the origin: a URL is reduced only if nothing but one optional slash follows the
  // host and port. Anything else comes back unchanged, even when it has no origin, so two paths on
  // one host keep separate keys although their origin is the same.
  const std::pair<std::string, std::string> cases[] = {
      {"wss://Relay.Example.com", "wss://relay.example.com"},
      {"wss://relay.example.com/", "wss://relay.example.com"},
      {"wss://relay.example.com:443", "wss://relay.example.com"},
      {"wss://relay.example.com:8443/", "wss://relay.example.com:8443"},
      // Their own key.
      {"wss://relay.example.com//", "wss://relay.example.com//"},
      {"wss://relay.example.com/path", "wss://relay.example.com/path"},
      {"wss://relay.example.com?x=1", "wss://relay.example.com?x=1"},
      {"wss://relay.example.com#f", "wss://relay.example.com#f"},
      {"wss://user@relay.example.com", "wss://user@relay.example.com"},
      {"https://relay.example.com", "https://relay.example.com"},
      {"WSS://relay.example.com", "WSS://relay.example.com"},
      {"", ""},
  };
  for (const auto& [url, key] : cases) EXPECT_EQ(db::dbq::record_key(url), key) << url;
}

namespace cbor = weftline_protocol::cbor;

// Adds one array level of its own, which counts towards the nesting depth in the cases below.
std::vector<std::uint8_t> array_of(std::vector<cbor::Value> items) { return cbor::encode(cbor::Value::array(std::move(items))); }

// `levels` arrays, one inside the other.
cbor::Value nested(int levels) {
  // The innermost empty array is level one, so the loop adds levels - 1 more. nested(7) inside
  // array_of is eight deep and nested(8) is nine.
  cbor::Value v = cbor::Value::array({});
  for (int i = 1; i < levels; ++i) v = cbor::Value::array({std::move(v)});
  return v;
}

TEST(RelayGate, LoadKeepsOnlyCanonicalOrigins) {
  test::TempDir dir;
  auto db = test::open_db(dir);
  // Clears the row first so that no case sees the one before it. With neither argument the row
  // stays absent. A literal goes into the SQL as written, which is how a text value gets in where
  // a blob is expected. A failing ASSERT leaves only this lambda, not the test.
  auto store = [&](std::optional<std::vector<std::uint8_t>> blob, const char* literal = nullptr) {
    test::exec(db.connection(), "DELETE FROM meta WHERE key = 'confirmed_relays'");
    if (literal) {
      test::exec(db.connection(), std::string("INSERT INTO meta(key, value) VALUES ('confirmed_relays', ") + literal + ")");
      return;
    }
    if (!blob) return;
    auto st = db.connection().prepare("INSERT INTO meta(key, value) VALUES ('confirmed_relays', ?1)");
    ASSERT_TRUE(st->bind(1, std::span<const std::uint8_t>(*blob)));
    ASSERT_TRUE(st->execute());
  };
  auto t = [](const char* s) { return cbor::Value::text(s); };
  const struct {
    const char* what;
    std::optional<std::vector<std::uint8_t>> blob;
    OriginSet want;
  } cases[] = {
      {"no row", std::nullopt, {}},
      {"canonical, twice", array_of({t("wss://a.example"), t("wss://b.example:8443"), t("wss://a.example")}),
       {"wss://a.example", "wss://b.example:8443"}},
      {"not canonical or not a text",
       array_of({t("wss://A.example"), t("wss://c.example:443"), t("wss://c.example/"), cbor::Value::uint(7),
                 t("wss://d.example")}),
       {"wss://d.example"}},
      {"not an array", cbor::encode(t("wss://a.example")), {}},
      {"not CBOR", std::vector<std::uint8_t>{0xff, 0x00}, {}},
      {"bytes after the item", [&] {
         auto b = array_of({t("wss://a.example")});
         b.push_back(0);
         return b;
       }(), {}},
      // Arrays nested eight deep decode; nine do not, and the whole value is dropped.
      {"eight deep", array_of({t("wss://a.example"), nested(7)}), {"wss://a.example"}},
      {"nine deep", array_of({t("wss://a.example"), nested(8)}), {}},
  };
  for (const auto& c : cases) {
    store(c.blob);
    auto got = load(db);
    // Unreadable content isn't an error: the load succeeds with an empty set, so no relay counts
    // as confirmed. A bad entry in a readable array is skipped and its neighbours are kept.
    ASSERT_TRUE(got) << c.what;
    EXPECT_EQ(*got, c.want) << c.what;
  }
  // A value of the wrong SQL type is treated differently from a bad blob and fails the load.
  store(std::nullopt, "'wss://a.example'");
  auto wrong_type = load(db);
  ASSERT_FALSE(wrong_type);
  EXPECT_EQ(wrong_type.error().kind(), error::StateError::Kind::Database);
}

TEST(RelayGate, AdmitSuppliedAsksOncePerOriginAndRun) {
  RelayGate gate(OriginSet{"wss://confirmed.example"});
  // Entries with no origin are left out of the set without an error, and the port and path are
  // dropped as for a supplied address.
  const OriginSet configured = origins_of({"wss://Mine.example:443/path", "not a relay"});
  EXPECT_EQ(configured, OriginSet{"wss://mine.example"});
  std::vector<std::pair<std::string, std::string>> asked;
  const RelayQuestion ask = [&](const std::string& origin, const std::string& peer) { asked.emplace_back(origin, peer); };
  const Admission rules{gate, configured, ask};

  // Case and path differ from the confirmed entry, so this passes only because the address is
  // reduced to its origin before the lookup.
  EXPECT_TRUE(admit_supplied(rules, "p1", "wss://CONFIRMED.example/relay"));
  EXPECT_TRUE(admit_supplied(rules, "p1", "wss://mine.example"));
  EXPECT_FALSE(admit_supplied(rules, "p1", "ws://plain.example"));  // no origin: no question
  EXPECT_FALSE(admit_supplied(rules, "p1", "wss://new.example/a"));
  EXPECT_FALSE(admit_supplied(rules, "p2", "wss://new.example:443/b"));  // same origin: not asked again
  EXPECT_FALSE(admit_supplied(rules, "p2", "wss://other.example"));
  // Only p1 is named for new.example, since the second peer's request for it raised no question.
  // That request was still refused: having asked doesn't admit the relay.
  EXPECT_EQ(asked, (std::vector<std::pair<std::string, std::string>>{{"wss://new.example", "p1"},
                                                                     {"wss://other.example", "p2"}}));
  // The earlier refusal already used up the first ask for this origin.
  EXPECT_FALSE(gate.first_ask("wss://new.example"));
  EXPECT_TRUE(gate.is_confirmed("wss://confirmed.example"));
  // The gate compares text exactly and doesn't reduce it, so callers must pass an origin and not a
  // raw URL.
  EXPECT_FALSE(gate.is_confirmed("wss://CONFIRMED.example"));
}

}  // namespace
}  // namespace weftline_core::engine::relay_gate
