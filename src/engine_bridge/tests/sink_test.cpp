/*
 * Checks which effects PortSink triggers, in what order and with what payload. A Recorder stands
 * behind the ports and writes every call into one list, so the order across different ports can be
 * compared as well. Some cases call the sink directly; the clipboard case goes through a Folder,
 * which takes engine events, updates the shared snapshot and reports to the sink. The long
 * payloads are compared with a golden file.
 */
#include <gtest/gtest.h>

#include "bridge_fixtures.hpp"
#include "quillmar_desktop/engine_bridge/fold.hpp"
#include "quillmar_desktop/engine_bridge/sink.hpp"

namespace {

using namespace bridge_test;
namespace bridge = quillmar_desktop::engine_bridge;
namespace ev = ipc::events;

// Every port call as one line, "<event> <payload>" for emissions.
struct Recorder {
  std::vector<std::string> calls;
  bool refuse_emit = false;

  // The callbacks capture this, so the recorder must stay in place and outlive each sink built
  // from its ports.
  bridge::SinkPorts ports() {
    bridge::SinkPorts p;
    p.emit = [this](std::string_view event, const std::string& payload) {
      // Recorded before the answer is given, so a refused emission still shows up in the list.
      calls.push_back(std::string(event) + " " + payload);
      return !refuse_emit;
    };
    p.tray = [this](const model::EngineSnapshot& s) { calls.push_back("tray " + std::to_string(s.revision)); };
    p.update_offer = [this](const model::EngineSnapshot&) { calls.push_back("update-offer"); };
    p.default_target = [this](const model::EngineSnapshot&) { calls.push_back("default-target"); };
    p.notify_offer = [this](const model::PendingOffer& o, const std::optional<std::string>& name) {
      calls.push_back("notify-offer " + o.file_name + " " + name.value_or("-"));
    };
    p.notify_clipboard = [this](const bridge::ClipboardNotice& n) {
      calls.push_back("notify-clipboard " + n.sender_name.value_or("-") + " " + std::to_string(n.length));
    };
    return p;
  }
};

// Without a space, find returns npos and substr gives the whole text, so "update-offer" stays as
// it is and "tray 4" becomes "tray".
std::string first_word(const std::string& s) { return s.substr(0, s.find(' ')); }

TEST(EventSink, StateRunsEmitTrayUpdateOfferAndDefaultTargetInOrder) {
  Recorder rec;
  bridge::PortSink sink(rec.ports());
  model::EngineSnapshot s;
  s.revision = 3;
  sink.state(s);  // starting: no update offer, no target check
  s.phase = model::Phase::Running;
  s.revision = 4;
  sink.state(s);
  s.revision = 5;
  sink.state(s);  // the update offer is decided once per process
  std::vector<std::string> words;
  for (const auto& c : rec.calls) words.push_back(first_word(c));
  // Unlike the update offer, the default target check comes back with each running state.
  EXPECT_EQ(words, (std::vector<std::string>{"engine-state", "tray", "engine-state", "tray", "update-offer",
                                             "default-target", "engine-state", "tray", "default-target"}));
}

TEST(EventSink, ARefusedEmissionIsDroppedAndTheOtherEffectsStillHappen) {
  Recorder rec;
  rec.refuse_emit = true;
  bridge::PortSink sink(rec.ports());
  model::EngineSnapshot s;
  s.phase = model::Phase::Running;
  sink.state(s);
  // The refused engine-state, then tray, update-offer and default-target.
  EXPECT_EQ(rec.calls.size(), 4u);

  bridge::SinkPorts throwing = rec.ports();
  // This replacement records nothing, so the list below starts with the tray. The exception must
  // stay inside the sink or the later effects would be lost.
  throwing.emit = [](std::string_view, const std::string&) -> bool { throw std::runtime_error("shell gone"); };
  // The update offer appears again here because the memory of having made it belongs to the sink
  // object.
  bridge::PortSink sink2(throwing);
  rec.calls.clear();
  sink2.state(s);
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"tray 0", "update-offer", "default-target"}));
}

TEST(EventSink, ATrayThatReadsTheSnapshotDoesNotDeadlock) {
  model::SharedSnapshot shared;
  std::uint64_t seen = 0;
  bridge::SinkPorts ports;
  // Reads the same SharedSnapshot that update_cache is changing. The sink must therefore be called
  // after the snapshot's lock is released, and the tray already sees the new revision 1.
  ports.tray = [&](const model::EngineSnapshot&) { seen = shared.snapshot().revision; };
  bridge::PortSink sink(ports);
  bridge::update_cache(shared, sink, model::RefreshBundle{});
  EXPECT_EQ(seen, 1u);
}

