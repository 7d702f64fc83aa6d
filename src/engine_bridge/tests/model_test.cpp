/*
 * Pins down how an EngineSnapshot changes and how it is written as JSON. The cases either work on
 * a plain snapshot, where raise_revision is called by hand, or go through SharedSnapshot, whose
 * change and change_if raise the revision themselves and hand back the resulting snapshot. Most
 * results are compared as exact text, inline for the short forms and against a golden file for the
 * full running state, so key order and spelling count too. The last two cases feed awkward bytes
 * to the JSON writer.
 */
#include <gtest/gtest.h>

#include <limits>

#include "bridge_fixtures.hpp"
#include "quillmar_desktop/engine_bridge/conversions.hpp"
#include "quillmar_desktop/engine_bridge/failure.hpp"

namespace {

using namespace bridge_test;
namespace settings = weftline_protocol::settings;

TEST(Snapshot, StartingFormKeepsTheRevisionAndWritesAllEighteenKeys) {
  model::EngineSnapshot s;
  s.revision = 6;
  s.phase = model::Phase::Failed;
  s.failure = model::Failure{model::FailureKind::StateLocked, "E_STATE_LOCKED", {}, {}, false};
  s.pending_offers.push_back(model::PendingOffer{peer_id('a'), "f", transfer_id(1), 3});
  s.ended_pairings.push_back("00");
  // The reset must clear the failure, the offers and the ended pairings set above but leave the
  // revision alone, so 6 becomes 7 only through the raise that follows.
  model::reset_to_starting_form(s);
  model::raise_revision(s);
  EXPECT_EQ(text_of(model::to_json(s)),
            R"({"revision":7,"phase":"starting","mode":null,"connection":"connected","reconnectAttempt":0,)"
            R"("failure":null,"platform":"linux","inAppUpdate":false,"own":null,"engineVersion":null,"peers":[],)"
            R"("relay":"notConfigured","relays":[],"conditions":[],"clipboard":null,"settings":null,)"
            R"("activeTransfers":0,"pairings":[]})");
  // These two lists have no key in the JSON, so the text comparison cannot show whether they were
  // cleared and they are checked on the struct.
  EXPECT_TRUE(s.pending_offers.empty());
  EXPECT_TRUE(s.ended_pairings.empty());
}

TEST(Snapshot, RevisionStaysAtItsLargestValue) {
  model::SharedSnapshot shared;
  // The raise comes after the callback: it sets the maximum minus one, and the snapshot then reads
  // the maximum.
  shared.change([](model::EngineSnapshot& s) { s.revision = std::numeric_limits<std::uint64_t>::max() - 1; });
  EXPECT_EQ(shared.snapshot().revision, std::numeric_limits<std::uint64_t>::max());
  // Another change at the limit must still apply its edit but not wrap the revision to 0, which
  // would make a newer snapshot look older.
  auto clone = shared.change([](model::EngineSnapshot& s) { s.active_transfers = 3; });
  EXPECT_EQ(clone.revision, std::numeric_limits<std::uint64_t>::max());
  // The largest 64-bit value has to appear digit for digit; going through a double would round it.
  EXPECT_NE(text_of(model::to_json(clone)).find(R"("revision":18446744073709551615,)"), std::string::npos);
}

TEST(Snapshot, ChangeIfRaisesTheRevisionOnlyForARealChange) {
  model::SharedSnapshot shared;
  // An empty callback changes nothing, so the result is empty and the revision stays at 0; that is
  // why the real change below gives 1 and not 2.
  EXPECT_FALSE(shared.change_if([](model::EngineSnapshot&) {}));
  auto clone = shared.change_if([](model::EngineSnapshot& s) { s.active_transfers = 1; });
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->revision, 1u);
}

