/*
 * Checks how the peer, transfer, status, relay, clipboard and pairing records turn into CBOR maps
 * and back at protocol minors 0 to 5. The first test is driven by a table that holds, for each
 * record type, a fully filled record, its encoder, its decoder and the keys expected at each
 * minor, all behind common function types. Further tests look at absent optional fields, platform
 * codes and limits that can be absent, null or a number. Two large tables then feed hand-written
 * maps to the decoders and compare the exact error text.
 */
#include <gtest/gtest.h>

#include <array>
#include <functional>

#include "ipc_test_values.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace ipc_records_test {

using namespace weftline_protocol::ipc;
using ipc_test::keys_of;
using ipc_test::val;
namespace cbor = weftline_protocol::cbor;

namespace {

using Keys = std::vector<std::uint64_t>;

// Both ends are included, so range(1, 6) gives six keys; a first above last gives none.
Keys range(std::uint64_t first, std::uint64_t last) {
  Keys k;
  for (auto i = first; i <= last; ++i) k.push_back(i);
  return k;
}

// An id is 32 characters long, and the error tables below show 31 and 33 being refused. Repeating
// one letter keeps ids distinct and easy to tell apart in a failure.
PeerId peer(char c) { return PeerId{std::string(32, c)}; }

// The second member is a limit that is given but unlimited, which goes out as null and is not the
// same as leaving the key out. The third is a real limit of 1048576 bytes.
PeerPolicy full_policy() { return {AcceptMode::Deny, kNoLimit, ByteLimit(1u << 20), 4294967295u, true, false}; }

// Every optional field needs a value here, because the key lists in all_records expect the
// complete set. A field left empty would drop its key from the encoded map and fail the comparison
// at the minors that list it.
PeerInfo full_peer() {
  PeerInfo p;
  p.peer_id = peer('a');
  p.name = "Büro";
  p.status = PeerStatus::NeedsRepair;
  p.fingerprint = std::string(32, 'f');
  p.paired_at = 1'700'000'000'000;
  p.last_seen_at = 1'700'000'000'001;
  p.link = LinkState::Relay;
  p.policy = full_policy();
  p.display_name = "Laptop";
  p.alias = "Büro";
  p.platform = Platform::Ios;
  return p;
}

// The file size lies above the 32-bit range, so a decoder that narrows it would not give back an
// equal record. The reason sits at the 32-bit maximum; one more, 4294967296, is refused under key
// 8 in the error table.
TransferInfo full_transfer() {
  TransferInfo t;
  t.transfer_id.bytes.fill(0x11);
  t.direction = Direction::Outgoing;
  t.peer_id = peer('b');
  t.file_name = "report.pdf";
  t.file_size = 5'000'000'000;
  t.offset = 4'000;
  t.state = TransferState::Queued;
  t.reason = 4294967295u;
  t.path = "/home/u/report.pdf";
  t.created_at = 1;
  t.updated_at = 2;
  t.expires_at = 3;
  t.sender_paused = true;
  t.receiver_paused = false;
  t.receiver_pause_reason = ReceiverPauseReason::Space;
  t.sender_pause_reason = SenderPauseReason::SourceUnavailable;
  return t;
}

ClipboardStatus full_clipboard() { return {ClipboardMode::Polling, true, ClipboardReason::BackendError, true}; }

// Two conditions are given so that the round trip covers a list with more than one element and
// keeps its order. The nested clipboard record is filled as well, so its own keys take part in the
// comparison.
StatusResult full_status() {
  return {peer('c'),
          "Desk",
          4294967295u,
          RelayLinkStatus::Connected,
          3,
          std::string(32, 'e'),
          std::vector<Condition>{Condition::KeyStoreUnreachable, Condition::ClipboardBackendFailed},
          full_clipboard()};
}

RelayInfo full_relay() {
  return {"wss://relay.example:8443", true, RelayLinkStatus::Connected, peer('d'), RelayFailReason::RelayError,
          ProvisionState::Busy};
}

// The six-digit sas matters: a text of five digits is refused when key 6 is decoded. The remote
// fingerprint and name have different values, which a later test uses to tell keys 7 and 8 apart.
PairingInfo full_pairing() {
  PairingInfo p;
  p.handle.bytes.fill(0x22);
  p.role = PairingRole::Joiner;
  p.state = PairingState::Confirmed;
  p.expires_at = 10;
  p.decision_deadline = 20;
  p.sas = "123456";
  p.remote_fingerprint = std::string(32, '9');
  p.remote_name = "Phone";
  p.relay_class = PairRelayClass::Handshake;
  return p;
}

// One record type's encoder at a minor and its decoder.
struct RecordCodec {
  const char* name;
  // Takes the minor the receiver speaks; the full record itself is already bound inside the
  // function.
  std::function<cbor::Value(IpcMinor)> encode_full;
  // Decodes, and encodes again at the newest minor.
  std::function<std::expected<cbor::Value, DecodeError>(cbor::Value)> decode_reencode;
  // Whether decoding the newest form gives back the full record.
  std::function<bool(cbor::Value)> decodes_to_full;
  std::array<Keys, 6> keys;  // the keys a receiver at minor 0 to 5 sees
};

// Hides the record type R behind std::function, so that different records fit in one vector. The
// lambdas capture by value because they outlive this call, and each keeps its own copy of the full
// record.
template <class R, class Enc, class Dec>
RecordCodec codec(const char* name, R full, Enc enc, Dec dec, std::array<Keys, 6> keys) {
  return {name, [=](IpcMinor m) { return enc(full, m); },
          [=](cbor::Value v) -> std::expected<cbor::Value, DecodeError> {
            // The value is moved into the decoder, so v must not be used after this line.
            auto r = dec(std::move(v));
            if (!r) return std::unexpected(r.error());
            // The 5 is the newest minor. A further minor means changing it together with the array
            // size of 6, the loop bound in the round trip test and the key lists.
            return enc(*r, 5);
          },
          [=](cbor::Value v) {
            auto r = dec(std::move(v));
            // A failed decode counts as not equal, and the check on r keeps *r from being read
            // without a value.
            return r && *r == full;
          },
          keys};
}

// For records whose keys do not depend on the minor: the one list is repeated for minors 0 to 5.
std::array<Keys, 6> same(Keys k) { return {k, k, k, k, k, k}; }

// Encoders that call to_value ignore the minor, while those that call to_value_at may leave out
// newer keys: RelayInfo has keys 1 to 4 at minor 0, 1 to 5 at minor 1 and 1 to 6 from minor 2 on.
// The number given to some from_value calls is the key that is named in the error when the value
// as a whole is not a map.
std::vector<RecordCodec> all_records() {
  // Returns its argument unchanged, so it has no effect on which encoder is stored.
  auto at = [](auto enc) { return enc; };
  return {
      codec(
          "PeerPolicy", full_policy(), at([](const PeerPolicy& r, IpcMinor) { return r.to_value(); }),
          [](cbor::Value v) { return PeerPolicy::from_value(std::move(v), 8); }, same(range(1, 6))),
      codec("PeerInfo", full_peer(), at([](const PeerInfo& r, IpcMinor m) { return r.to_value_at(m); }),
            [](cbor::Value v) { return PeerInfo::from_value(std::move(v), 1); },
            {range(1, 8), range(1, 11), range(1, 11), range(1, 11), range(1, 11), range(1, 11)}),
      codec("TransferInfo", full_transfer(), at([](const TransferInfo& r, IpcMinor m) { return r.to_value_at(m); }),
            [](cbor::Value v) { return TransferInfo::from_value(std::move(v), 1); },
            {range(1, 15), range(1, 16), range(1, 16), range(1, 16), range(1, 16), range(1, 16)}),
      codec(
          "HelloResult", HelloResult{1, 5, "0.8.6", peer('h'), "Desk", true},
          at([](const HelloResult& r, IpcMinor) { return r.to_value(); }),
          [](cbor::Value v) { return HelloResult::from_value(std::move(v)); }, same(range(1, 6))),
      codec("StatusResult", full_status(), at([](const StatusResult& r, IpcMinor m) { return r.to_value_at(m); }),
            [](cbor::Value v) { return StatusResult::from_value(std::move(v)); },
            {range(1, 5), range(1, 8), range(1, 8), range(1, 8), range(1, 8), range(1, 8)}),
      codec(
          "ClipboardStatus", full_clipboard(), at([](const ClipboardStatus& r, IpcMinor) { return r.to_value(); }),
          [](cbor::Value v) { return ClipboardStatus::from_value(std::move(v), 8); }, same(range(1, 4))),
      codec("RelayInfo", full_relay(), at([](const RelayInfo& r, IpcMinor m) { return r.to_value_at(m); }),
            [](cbor::Value v) { return RelayInfo::from_value(std::move(v), 1); },
            {range(1, 4), range(1, 5), range(1, 6), range(1, 6), range(1, 6), range(1, 6)}),
      codec(
          "RelayProvisionResult", RelayProvisionResult{ProvisionOutcome::Registered, full_relay()},
          at([](const RelayProvisionResult& r, IpcMinor) { return r.to_value(); }),
          [](cbor::Value v) { return RelayProvisionResult::from_value(std::move(v)); }, same({1, 2})),
      codec(
          "ClipSendCurrentResult",
          ClipSendCurrentResult{ClipSendOutcome::TooLarge, 300000, std::vector<PeerId>{peer('x')},
                                std::vector<PeerId>{peer('y'), peer('z')}},
          at([](const ClipSendCurrentResult& r, IpcMinor) { return r.to_value(); }),
          [](cbor::Value v) { return ClipSendCurrentResult::from_value(std::move(v)); }, same(range(1, 4))),
      codec("PairingInfo", full_pairing(), at([](const PairingInfo& r, IpcMinor m) { return r.to_value_at(m); }),
            [](cbor::Value v) { return PairingInfo::from_value(std::move(v), 1); },
            {range(1, 8), range(1, 8), range(1, 8), range(1, 9), range(1, 9), range(1, 9)}),
  };
}

// Normalises an in-memory value the way a receiver sees it.
cbor::Value wire(const cbor::Value& v) { return *cbor::decode(cbor::encode(v), 64, 1u << 20); }

}  // namespace

