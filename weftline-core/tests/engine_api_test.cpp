// The engine API's dispatcher and handlers on a real engine over a temporary state.db, with
// recording fakes behind the seams of the subsystems the handlers reach.
#include <fstream>
#include <set>

#include "engine_support.hpp"
#include "weftline_core/engine/api/paging.hpp"
#include "weftline_core/engine/api/session.hpp"
#include "weftline_core/engine/conditions.hpp"
#include "weftline_core/ipc/methods.hpp"
#include "weftline_protocol/ipc/event.hpp"
#include "weftline_protocol/ipc/ipc_message.hpp"

namespace weftline_core::test {
namespace {

using weftline_protocol::cbor::Entry;
using weftline_protocol::cbor::Value;
using Entries = weftline_protocol::ipc::MapEntries;
using weftline_core::ipc::ApiError;
using weftline_protocol::error::ErrorCode;
namespace pipc = weftline_protocol::ipc;

// Returns a pointer into the map, so the map must outlive it, or null if the key is absent. The
// value must be a map.
const Value* at(const Value& map, std::uint64_t key) {
  for (const auto& e : *map.as_map())
    if (e.key == key) return &e.value;
  return nullptr;
}
std::set<std::uint64_t> keys_of(const Value& map) {
  std::set<std::uint64_t> out;
  for (const auto& e : *map.as_map()) out.insert(e.key);
  return out;
}
Value texts(std::string s) { return Value::text(std::move(s)); }
Value uints(std::vector<std::uint64_t> v) {
  std::vector<Value> out;
  for (auto n : v) out.push_back(Value::uint(n));
  return Value::array(std::move(out));
}
ApiError schema() { return ApiError::schema(); }
ApiError invalid(std::string_view t) { return ApiError::invalid(t); }

// Starts a real engine for each test and opens one session without a hello. Until a test calls
// hello_on(), that session is answered as at minor 0: methods that need a higher minor are unknown
// to it, and newer fields are left out.
class Api : public EngineFixture {
 protected:
  void SetUp() override {
    auto o = options();
    o.discovery = engine::DiscoveryMode::System;
    // Runs last before the start, so a derived fixture can override what is set above. SetUp runs
    // on the complete object, so the virtual call reaches the derived class.
    tweak(o);
    auto started = start(std::move(o));
    ASSERT_TRUE(started) << started.error().message();
    session = engine->session();
  }
  virtual void tweak(engine::StartOptions&) {}

  ipc::DispatchOutcome call(std::uint16_t method, Entries params = {}) { return call_on(session, method, std::move(params)); }
  ipc::DispatchOutcome call_on(const std::shared_ptr<ipc::ClientSession>& s, std::uint16_t method, Entries params = {}) {
    return block_on(s->dispatch(method, std::move(params)));
  }
  ipc::DispatchOutcome hello_on(const std::shared_ptr<ipc::ClientSession>& s, std::uint64_t minor) {
    return call_on(s, 0, {{1, Value::uint(1)}, {2, Value::uint(minor)}, {3, texts("test")}});
  }
  // Frames waiting in a session's outbox, as events.
  std::vector<pipc::IpcMessage> drain(const std::shared_ptr<ipc::ClientSession>& s) {
    std::vector<pipc::IpcMessage> out;
    // Takes only what is queued at this moment and does not wait, so call it after the dispatch
    // that should have caused the events. It also empties the outbox, which tests use to drop
    // earlier frames.
    while (auto frame = s->outbox()->try_pop()) {
      // The first four bytes of a frame come before the encoded message and are not part of it.
      auto body = frame->bytes().subspan(4);
      auto m = pipc::IpcMessage::decode(body);
      EXPECT_TRUE(m);
      if (m) out.push_back(std::move(*m));
    }
    return out;
  }
  std::string display_name() {
    // Copies the name while holding the mutex that guards it, as dispatches run on other threads.
    std::lock_guard l(engine->inner()->display_name_mutex);
    return engine->inner()->display_name;
  }
  // Makes each write to meta fail while reads go on working. Three triggers are needed because
  // storing a setting may insert, update or delete a row. Undo it with heal_meta_writes() before
  // expecting a write to succeed.
  void fail_meta_writes() {
    sql("CREATE TRIGGER no_insert BEFORE INSERT ON meta BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER no_update BEFORE UPDATE ON meta BEGIN SELECT RAISE(ABORT, 'refused'); END;"
        "CREATE TRIGGER no_delete BEFORE DELETE ON meta BEGIN SELECT RAISE(ABORT, 'refused'); END;");
  }
  void heal_meta_writes() { sql("DROP TRIGGER no_insert; DROP TRIGGER no_update; DROP TRIGGER no_delete;"); }
  // A failed store access raises this condition and the next successful one clears it; the tests
  // check both directions.
  bool storage_failure() const {
    return engine->inner()->conditions->is_active(engine::conditions::Condition::StorageFailure);
  }