model::RefreshBundle running_bundle() {
  model::RefreshBundle b;
  b.engine_version = "0.8.6";
  b.status.peer_id = ipc::PeerId{peer_id('o')};
  b.status.display_name = "Desk";
  b.status.fingerprint = "ofp";
  b.status.active_transfers = 2;
  b.status.conditions = std::vector<ipc::Condition>{ipc::Condition::StorageFailure};
  b.status.clipboard = ipc::ClipboardStatus{ipc::ClipboardMode::EventDriven, true, std::nullopt, true};

  auto ann = peer('a', "Ann");
  ann.last_seen_at = 1700000005000;
  ann.display_name = "Ann's laptop";
  ann.alias = "Ann";
  ann.platform = ipc::Platform::Macos;
  ann.policy.accept_mode = ipc::AcceptMode::Auto;
  ann.policy.max_file_size = ipc::ByteLimit{1000};
  // One limit is a number and this one is the no-limit value, so the golden covers both forms.
  ann.policy.max_incomplete_bytes = ipc::kNoLimit;
  ann.policy.max_pending_transfers = 4;
  ann.policy.clip_send = true;
  ann.policy.clip_receive = false;
  b.peers.push_back(ann);
  b.peers.push_back(peer('b', "Bo", ipc::PeerStatus::Revoked, ipc::LinkState::Offline));

  b.relays.push_back(relay("wss://relay.example/", ipc::RelayLinkStatus::Connected));
  // The same address is listed a second time with a different state, so the refresh is tested with
  // two entries that their address alone cannot tell apart.
  auto supplied = relay("wss://relay.example/", ipc::RelayLinkStatus::Disconnected, 'a');
  supplied.shared = true;
  supplied.reason = ipc::RelayFailReason::TlsFailure;
  supplied.provision = ipc::ProvisionState::Renewing;
  b.relays.push_back(supplied);

  b.settings = {
      {2, settings::SettingValue::Int(100000), settings::SettingSource::Stored},
      {5, settings::SettingValue::Text("/home/u/In"), settings::SettingSource::Fixed},
  };

  auto sas = pairing(1, ipc::PairingState::Sas);
  sas.expires_at = 1700000100000;
  sas.decision_deadline = 1700000060000;
  sas.sas = "123456";
  sas.remote_fingerprint = "rfp";
  sas.remote_name = "Phone";
  b.pairings.push_back(sas);
  auto waiting = pairing(2, ipc::PairingState::Waiting);
  waiting.role = ipc::PairingRole::Joiner;
  waiting.relay_class = ipc::PairRelayClass::Timeout;
  b.pairings.push_back(waiting);
  return b;
}

TEST(Snapshot, RunningSnapshotMatchesItsGolden) {
  model::EngineSnapshot s;
  s.revision = 41;
  s.mode = model::Mode::Embedded;
  // The name starts empty and the peer id equals the one in the bundle. The bundle brings a name
  // and a fingerprint but no address, so the golden fixes how the old and new values combine.
  s.own = model::OwnDevice{"", peer_id('o'), std::nullopt, "0.0.0.0:47017"};
  model::full_refresh(s, running_bundle());
  model::raise_revision(s);
  EXPECT_EQ(text_of(model::to_json(s)), golden("running_snapshot.json"));
}

TEST(Snapshot, FailureMatchesItsGolden) {
  model::EngineSnapshot s;
  s.phase = model::Phase::Failed;
  s.failure = quillmar_desktop::engine_bridge::host::start_error_code(weftline_core::error::StateError::damaged());
  // The detail is filled in by the test; the kind, code, recovery and reset flag in the expected
  // text come from the mapping of the damaged-state error.
  s.failure->detail = "state.db: damaged";
  EXPECT_EQ(text_of(model::to_json(*s.failure)),
            R"({"kind":"storageFailure","code":"E_STORAGE_FAILURE","detail":"state.db: damaged",)"
            R"("recovery":"stateDamaged","resetCandidate":true})");
}

TEST(Snapshot, TextsEscapeOnlyQuotesBackslashesAndControlCharacters) {
  model::EngineSnapshot s;
  s.own = model::OwnDevice{std::string("a\x01\"\\\x7f\xc3\xa9\t\n\x1f"), "p", std::nullopt, std::nullopt};
  const auto text = text_of(model::to_json(s));
  EXPECT_NE(text.find(R"("name":"a\u0001\"\\)" "\x7f\xc3\xa9" R"(\t\n\u001f")"), std::string::npos) << text;
}

TEST(Snapshot, InvalidUtf8IsReplacedNotThrown) {
  model::EngineSnapshot s;
  // 0xff can never occur in valid UTF-8; the writer must put U+FFFD in its place, which is the
  // bytes ef bf bd expected below.
  s.engine_version = std::string("v\xff");
  const auto text = model::dump(model::to_json(s));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("\"engineVersion\":\"v\xef\xbf\xbd\""), std::string::npos);
}

}  // namespace