// Older minors lose keys, so only the form at minor 5 can be compared with the full record; the
// others are compared with what was sent.
TEST(IpcRecords, EveryRecordAtEveryMinorCarriesItsKeysAndRoundTrips) {
  for (const auto& rc : all_records()) {
    for (IpcMinor m = 0; m <= 5; ++m) {
      SCOPED_TRACE(std::string(rc.name) + " at minor " + std::to_string(m));
      auto v = rc.encode_full(m);
      // The minor is used as the index, so m must stay below the six entries of keys.
      EXPECT_EQ(keys_of(v), rc.keys[m]);
      // What an older client gets decodes to the same fields: encoding the decoded record at
      // the newest minor gives back exactly those keys and values.
      auto again = rc.decode_reencode(wire(v));
      ASSERT_TRUE(again) << again.error().message();
      // Both sides pass through wire, so differences that exist only in memory do not count. For
      // RelayInfo at minor 0 the decoded record has nothing for keys 5 and 6, and encoding it at
      // minor 5 must again give keys 1 to 4 and not add defaults.
      EXPECT_EQ(wire(*again), wire(v));
    }
    // Stands outside the loop over minors because it needs the newest form alone. It catches a
    // field that the decoder drops, which the key comparison would report less directly.
    EXPECT_TRUE(rc.decodes_to_full(wire(rc.encode_full(5)))) << rc.name;
  }
}

