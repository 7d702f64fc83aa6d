/*
 * Checks how engine events are folded into the snapshot and which sink calls follow. The rig-based
 * tests go through a Folder: fold changes the shared snapshot and returns the effects, then report
 * turns these into sink calls. The other tests call fold::apply on a bare snapshot and relay list,
 * where no sink is involved, and look at the resulting state. Where an event both changes the
 * snapshot and has a call of its own, the state call comes first.
 */
#include <gtest/gtest.h>

#include "bridge_fixtures.hpp"
#include "quillmar_desktop/engine_bridge/fold.hpp"

namespace {

using namespace bridge_test;
namespace bridge = quillmar_desktop::engine_bridge;
namespace fold = quillmar_desktop::engine_bridge::fold;
namespace ev = ipc::events;
namespace settings = weftline_protocol::settings;

// Reduces each sink call to a short word, so a test can compare the whole sequence, including the
// order between different kinds of call.
struct Calls final : bridge::EventSink {
  std::vector<std::string> seen;
  // Filled by state calls only, so its indexes do not match those of seen.
  std::vector<std::uint64_t> revisions;
  void state(const model::EngineSnapshot& s) override {
    seen.push_back("state");
    revisions.push_back(s.revision);
  }
  void transfer_progress(const bridge::TransferProgress&) override { seen.push_back("transfer_progress"); }
  void pairing_done(const bridge::PairingOutcome& o) override {
    seen.push_back("pairing_done" + std::string(o.peer ? " with peer" : ""));
  }
  void transfer(const quillmar_desktop::transfer_ui::TransferRow&, bool offer) override {
    seen.push_back(offer ? "transfer offer" : "transfer");
  }
  void offer_received(const model::PendingOffer&, const std::optional<std::string>& name) override {
    // A dash stands for a missing name, which keeps that case distinct from an empty one.
    seen.push_back("offer_received " + name.value_or("-"));
  }
  void transfers_reset() override { seen.push_back("transfers_reset"); }
  void clipboard_activity(const model::ClipboardActivity& a, const std::optional<bridge::ClipboardNotice>&) override {
    seen.push_back("clipboard_activity " + std::string(model::name(a.kind)));
  }
  void clipboard_reset() override { seen.push_back("clipboard_reset"); }
};

// Members are initialised in declaration order, so folder has to stay last, after the four objects
// it is built from.
struct Rig {
  Calls sink;
  model::SharedSnapshot snapshot;
  model::SharedActivityLog log;
  std::vector<ipc::RelayInfo> relays;
  fold::Folder folder{snapshot, log, sink, relays};

