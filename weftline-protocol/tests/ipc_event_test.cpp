#include <gtest/gtest.h>

#include "alloc_watch.hpp"
#include "ipc_test_values.hpp"
#include "weftline_protocol/ipc/event.hpp"

namespace ipc_event_test {

using namespace weftline_protocol::ipc;
using ipc_test::entries;
using ipc_test::keys_of;
using ipc_test::val;
using weftline_protocol::settings::SettingItem;
using weftline_protocol::settings::SettingSource;
using weftline_protocol::settings::SettingValue;
namespace cbor = weftline_protocol::cbor;

namespace {

using Keys = std::vector<std::uint64_t>;

PeerId peer(char c) { return PeerId{std::string(32, c)}; }

PairingHandle handle() {
  PairingHandle h;
  h.bytes.fill(0x33);
  return h;
}

TransferInfo transfer() {
  TransferInfo t;
  t.transfer_id.bytes.fill(0x44);
  t.direction = Direction::Incoming;
  t.peer_id = peer('t');
  t.file_name = "a.bin";
  t.file_size = 10;
  t.state = TransferState::PendingAccept;
  t.created_at = 1;
  t.updated_at = 2;
  t.sender_pause_reason = SenderPauseReason::User;
  return t;
}

PeerInfo peer_info() {
  PeerInfo p;
  p.peer_id = peer('p');
  p.name = "Phone";
  p.fingerprint = std::string(32, '0');
  p.paired_at = 5;
  p.link = LinkState::Direct;
  p.policy = {AcceptMode::Ask, kNoLimit, kNoLimit, 8, true, true};
  p.display_name = "Phone";
  p.platform = Platform::Android;
  return p;
}

PairingInfo pairing_info() {
  PairingInfo p;
  p.handle = handle();
  p.state = PairingState::Waiting;
  p.expires_at = 99;
  p.relay_class = PairRelayClass::Timeout;
  return p;
}

RelayInfo relay_info() {
  return {"wss://r.example",       false, RelayLinkStatus::Disconnected, std::nullopt, RelayFailReason::Unreachable,
          ProvisionState::Renewing};
}

struct EventCase {
  IpcEvent event;
  std::array<Keys, 6> keys;  // payload keys a receiver at minor 0 to 5 gets
};

std::array<Keys, 6> same(Keys k) { return {k, k, k, k, k, k}; }
std::array<Keys, 6> from_minor(int m, Keys before, Keys after) {
  std::array<Keys, 6> out;
  for (int i = 0; i < 6; ++i) out[static_cast<std::size_t>(i)] = i < m ? before : after;
  return out;
}

std::vector<EventCase> all_events() {
  return {
      {{events::Peer{peer_info()}}, same({1})},
      {{events::SasShown{handle(), "042137", std::string(32, 'f'), "Tablet", 120'000}},
       from_minor(1, {1, 2, 3, 4}, {1, 2, 3, 4, 5})},
      {{events::PairingDone{handle(), false, peer('n'), 110, PairRelayClass::TokenRefused}},
       from_minor(3, {1, 2, 3, 4}, {1, 2, 3, 4, 5})},
      {{events::TransferOffer{transfer()}}, same({1})},
      {{events::TransferChanged{transfer()}}, same({1})},
      {{events::TransferProgress{transfer().transfer_id, peer('q'), Direction::Outgoing, 2'000'000, 2'000'000,
                                 2'000'000}},
       same({1, 2, 3, 4, 5, 6})},
      {{events::ClipboardReceived{peer('c'), 4294967295u, true, transfer().transfer_id, 1'765'000'000'000}},
       from_minor(1, {1, 2, 3}, {1, 2, 3, 4, 5})},
      {{events::PairingChanged{pairing_info()}}, same({1})},
      {{events::RelayChanged{relay_info(), true}}, same({1, 2})},
      {{events::SettingsChanged{{{2, SettingValue::Int(8192), SettingSource::Stored},
                                 {5, SettingValue::Text("/in"), SettingSource::Fixed}}}},
       same({1})},
      {{events::ConditionChanged{Condition::ClipboardBackendFailed, true}}, same({1, 2})},
      {{events::ClipboardSent{12, {peer('s')}, {peer('u'), peer('v')}}}, same({1, 2, 3})},
  };
}

cbor::Value wire(MapEntries m) { return *cbor::decode(cbor::encode(cbor::Value::map(std::move(m))), 64, 1u << 20); }
MapEntries normalised(MapEntries m) { return std::move(*wire(std::move(m)).as_map()); }

std::expected<std::optional<IpcEvent>, DecodeError> decode(std::uint16_t kind, const char* payload) {
  return IpcEvent::from_event(kind, entries(payload));
}

}  // namespace

TEST(IpcEvent, EveryKindAtEveryMinorCarriesItsKeysAndRoundTrips) {
  auto cases = all_events();
  ASSERT_EQ(cases.size(), IpcEvent::kKindCount);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    ASSERT_EQ(c.event.kind(), i + 1);
    for (IpcMinor m = 0; m <= 5; ++m) {
      SCOPED_TRACE("kind " + std::to_string(i + 1) + " at minor " + std::to_string(m));
      auto [kind, payload] = c.event.to_event_at(m);
      EXPECT_EQ(kind, i + 1);
      EXPECT_EQ(keys_of(payload), c.keys[m]);
      // What an older client gets decodes to the same fields.
      auto sent = wire(std::move(payload));
      auto decoded = IpcEvent::from_event(kind, std::move(*cbor::Value(sent).as_map()));
      ASSERT_TRUE(decoded) << decoded.error().message();
      ASSERT_TRUE(decoded->has_value());
      EXPECT_EQ(wire((*decoded)->to_event_at(5).second), sent);
    }
    auto [kind, payload] = c.event.to_event_at(5);
    auto decoded = IpcEvent::from_event(kind, normalised(std::move(payload)));
    ASSERT_TRUE(decoded && *decoded);
    EXPECT_EQ(**decoded, c.event) << "kind " << i + 1;
  }
}

TEST(IpcEvent, NestedRecordsFollowTheReceiversMinor) {
  auto nested_keys = [](const IpcEvent& e, IpcMinor m) {
    return keys_of(*wire(e.to_event_at(m).second).as_map()->front().value.as_map());
  };
  EXPECT_EQ(nested_keys({events::Peer{peer_info()}}, 0), (Keys{1, 2, 3, 4, 5, 7, 8}));
  EXPECT_EQ(nested_keys({events::Peer{peer_info()}}, 1), (Keys{1, 2, 3, 4, 5, 7, 8, 9, 11}));
  EXPECT_EQ(nested_keys({events::TransferOffer{transfer()}}, 0), (Keys{1, 2, 3, 4, 5, 6, 7, 10, 11}));
  EXPECT_EQ(nested_keys({events::TransferChanged{transfer()}}, 1), (Keys{1, 2, 3, 4, 5, 6, 7, 10, 11, 16}));
  EXPECT_EQ(nested_keys({events::PairingChanged{pairing_info()}}, 2), (Keys{1, 2, 3, 4}));
  EXPECT_EQ(nested_keys({events::PairingChanged{pairing_info()}}, 3), (Keys{1, 2, 3, 4, 9}));
  EXPECT_EQ(nested_keys({events::RelayChanged{relay_info(), false}}, 1), (Keys{1, 2, 3, 5}));
  // Settings a minor does not know are left out of its map.
  IpcEvent settings{events::SettingsChanged{{{1, SettingValue::Bool(true), SettingSource::Default}}}};
  EXPECT_EQ(nested_keys(settings, 0), Keys{});
  EXPECT_EQ(nested_keys(settings, 1), Keys{1});
}

TEST(IpcEvent, UnknownKindsGiveNoEventAndNoError) {
  for (std::uint16_t kind : {std::uint16_t{0}, std::uint16_t{13}, std::uint16_t{65535}}) {
    auto r = decode(kind, "{1: 1}");
    ASSERT_TRUE(r) << kind;
    EXPECT_FALSE(r->has_value()) << kind;
  }
}

TEST(IpcEvent, LenientAndDefaultedFields) {
  for (const char* cls : {"0", "8"}) {
    auto r = decode(3, (std::string("{1: h'00'*16, 2: false, 5: ") + cls + "}").c_str());
    ASSERT_TRUE(r && *r) << cls;
    EXPECT_FALSE(std::get<events::PairingDone>((*r)->event).relay_class.has_value());
  }
  auto relay = decode(9, R"({1: {1: "wss://r", 2: true, 3: 2}})");
  ASSERT_TRUE(relay && *relay);
  EXPECT_FALSE(std::get<events::RelayChanged>((*relay)->event).removed);

  auto cond = decode(11, "{1: 1, 2: true, 7: \"unknown key\"}");
  ASSERT_TRUE(cond && *cond);
  EXPECT_EQ(std::get<events::ConditionChanged>((*cond)->event).condition, Condition::KeyStoreUnreachable);
}

TEST(IpcEvent, PayloadErrors) {
  struct Case {
    std::uint16_t kind;
    const char* payload;
    const char* error;
  };
  const Case cases[] = {
      {1, "{}", "missing field 1"},
      {1, "{1: []}", "field 1 has the wrong type"},
      {1, R"({1: {1: "p"*32}})", "missing field 2"},
      {2, R"({1: h'00'*16, 2: "12345", 3: "f", 4: "n"})", "field 2 violates its length constraint"},
      {2, R"({1: h'00'*16, 2: "123456", 3: "f"})", "missing field 4"},
      {3, "{1: h'00'*16, 2: true, 5: \"x\"}", "field 5 has the wrong type"},
      {3, "{1: h'00'*16, 2: true, 3: \"p\"}", "field 3 violates its length constraint"},
      {3, "{1: h'00'*16, 2: true, 4: 4294967296}", "field 4 is out of range"},
      {3, "{1: h'00'*15, 2: true}", "field 1 violates its length constraint"},
      {6, R"({1: h'00'*16, 2: "q"*31, 3: 1, 4: 0, 5: 0, 6: 0})", "field 2 violates its length constraint"},
      {6, R"({1: h'00'*16, 2: "q"*32, 3: 3, 4: 0, 5: 0, 6: 0})", "field 3 has an unknown enumeration value"},
      {6, R"({1: h'00'*16, 2: "q"*32, 3: 1, 4: 0, 5: 0})", "missing field 6"},
      {7, R"({1: "c"*32, 2: 4294967296, 3: true})", "field 2 is out of range"},
      {7, R"({1: "c"*32, 2: 1, 3: true, 4: h'00'*8})", "field 4 violates its length constraint"},
      {9, R"({1: {1: "wss://r", 2: true, 3: 2}, 2: 1})", "field 2 has the wrong type"},
      {10, "{1: {2: {1: true, 2: 7}}}", "field 2 has an unknown enumeration value"},
      {10, "{}", "missing field 1"},
      {11, "{1: 4, 2: true}", "field 1 has an unknown enumeration value"},
      {11, "{1: 0, 2: true}", "field 1 has an unknown enumeration value"},
      {11, "{1: 1}", "missing field 2"},
      {12, R"({1: 1, 2: ["s"*32], 3: ["u"*31]})", "field 3 violates its length constraint"},
      {12, R"({1: 1, 2: ["s"*32]})", "missing field 3"},
      {12, R"({1: 1, 2: [1], 3: []})", "field 2 has the wrong type"},
  };
  for (const auto& c : cases) {
    auto r = decode(c.kind, c.payload);
    ASSERT_FALSE(r) << c.kind << " " << c.payload;
    EXPECT_EQ(r.error().message(), c.error) << c.kind << " " << c.payload;
  }
}

TEST(IpcEvent, TextsReadBeforeAFailureAreWiped) {
  // The remote name is taken out of the payload intact, then key 5 fails.
  auto payload =
      entries(R"({1: h'00'*16, 2: "123456", 3: "f"*40, 4: "a remote device name, longer than inline", 5: "x"})");
  const auto& name = *payload[3].value.as_text();
  alloc_watch::watch(name.data(), name.capacity());
  auto r = IpcEvent::from_event(2, std::move(payload));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "field 5 has the wrong type");
  EXPECT_EQ(alloc_watch::released_zeroed(), std::optional<bool>(true));
}

}  // namespace ipc_event_test