// Optional fields disappear from the map, while required ones stay even when they hold nothing.
// Without this, a reader could not tell a missing required key from an empty one.
TEST(IpcRecords, AbsentOptionalFieldsAreLeftOut) {
  PeerInfo p = full_peer();
  p.last_seen_at.reset();
  p.display_name.reset();
  p.alias.reset();
  p.platform.reset();
  // The policy is a required key of the peer record, so clearing it empties the inner map but does
  // not remove key 8. The four resets above remove keys 6, 9, 10 and 11.
  p.policy = {};
  auto v = p.to_value_at(5);
  EXPECT_EQ(keys_of(v), (Keys{1, 2, 3, 4, 5, 7, 8}));
  EXPECT_EQ(wire(v).as_map()->back().value, val("{}"));  // an empty policy is an empty map

  // Minor 1 is the first that carries keys 6 to 8. Resetting the fingerprint removes key 6,
  // whereas an empty condition list is still a value and keeps key 7.
  StatusResult s = full_status();
  s.conditions = std::vector<Condition>{};
  s.fingerprint.reset();
  auto sv = wire(s.to_value_at(1));
  EXPECT_EQ(keys_of(sv), (Keys{1, 2, 3, 4, 5, 7, 8}));
  // Index 5 is key 7, because key 6 is absent and the entries are in ascending order.
  EXPECT_EQ((*sv.as_map())[5].value, val("[]"));  // no active condition: an empty array

  // With no info or counts to carry, both results shrink to their outcome code under key 1.
  EXPECT_EQ(wire(RelayProvisionResult{ProvisionOutcome::Unsupported, std::nullopt}.to_value()), val("{1: 6}"));
  EXPECT_EQ(wire(ClipSendCurrentResult{ClipSendOutcome::Unavailable, {}, {}, {}}.to_value()), val("{1: 3}"));
}

