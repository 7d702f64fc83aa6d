/*
 * Checks how records from the engine become the views the desktop shows. Each test builds ipc
 * records with the shared fixtures, runs one model function and compares the outcome. Peer, relay
 * and transfer conversions hand back a new value, while the ordering, settings, status and refresh
 * functions change an object in place, so their tests also check what has to survive. The tests
 * share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "bridge_fixtures.hpp"
#include "quillmar_desktop/engine_bridge/conversions.hpp"

namespace {

using namespace bridge_test;
namespace settings = weftline_protocol::settings;

// Keeps the order of the views, so comparing the returned list with the expected names checks the
// sort itself.
std::vector<std::string> names(const std::vector<model::PeerView>& peers) {
  std::vector<std::string> out;
  for (const auto& p : peers) out.push_back(p.name);
  return out;
}

// The group outranks the name: in the first case "a" is revoked and comes last although its name
// and id are lowest, and "c" with a direct link goes ahead of the offline "b". In the third, "z"
// is trusted and still connecting, so it precedes "x", which needs repair.
TEST(Conversions, PeersAreOrderedByGroupThenLowercaseNameThenId) {
  struct Case {
    std::vector<ipc::PeerInfo> peers;
    std::vector<std::string> expected;
  };
  // "Zed" and "adam" show why names are lowercased first: by raw bytes 'Z' (0x5A) would sort
  // before 'a' (0x61).
  const std::vector<Case> cases{
      {{peer('1', "a", ipc::PeerStatus::Revoked), peer('2', "b", ipc::PeerStatus::Trusted, ipc::LinkState::Offline),
        peer('3', "c", ipc::PeerStatus::Trusted, ipc::LinkState::Direct)},
       {"c", "b", "a"}},
      {{peer('1', "Zed"), peer('2', "adam")}, {"adam", "Zed"}},
      {{peer('1', "x", ipc::PeerStatus::NeedsRepair), peer('2', "y", ipc::PeerStatus::Revoked),
        peer('3', "z", ipc::PeerStatus::Trusted, ipc::LinkState::Connecting),
        peer('4', "w", ipc::PeerStatus::Trusted, ipc::LinkState::Relay)},
       {"w", "z", "x", "y"}},
      // Same lowercase name: by peer id. Full Unicode lowercase: "Ä" sorts as "ä".
      {{peer('9', "Ann"), peer('2', "ann"), peer('5', "\xc3\x84rger")}, {"ann", "Ann", "\xc3\x84rger"}},
  };
  for (const auto& c : cases) {
    std::vector<model::PeerView> views;
    // The views start in input order, so the expected order can come only from order_peers.
    for (const auto& p : c.peers) views.push_back(model::peer_view(p));
    model::order_peers(views);
    EXPECT_EQ(names(views), c.expected);
  }
}

// The two optional flags fold into one direction, seen from this device. An absent flag grants
// nothing: with both unset the result is Off, not Both.
TEST(Conversions, PeerViewFillsPolicyDefaultsAndClipboardDirection) {
  struct Case {
    std::optional<bool> send, receive;
    model::ClipboardDirection expected;
  };
  for (const auto& c : std::vector<Case>{{true, true, model::ClipboardDirection::Both},
                                         {true, false, model::ClipboardDirection::SendOnly},
                                         {false, true, model::ClipboardDirection::ReceiveOnly},
                                         {std::nullopt, std::nullopt, model::ClipboardDirection::Off}}) {
    auto p = peer('a', "A");
    p.policy.clip_send = c.send;
    p.policy.clip_receive = c.receive;
    EXPECT_EQ(model::peer_view(p).clipboard, c.expected);
  }
  // With the policy as the fixture leaves it, the view still has a usable accept mode and a limit
  // of 8 pending transfers. The file size limit stays empty, so readers must handle a missing
  // limit.
  const auto v = model::peer_view(peer('a', "A"));
  EXPECT_EQ(v.policy.accept_mode, ipc::AcceptMode::Ask);
  EXPECT_EQ(v.policy.max_pending_transfers, 8u);
  EXPECT_FALSE(v.policy.max_file_size);
  EXPECT_FALSE(v.platform);
}

TEST(Conversions, RelaySummaryFollowsTheRecords) {
  // No records at all is a state of its own, distinct from having relays that are all down.
  EXPECT_EQ(model::relay_summary({}), model::RelaySummary::NotConfigured);
  // One connected relay is enough, even when a disconnected one comes before it in the list.
  EXPECT_EQ(model::relay_summary({relay("wss://a/", ipc::RelayLinkStatus::Disconnected),
                                  relay("wss://b/", ipc::RelayLinkStatus::Connected)}),
            model::RelaySummary::Connected);
  EXPECT_EQ(model::relay_summary({relay("wss://a/", ipc::RelayLinkStatus::Disconnected)}),
            model::RelaySummary::Disconnected);
}

// Entries are applied one after another, so a repeated id ends with its last value: id 2 goes from
// 1000 to 2000. Id 3 takes a bool, so the Int(0) is skipped and show_source_device keeps its
// starting value of true.
TEST(Conversions, SettingsApplyInOrderAndSkipWrongTypes) {
  model::SettingsView v;
  model::apply_settings(v, {
                               {2, settings::SettingValue::Int(1000), settings::SettingSource::Stored},
                               {2, settings::SettingValue::Int(2000), settings::SettingSource::Stored},
                               {3, settings::SettingValue::Int(0), settings::SettingSource::Stored},
                               {9, settings::SettingValue::Bool(false), settings::SettingSource::Stored},
                               {5, settings::SettingValue::Int(1), settings::SettingSource::Fixed},
                           });
  EXPECT_EQ(v.max_clipboard_size, 2000u);
  EXPECT_TRUE(v.show_source_device);
  EXPECT_FALSE(v.incoming_dir);
  EXPECT_TRUE(v.incoming_dir_fixed);  // the source counts whatever the value's type
}

// Contrasts two updates fed with the same status: apply_status leaves alone whatever the status
// does not carry, while full_refresh rebuilds the snapshot from the bundle and drops the rest.
TEST(Conversions, StatusRefreshKeepsWhatTheAnswerLacks) {
  model::EngineSnapshot s;
  s.conditions = {ipc::Condition::StorageFailure};
  s.clipboard = model::ClipboardView{};
  ipc::StatusResult status;
  status.display_name = "New";
  status.active_transfers = 4;
  model::apply_status(s, status);
  EXPECT_EQ(s.conditions.size(), 1u);
  EXPECT_TRUE(s.clipboard);
  EXPECT_FALSE(s.own);  // an absent own stays absent
  EXPECT_EQ(s.active_transfers, 4u);

  model::RefreshBundle b;
  b.status = status;
  model::full_refresh(s, b);
  EXPECT_TRUE(s.conditions.empty());  // the full refresh empties them
  EXPECT_FALSE(s.clipboard);
  EXPECT_EQ(s.phase, model::Phase::Running);
  // Unlike apply_status, the full refresh creates own when it was absent. The assertion stops the
  // test before the dereference below.
  ASSERT_TRUE(s.own);
  EXPECT_FALSE(s.own->listen);  // attached: listen stays null
  EXPECT_EQ(s.relay, model::RelaySummary::NotConfigured);
  EXPECT_TRUE(s.relays.empty());
}

// The bundle lists pairing 1 as Bound, but its handle is already among the ended ones, so the
// refresh must not bring it back. Only pairing 2 is left.
TEST(Conversions, FullRefreshHidesEndedPairingsAndKeepsListen) {
  model::EngineSnapshot s;
  // The listen address is known only from the old snapshot here, and the refresh has to carry it
  // over into the new own.
  s.own = model::OwnDevice{"", "p", std::nullopt, "127.0.0.1:5000"};
  s.ended_pairings = {model::hex(handle(1).bytes)};
  s.failure = model::Failure{};
  model::RefreshBundle b;
  b.pairings = {pairing(1, ipc::PairingState::Bound), pairing(2, ipc::PairingState::Waiting)};
  model::full_refresh(s, b);
  ASSERT_EQ(s.pairings.size(), 1u);
  // Handles are shown as hex, two digits per byte: 16 bytes give 32 digits, with the fixture's
  // number in the first byte.
  EXPECT_EQ(s.pairings[0].handle, "020000000000000000000000000000ab");
  EXPECT_EQ(s.own->listen, "127.0.0.1:5000");
  EXPECT_FALSE(s.failure);
}

// The two lookups differ for an unknown code: the name falls back to a fixed word, while the text
// keeps the number so that it can still be read.
TEST(Conversions, ErrorCodeNamesAndTexts) {
  EXPECT_EQ(model::error_code_text(0x8001), "E_ENGINE_UNAVAILABLE");
  EXPECT_EQ(model::error_code_name(303), "E_POLICY_DENIED");
  EXPECT_EQ(model::error_code_name(999), "E_UNKNOWN");
  EXPECT_EQ(model::error_code_text(999), "error 999");
}

TEST(Conversions, TransferRowMatchesItsGolden) {
  ipc::TransferInfo t;
  t.transfer_id = transfer_id(0x00);
  t.transfer_id.bytes[1] = 0xab;
  t.direction = ipc::Direction::Incoming;
  t.peer_id = ipc::PeerId{peer_id('a')};
  t.file_name = "report.pdf";
  t.file_size = 5000;
  t.offset = 1200;
  t.state = ipc::TransferState::Paused;
  t.reason = 205;
  t.created_at = 1;
  t.updated_at = 2;
  // Only the receiver is paused although both sides carry a reason, so the golden file also fixes
  // which of them the row reports.
  t.sender_paused = false;
  t.receiver_paused = true;
  t.receiver_pause_reason = ipc::ReceiverPauseReason::Space;
  t.sender_pause_reason = ipc::SenderPauseReason::User;
  EXPECT_EQ(text_of(quillmar_desktop::transfer_ui::to_json(model::transfer_row(t))), golden("transfer_row.json"));

  // hasPath only for a completed incoming transfer with a path.
  t.path = "/home/u/report.pdf";
  t.state = ipc::TransferState::Completed;
  EXPECT_TRUE(model::transfer_row(t).has_path);
  // State and path are unchanged here, so the direction alone turns has_path off.
  t.direction = ipc::Direction::Outgoing;
  EXPECT_FALSE(model::transfer_row(t).has_path);
  // The sender's reason is still set to User, yet the field becomes null once the receiver's
  // reason is gone.
  t.receiver_pause_reason.reset();
  EXPECT_EQ(quillmar_desktop::transfer_ui::to_json(model::transfer_row(t))["pauseReason"], nullptr);
}

// Ids are compared with case: 'A' does not find the peer stored under 'a', and a miss gives an
// empty optional, not an empty name.
TEST(Conversions, CachedPeerFieldMatchesExactly) {
  model::SharedSnapshot shared;
  shared.change([](model::EngineSnapshot& s) { s.peers.push_back(model::peer_view(peer('a', "Ann"))); });
  EXPECT_EQ(model::cached_peer_field(shared, peer_id('a')), "Ann");
  EXPECT_FALSE(model::cached_peer_field(shared, peer_id('A')));
}

}  // namespace