  std::shared_ptr<ipc::ClientSession> session;
};

// ---- dispatch and hello ----

TEST_F(Api, EveryCodeAtEveryMinorIsServedOrRefusedAsUnknownWithoutMessage) {
  // Codes whose handlers are finished here; the rest of the table waits for its subsystem.
  const std::set<std::uint16_t> served{0,  1,  2,  3,  4,  10, 11, 12, 13, 14, 20, 21, 22, 23,
                                       24, 30, 31, 32, 33, 34, 35, 36, 50, 51, 60, 70, 71, 72, 73};
  std::vector<std::uint16_t> codes;
  // Covers the method table with the gaps between its codes, and 65535 as the far end of the
  // 16-bit range.
  for (std::uint16_t c = 0; c <= 80; ++c) codes.push_back(c);
  codes.push_back(65535);
  for (std::optional<std::uint64_t> offered : {std::optional<std::uint64_t>{}, std::optional<std::uint64_t>{0},
                                               std::optional<std::uint64_t>{1}, std::optional<std::uint64_t>{2},
                                               std::optional<std::uint64_t>{4}, std::optional<std::uint64_t>{5},
                                               std::optional<std::uint64_t>{9}}) {
    // An agreed minor cannot be changed, so each offered minor gets its own session. An empty
    // offer stands for a client that has sent no hello.
    auto s = engine->session();
    if (offered) {
      ASSERT_TRUE(hello_on(s, *offered));
    }
    for (auto code : codes) {
      const auto entry = ipc::methods::by_code(code);
      // A method of minor 0 is open even before a hello. Others need the agreed minor, which is
      // the offered one but at most 5: an offer of 9 counts as 5.
      const bool gate = entry && (entry->min_minor == 0 || (offered && std::min<std::uint64_t>(*offered, 5) >= entry->min_minor));
      // The call has no parameters, so a served method may well refuse it with a schema error;
      // only unknown_method counts as not served. Code 0 without parameters fails too and agrees
      // no minor, so the session without a hello stays that way for the codes after it.
      auto r = call_on(s, code);
      const bool unknown = !r && r.error() == ApiError::unknown_method();
      EXPECT_EQ(unknown, !(gate && served.contains(code))) << "code " << code << " minor " << offered.value_or(99);
    }
  }
}

TEST_F(Api, HelloChecksItsKeysInOrderBeforeTheMajorAndAgreesOnce) {
  struct Case {
    Entries params;
    ApiError error;
  };
  std::vector<Case> cases;
  cases.push_back({{{2, Value::uint(1)}, {3, texts("x")}}, schema()});
  // 65536 does not fit the 16 bits of a version number, so it is a schema error and not a version
  // error. From the next case on the major is 2, which is also wrong, to show that a fault in any
  // key is reported before the differing major.
  cases.push_back({{{1, Value::uint(65536)}, {2, Value::uint(1)}, {3, texts("x")}}, schema()});
  cases.push_back({{{1, Value::uint(2)}, {2, Value::uint(65536)}, {3, texts("x")}}, schema()});
  cases.push_back({{{1, Value::uint(2)}, {2, Value::uint(1)}, {3, texts("")}}, schema()});
  cases.push_back({{{1, Value::uint(2)}, {2, Value::uint(1)}, {3, texts(std::string(65, 'n'))}}, schema()});
  cases.push_back({{{1, Value::uint(2)}, {2, Value::uint(1)}}, schema()});
  // All keys are well formed here, so at last the major is compared.
  cases.push_back({{{1, Value::uint(2)}, {2, Value::uint(1)}, {3, texts("x")}},
                   ApiError(ErrorCode::IpcVersion, "the IPC major version of the client and the engine differ")});
  for (auto& c : cases) {
    auto r = call(0, std::move(c.params));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_FALSE(call(3));  // still no agreed minor

  // A name of exactly 64 bytes is still allowed, and the unknown key 9 is ignored.
  auto first = call(0, {{1, Value::uint(1)}, {2, Value::uint(3)}, {3, texts(std::string(64, 'n'))}, {9, Value::null()}});
  ASSERT_TRUE(first && *first);
  auto h = pipc::HelloResult::from_value(std::move(**first));
  ASSERT_TRUE(h);
  // The engine could go up to minor 5, but the agreed minor is the lower of the two, here the
  // client's 3.
  EXPECT_EQ(*h, (pipc::HelloResult{1, 3, "0.8.6", pipc::PeerId{engine->inner()->peer_id}, "Desk", false}));
  auto second = hello_on(session, 5);
  ASSERT_TRUE(second && *second);
  // A second hello succeeds but answers the minor agreed first: 5 is offered and 3 stays.
  EXPECT_EQ(pipc::HelloResult::from_value(std::move(**second))->ipc_minor, 3);
  EXPECT_TRUE(call(3));   // minor 3 passes settings.get ...
  EXPECT_FALSE(call(42)); // ... not clip.send_current
}

TEST_F(Api, RacingHellosAgreeExactlyOneMinor) {
  // Which hello wins is up to the scheduler, so the test only asks that both answers name the same
  // minor, be it 1 or 4. The rounds give different interleavings a chance to occur.
  for (int round = 0; round < 20; ++round) {
    auto s = engine->session();
    auto a = weftline_async::spawn(rt.executor(), s->dispatch(0, {{1, Value::uint(1)}, {2, Value::uint(1)}, {3, texts("a")}}));
    auto b = weftline_async::spawn(rt.executor(), s->dispatch(0, {{1, Value::uint(1)}, {2, Value::uint(4)}, {3, texts("b")}}));
    auto ra = block_on(a.join());
    auto rb = block_on(b.join());
    ASSERT_TRUE(ra && *ra && rb && *rb);
    const auto ma = pipc::HelloResult::from_value(std::move(***ra))->ipc_minor;
    const auto mb = pipc::HelloResult::from_value(std::move(***rb))->ipc_minor;
    EXPECT_EQ(ma, mb);
  }
}

TEST(ApiErrors, StateErrorsBecomeTheirCodesWithoutMessage) {
  // Only a locked state and a state of a newer schema have codes of their own. The other state
  // errors share StorageFailure, and as the comparison includes the message, their details must
  // not reach the client.
  EXPECT_EQ(ApiError::from(error::StateError::locked()), ApiError(ErrorCode::StateLocked));
  EXPECT_EQ(ApiError::from(error::StateError::schema_too_new(9, 1)), ApiError(ErrorCode::StateVersion));
  for (auto e : {error::StateError::damaged(), error::StateError::io_other("x"), error::StateError::random_failure(),
                 error::StateError::key_store_timeout()})
    EXPECT_EQ(ApiError::from(e), ApiError(ErrorCode::StorageFailure));
  EXPECT_EQ(ApiError::from(weftline_protocol::error::DecodeError::not_a_map()), schema());
}

// ---- status and display name ----

TEST_F(Api, StatusKeysFollowTheMinorAndTheRelayFieldCountsOnlyConfiguredRelays) {
  fakes->relay_connected = true;
  // This relay is supplied by a trusted peer and not configured here. Together with
  // relay_connected it would make a wrong count show up as something other than 0.
  add_peer('a', "trusted", ", supplied_relay_url", ", 'wss://peer.example'");
  pipc::TransferInfo t;
  t.peer_id = pipc::PeerId{peer_id('a')};
  fakes->active_transfers = {t, t};
  auto r = call(1);
  ASSERT_TRUE(r && *r);
  // Before a hello the answer has the five keys of minor 0; the fingerprint, display name and
  // conditions checked further down are read after minor 1 is agreed.
  EXPECT_EQ(keys_of(**r), (std::set<std::uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(*at(**r, 4)->as_unsigned(), 0u);  // a peer's relay does not count
  EXPECT_EQ(*at(**r, 5)->as_unsigned(), 2u);

  // Adding a relay is open at minor 0. From now on there is a configured relay, so the fake's
  // connected flag counts.
  ASSERT_TRUE(call(71, {{1, texts("wss://mine.example")}, {2, Value::bytes(std::vector<std::uint8_t>(16, 7))}}));
  ASSERT_TRUE(hello_on(session, 1));
  r = call(1);
  ASSERT_TRUE(r && *r);
  auto st = pipc::StatusResult::from_value(std::move(**r));
  ASSERT_TRUE(st);
  EXPECT_EQ(st->relay, pipc::RelayLinkStatus::Connected);
  EXPECT_EQ(st->fingerprint, engine->inner()->fingerprint);
  EXPECT_EQ(st->display_name, "Desk");
  // At minor 1 the list of conditions is present even when it is empty, so a client can tell "none
  // active" from "not reported".
  EXPECT_TRUE(st->conditions && st->conditions->empty());
  fakes->relay_connected = false;
  EXPECT_EQ(pipc::StatusResult::from_value(std::move(**call(1)))->relay, pipc::RelayLinkStatus::Disconnected);
}

TEST_F(Api, DisplayNameIsCheckedAgainAfterNormalisingAndStoredBeforeItIsShown) {
  // 65 bytes break the form of the parameter, a schema error found before any normalising.
  EXPECT_EQ(call(2, {{1, texts(std::string(65, 'n'))}}).error(), schema());
  EXPECT_EQ(call(2, {}).error(), schema());
  std::string notes;
  for (int i = 0; i < 16; ++i) notes += "\xF0\x9D\x85\xA0";  // U+1D160, which NFC triples
  // The 16 characters of 4 bytes are 64 bytes as sent and pass the first check. Normalised, each
  // becomes three characters of 4 bytes, 192 bytes in all, so the second check refuses them.
  EXPECT_EQ(call(2, {{1, texts(notes)}}).error(), invalid("display name must be 1..=64 bytes"));
  // Two control characters are 2 bytes long and pass as sent, but the name is refused after
  // normalising.
  EXPECT_EQ(call(2, {{1, texts("\x01\x02")}}).error(), invalid("display name must be 1..=64 bytes"));
  EXPECT_EQ(display_name(), "Desk");

  fakes->log->clear();
  ASSERT_TRUE(call(2, {{1, texts(std::string(64, 'n'))}}));
  EXPECT_EQ(display_name(), std::string(64, 'n'));
  ASSERT_TRUE(call(2, {{1, texts("Cafe\xCC\x81")}}));  // e + combining acute
  // The e and the combining accent are stored as the single character U+00E9, so the name shrinks
  // from 6 to 5 bytes.
  EXPECT_EQ(display_name(), "Caf\xC3\xA9");
  // One hub update for each of the two accepted names, in step with the stored value.
  EXPECT_EQ(fakes->log->lines(), (std::vector<std::string>{"hub set_info", "hub set_info"}));
  EXPECT_EQ(pipc::StatusResult::from_value(std::move(**call(1)))->display_name, "Caf\xC3\xA9");

  fail_meta_writes();
  EXPECT_EQ(call(2, {{1, texts("Other")}}).error(), ApiError(ErrorCode::StorageFailure));
  // The name in memory changes only after the store has taken it, so a failed write leaves the old
  // one on show.
  EXPECT_EQ(display_name(), "Caf\xC3\xA9");
  EXPECT_TRUE(storage_failure());
  heal_meta_writes();
  ASSERT_TRUE(call(2, {{1, texts("Other")}}));
  // The same request now succeeds, and the successful write ends the condition.
  EXPECT_FALSE(storage_failure());
}

// ---- paging and peers ----

TEST(ApiPaging, ThePageStopsAtTheBudgetButAlwaysTakesItsFirstItem) {
  engine::api::PageLimits limits;
  limits.budget = 100;
  // Items of 60 encoded bytes each (a 58-byte byte string: 2-byte head).
  auto item = [](std::size_t) { return Value::bytes(std::vector<std::uint8_t>(58, 1)); };
  auto cursor = [](std::size_t i) { return std::vector<std::uint8_t>{static_cast<std::uint8_t>(i)}; };
  auto page = engine::api::fill_page(3, 500, item, cursor, limits);
  // The first item brings the page to 60 bytes and a second would make it 120, over the budget of
  // 100.
  EXPECT_EQ(at(page, 1)->as_array()->size(), 1u);  // 120 > 100
  // The cursor is made from the last item taken, index 0, so the next page begins after it.
  EXPECT_EQ(*at(page, 2)->as_bytes(), std::vector<std::uint8_t>{0});
  auto big = [](std::size_t) { return Value::bytes(std::vector<std::uint8_t>(500, 1)); };
  // One item of about 500 bytes is over the budget by itself. It is taken all the same, because a
  // page without it would leave the client stuck at this place. Nothing follows it, so there is no
  // cursor.
  page = engine::api::fill_page(1, 500, big, cursor, limits);
  EXPECT_EQ(at(page, 1)->as_array()->size(), 1u);
  EXPECT_EQ(at(page, 2), nullptr);
  page = engine::api::fill_page(0, 500, item, cursor, limits);
  EXPECT_TRUE(at(page, 1)->as_array()->empty());
  EXPECT_EQ(at(page, 2), nullptr);

  auto c = engine::api::peer_cursor(1, std::string(32, 'p'));
  // A cursor is the pairing time as 8 bytes, highest first, followed by the bytes of the peer id:
  // 8 + 32 = 40. With this byte order, comparing cursors as bytes gives the order of non-negative
  // times.
  ASSERT_EQ(c.size(), 40u);
  EXPECT_EQ(std::vector<std::uint8_t>(c.begin(), c.begin() + 8), (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST_F(Api, PeerListWalksAllPeersInOrderOncePerItem) {
  std::string values;
  for (int i = 0; i < 250; ++i) {
    // 7919 and 1000 have no common factor, so the 250 ids are distinct but not in the order of i:
    // i = 1 gives 919, i = 2 gives 838. The pairing time i / 10 is shared by ten peers, so the
    // order within one time must come from the id.
    const auto id = fmt::format("{:032x}", (i * 7919) % 1000);
    values += fmt::format("{}('{}', x'{:064x}', 'P{}', 'trusted', {})", i ? "," : "", id, i, i, i / 10);
  }
  sql("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES " + values);
  std::vector<std::pair<std::int64_t, std::string>> seen;
  std::vector<std::size_t> sizes;
  std::optional<std::vector<std::uint8_t>> cursor;
  // Walks as a client does: no cursor at first, then the one from key 2 of the last page, until a
  // page comes without it.
  do {
    Entries p;
    if (cursor) p.push_back({11, Value::bytes(*cursor)});
    auto r = call(10, std::move(p));
    ASSERT_TRUE(r && *r);
    const auto& items = *at(**r, 1)->as_array();
    sizes.push_back(items.size());
    for (const auto& item : items) {
      auto info = pipc::PeerInfo::from_value(item, 0);
      ASSERT_TRUE(info);
      seen.emplace_back(info->paired_at, info->peer_id.text);
    }
    cursor.reset();
    if (auto* next = at(**r, 2)) cursor = *next->as_bytes();
  } while (cursor);
  // Without a limit a page holds 100 peers, and 250 peers give two full pages and one of 50.
  EXPECT_EQ(sizes, (std::vector<std::size_t>{100, 100, 50}));
  auto sorted = seen;
  std::sort(sorted.begin(), sorted.end());
  // The pairs compare by time first and then by id, the order the listing must keep across pages.
  EXPECT_EQ(seen, sorted);
  const std::set<std::pair<std::int64_t, std::string>> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 250u);

  // 4294967295 still fits the parameter's 32 bits and is refused for its value. One more does not
  // fit and is a schema error.
  EXPECT_EQ(call(10, {{10, Value::uint(4294967295)}}).error(), invalid("limit must be 1..=500"));
  EXPECT_EQ(call(10, {{10, Value::uint(0)}}).error(), invalid("limit must be 1..=500"));
  EXPECT_EQ(call(10, {{10, Value::uint(4294967296)}}).error(), schema());
  // An empty cursor alone is a schema error, as the next check shows. Here the limit is reported,
  // so it is checked first.
  EXPECT_EQ(call(10, {{10, Value::uint(0)}, {11, Value::bytes(std::vector<std::uint8_t>{})}}).error(),
            invalid("limit must be 1..=500"));
  EXPECT_EQ(call(10, {{11, Value::bytes(std::vector<std::uint8_t>{})}}).error(), schema());
  // Seven bytes cannot hold the 8-byte time that begins a cursor.
  EXPECT_EQ(call(10, {{11, Value::bytes(std::vector<std::uint8_t>(7, 0))}}).error(), invalid("invalid cursor"));
  // An 8-byte cursor at time 24 starts with the first peer paired at 24.
  auto r = call(10, {{10, Value::uint(500)}, {11, Value::bytes(engine::api::peer_cursor(24, ""))}});
  ASSERT_TRUE(r && *r);
  // The times run from 0 to 24 with ten peers each. An empty id sorts before every other, so all
  // ten peers at 24 follow this cursor.
  EXPECT_EQ(at(**r, 1)->as_array()->size(), 10u);
  EXPECT_EQ(at(**r, 2), nullptr);
  // Peer id bytes compare unsigned: 0xFF at time 23 is past every id paired at 23.
  r = call(10, {{10, Value::uint(500)}, {11, Value::bytes(engine::api::peer_cursor(23, "\xff"))}});
  ASSERT_TRUE(r && *r);
  // If the bytes compared as signed, 0xff would sort before the ids at 23 and those ten peers
  // would be listed too, 20 in all.
  EXPECT_EQ(at(**r, 1)->as_array()->size(), 10u);
}

TEST_F(Api, PeerGetFindsAnyStatusAndRefusesBadIds) {
  add_peer('a', "revoked");
  auto r = call(11, {{1, texts(peer_id('a'))}});
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(pipc::PeerInfo::from_value(std::move(**r), 0)->status, pipc::PeerStatus::Revoked);
  // Capital letters have the right length, so the id passes the form check and is looked up, but
  // no row matches. Only a wrong length, 31 or 33, is a schema error.
  EXPECT_EQ(call(11, {{1, texts(std::string(32, 'A'))}}).error(), ApiError::not_found());
  EXPECT_EQ(call(11, {{1, texts(std::string(31, 'a'))}}).error(), schema());
  EXPECT_EQ(call(11, {{1, texts(std::string(33, 'a'))}}).error(), schema());
}

TEST_F(Api, RevokeCancelsClosesWakesRenewsAndAnnouncesInOrderOnce) {
  add_peer('a');
  add_peer('b');
  add_peer('c');
  add_peer('d', "revoked");
  auto transfer = [](char peer, std::uint8_t id) {
    pipc::TransferInfo t;
    t.peer_id = pipc::PeerId{peer_id(peer)};
    t.transfer_id.bytes.fill(id);
    return t;
  };
  // Two transfers belong to peer a and one to peer b. The one of b must not be cancelled.
  fakes->active_transfers = {transfer('a', 1), transfer('b', 2), transfer('a', 3)};
  fakes->active_transfers[2].direction = pipc::Direction::Outgoing;  // each cancel names its own side
  auto watcher = engine->session();
  ASSERT_TRUE(call_on(watcher, 50, {{1, uints({1})}}));
  // Drops whatever the subscription itself put in the outbox, so that the events below come from
  // the revoke.
  drain(watcher);
  fakes->log->clear();

  ASSERT_TRUE(call(12, {{1, texts(peer_id('a'))}}));
  // Gives four equal bytes as hex digits; four of these make the 32 digits of a 16-byte transfer
  // id.
  const auto hex = [](std::uint8_t b) { return fmt::format("{:02x}", b) + fmt::format("{:02x}", b) + fmt::format("{:02x}", b) + fmt::format("{:02x}", b); };
  const auto id1 = hex(1) + hex(1) + hex(1) + hex(1);
  const auto id3 = hex(3) + hex(3) + hex(3) + hex(3);
  // The transfers are cancelled before the connection closes. Then the relay link is woken and
  // discovery is renewed, and last the new secrets go to the peers that are still trusted, b and
  // c. Peer d was revoked before and gets none. The number after "transfer cancel" is the
  // direction, 1 for incoming and 2 for outgoing.
  EXPECT_EQ(fakes->log->lines(),
            (std::vector<std::string>{"transfer cancel 1 " + peer_id('a') + " " + id1,
                                      "transfer cancel 2 " + peer_id('a') + " " + id3, "hub close " + peer_id('a') + " 101",
                                      "relay wake", "discovery own secret", "discovery peers entered",
                                      "discovery peers 0", "hub secrets " + peer_id('b'),
                                      "hub secrets " + peer_id('c')}));
  auto events = drain(watcher);
  ASSERT_EQ(events.size(), 1u);
  auto& ev = std::get<pipc::IpcMessage::Event>(events[0].body);
  auto peer = pipc::IpcEvent::from_event(ev.kind, std::move(ev.payload));
  ASSERT_TRUE(peer && *peer);
  // The event carries the peer as it is after the change.
  EXPECT_EQ(std::get<pipc::events::Peer>((*peer)->event).peer.status, pipc::PeerStatus::Revoked);

  fakes->log->clear();
  // Revoking a revoked peer succeeds but repeats none of the steps and sends no event, so a client
  // may retry freely.
  ASSERT_TRUE(call(12, {{1, texts(peer_id('a'))}}));
  EXPECT_TRUE(fakes->log->lines().empty());
  EXPECT_TRUE(drain(watcher).empty());
  EXPECT_EQ(call(12, {{1, texts(peer_id('z'))}}).error(), ApiError::not_found());
}

TEST_F(Api, PolicyAndAliasChangesAreCheckedBeforeTheStore) {
  add_peer('a');
  auto policy = [](std::vector<Entry> fields) { return Value::map(std::move(fields)); };
  struct Case {
    std::vector<Entry> fields;
    std::optional<ApiError> error;
  };
  std::vector<Case> cases;
  cases.push_back({{{1, Value::uint(0)}}, schema()});
  cases.push_back({{{1, Value::uint(4)}}, schema()});
  // 4294967296 is one more than 32 bits can hold. The next case, 2^63, is one more than the signed
  // 64-bit integers of SQLite can hold.
  cases.push_back({{{4, Value::uint(4294967296)}}, schema()});
  cases.push_back({{{2, Value::uint(9223372036854775808ull)}}, schema()});
  cases.push_back({{{3, Value::uint(18446744073709551615ull)}}, schema()});
  cases.push_back({{}, std::nullopt});
  // 2^63 - 1 is the largest size that can be stored, and null takes the limit away. This is the
  // last case, so it is what the read further down finds.
  cases.push_back({{{2, Value::uint(9223372036854775807ull)}, {3, Value::null()}}, std::nullopt});
  // The cases run against the same peer one after the other, so a refused case that had changed
  // something would leave its mark on the peer.
  for (auto& c : cases) {
    auto r = call(13, {{1, texts(peer_id('a'))}, {2, policy(std::move(c.fields))}});
    if (c.error) EXPECT_EQ(r.error(), *c.error);
    else EXPECT_TRUE(r);
  }
  EXPECT_EQ(call(13, {{1, texts(peer_id('a'))}}).error(), schema());
  EXPECT_EQ(call(13, {{1, texts(peer_id('z'))}, {2, policy({})}}).error(), ApiError::not_found());
  auto info = pipc::PeerInfo::from_value(std::move(**call(11, {{1, texts(peer_id('a'))}})), 0);
  EXPECT_EQ(info->policy.max_file_size, std::optional<pipc::ByteLimit>(9223372036854775807ull));
  // The null sent for key 3 reads back as the explicit value for no limit, not as a missing field.
  EXPECT_EQ(info->policy.max_incomplete_bytes, std::optional<pipc::ByteLimit>(pipc::kNoLimit));

  EXPECT_EQ(call(14, {{1, texts(peer_id('a'))}, {2, texts(std::string(65, 'x'))}}).error(), schema());
  ASSERT_TRUE(call(14, {{1, texts(peer_id('a'))}, {2, texts("Laptop")}}));
  EXPECT_EQ(pipc::PeerInfo::from_value(std::move(**call(11, {{1, texts(peer_id('a'))}})), 0)->name, "Laptop");
  ASSERT_TRUE(call(14, {{1, texts(peer_id('a'))}, {2, texts("")}}));
  // An empty alias removes the alias, and the peer's own name shows again.
  EXPECT_EQ(pipc::PeerInfo::from_value(std::move(**call(11, {{1, texts(peer_id('a'))}})), 0)->name, "Peer a");
  EXPECT_EQ(call(14, {{1, texts(peer_id('z'))}, {2, texts("x")}}).error(), ApiError::not_found());
  std::string grows;
  for (int i = 0; i < 16; ++i) grows += "\xF0\x9D\x85\xA0";
  // As with the display name, 64 bytes as sent grow to 192 when normalised. The bound is checked
  // again then, this time with a message.
  EXPECT_EQ(call(14, {{1, texts(peer_id('a'))}, {2, texts(grows)}}).error(), invalid("alias must be at most 64 bytes"));
}

// ---- settings ----

TEST_F(Api, SettingsRefusalsChangeNothing) {
  ASSERT_TRUE(hello_on(session, 5));
  // Keeps the whole answer of the settings read, to be compared after each refusal.
  const auto before = call(3);
  ASSERT_TRUE(before && *before);
  auto set = [&](std::vector<Entry> changes) { return call(4, {{1, Value::map(std::move(changes))}}); };
  struct Case {
    std::vector<Entry> changes;
    ApiError error;
  };
  std::vector<Case> cases;
  cases.push_back({{}, schema()});
  cases.push_back({{{7, Value::boolean(true)}}, invalid("unknown setting 7")});
  cases.push_back({{{1, Value::uint(1)}}, invalid("setting 1 (clipboard_sync) has the wrong type")});
  // 4095 is below the smallest allowed size, and 1048449 in the next case is above the largest.
  cases.push_back({{{2, Value::uint(4095)}}, invalid("setting 2 (max_clipboard_size) is out of range")});
  cases.push_back({{{2, Value::uint(1048449)}}, invalid("setting 2 (max_clipboard_size) is out of range")});
  cases.push_back({{{6, Value::uint((1ull << 50) + 1)}}, invalid("setting 6 (min_free_space_margin) is out of range")});
  cases.push_back({{{5, texts("")}}, invalid("setting 5 (incoming_dir) is out of range")});
  cases.push_back({{{5, texts("relative/dir")}},
                   invalid("setting 5 (incoming_dir) must be an absolute path of an existing directory in which files "
                           "can be created")});
  // The first change is valid by itself. It must not be applied when the second is refused: a call
  // changes all its settings or none.
  cases.push_back({{{1, Value::boolean(false)}, {2, Value::uint(5)}},
                   invalid("setting 2 (max_clipboard_size) is out of range")});
  for (auto& c : cases) {
    EXPECT_EQ(set(std::move(c.changes)).error(), c.error);
    EXPECT_EQ(call(3), before);
  }
  EXPECT_EQ(call(4, {{1, texts("x")}}).error(), schema());
  // A setting number has 16 bits, so 70000 is a schema error, unlike the unknown 99 below, which
  // does fit.
  EXPECT_EQ(call(3, {{1, uints({70000})}}).error(), schema());
  auto some = call(3, {{1, uints({2, 99, 2})}});
  ASSERT_TRUE(some && *some);
  // A read leaves out the unknown setting 99 and accepts the repeated 2, whereas a change of an
  // unknown setting is refused.
  EXPECT_EQ(keys_of(*at(**some, 1)), (std::set<std::uint64_t>{2}));
}

TEST_F(Api, ACommittedChangeReachesTheSubsystemsInOrderAndThenTheSubscribers) {
  ASSERT_TRUE(hello_on(session, 1));
  auto subscriber = engine->session();
  ASSERT_TRUE(hello_on(subscriber, 1));
  ASSERT_TRUE(call_on(subscriber, 50, {{1, uints({10})}}));
  auto old_client = engine->session();
  // Subscribes to the same event kind at minor 0. The subscription is accepted, but the event kind
  // needs a newer minor and is not delivered.
  ASSERT_TRUE(hello_on(old_client, 0));
  ASSERT_TRUE(call_on(old_client, 50, {{1, uints({10})}}));
  fakes->log->clear();

  ASSERT_TRUE(call(4, {{1, Value::map({{1, Value::boolean(false)},
                                       {2, Value::uint(8192)},
                                       {4, Value::boolean(false)},
                                       {6, Value::uint(0)}})}}));
  const auto incoming = engine->inner()->settings->incoming_dir().string();
  // The steps come in this order whatever the order of the changes: the clipboard's switch, size
  // and latest flag, the discard of what it holds, the hub's info, and last the transfers with the
  // incoming folder and the new margin 0.
  EXPECT_EQ(fakes->log->lines(), (std::vector<std::string>{"clipboard sync false", "clipboard size 8192",
                                                           "clipboard latest false", "clipboard discard",
                                                           "hub set_info", "transfer incoming " + incoming + " 0"}));
  auto events = drain(subscriber);
  ASSERT_EQ(events.size(), 1u);  // deliver_latest was false already: three changes in one event
  EXPECT_EQ(std::get<pipc::IpcMessage::Event>(events[0].body).kind, 10);
  EXPECT_TRUE(drain(old_client).empty());

  // The same values again: committed, nothing announced.
  fakes->log->clear();
  ASSERT_TRUE(call(4, {{1, Value::map({{2, Value::uint(8192)}})}}));
  // What counts is a difference from the old value, not that a value was sent, so the subsystems
  // are not disturbed for nothing.
  EXPECT_TRUE(fakes->log->lines().empty());
  EXPECT_TRUE(drain(subscriber).empty());

  fail_meta_writes();
  EXPECT_EQ(call(4, {{1, Value::map({{3, Value::boolean(false)}})}}).error(), ApiError(ErrorCode::StorageFailure));
  EXPECT_TRUE(storage_failure());
  // The announcement follows the commit, so a failed write produces no event.
  EXPECT_TRUE(drain(subscriber).empty());
  heal_meta_writes();
  // Null resets a setting to its default. It is a write to meta like the others, so its success
  // clears the storage condition.
  ASSERT_TRUE(call(4, {{1, Value::map({{2, Value::null()}})}}));
  EXPECT_FALSE(storage_failure());
}

// An incoming folder given in the start options fixes setting 5 for the whole run.
class ApiFixedIncoming : public Api {
 protected:
  void tweak(engine::StartOptions& o) override { o.incoming_dir = dir.path(); }
};

TEST_F(ApiFixedIncoming, AFixedSettingIsRefusedAlsoForAReset) {
  ASSERT_TRUE(hello_on(session, 1));
  // The text is the very folder already in use, and null would only reset to a default. Both are
  // refused, so the rule does not depend on the value.
  for (auto value : {texts(dir.path().string()), Value::null()}) {
    EXPECT_EQ(call(4, {{1, Value::map({{5, std::move(value)}})}}).error(),
              ApiError(ErrorCode::PolicyDenied, "setting 5 (incoming_dir) is fixed by a command-line option of this run"));
  }
}

// ---- events and stop ----

TEST_F(Api, SubscribeReplacesTheMaskAfterCheckingItAndRunsAReconcilePass) {
  // The cast needs the engine's own session type, which is what engine->session() hands out behind
  // the interface.
  auto mask = [&] { return std::static_pointer_cast<engine::api::ApiSession>(session)->client().subscription->mask(); };
  EXPECT_EQ(mask(), 0u);
  fakes->log->clear();
  ASSERT_TRUE(call(50, {{1, uints({1, 4, 40})}}));
  // Kind k is bit k of the mask, so kinds 1 and 4 give 2 + 16 = 18. Kind 40 has no bit and is
  // ignored, which lets a newer client ask for kinds this engine does not have.
  EXPECT_EQ(mask(), (1u << 1) | (1u << 4));
  EXPECT_EQ(fakes->log->lines(), std::vector<std::string>{"reconcile pass"});
  EXPECT_EQ(call(50, {{1, uints({70000})}}).error(), schema());
  EXPECT_EQ(call(50).error(), schema());
  // Both refused calls left the mask as it was, because the list is checked completely before it
  // replaces anything.
  EXPECT_EQ(mask(), (1u << 1) | (1u << 4));
  // The new list replaces the old one instead of adding to it, so an empty list ends all events.
  ASSERT_TRUE(call(50, {{1, uints({})}}));
  EXPECT_EQ(mask(), 0u);
  ASSERT_TRUE(call(50, {{1, uints({5})}}));
  ASSERT_TRUE(call(51, {{1, texts("ignored")}}));
  EXPECT_EQ(mask(), 0u);
  // This engine is not started as a daemon, so the method is known but denied.
  EXPECT_EQ(call(60).error(), ApiError(ErrorCode::PolicyDenied, "only a daemon can be stopped"));
  EXPECT_EQ(call(37, {}).error(), ApiError::unknown_method());
}

// ---- relays ----

TEST_F(Api, RelayListShowsConfiguredThenSuppliedRelaysWithFieldsByMinor) {
  // Peer b is inserted first but paired later, at 5 against 2 for a. In the listing a must come
  // before b, so the order follows the pairing time and not the insertion.
  add_peer('b', "trusted", ", supplied_relay_url, paired_at", ", 'wss://b.example', 5");
  add_peer('a', "trusted", ", supplied_relay_url, paired_at", ", 'wss://a.example', 2");
  // The relay of a revoked peer must not appear in the listing.
  add_peer('r', "revoked", ", supplied_relay_url", ", 'wss://r.example'");
  ASSERT_TRUE(call(71, {{1, texts("wss://one.example")}, {2, Value::bytes(std::vector<std::uint8_t>(16, 1))}}));
  ASSERT_TRUE(call(71, {{1, texts("wss://two.example")}, {2, Value::bytes(std::vector<std::uint8_t>(16, 2))}}));
  // Sets the provisioned mark directly in the store, without running a provision.
  sql("UPDATE relays SET provisioned = 1 WHERE url = 'wss://two.example'");
  auto list = [&] {
    auto r = call(70);
    std::vector<pipc::RelayInfo> out;
    for (auto& v : *(*r)->as_array()) out.push_back(*pipc::RelayInfo::from_value(v, 0));
    return out;
  };
  auto l = list();
  ASSERT_EQ(l.size(), 4u);
  EXPECT_EQ(l[0].url, "wss://one.example");
  EXPECT_EQ(l[1].url, "wss://two.example");
  EXPECT_EQ(l[2].supplied_by, pipc::PeerId{peer_id('a')});
  EXPECT_EQ(l[3].supplied_by, pipc::PeerId{peer_id('b')});
  EXPECT_FALSE(l[1].provision);  // minor 0
  ASSERT_TRUE(hello_on(session, 2));
  l = list();
  // At minor 2 only a provisioned relay carries a state. The first relay was added with a token by
  // hand, and those from peers have none to report.
  EXPECT_FALSE(l[0].provision);
  EXPECT_EQ(l[1].provision, pipc::ProvisionState::Ok);
  EXPECT_FALSE(l[2].provision);

  // A listing reports its outcome: a client that only lists sees a passing fault end.
  sql("ALTER TABLE relays RENAME TO gone");
  EXPECT_EQ(call(70).error(), ApiError(ErrorCode::StorageFailure));
  EXPECT_TRUE(storage_failure());
  sql("ALTER TABLE gone RENAME TO relays");
  EXPECT_EQ(list().size(), 4u);
  EXPECT_FALSE(storage_failure());
}

TEST_F(Api, RelayAddMergesOneRelaysUrlsAndSharesOneRelayAtATime) {
  add_peer('a');
  add_peer('b');
  add_peer('c', "revoked");
  // Makes a token of n equal bytes; 16 to 64 bytes are accepted, and the first two refusals lie
  // one byte outside.
  auto token = [](std::uint8_t b, std::size_t n = 16) { return Value::bytes(std::vector<std::uint8_t>(n, b)); };
  struct Case {
    Entries params;
    ApiError error;
  };
  std::vector<Case> refused;
  refused.push_back({{{1, texts("wss://h.example")}, {2, token(1, 15)}}, schema()});
  refused.push_back({{{1, texts("wss://h.example")}, {2, token(1, 65)}}, schema()});
  refused.push_back({{{1, texts("wss://h.example")}}, schema()});
  refused.push_back({{{1, texts("wss://h.example")}, {2, token(1)}, {3, Value::uint(1)}}, schema()});
  // With its 6-byte scheme the URL has 256 bytes, one more than a relay URL may have.
  refused.push_back({{{1, texts("wss://" + std::string(250, 'h'))}, {2, token(1)}}, schema()});
  // Each fails the same check: another scheme, capitals in the scheme, no host, a missing slash, a
  // space and a control character.
  for (const char* url : {"ws://127.0.0.1", "WSS://h.example", "wss://", "wss:/", "wss://h example", "wss://h\x01"})
    refused.push_back({{{1, texts(url)}, {2, token(1)}}, invalid("a relay URL must be wss://")});
  for (const char* url : {"wss://h.example/?x", "wss://h.example#f"})
    refused.push_back({{{1, texts(url)}, {2, token(1)}}, invalid("a relay URL must not have a query or a fragment")});
  for (auto& c : refused) EXPECT_EQ(call(71, std::move(c.params)).error(), c.error);

  fakes->log->clear();
  // A new relay cancels any provision running for its URL and wakes the relay link. It is not
  // shared, so no peer is told.
  ASSERT_TRUE(call(71, {{1, texts("wss://one.example")}, {2, token(1)}}));
  EXPECT_EQ(fakes->log->lines(), (std::vector<std::string>{"provision cancel wss://one.example",
                                                           "provision cancel wss://one.example", "relay wake"}));
  fakes->log->clear();
  // The final slash makes no difference to which relay is meant, so this updates the first entry
  // with a new token and shares it. The provision is still cancelled under the URL as it was
  // given.
  ASSERT_TRUE(call(71, {{1, texts("wss://one.example/")}, {2, token(2)}, {3, Value::boolean(true)}}));
  // Sharing sends new secrets to the trusted peers a and b; the revoked c is left out.
  EXPECT_EQ(fakes->log->lines(),
            (std::vector<std::string>{"provision cancel wss://one.example/", "provision cancel wss://one.example/",
                                      "hub secrets " + peer_id('a'), "hub secrets " + peer_id('b'), "relay wake"}));
  ASSERT_TRUE(call(71, {{1, texts("wss://two.example")}, {2, token(3)}, {3, Value::boolean(true)}}));
  auto l = call(70);
  // Three adds made two entries, and the merged one keeps the URL it was first added with.
  ASSERT_EQ((*l)->as_array()->size(), 2u);
  auto first = pipc::RelayInfo::from_value((*(*l)->as_array())[0], 0);
  auto second = pipc::RelayInfo::from_value((*(*l)->as_array())[1], 0);
  EXPECT_EQ(first->url, "wss://one.example");
  // Only one relay is shared at a time, so sharing the second took the mark from the first.
  EXPECT_FALSE(first->shared);
  EXPECT_TRUE(second->shared);

  fakes->log->clear();
  EXPECT_EQ(call(72, {{1, texts("wss://none.example")}}).error(), ApiError::not_found());
  add_peer('d', "trusted", ", supplied_relay_url", ", 'wss://d.example'");
  // A relay that a peer supplied is listed but is not ours to remove, so it counts as not found.
  EXPECT_EQ(call(72, {{1, texts("wss://d.example")}}).error(), ApiError::not_found());
  EXPECT_EQ(call(72, {{1, texts("")}}).error(), schema());
  fakes->log->clear();
  ASSERT_TRUE(call(72, {{1, texts("wss://one.example/")}}));  // unshared: no secrets update
  EXPECT_EQ(fakes->log->lines(), (std::vector<std::string>{"provision cancel wss://one.example/",
                                                           "provision cancel wss://one.example/", "relay wake"}));
  fakes->log->clear();
  // Removing the shared relay changes what the peers were told, so each trusted peer gets new
  // secrets, now including d, which was added in between.
  ASSERT_TRUE(call(72, {{1, texts("wss://two.example")}}));
  EXPECT_EQ(fakes->log->lines(),
            (std::vector<std::string>{"provision cancel wss://two.example", "provision cancel wss://two.example",
                                      "hub secrets " + peer_id('a'), "hub secrets " + peer_id('b'),
                                      "hub secrets " + peer_id('d'), "relay wake"}));
}

TEST_F(Api, RelayProvisionTakesOneUrlAndAnswersTheProvisionersResult) {
  ASSERT_TRUE(hello_on(session, 2));
  const std::vector<Entries> refused = {
      {}, {{1, texts("")}}, {{1, texts("wss://" + std::string(250, 'h'))}}, {{1, Value::uint(1)}}};
  fakes->log->clear();
  for (auto p : refused) EXPECT_EQ(call(73, std::move(p)).error(), schema());
  // The provisioner was not called for any of the malformed requests.
  EXPECT_TRUE(fakes->log->lines().empty());

  // 6 + 249 = 255 bytes is the longest URL accepted; the refused one above has one byte more. Key
  // 9 is unknown and ignored.
  auto r = call(73, {{1, texts("wss://" + std::string(249, 'h'))}, {9, texts("ignored")}});
  ASSERT_TRUE(r && *r);
  // Busy is the provisioner's answer, not an error of the call: it comes back as a result and
  // leaves out the optional second field.
  EXPECT_EQ(**r, (pipc::RelayProvisionResult{pipc::ProvisionOutcome::Busy, std::nullopt}.to_value()));
  EXPECT_EQ(fakes->log->lines(), (std::vector<std::string>{"provision wss://" + std::string(249, 'h')}));
}


// ---- transfers ----

namespace model = transfer::model;
using engine::seams::TransferError;

model::TransferIdBytes tid(std::uint8_t b) {
  model::TransferIdBytes id{};
  id.fill(b);
  return id;
}
Value id_value(std::uint8_t b) { return Value::bytes(std::vector<std::uint8_t>(16, b)); }
// An incoming row as the transfer store would give it. at is the time the listing sorts by, and st
// decides what may be done with the transfer.
model::Incoming in_row(char peer, std::uint8_t id, std::int64_t at, model::InState st = model::InState::PendingAccept) {
  model::Incoming r;
  r.peer_id = peer_id(peer);
  r.transfer_id = tid(id);
  r.file_name = "in.bin";
  r.created_at = at;
  r.state = st;
  return r;
}
// The counterpart for the outgoing side. source_path is what a later read of the transfer shows as
// its path.
model::Outgoing out_row(char peer, std::uint8_t id, std::int64_t at) {
  model::Outgoing r;
  r.peer_id = peer_id(peer);
  r.transfer_id = tid(id);
  r.file_name = "out.bin";
  r.source_path = "/src/out.bin";
  r.created_at = at;
  r.state = model::OutState::Sending;
  return r;
}
std::string hex16(std::uint8_t b) { return FakeServices::hex_of(tid(b)); }

// Refusals the client can act on keep their text, storage and internal faults become
// StorageFailure without one. An untrusted peer reads as not found here, so a handler that wants
// to report PeerNotTrusted has to check trust itself.
TEST(ApiErrorOfTransfers, OneConversionTable) {
  struct Case {
    TransferError from;
    ApiError to;
  };
  const std::vector<Case> cases{
      {TransferError::state(error::StateError::locked()), ApiError(ErrorCode::StateLocked)},
      {TransferError::state(error::StateError::damaged()), ApiError(ErrorCode::StorageFailure)},
      {TransferError::not_found(), ApiError::not_found()},
      {TransferError::peer_not_trusted(), ApiError::not_found()},
      {TransferError::not_allowed("not receiving"), invalid("not allowed in state not receiving")},
      {TransferError::source_unusable("not a readable regular file"), invalid("not a readable regular file")},
      {TransferError::io_other("blocking task failed"), ApiError(ErrorCode::StorageFailure)},
      {TransferError::io_other("transfer mutex poisoned"), ApiError(ErrorCode::StorageFailure)},
      {TransferError::rng(), ApiError(ErrorCode::StorageFailure)},
      {TransferError::injected_crash(model::CrashPoint{}), ApiError(ErrorCode::StorageFailure)},
  };
  for (const auto& c : cases) EXPECT_EQ(ApiError::from(c.from), c.to) << c.from.message();
}

TEST_F(Api, TransferSendChecksPathThenPeerThenTrust) {
  add_peer('a');
  add_peer('r', "revoked");
  fakes->log->clear();
  auto send = [&](std::string peer, std::string path) {
    return call(30, {{1, texts(std::move(peer))}, {2, texts(std::move(path))}});
  };
  EXPECT_EQ(send(std::string(31, 'a'), "/f").error(), schema());
  EXPECT_EQ(send(peer_id('a'), "").error(), schema());
  EXPECT_EQ(send(peer_id('a'), "f.txt").error(), invalid("path must be an absolute path"));
  EXPECT_EQ(send(peer_id('z'), "/f").error(), ApiError::not_found());
  // The engine's own error for this would become not_found, so the distinct code shows that the
  // handler looks at the peer's status before it calls the engine.
  EXPECT_EQ(send(peer_id('r'), "/f").error(), ApiError(ErrorCode::PeerNotTrusted));
  EXPECT_TRUE(fakes->log->lines().empty());  // no refusal reached the engine

  (void)engine->inner()->reconcile_wake.try_notified();
  auto sent = send(peer_id('a'), "/f");
  ASSERT_TRUE(sent && *sent);
  // The answer holds only the new transfer's id, under key 1.
  EXPECT_EQ(**sent, Value::map({{1, id_value(0x5a)}}));
  EXPECT_EQ(fakes->log->lines(), std::vector<std::string>{"transfer add " + peer_id('a') + " /f"});
  // The earlier notification was taken just before the call, so this one comes from the send. It
  // makes the reconcile pass start without waiting.
  EXPECT_TRUE(engine->inner()->reconcile_wake.try_notified());

  // Makes the fake's next step fail, to show that an error of the engine itself reaches the client
  // with its text.
  fakes->step_error = TransferError::source_unusable("not a readable regular file");
  EXPECT_EQ(send(peer_id('a'), "/dev/null").error(), invalid("not a readable regular file"));
}

TEST_F(Api, TransferListMergesBothDirectionsIncomingFirstAndFetchesOneMore) {
  fakes->incoming_rows = {in_row('a', 9, 1), in_row('a', 2, 5), in_row('b', 4, 7)};
  fakes->outgoing_rows = {out_row('a', 1, 5), out_row('b', 3, -4)};
  fakes->log->clear();
  auto page = call(31, {{10, Value::uint(3)}});
  ASSERT_TRUE(page && *page);
  // A page of 3 asks each direction for 4 rows. The extra row tells whether more follow, without a
  // second query.
  EXPECT_EQ(fakes->log->lines(),
            (std::vector<std::string>{"transfer page 1 limit 4 all false", "transfer page 2 limit 4 all false"}));
  const auto& items = *at(**page, 1)->as_array();
  ASSERT_EQ(items.size(), 3u);
  std::vector<std::pair<std::uint8_t, std::uint64_t>> got;  // (id byte, direction)
  for (const auto& it : items) {
    auto info = pipc::TransferInfo::from_value(it, 0);
    ASSERT_TRUE(info);
    got.emplace_back(info->transfer_id.bytes[0], info->direction == pipc::Direction::Incoming ? 1 : 2);
  }
  // A negative time counts as 0; equal times list incoming first.
  EXPECT_EQ(got, (std::vector<std::pair<std::uint8_t, std::uint64_t>>{{3, 2}, {9, 1}, {2, 1}}));
  const auto* next = at(**page, 2);
  ASSERT_NE(next, nullptr);
  // The cursor describes the last item taken: time 5 in 8 bytes, direction 1 in one byte and the
  // 16 bytes of the id, 25 in all. The direction is part of it because two items may have the same
  // time, as here.
  std::vector<std::uint8_t> expected(8, 0);
  expected[7] = 5;
  expected.push_back(1);
  expected.insert(expected.end(), 16, 2);
  EXPECT_EQ(*next->as_bytes(), expected);

  fakes->log->clear();
  auto in_only = call(31, {{1, Value::uint(1)}, {3, Value::boolean(true)}});
  ASSERT_TRUE(in_only);
  // Key 1 names one direction, so the other is not queried at all. Without a limit the page size
  // is 100, hence 101 rows, and key 3 is passed on as the "all" flag.
  EXPECT_EQ(fakes->log->lines(), std::vector<std::string>{"transfer page 1 limit 101 all true"});
  EXPECT_EQ(at(**in_only, 2), nullptr);

  struct Refusal {
    Entries params;
    ApiError error;
  };
  std::vector<Refusal> refusals;
  refusals.push_back({{{1, Value::uint(3)}}, schema()});
  refusals.push_back({{{1, texts("1")}}, schema()});
  refusals.push_back({{{2, texts(std::string(31, 'a'))}}, schema()});
  refusals.push_back({{{10, Value::uint(501)}}, invalid(engine::api::kLimitText)});
  // 24 bytes are one short of the 25 of a real cursor, so its content is refused. 65 bytes in the
  // next case are too long for the parameter itself, a schema error.
  refusals.push_back({{{11, Value::bytes(std::vector<std::uint8_t>(24, 0))}}, invalid("invalid cursor")});
  refusals.push_back({{{11, Value::bytes(std::vector<std::uint8_t>(65, 0))}}, schema()});
  for (auto& r : refusals) EXPECT_EQ(call(31, std::move(r.params)).error(), r.error);
}

TEST_F(Api, TransferAcceptChecksTheDestinationFormThenTheRowThenTheFolder) {
  fakes->incoming_rows = {in_row('a', 1, 1), in_row('a', 2, 1, model::InState::Receiving)};
  const auto base = engine->inner()->settings->incoming_dir().parent_path();
  std::filesystem::create_directories(base / "dest");
  // A link to a directory, to show that such a destination is accepted.
  std::filesystem::create_symlink(base / "dest", base / "link");
  { std::ofstream(base / "file") << "x"; }
  auto accept = [&](std::uint8_t id, char peer, std::optional<std::string> dest) {
    Entries p{{1, id_value(id)}, {2, texts(peer_id(peer))}};
    if (dest) p.push_back({3, texts(*dest)});
    return call(32, std::move(p));
  };
  const ApiError not_pending(ErrorCode::ProtocolViolation, "the transfer is not waiting to be accepted");
  const ApiError not_dir = invalid("destination is not a directory");
  // Transfer 7 does not exist, yet the error is about the path: its form is checked before any row
  // is looked up.
  EXPECT_EQ(accept(7, 'a', "rel").error(), invalid("destination directory must be an absolute path"));
  EXPECT_EQ(accept(7, 'a', std::nullopt).error(), ApiError::not_found());
  // Transfer 1 belongs to peer a, so under b's id it is not found.
  EXPECT_EQ(accept(1, 'b', std::nullopt).error(), ApiError::not_found());
  // The folder is missing too, but the transfer's state is checked first.
  EXPECT_EQ(accept(2, 'a', (base / "missing").string()).error(), not_pending);
  EXPECT_EQ(accept(1, 'a', (base / "missing").string()).error(), not_dir);
  EXPECT_EQ(accept(1, 'a', (base / "file").string()).error(), not_dir);
  fakes->log->clear();
  EXPECT_TRUE(accept(1, 'a', (base / "link").string()));
  EXPECT_TRUE(accept(1, 'a', std::nullopt));
  const auto prefix = "transfer accept " + peer_id('a') + " " + FakeServices::hex_of(tid(1)) + " ";
  // Each accept reads the incoming row first. The link is passed on as it was given, not resolved,
  // and "-" in the log stands for no destination.
  EXPECT_EQ(fakes->log->lines(), (std::vector<std::string>{"transfer get incoming", prefix + (base / "link").string(),
                                                           "transfer get incoming", prefix + "-"}));
  fakes->step_error = TransferError::not_allowed("not pending");
  EXPECT_EQ(accept(1, 'a', std::nullopt).error(), invalid("not allowed in state not pending"));
}

TEST_F(Api, TransferControlLooksUpAndActsOnlyOnTheNamedSide) {
  fakes->incoming_rows = {in_row('a', 1, 1, model::InState::Receiving)};
  fakes->outgoing_rows = {out_row('a', 2, 1)};
  // Builds the three keys the control methods share: id, peer and direction. An id is unique only
  // together with the other two, so each of them takes part in the lookup.
  auto control = [&](std::uint16_t method, std::uint8_t id, char peer, std::uint64_t direction, Entries extra = {}) {
    Entries p{{1, id_value(id)}, {2, texts(peer_id(peer))}, {3, Value::uint(direction)}};
    for (auto& e : extra) p.push_back(std::move(e));
    return call(method, std::move(p));
  };
  fakes->log->clear();
  for (std::uint16_t m : std::initializer_list<std::uint16_t>{33, 34, 35}) {
    SCOPED_TRACE(m);
    EXPECT_EQ(control(m, 1, 'a', 2).error(), ApiError::not_found());  // an incoming id named as outgoing
    EXPECT_EQ(control(m, 2, 'a', 1).error(), ApiError::not_found());  // and the other way round
    EXPECT_EQ(control(m, 2, 'b', 2).error(), ApiError::not_found());  // another peer's outgoing transfer
  }
  // The log has lookups only: a transfer that was not found is never passed to cancel, pause or
  // resume.
  for (const auto& line : fakes->log->lines()) EXPECT_TRUE(line.starts_with("transfer get")) << line;

  fakes->log->clear();
  (void)engine->inner()->reconcile_wake.try_notified();
  ASSERT_TRUE(control(33, 1, 'a', 1));
  // A cancel wakes the reconcile loop so that it takes effect at once.
  EXPECT_TRUE(engine->inner()->reconcile_wake.try_notified());
  ASSERT_TRUE(control(34, 2, 'a', 2));
  ASSERT_TRUE(control(35, 2, 'a', 2));
  EXPECT_EQ(fakes->log->lines(),
            (std::vector<std::string>{"transfer get incoming", "transfer cancel 1 " + peer_id('a') + " " + hex16(1),
                                      "transfer get outgoing", "transfer pause 2 " + peer_id('a') + " " + hex16(2),
                                      "transfer get outgoing", "transfer resume 2 " + peer_id('a') + " " + hex16(2)}));

  fakes->step_error = TransferError::not_allowed("already finished");
  (void)engine->inner()->reconcile_wake.try_notified();
  EXPECT_EQ(control(33, 2, 'a', 2).error(), invalid("not allowed in state already finished"));
  // The cancel was refused and changed nothing, so there is nothing to reconcile and no wake.
  EXPECT_FALSE(engine->inner()->reconcile_wake.try_notified());
  fakes->step_error.reset();

  // Key 4 of a resume: ignored before a minor is agreed, refused from minor 1 even for an unknown id.
  EXPECT_TRUE(control(35, 2, 'a', 2, {{4, texts("/file")}}));
  ASSERT_TRUE(hello_on(session, 1));
  // Transfer 9 does not exist, so the refusal of key 4 comes before the lookup.
  EXPECT_EQ(control(35, 9, 'a', 2, {{4, texts("/file")}}).error(),
            invalid("a file for a transfer exists only in the browser engine"));
  // With the wrong type, key 4 fails the form check, which comes earlier still.
  EXPECT_EQ(control(35, 9, 'a', 2, {{4, Value::uint(1)}}).error(), schema());

  for (std::uint16_t m : std::initializer_list<std::uint16_t>{33, 34, 35, 36}) {
    SCOPED_TRACE(m);
    // The direction is 1 or 2, and the values on both sides are refused before any lookup. This
    // holds for the read, method 36, as well as for the three control methods.
    EXPECT_EQ(control(m, 1, 'a', 0).error(), schema());
    EXPECT_EQ(control(m, 1, 'a', 3).error(), schema());
    EXPECT_EQ(call(m, {{1, Value::bytes(std::vector<std::uint8_t>(15, 1))}, {2, texts(peer_id('a'))}, {3, Value::uint(1)}})
                  .error(),
              schema());
    EXPECT_EQ(call(m, {{1, id_value(1)}, {2, texts(std::string(33, 'a'))}, {3, Value::uint(1)}}).error(), schema());
  }
}

TEST_F(Api, TransferGetShowsTheFinalPathOnlyOnceCompletedAndTheSourceOfAnOutgoingOne) {
  auto done = in_row('a', 1, 1, model::InState::Completed);
  done.final_path = "/in/done.bin";
  auto running = in_row('a', 3, 1, model::InState::Receiving);
  // The row has a final path although the transfer is still running. It must not be shown, as the
  // file is not complete there yet.
  running.final_path = "/in/running.bin";
  fakes->incoming_rows = {done, running};
  fakes->outgoing_rows = {out_row('a', 2, 1)};
  auto path_of = [&](std::uint8_t id, std::uint64_t direction) -> std::optional<std::string> {
    // Needs no hello: the path is part of the answer before a minor is agreed.
    auto r = call(36, {{1, id_value(id)}, {2, texts(peer_id('a'))}, {3, Value::uint(direction)}});
    EXPECT_TRUE(r && *r);
    auto info = pipc::TransferInfo::from_value(**r, 0);
    EXPECT_TRUE(info);
    return info->path;
  };
  EXPECT_EQ(path_of(1, 1), "/in/done.bin");
  EXPECT_EQ(path_of(3, 1), std::nullopt);
  // For an outgoing transfer the path is the local source file, shown while it is still being
  // sent.
  EXPECT_EQ(path_of(2, 2), "/src/out.bin");
}

}  // namespace
}  // namespace weftline_core::test