// A receiver below minor 4 does not get code 7 for AndroidTv; it gets 0 instead. The key is still
// sent, so it can tell an unnamed platform from a record without one.
TEST(IpcRecords, PlatformValuesOfOlderMinors) {
  PeerInfo p = full_peer();
  p.platform = Platform::AndroidTv;
  EXPECT_EQ(wire(p.to_value_at(3)).as_map()->back(), (cbor::Entry{11, val("0")}));
  EXPECT_EQ(wire(p.to_value_at(4)).as_map()->back(), (cbor::Entry{11, val("7")}));
  p.platform = static_cast<Platform>(42);  // a value without a code
  EXPECT_EQ(wire(p.to_value_at(5)).as_map()->back(), (cbor::Entry{11, val("0")}));

  // Decoding: codes outside 1 to 7 are unknown, not errors.
  const char* base = R"({1: "a"*32, 2: "n", 3: 1, 4: "f", 5: 1, 7: 0, 8: {}, 11: )";
  // Each code is spliced in as the value of key 11. The rows cover one code above the range, the
  // code 0, and both ends of the known range.
  for (auto [code, platform] : {std::pair{"9", Platform::Unknown},
                                {"0", Platform::Unknown},
                                {"7", Platform::AndroidTv},
                                {"1", Platform::Linux}}) {
    auto r = PeerInfo::from_value(val(std::string(base) + code + "}"), 1);
    ASSERT_TRUE(r) << code;
    EXPECT_EQ(r->platform, platform) << code;
  }
}

namespace {

struct ErrorCase {
  // Carries only success or the error, since these tables do not look at the decoded record.
  std::function<std::expected<void, DecodeError>(cbor::Value)> decode;
  const char* input;
  const char* error;  // nullptr: decodes
};

// Wraps a decoder and drops its result, so that decoders of different record types can share one
// table. Only the error is passed on, and f is copied into the function because the wrapper
// outlives this call.
template <class F>
std::function<std::expected<void, DecodeError>(cbor::Value)> with(F f) {
  return [f](cbor::Value v) -> std::expected<void, DecodeError> {
    auto r = f(std::move(v));
    if (!r) return std::unexpected(r.error());
    return {};
  };
}

// An ASSERT returns from this function only, so the first input that decodes against expectation
// skips the rest of its table but not the calling test. It must be an ASSERT there, because
// r.error() may not be read on a success.
void run(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    auto r = c.decode(val(c.input));
    if (c.error) {
      ASSERT_FALSE(r) << c.input;
      EXPECT_EQ(r.error().message(), c.error) << c.input;
    } else {
      // The streamed error is evaluated only when the expectation fails, which is exactly when r
      // holds one.
      EXPECT_TRUE(r) << c.input << ": " << r.error().message();
    }
  }
}