TEST(EventSink, PayloadsMatchTheirGoldens) {
  Recorder rec;
  bridge::PortSink sink(rec.ports());

  ev::TransferProgress p;
  p.transfer_id = transfer_id(0xab);
  p.peer_id = ipc::PeerId{peer_id('a')};
  p.direction = ipc::Direction::Outgoing;
  // The three figures differ, so a mix-up between them would show in the golden.
  p.transferred = 100;
  p.durable = 64;
  p.rate = 9;
  sink.transfer_progress(bridge::transfer_progress_of(p));

  ev::PairingDone failed;
  failed.handle = handle(1);
  failed.error_code = 999;
  sink.pairing_done(bridge::fold::pairing_outcome(failed, std::nullopt));

  ev::PairingDone ok;
  ok.handle = handle(2);
  ok.success = true;
  ok.relay_class = ipc::PairRelayClass::TlsFailure;
  auto newcomer = peer('b', "Bea");
  newcomer.policy.clip_send = true;
  sink.pairing_done(bridge::fold::pairing_outcome(ok, newcomer));

  ipc::TransferInfo t;
  t.transfer_id = transfer_id(1);
  t.peer_id = ipc::PeerId{peer_id('a')};
  t.file_name = "a.txt";
  t.state = ipc::TransferState::PendingAccept;
  sink.transfer(model::transfer_row(t), true);
  sink.transfers_reset();
  model::ClipboardActivity a;
  a.seq = 3;
  a.kind = model::ActivityKind::NotSent;
  a.at = 10;
  a.peers = {peer_id('c')};
  // The length exceeds the limit set on the next line, and both figures belong to the activity's
  // payload.
  a.len = 300000;
  a.limit = 262144;
  sink.clipboard_activity(a, std::nullopt);
  sink.clipboard_reset();

  // The golden holds one line per call in the order made above, so a new call here needs its line
  // at the same place. The text from golden lacks the final newline, which is added for the
  // comparison.
  std::string all;
  for (const auto& c : rec.calls) all += c + "\n";
  EXPECT_EQ(all, golden("sink_events.txt") + "\n");
}

// A folder over a recording sink with a trusted peer Ann and default settings.
struct FoldRig {
  // Members are built in this order: the sink needs the recorder's ports, and the folder needs the
  // snapshot, log, sink and relays, so it comes last.
  Recorder rec;
  model::SharedSnapshot snapshot;
  model::SharedActivityLog log;
  bridge::PortSink sink{rec.ports()};
  std::vector<ipc::RelayInfo> relays;
  bridge::fold::Folder folder{snapshot, log, sink, relays};

  FoldRig() {
    snapshot.change([](model::EngineSnapshot& s) {
      s.phase = model::Phase::Running;
      s.peers.push_back(model::peer_view(peer('a', "Ann")));
      // The settings are empty until set, and the test below reaches through them to change the
      // source device option.
      s.settings = model::SettingsView{};
    });
  }
  void fold(const ipc::IpcEvent& e) {
    // Folding comes first because report needs the effects it returns.
    auto fx = folder.fold(e);
    folder.report(e, fx, std::nullopt, 1000);
  }
};

TEST(EventSink, ClipboardNoticesGoOnlyWithAppliedTextAndHideNamesWhenAsked) {
  FoldRig rig;
  ev::ClipboardReceived r;
  r.from = ipc::PeerId{peer_id('a')};
  r.length = 1;
  r.applied = true;
  rig.fold(ipc::IpcEvent{r});
  r.applied = false;
  rig.fold(ipc::IpcEvent{r});
  ev::ClipboardSent sent;
  sent.length = 4;
  sent.sent_to = {ipc::PeerId{peer_id('a')}};
  rig.fold(ipc::IpcEvent{sent});
  // With the option off, the next applied text from Ann must still give a notice, but with "-" for
  // the name.
  rig.snapshot.change([](model::EngineSnapshot& s) { s.settings->show_source_device = false; });
  r.applied = true;
  rig.fold(ipc::IpcEvent{r});
  r.from = ipc::PeerId{peer_id('z')};  // a sender the snapshot does not know
  // Names are allowed again, so the missing name in the last notice can only come from the unknown
  // sender.
  rig.snapshot.change([](model::EngineSnapshot& s) { s.settings->show_source_device = true; });
  rig.fold(ipc::IpcEvent{r});

  std::vector<std::string> notices;
  // Folding may reach other ports too, so only the clipboard notices are kept. Of the five events,
  // the unapplied text and the sent one must leave none.
  for (const auto& c : rig.rec.calls)
    if (c.starts_with("notify-clipboard")) notices.push_back(c);
  EXPECT_EQ(notices, (std::vector<std::string>{"notify-clipboard Ann 1", "notify-clipboard - 1",
                                               "notify-clipboard - 1"}));
}

}  // namespace