  Rig() {
    // Changes the snapshot directly, not through the folder, so the sink hears nothing of it. The
    // peer "Ann" is what gives offers from 'a' their name in offer_received.
    snapshot.change([](model::EngineSnapshot& s) {
      s.phase = model::Phase::Running;
      s.peers.push_back(model::peer_view(peer('a', "Ann")));
      s.settings = model::SettingsView{};
    });
  }
  // The order matters: report needs the effects that fold returns. new_peer is handed to report
  // only, so it does not influence what fold does to the snapshot.
  fold::Effects fold(const ipc::IpcEvent& e, std::optional<ipc::PeerInfo> new_peer = {}) {
    auto fx = folder.fold(e);
    folder.report(e, fx, new_peer, 1000);
    return fx;
  }
};

// The direction is left at its default; a test that needs an outgoing transfer sets it on the
// result.
ipc::TransferInfo incoming(std::uint8_t id, ipc::TransferState state) {
  ipc::TransferInfo t;
  t.transfer_id = transfer_id(id);
  t.peer_id = ipc::PeerId{peer_id('a')};
  t.file_name = "f.bin";
  t.file_size = 10;
  t.state = state;
  return t;
}

TEST(Fold, AllTwelveKindsReportInOrderAndStateOnlyOnChange) {
  Rig rig;
  // SasShown below needs a pairing with this handle to update. Both records are cleared afterwards
  // so that only the twelve numbered events count.
  rig.fold(ipc::IpcEvent{ev::PairingChanged{pairing(1, ipc::PairingState::Waiting)}});
  rig.sink.seen.clear();
  rig.sink.revisions.clear();

  std::vector<bool> refresh;
  auto run = [&](const ipc::IpcEvent& e, std::optional<ipc::PeerInfo> p = {}) {
    refresh.push_back(rig.fold(e, std::move(p)).status_refresh);
  };
  run(ipc::IpcEvent{ev::Peer{peer('b', "Bea")}});                                        // 1
  run(ipc::IpcEvent{ev::SasShown{handle(1), "123456", "rfp", "Phone", std::nullopt}});   // 2
  // The pairing ends here, which is why event 8 for the same handle changes nothing. The peer
  // passed along is what makes the outcome read "with peer".
  run(ipc::IpcEvent{ev::PairingDone{handle(1), true, ipc::PeerId{peer_id('b')}, {}, {}}}, peer('b', "Bea"));  // 3
  run(ipc::IpcEvent{ev::TransferOffer{incoming(7, ipc::TransferState::PendingAccept)}});  // 4
  // Receiving means the offer has been answered, so it leaves the pending list, and that change is
  // what causes the state call.
  run(ipc::IpcEvent{ev::TransferChanged{incoming(7, ipc::TransferState::Receiving)}});    // 5
  // Progress goes straight to the sink without a new snapshot, so frequent updates do not cause
  // state calls.
  run(ipc::IpcEvent{ev::TransferProgress{transfer_id(7), ipc::PeerId{peer_id('a')}, ipc::Direction::Incoming, 5, 5, 1}});  // 6
  ev::ClipboardReceived r;
  r.from = ipc::PeerId{peer_id('a')};
  r.length = 3;
  run(ipc::IpcEvent{r});                                                                  // 7
  run(ipc::IpcEvent{ev::PairingChanged{pairing(1, ipc::PairingState::Confirmed)}});       // 8: ended, ignored
  run(ipc::IpcEvent{ev::RelayChanged{relay("wss://r/", ipc::RelayLinkStatus::Connected), false}});  // 9
  run(ipc::IpcEvent{ev::SettingsChanged{{{3, settings::SettingValue::Bool(false), settings::SettingSource::Stored}}}});  // 10
  run(ipc::IpcEvent{ev::ConditionChanged{ipc::Condition::ClipboardBackendFailed, true}});  // 11
  ev::ClipboardSent sent;
  sent.length = 3;
  // With its one named peer listed as not reached, the activity is recorded as notSent, not as a
  // successful send.
  sent.not_sent_to = {ipc::PeerId{peer_id('a')}};
  run(ipc::IpcEvent{sent});                                                               // 12

  EXPECT_EQ(rig.sink.seen, (std::vector<std::string>{
                               "state",                                  // 1
                               "state",                                  // 2
                               "state", "pairing_done with peer",        // 3
                               "state", "transfer offer", "offer_received Ann",  // 4
                               "state", "transfer",                      // 5
                               "transfer_progress",                      // 6
                               "clipboard_activity received",            // 7
                               "state",                                  // 9
                               "state",                                  // 10
                               "state",                                  // 11
                               "clipboard_activity notSent",             // 12
                           }));
  // Revisions rise by exactly one from one state call to the next, so events without a state call
  // must not use up a number.
  for (std::size_t i = 1; i < rig.sink.revisions.size(); ++i)
    EXPECT_EQ(rig.sink.revisions[i], rig.sink.revisions[i - 1] + 1);
  // A status refresh is asked for after events 1, 4, 5 and 11: the peer, the offer, the transfer
  // change and the condition.
  EXPECT_EQ(refresh, (std::vector<bool>{true, false, false, true, true, false, false, false, false, false, true, false}));

  const auto s = rig.snapshot.snapshot();
  EXPECT_TRUE(s.pairings.empty());
  EXPECT_TRUE(s.pending_offers.empty());
  EXPECT_EQ(s.relay, model::RelaySummary::Connected);
  EXPECT_FALSE(s.settings->show_source_device);
  EXPECT_EQ(s.conditions, (std::vector<ipc::Condition>{ipc::Condition::ClipboardBackendFailed}));
}

// Events may come late or out of order, so a pairing's state only advances: Dialing after Bound is
// ignored, Confirmed is accepted. A code that arrives after Confirmed neither resets the state nor
// is stored.
TEST(Fold, APairingNeverMovesBackAndSasOnlyMovesForward) {
  model::EngineSnapshot s;
  std::vector<ipc::RelayInfo> relays;
  fold::apply(s, relays, ipc::IpcEvent{ev::PairingChanged{pairing(1, ipc::PairingState::Bound)}});
  fold::apply(s, relays, ipc::IpcEvent{ev::PairingChanged{pairing(1, ipc::PairingState::Dialing)}});
  ASSERT_EQ(s.pairings.size(), 1u);
  EXPECT_EQ(s.pairings[0].state, ipc::PairingState::Bound);
  fold::apply(s, relays, ipc::IpcEvent{ev::PairingChanged{pairing(1, ipc::PairingState::Confirmed)}});
  fold::apply(s, relays, ipc::IpcEvent{ev::SasShown{handle(1), "000000", "f", "n", std::nullopt}});
  EXPECT_EQ(s.pairings[0].state, ipc::PairingState::Confirmed);
  EXPECT_FALSE(s.pairings[0].sas);
}

// Ended handles are remembered so that a late event cannot revive a pairing, and the list is
// bounded by dropping the oldest.
TEST(Fold, EndedPairingsHoldAtMostSixteenAndAreNotShownAgain) {
  model::EngineSnapshot s;
  std::vector<ipc::RelayInfo> relays;
  for (std::uint8_t i = 0; i < 20; ++i) {
    fold::apply(s, relays, ipc::IpcEvent{ev::PairingDone{handle(i), false, {}, {}, {}}});
    fold::apply(s, relays, ipc::IpcEvent{ev::PairingDone{handle(i), false, {}, {}, {}}});  // no duplicate
  }
  ASSERT_EQ(s.ended_pairings.size(), 16u);
  // Twenty handles less sixteen kept leaves 4 as the oldest. If the repeats were stored too, the
  // last sixteen of forty entries would start at handle 12.
  EXPECT_EQ(s.ended_pairings.front(), model::hex(handle(4).bytes));
  fold::apply(s, relays, ipc::IpcEvent{ev::PairingChanged{pairing(19, ipc::PairingState::Waiting)}});
  EXPECT_TRUE(s.pairings.empty());
}

// The same URL can be configured here and also supplied by a peer. These are two entries, and an
// event for one must not overwrite the other.
TEST(Fold, RelaysAreMatchedByUrlAndSupplyingPeer) {
  model::EngineSnapshot s;
  std::vector<ipc::RelayInfo> relays;
  const auto configured = relay("wss://same/", ipc::RelayLinkStatus::Connected);
  const auto supplied = relay("wss://same/", ipc::RelayLinkStatus::Disconnected, 'a');
  fold::apply(s, relays, ipc::IpcEvent{ev::RelayChanged{configured, false}});
  fold::apply(s, relays, ipc::IpcEvent{ev::RelayChanged{supplied, false}});
  ASSERT_EQ(s.relays.size(), 2u);
  EXPECT_TRUE(s.relays[0].connected);
  EXPECT_EQ(s.relays[1].supplied_by, peer_id('a'));

  // The second field set to true removes the entry. Only the configured one goes, so the supplied
  // relay moves to index 0, and the summary drops to Disconnected because the connected relay was
  // the one removed.
  fold::apply(s, relays, ipc::IpcEvent{ev::RelayChanged{configured, true}});
  ASSERT_EQ(s.relays.size(), 1u);
  EXPECT_EQ(s.relays[0].supplied_by, peer_id('a'));
  EXPECT_EQ(s.relay, model::RelaySummary::Disconnected);
  fold::apply(s, relays, ipc::IpcEvent{ev::RelayChanged{supplied, true}});
  EXPECT_EQ(s.relay, model::RelaySummary::NotConfigured);
}

TEST(Fold, OffersAreAddedOnceAndRemovedWhenTheyMoveOn) {
  model::EngineSnapshot s;
  std::vector<ipc::RelayInfo> relays;
  auto fx = fold::apply(s, relays, ipc::IpcEvent{ev::TransferOffer{incoming(1, ipc::TransferState::PendingAccept)}});
  EXPECT_TRUE(fx.new_offer);
  // The offer is already pending, so it is neither added again nor announced a second time.
  fx = fold::apply(s, relays, ipc::IpcEvent{ev::TransferChanged{incoming(1, ipc::TransferState::PendingAccept)}});
  EXPECT_FALSE(fx.new_offer);
  EXPECT_EQ(s.pending_offers.size(), 1u);
  auto outgoing = incoming(1, ipc::TransferState::PendingAccept);
  // An outgoing transfer is not something to accept here, so it cannot stay in the list even
  // though its state is PendingAccept.
  outgoing.direction = ipc::Direction::Outgoing;
  fold::apply(s, relays, ipc::IpcEvent{ev::TransferChanged{outgoing}});  // same id and peer: removes it
  EXPECT_TRUE(s.pending_offers.empty());
}

// Clearing a condition that is not set and receiving a peer equal to the one held both leave the
// snapshot as it was. The folder must compare the content, not just react to the event.
TEST(Fold, AnEventThatChangesNothingReportsNoState) {
  Rig rig;
  rig.sink.seen.clear();
  rig.fold(ipc::IpcEvent{ev::ConditionChanged{ipc::Condition::StorageFailure, false}});
  rig.fold(ipc::IpcEvent{ev::Peer{peer('a', "Ann")}});
  EXPECT_TRUE(rig.sink.seen.empty());
}

}  // namespace