// Holds valid keys 1 to 5 without braces, so that a case can add the keys under test by joining
// string literals. The space before the macro name is needed, or the compiler reads the name as a
// literal suffix. Being macros, these names stay defined to the end of the file, whatever the
// namespace.
#define PEER R"(1: "a"*32, 2: "n", 3: 1, 4: "f", 5: 1)"
// Leaves keys 10 and 11 to the cases, so that one of them can omit key 11 and get the
// missing-field error.
#define TRANSFER R"(1: h'00'*16, 2: 1, 3: "p"*32, 4: "a.txt", 5: 10, 6: 0, 7: 1)"

}  // namespace

// Errors inside a nested record name the inner key: a peer whose policy is {1: 9} fails with field
// 1, not field 8. Only a policy that is not a map at all is reported under the key of the outer
// record.
TEST(IpcRecords, PeerAndTransferDecodingErrors) {
  // The 2 is chosen to differ from the keys used elsewhere, which shows that the error for "[]"
  // takes its field number from this argument.
  auto policy = with([](cbor::Value v) { return PeerPolicy::from_value(std::move(v), 2); });
  auto peer_info = with([](cbor::Value v) { return PeerInfo::from_value(std::move(v), 1); });
  auto transfer = with([](cbor::Value v) { return TransferInfo::from_value(std::move(v), 1); });
  // Zero is not treated alike by all enumerations: link state 0 and transfer state 0 decode, while
  // peer status, accept mode and the pause reasons refuse it. Unknown keys such as 99 are skipped,
  // even with a value of another type.
  run({
      {policy, "{}", nullptr},
      {policy, "[]", "field 2 has the wrong type"},
      {policy, "{1: 0}", "field 1 has an unknown enumeration value"},
      {policy, "{1: 4}", "field 1 has an unknown enumeration value"},
      {policy, R"({2: "none"})", "field 2 has the wrong type"},
      {policy, "{3: true}", "field 3 has the wrong type"},
      {policy, "{4: 4294967296}", "field 4 is out of range"},
      {policy, "{5: 1}", "field 5 has the wrong type"},
      {peer_info, "{" PEER ", 7: 0, 8: {}}", nullptr},
      {peer_info, "{" PEER ", 7: 0, 8: []}", "field 8 has the wrong type"},
      {peer_info, "{" PEER ", 7: 0}", "missing field 8"},
      {peer_info, "{" PEER ", 7: 0, 8: {1: 9}}", "field 1 has an unknown enumeration value"},
      {peer_info, "{" PEER ", 7: 4, 8: {}}", "field 7 has an unknown enumeration value"},
      {peer_info, "{" PEER ", 7: 0, 8: {}, 11: \"linux\"}", "field 11 has the wrong type"},
      {peer_info, R"({1: "a"*31, 2: "n", 3: 1, 4: "f", 5: 1, 7: 0, 8: {}})", "field 1 violates its length constraint"},
      {peer_info, R"({1: "a"*33, 2: "n", 3: 1, 4: "f", 5: 1, 7: 0, 8: {}})", "field 1 violates its length constraint"},
      {peer_info, R"({1: "a"*32, 2: "n", 3: 4, 4: "f", 5: 1, 7: 0, 8: {}})",
       "field 3 has an unknown enumeration value"},
      {peer_info, R"({1: "a"*32, 2: "n", 3: 0, 4: "f", 5: 1, 7: 0, 8: {}})",
       "field 3 has an unknown enumeration value"},
      {peer_info, R"({1: "a"*32, 3: 1, 4: "f", 5: 1, 7: 0, 8: {}})", "missing field 2"},
      {peer_info, "7", "field 1 has the wrong type"},
      {transfer, "{" TRANSFER ", 10: 1, 11: 2}", nullptr},
      {transfer, R"({1: h'00'*15, 2: 1, 3: "p"*32, 4: "a", 5: 1, 6: 0, 7: 1, 10: 1, 11: 2})",
       "field 1 violates its length constraint"},
      {transfer, R"({1: "x"*16, 2: 1, 3: "p"*32, 4: "a", 5: 1, 6: 0, 7: 1, 10: 1, 11: 2})",
       "field 1 has the wrong type"},
      {transfer, R"({1: h'00'*16, 2: 3, 3: "p"*32, 4: "a", 5: 1, 6: 0, 7: 1, 10: 1, 11: 2})",
       "field 2 has an unknown enumeration value"},
      {transfer, R"({1: h'00'*16, 2: 1, 3: "p"*33, 4: "a", 5: 1, 6: 0, 7: 1, 10: 1, 11: 2})",
       "field 3 violates its length constraint"},
      {transfer, R"({1: h'00'*16, 2: 1, 3: "p"*32, 4: "a", 5: 1, 6: 0, 7: 13, 10: 1, 11: 2})",
       "field 7 has an unknown enumeration value"},
      {transfer, R"({1: h'00'*16, 2: 1, 3: "p"*32, 4: "a", 5: 1, 6: 0, 7: 0, 10: 1, 11: 2})", nullptr},
      {transfer, "{" TRANSFER ", 8: 4294967296, 10: 1, 11: 2}", "field 8 is out of range"},
      {transfer, "{" TRANSFER ", 10: 1}", "missing field 11"},
      {transfer, "{" TRANSFER ", 10: 1, 11: 2, 15: 3}", "field 15 has an unknown enumeration value"},
      {transfer, "{" TRANSFER ", 10: 1, 11: 2, 16: 0}", "field 16 has an unknown enumeration value"},
      {transfer, "{" TRANSFER ", 10: 1, 11: 2, 13: 1}", "field 13 has the wrong type"},
      {transfer, "{" TRANSFER ", 10: 1, 11: 2, 99: h'ff'}", nullptr},
  });
}

// A limit has three states: key absent means not given, null means given without a limit, and a
// number is the limit. Collapsing null into absent would change what encoding gives back.
TEST(IpcRecords, PolicyKeepsItsThreeLimitStates) {
  auto p = PeerPolicy::from_value(val("{2: null, 3: 0}"), 8);
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->max_file_size.has_value());    // given, and
  EXPECT_FALSE(p->max_file_size->has_value());  // no limit
  // Zero is a limit of zero bytes; it must not turn into either of the two empty states.
  EXPECT_EQ(p->max_incomplete_bytes, std::optional<ByteLimit>(0));
  // Tests presence, not content: an optional bool that holds false would still make this condition
  // true and fail the check.
  EXPECT_FALSE(p->accept_mode || p->max_pending_transfers || p->clip_send || p->clip_receive);
  EXPECT_EQ(wire(p->to_value()), val("{2: null, 3: 0}"));
  EXPECT_EQ(wire(PeerPolicy{}.to_value()), val("{}"));
}

// Some records also have rules across fields, which are checked after the single fields: provision
// {1: 0, 2: 7} reports the wrong type of key 2, not the inconsistency.
TEST(IpcRecords, StatusRelayPairingDecodingErrors) {
  auto hello = with([](cbor::Value v) { return HelloResult::from_value(std::move(v)); });
  auto status = with([](cbor::Value v) { return StatusResult::from_value(std::move(v)); });
  // A relay that is not a map is reported under key 4 here, whereas the records decoded without
  // such a number report that the payload is not a map.
  auto relay = with([](cbor::Value v) { return RelayInfo::from_value(std::move(v), 4); });
  auto provision = with([](cbor::Value v) { return RelayProvisionResult::from_value(std::move(v)); });
  auto clip = with([](cbor::Value v) { return ClipSendCurrentResult::from_value(std::move(v)); });
  auto pairing = with([](cbor::Value v) { return PairingInfo::from_value(std::move(v), 1); });
// Covers keys 3 to 5 only, so that the cases can vary keys 1, 2 and 6 around it.
#define HELLO R"(3: "0.8.6", 4: "p"*32, 5: "Desk")"
#define STATUS R"(1: "p"*32, 2: "Desk", 3: 0)"
#define PAIRING R"(1: h'00'*16, 2: 1)"
  // Provision outcome 0 demands info and the tested others refuse it. For clip results, outcomes 0
  // and 2 need all of keys 2 to 4, and 1 and 3 need none, so a partial set such as keys 2 and 3
  // fails too. A bad element of a list is reported under the key of the list, as with the
  // 31-character id in key 3.
  run({
      {hello, "{1: 1, 2: 5, " HELLO ", 6: false}", nullptr},
      {hello, "{1: 1, 2: 70000, " HELLO ", 6: false}", "field 2 is out of range"},
      {hello, "{1: 65536, 2: 0, " HELLO ", 6: false}", "field 1 is out of range"},
      {hello, "{1: 1, 2: 5, " HELLO "}", "missing field 6"},
      {hello, "[]", "payload is not a map"},
      {status, "{" STATUS ", 4: 2, 5: 0}", nullptr},
      {status, "{" STATUS ", 4: 3, 5: 0}", "field 4 has an unknown enumeration value"},
      {status, R"({1: "p"*32, 2: "Desk", 3: 4294967296, 4: 0, 5: 0})", "field 3 is out of range"},
      {status, "{" STATUS ", 4: 0, 5: 4294967296}", "field 5 is out of range"},
      {status, "{" STATUS ", 4: 0, 5: 0, 7: [1, 4]}", "field 7 has an unknown enumeration value"},
      {status, "{" STATUS ", 4: 0, 5: 0, 7: [1, \"x\"]}", "field 7 has the wrong type"},
      {status, "{" STATUS ", 4: 0, 5: 0, 7: 1}", "field 7 has the wrong type"},
      {status, "{" STATUS ", 4: 0, 5: 0, 8: {1: 0, 2: true}}", nullptr},
      {status, "{" STATUS ", 4: 0, 5: 0, 8: []}", "field 8 has the wrong type"},
      {status, "{" STATUS ", 4: 0, 5: 0, 8: {1: 3, 2: true}}", "field 1 has an unknown enumeration value"},
      {status, "{" STATUS ", 4: 0, 5: 0, 8: {1: 0, 2: true, 3: 5}}", "field 3 has an unknown enumeration value"},
      {status, "{" STATUS ", 4: 0, 5: 0, 8: {1: 0, 2: true, 3: 0}}", "field 3 has an unknown enumeration value"},
      {status, "{" STATUS ", 4: 0, 5: 0, 8: {1: 0}}", "missing field 2"},
      {status, R"({1: "p"*31, 2: "Desk", 3: 0, 4: 0, 5: 0})", "field 1 violates its length constraint"},
      {status, "{" STATUS ", 4: 0, 5: 0, 6: 7}", "field 6 has the wrong type"},
      {relay, R"({1: "wss://r", 2: true, 3: 2})", nullptr},
      {relay, "5", "field 4 has the wrong type"},
      {relay, R"({1: "wss://r", 2: true, 3: 3})", "field 3 has an unknown enumeration value"},
      {relay, R"({1: "wss://r", 2: true, 3: 1, 4: "p"*5})", "field 4 violates its length constraint"},
      {relay, R"({1: "wss://r", 2: true, 3: 1, 5: 0})", "field 5 has an unknown enumeration value"},
      {relay, R"({1: "wss://r", 2: true, 3: 1, 5: 5})", "field 5 has an unknown enumeration value"},
      {relay, R"({1: "wss://r", 2: true, 3: 1, 6: 6})", "field 6 has an unknown enumeration value"},
      {relay, R"({1: "wss://r", 2: true, 3: 1, 6: 0})", nullptr},
      {provision, "{1: 6}", nullptr},
      {provision, "{1: 0}", "inconsistent fields: relay.provision: info iff registered"},
      {provision, R"({1: 3, 2: {1: "wss://r", 2: true, 3: 2}})",
       "inconsistent fields: relay.provision: info iff registered"},
      {provision, R"({1: 0, 2: {1: "wss://r", 2: true, 3: 2}})", nullptr},
      {provision, "{1: 0, 2: 7}", "field 2 has the wrong type"},
      {provision, "{1: 8}", "field 1 has an unknown enumeration value"},
      {provision, "null", "payload is not a map"},
      {clip, "{1: 1}", nullptr},
      {clip, "{1: 3}", nullptr},
      {clip, "{1: 0}", "inconsistent fields: clip.send_current: keys 2 to 4 iff sent or too-large"},
      {clip, "{1: 2, 2: 300000, 3: [], 4: []}", nullptr},
      {clip, "{1: 0, 2: 5, 3: []}", "inconsistent fields: clip.send_current: keys 2 to 4 iff sent or too-large"},
      {clip, "{1: 1, 2: 5, 3: [], 4: []}", "inconsistent fields: clip.send_current: keys 2 to 4 iff sent or too-large"},
      {clip, "{1: 4}", "field 1 has an unknown enumeration value"},
      {clip, "{1: 0, 2: 4294967296, 3: [], 4: []}", "field 2 is out of range"},
      {clip, R"({1: 0, 2: 1, 3: ["p"*32, "p"*31], 4: []})", "field 3 violates its length constraint"},
      {clip, R"({1: 0, 2: 1, 3: [], 4: [h'00'*32]})", "field 4 has the wrong type"},
      {pairing, "{" PAIRING ", 3: 5}", nullptr},
      {pairing, "{" PAIRING ", 3: 5, 9: 0}", nullptr},
      {pairing, "{" PAIRING ", 3: 5, 9: 8}", nullptr},
      {pairing, "{" PAIRING ", 3: 5, 9: \"x\"}", "field 9 has the wrong type"},
      {pairing, "{" PAIRING ", 3: 4, 6: \"12345\"}", "field 6 violates its length constraint"},
      {pairing, "{" PAIRING ", 3: 6}", "field 3 has an unknown enumeration value"},
      {pairing, R"({1: h'00'*16, 2: 3, 3: 1})", "field 2 has an unknown enumeration value"},
      {pairing, R"({1: h'00'*17, 2: 1, 3: 1})", "field 1 violates its length constraint"},
      {pairing, "[]", "field 1 has the wrong type"},
  });
  // An out-of-range relay class reads as none.
  EXPECT_FALSE(PairingInfo::from_value(val("{" PAIRING ", 3: 1, 9: 8}"), 1)->relay_class.has_value());
  // The counterpart to the check above: a class within the range is kept, so not every value reads
  // as none.
  EXPECT_EQ(PairingInfo::from_value(val("{" PAIRING ", 3: 1, 9: 1}"), 1)->relay_class, PairRelayClass::NotFound);
}

// The round trip cannot notice two keys that are swapped in both the encoder and the decoder, so
// their places are pinned here against literal values.
TEST(IpcRecords, PairingKeysSevenAndEightAreFingerprintThenName) {
  PairingInfo p = full_pairing();
  auto m = wire(p.to_value_at(3));
  // Keys 1 to 9 are all present in this record, so the entry for a key sits at index key minus
  // one.
  EXPECT_EQ((*m.as_map())[6], (cbor::Entry{7, val(R"("9"*32)")}));
  EXPECT_EQ((*m.as_map())[7], (cbor::Entry{8, val(R"("Phone")")}));
}

}  // namespace ipc_records_test
