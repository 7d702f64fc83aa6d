// The tray's menu items and the tasks they start, on the virtual clock, with the real bridge
// channel and, where the send flow's own behaviour matters, the real send flow.
#include <thread>

#include "app_fixture.hpp"
#include "quillmar_desktop/send_flow/flow.hpp"
#include "quillmar_desktop/tray/actions.hpp"
#include "quillmar_desktop/tray/clip_now.hpp"
#include "weftline_log/log.hpp"

namespace app_test {
namespace {

namespace sf = qd::send_flow;
using qd::tray::on_menu_event;
using Events = std::vector<std::pair<std::string, std::string>>;

// The form in which a menu item carries a peer, after the colon, as in "send-to:" + kA.
const std::string kA = peer_id('a');
const std::string kB = peer_id('b');

// Polls (in real time, only as a hang guard) until `done` holds.
template <class Done>
bool eventually(Done done) {
  const auto until = std::chrono::steady_clock::now() + kHangGuard;
  // The condition is tested before the deadline, so one that already holds returns without a
  // sleep. It runs on the test's thread while tasks run elsewhere, so it should read state that
  // may be read from another thread.
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// A snapshot in which the clipboard item can send to peer a.
model::EngineSnapshot clip_ready() {
  // Each field set here is a condition for the clipboard item to send. The test without a target
  // takes them away one at a time, so a new condition has to be met here as well.
  model::EngineSnapshot s;
  s.phase = model::Phase::Running;
  s.peers = {peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)};
  s.peers[0].policy.clip_send = true;
  // Relies on clipboard_sync being on in a fresh SettingsView: nothing sets it here, yet the item
  // sends with this snapshot.
  s.settings = model::SettingsView{};
  s.clipboard = model::ClipboardView{};
  s.clipboard->mode = ipc::ClipboardMode::Polling;
  return s;
}

// Adds a tray and a notifier that record what happens to them. The app and the fixture share the
// same objects, so a test sees what the tasks did even after a click has returned.
struct TrayFixture : AppFixture {
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>(true);
  std::shared_ptr<RecordingNotifier> notifier = std::make_shared<RecordingNotifier>();

  TrayFixture() {
    app.tray = tray;
    app.notifier = notifier;
  }
  // Items that need a task are not finished when this returns; their effects have to be polled for
  // or awaited.
  void click(const std::string& id) { on_menu_event(app, id); }
  // The real send flow, without a data directory.
  std::shared_ptr<sf::Flow> use_real_flow() {
    // Starts with no default target, so a send without a named peer counts down to the only
    // reachable peer or, with several, opens a choice.
    auto flow = std::make_shared<sf::Flow>(std::make_shared<sf::DefaultTargetStore>(std::nullopt, sf::DefaultTarget{}));
    // Replaces the flow in the app but not the fixture's own `send`, which stays the fake. After
    // this call look at the returned flow; the fake records nothing more.
    app.send = flow;
    return flow;
  }
  void set_default(std::optional<std::string> peer) {
    // Tasks may use the fake at the same time, so its state is changed under its mutex.
    std::lock_guard lock(send->mutex);
    send->target.default_peer = std::move(peer);
  }
  // Takes the clip-now request the tray posted and checks that it goes to peer a.
  std::optional<bridge::request::Clipboard> take_clip_now() {
    auto asked = take<bridge::request::Clipboard>();
    if (!asked) return std::nullopt;
    auto* send_current = std::get_if<bridge::clipboard::SendCurrent>(&asked->request);
    // ASSERT_TRUE does not compile in a function that returns a value, so the pointer is checked
    // once more before it is used.
    EXPECT_TRUE(send_current);
    if (send_current) {
      EXPECT_EQ(send_current->targets, std::vector<std::string>{kA});
    }
    return asked;
  }
};

TEST(TrayActions, WindowQuitAndAttentionItems) {
  TrayFixture f;
  // Matching is exact: a plain label, an empty id, "attention" without its colon, an unknown word
  // and "Open" with a capital must all be ignored.
  for (const char* id : {"status", "attached", "", "attention", "bogus", "Open"}) f.click(id);
  EXPECT_EQ(f.shell->shows(), 0);
  EXPECT_TRUE(f.shell->events().empty());

  f.click("open");
  EXPECT_EQ(f.shell->shows(), 1);

  const std::string offer = "offer:" + std::string(32, 'f');
  // Whatever follows the first colon goes to the page as one JSON string, further colons included.
  // An empty rest becomes an empty string, and quotes and backslashes are escaped.
  f.click("attention:" + offer);
  f.click("attention:");
  f.click("attention:repair:\"x\\");
  EXPECT_EQ(f.shell->events(), (Events{{"tray-attention", "\"" + offer + "\""},
                                       {"tray-attention", R"("")"},
                                       {"tray-attention", R"("repair:\"x\\")"}}));
  // One from "open" and one from each of the three attention items, which raise the window as
  // well.
  EXPECT_EQ(f.shell->shows(), 4);

  EXPECT_EQ(f.shell->exits(), 0);
  f.click("quit");
  EXPECT_EQ(f.shell->exits(), 1);
  EXPECT_TRUE(f.no_request());
}

TEST(TrayActions, PeerItemsWithBadIdsDoNothing) {
  TrayFixture f;
  f.set_phase_running_with({peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)});
  const std::string upper(32, 'A');
  const std::string with_one = std::string(31, 'a') + "1";
  // In order: empty, upper case, a digit outside the id alphabet, one character too many, one too
  // few, and a leading space at the right length. The menu is stricter than the transfer commands,
  // which pass on 32 exclamation marks.
  for (const std::string& peer : {std::string(), upper, with_one, kA + "a", kA.substr(1), " " + kA.substr(1)}) {
    f.click("send-to:" + peer);
    f.click("default-target:" + peer);
  }
  f.click("send-to" + kA);  // no colon: an unknown item
  // A good id after them: once its work is seen, any spurious work would have been seen too.
  f.click("default-target:" + kA);
  f.click("send-to:" + kA);
  // Waits for the effects of both good clicks, since the two run as tasks of their own and either
  // may finish first.
  ASSERT_TRUE(eventually([&] { return f.tray->forced() == 1 && f.shell->pickers() == 1; }));
  EXPECT_EQ(f.send->set_calls, (std::vector<std::optional<std::string>>{kA}));
  EXPECT_TRUE(f.send->starts.empty());  // the picker was cancelled
  EXPECT_EQ(f.shell->shows(), 0);
  EXPECT_TRUE(f.shell->events().empty());
}

TEST(TrayActions, ChoosingTheCheckedDefaultClearsIt) {
  TrayFixture f;
  f.set_default(kA);
  weftline_log::CaptureSink logs;
  // The item of the current default acts as a check box: clicking it asks the flow for no default
  // instead of setting the same peer again.
  f.click("default-target:" + kA);
  ASSERT_TRUE(eventually([&] { return f.tray->forced() == 1; }));
  // Another peer is set directly, with no clearing call in between, so two clicks make exactly two
  // calls.
  f.click("default-target:" + kB);
  ASSERT_TRUE(eventually([&] { return f.tray->forced() == 2; }));
  EXPECT_EQ(f.send->set_calls, (std::vector<std::optional<std::string>>{std::nullopt, kB}));
  EXPECT_TRUE(logs.find("the default target could not be changed").empty());

  // A refused change warns, and the tray is rebuilt anyway.
  {
    std::lock_guard lock(f.send->mutex);
    f.send->set_outcome = sf::DefaultTargetOutcome::NotPaired;
  }
  f.click("default-target:" + kB);
  // The warning has to be logged before the rebuild, because the rebuild is what this test waits
  // for before it searches the log.
  ASSERT_TRUE(eventually([&] { return f.tray->forced() == 3; }));
  const auto warned = logs.find("the default target could not be changed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "quillmar_desktop::tray");
}

TEST(TrayActions, SendFileWhileTheEngineIsNotRunningOnlyRaisesTheWindow) {
  TrayFixture f;
  f.use_real_flow();
  f.click("send-file");
  // The raised window shows that the task has reached its decision; the zero counts below would
  // prove little before that.
  ASSERT_TRUE(eventually([&] { return f.shell->shows() == 1; }));
  EXPECT_EQ(f.shell->pickers(), 0);
  EXPECT_TRUE(f.shell->events().empty());
}

TEST(TrayActions, SendFileWhileTheFlowIsBusyAnswersSendBusy) {
  struct Case {
    const char* name;
    std::vector<model::PeerView> peers;
    const char* first_event;
  };
  // One reachable peer leads to a countdown, two lead to a choice, and either state has to block a
  // further send.
  const std::vector<Case> cases = {
      {"a send counts down", {peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)}, "send-pending"},
      {"a choice is open",
       {peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct),
        peer('b', ipc::PeerStatus::Trusted, ipc::LinkState::Relay)},
       "send-choose"},
  };
  for (const auto& c : cases) {
    TrayFixture f;
    auto flow = f.use_real_flow();
    f.set_phase_running_with(c.peers);
    // Run to its end before the click, so the flow is certainly busy by then. The first event
    // confirms which state it is in.
    weftline_async::block_on(f.rt.executor(), flow->start_send(f.app, {"/d/a.txt"}, std::nullopt, 0));
    ASSERT_EQ(f.shell->events().size(), 1u) << c.name;
    EXPECT_EQ(f.shell->events()[0].first, c.first_event) << c.name;
    // Starting the send may have raised the window already, so the count is compared with this
    // value and not with zero.
    const int shows = f.shell->shows();

    f.click("send-to:" + kA);
    ASSERT_TRUE(eventually([&] { return f.shell->events().size() == 2; })) << c.name;
    EXPECT_EQ(f.shell->events()[1], (Events::value_type{"send-busy", "null"})) << c.name;
    EXPECT_TRUE(eventually([&] { return f.shell->shows() == shows + 1; })) << c.name;
    EXPECT_EQ(f.shell->pickers(), 0) << c.name;
    // A refused click must not leave the picking flag set, or the flow would look busy from then
    // on.
    EXPECT_FALSE(flow->picking()) << c.name;
  }
}

TEST(TrayActions, TwoQuickClicksOpenOnePickerWhoseFilesAreSent) {
  TrayFixture f;
  auto flow = f.use_real_flow();
  f.set_phase_running_with({peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)});
  // Keeps the first picker open, so the second click surely arrives while a pick is under way.
  f.shell->hold_file_pickers();
  f.click("send-file");
  f.click("send-file");
  // The clicks run as separate tasks, so either may win the picker; what counts is that one opens
  // it and the other is told "send-busy".
  ASSERT_TRUE(eventually([&] { return f.shell->pickers() == 1 && !f.shell->events().empty(); }));
  EXPECT_EQ(f.shell->events(), (Events{{"send-busy", "null"}}));
  // The window is raised after the event reaches the page, so it may lag behind it here.
  EXPECT_TRUE(eventually([&] { return f.shell->shows() == 1; }));

  // The chosen file goes to the flow without a target: it counts down to the only peer.
  ASSERT_TRUE(f.shell->close_held_file_picker({"/d/a.txt"}));
  ASSERT_TRUE(eventually([&] { return f.shell->events().size() == 2; }));
  // The event carries the bare file name and not the path, with id 1 for the first send of this
  // flow and a countdown of 5 seconds.
  EXPECT_EQ(f.shell->events()[1],
            (Events::value_type{"send-pending",
                                R"({"id":1,"peerId":")" + kA + R"(","files":1,"firstName":"a.txt","seconds":5})"}));
  EXPECT_FALSE(flow->picking());

  // The item of one peer passes that peer on: a sendable target goes out at once.
  f.click("cancel-send");
  // The cancel just before is needed: a running countdown would turn this click into "send-busy"
  // and no picker would open.
  f.click("send-to:" + kA);
  ASSERT_TRUE(eventually([&] { return f.shell->pickers() == 2; }));
  ASSERT_TRUE(f.shell->close_held_file_picker({"/d/b.txt"}));
  // The virtual clock is not advanced in this test, so a request that arrives here cannot have
  // waited for a countdown.
  auto asked = f.take<bridge::request::Transfers>();
  ASSERT_TRUE(asked);
  const auto* request = std::get_if<bridge::transfers::Send>(&asked->request);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->peer_id, kA);
  EXPECT_EQ(request->path, "/d/b.txt");
  asked->reply.send(bridge::TransferAnswer{});
  ASSERT_TRUE(eventually([&] { return f.shell->events().back().first == "send-done"; }));
}

TEST(TrayActions, APickerClosedWithoutAChoiceChangesNothing) {
  TrayFixture f;
  auto flow = f.use_real_flow();
  f.set_phase_running_with({peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)});
  f.click("send-file");
  ASSERT_TRUE(eventually([&] { return f.shell->pickers() == 1; }));
  ASSERT_TRUE(eventually([&] { return !flow->picking(); }));  // set before the picker opened
  // A second round proves that closing the first picker really let go of the flag; otherwise this
  // click would add a "send-busy" event.
  f.click("send-file");
  ASSERT_TRUE(eventually([&] { return f.shell->pickers() == 2 && !flow->picking(); }));
  EXPECT_TRUE(f.shell->events().empty());
  EXPECT_FALSE(flow->has_pending_send());
  EXPECT_TRUE(f.no_request());

  // A task torn down while its picker is open lets go of the flag too.
  f.shell->hold_file_pickers();
  // Spawned directly, as a click keeps no handle that the test could abort.
  auto task = weftline_async::spawn(f.rt.executor(), qd::tray::send_file_task(f.app, std::nullopt));
  ASSERT_TRUE(eventually([&] { return f.shell->pickers() == 3; }));
  EXPECT_TRUE(flow->picking());
  task.abort();
  // Joining first makes sure that the teardown is over before the flag is read. The join reports
  // the abort as an error, so an empty result is the expected one.
  const auto joined = weftline_async::block_on(f.rt.executor(), task.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_aborted());
  EXPECT_FALSE(flow->picking());
}

TEST(TrayActions, CancelSendDropsTheCountdown) {
  TrayFixture f;
  f.click("cancel-send");  // nothing counts down
  auto flow = f.use_real_flow();
  // The real flow with nothing pending must stay silent too, as there is no send whose end could
  // be reported.
  f.click("cancel-send");
  EXPECT_TRUE(f.shell->events().empty());

  f.set_phase_running_with({peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)});
  weftline_async::block_on(f.rt.executor(), flow->start_send(f.app, {"/d/a.txt"}, std::nullopt, 0));
  f.click("cancel-send");
  EXPECT_FALSE(flow->has_pending_send());
  // The countdown is already gone, so a second cancel must not report its end again. That leaves
  // two events: "send-pending" and one "send-ended" with the id of the send.
  f.click("cancel-send");
  const auto events = f.shell->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1], (Events::value_type{"send-ended", "1"}));

  // The app may be without a flow, and the item has to cope with the null pointer.
  f.app.send = nullptr;
  f.click("cancel-send");
  EXPECT_EQ(f.shell->events().size(), 2u);
}

TEST(TrayActions, ClipboardSyncSwitchesOnlyWithSettings) {
  TrayFixture f;
  weftline_log::CaptureSink logs;
  f.click("clipboard-sync");  // no snapshot yet
  auto s = clip_ready();
  // Without settings there is no known state to switch, so this click must neither ask the bridge
  // nor rebuild the tray.
  s.settings.reset();
  f.tray->set_snapshot(s);
  f.click("clipboard-sync");

  f.tray->set_snapshot(clip_ready());
  int forced = 0;
  // `warnings` is the total logged so far, not the number for this call. A failed ASSERT in here
  // leaves the lambda alone; the test goes on after it.
  auto toggle = [&](bridge::ClipboardReply reply, std::size_t warnings) {
    f.click("clipboard-sync");
    auto asked = f.take<bridge::request::Clipboard>();
    ASSERT_TRUE(asked);
    EXPECT_TRUE(std::holds_alternative<bridge::clipboard::ToggleClipboardSync>(asked->request));
    asked->reply.send(std::move(reply));
    ++forced;
    // The tray is rebuilt after a refusal as well as after a success, so its check mark follows
    // the real state and not the click.
    ASSERT_TRUE(eventually([&] { return f.tray->forced() == forced; }));
    EXPECT_EQ(logs.find("the clipboard switch of the tray was refused").size(), warnings);
  };
  toggle(std::unexpected(bridge::ClipboardCommandError{bridge::ClipboardCommandError::Kind::Refused, "E_INTERNAL"}), 1);
  // A success adds no warning, so the total stays at 1.
  toggle(bridge::ClipboardAnswer{}, 1);
  EXPECT_TRUE(f.no_request());

  // A bridge that takes no requests any more counts as a refusal.
  f.close_bridge();
  f.click("clipboard-sync");
  ASSERT_TRUE(eventually([&] { return f.tray->forced() == 3; }));
  EXPECT_EQ(logs.find("the clipboard switch of the tray was refused").size(), 2u);
}

TEST(TrayActions, ClipboardItemWithoutATargetRebuildsTheTray) {
  TrayFixture f;
  using Change = std::function<void(model::EngineSnapshot&, TrayFixture&)>;
  // Each case starts from a snapshot that can send and takes one thing away. A case that failed to
  // rebuild the tray would thus point at a single condition.
  const std::vector<std::pair<const char*, Change>> cases = {
      {"engine starting", [](auto& s, auto&) { s.phase = model::Phase::Starting; }},
      {"sync off", [](auto& s, auto&) { s.settings->clipboard_sync = false; }},
      {"no settings", [](auto& s, auto&) { s.settings.reset(); }},
      {"mode none", [](auto& s, auto&) { s.clipboard->mode = ipc::ClipboardMode::None; }},
      {"no clipboard information", [](auto& s, auto&) { s.clipboard.reset(); }},
      {"no default peer", [](auto&, auto& fx) { fx.set_default(std::nullopt); }},
      {"default offline", [](auto& s, auto&) { s.peers[0].link = ipc::LinkState::Connecting; }},
      {"default not trusted", [](auto& s, auto&) { s.peers[0].state = ipc::PeerStatus::NeedsRepair; }},
      {"default not listed", [](auto&, auto& fx) { fx.set_default(kB); }},
      {"\"Send to\" off for the default", [](auto& s, auto&) { s.peers[0].policy.clip_send = false; }},
  };
  f.set_default(kA);
  f.click("send-clipboard");  // no snapshot yet
  // Read without polling: when there is nothing to send to, the rebuild is done before the click
  // returns.
  EXPECT_EQ(f.tray->forced(), 1);
  int forced = 1;
  for (const auto& [name, change] : cases) {
    // Some cases clear or change the default peer, so it is put back before each one.
    f.set_default(kA);
    auto s = clip_ready();
    change(s, f);
    f.tray->set_snapshot(s);
    f.click("send-clipboard");
    EXPECT_EQ(f.tray->forced(), ++forced) << name;
    // Giving up must leave the busy flag down, or the item would stay dead for later clicks.
    EXPECT_FALSE(f.tray->clip_now_busy.load()) << name;
  }
  // The same snapshot with nothing taken away sends.
  f.set_default(kA);
  f.tray->set_snapshot(clip_ready());
  f.click("send-clipboard");
  // A click that does send leaves the tray as it is; the rebuild is for the case where the menu
  // offered something it could not do.
  EXPECT_EQ(f.tray->forced(), forced);
  auto asked = f.take_clip_now();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(f.no_request());
  asked->reply.send(bridge::ClipboardAnswer{bridge::SendCurrentAnswer{}});
  EXPECT_EQ(f.notifier->answers(1), std::vector<std::string>{"Clipboard sent"});
}

TEST(TrayActions, ClipNowTellsEachReply) {
  using Kind = bridge::ClipboardCommandError::Kind;
  // A reply, or none when the reply slot is dropped unanswered.
  using MakeReply = std::function<std::optional<bridge::ClipboardReply>()>;
  auto outcome = [](std::uint8_t kind) -> MakeReply {
    return [kind]() -> std::optional<bridge::ClipboardReply> {
      bridge::SendCurrentAnswer a;
      a.outcome = kind;
      return bridge::ClipboardAnswer{a};
    };
  };
  auto error = [](Kind kind, std::string code) -> MakeReply {
    return [kind, code]() -> std::optional<bridge::ClipboardReply> {
      return std::unexpected(bridge::ClipboardCommandError{kind, code});
    };
  };
  const MakeReply not_sent_kind = [] { return std::optional<bridge::ClipboardReply>(bridge::ClipboardAnswer{}); };
  const MakeReply dropped = [] { return std::optional<bridge::ClipboardReply>(); };
  // Outcomes 0 to 4 have a text of their own, while 5 falls to the general one. The refusal code
  // is compared exactly, so a trailing space is enough to lose the "sync is off" text.
  const std::vector<std::pair<MakeReply, std::string>> cases = {
      {outcome(0), "Clipboard sent"},
      {outcome(1), "Clipboard is empty"},
      {outcome(2), "Clipboard text was too large to send"},
      {outcome(3), "The clipboard is not available"},
      {outcome(4), "Clipboard was not delivered to the device"},
      {outcome(5), "Clipboard could not be sent"},
      {error(Kind::Refused, "E_POLICY_DENIED"), "Clipboard sync is off"},
      {error(Kind::Refused, "E_POLICY_DENIED "), "Clipboard could not be sent"},
      {error(Kind::Refused, "E_NOT_PAIRED"), "Clipboard could not be sent"},
      {error(Kind::Disconnected, ""), "Clipboard could not be sent"},
      {not_sent_kind, "Clipboard could not be sent"},
      {dropped, "Clipboard could not be sent"},
  };
  TrayFixture f;
  f.set_default(kA);
  f.tray->set_snapshot(clip_ready());
  // Collects the texts of all cases so far. Comparing the whole list also catches a notification
  // shown twice or late from an earlier case.
  std::vector<std::string> told;
  for (const auto& [make_reply, text] : cases) {
    f.click("send-clipboard");
    auto asked = f.take_clip_now();
    ASSERT_TRUE(asked) << text;
    EXPECT_TRUE(f.tray->clip_now_busy.load()) << text;
    if (auto reply = make_reply()) asked->reply.send(std::move(*reply));
    // For the case without a reply this destroys the slot unanswered, which the task must treat as
    // a failure and not wait out.
    asked.reset();
    told.push_back(text);
    // The item works again after each answer: the flag is down before the notification.
    EXPECT_EQ(f.notifier->answers(told.size()), told);
    EXPECT_FALSE(f.tray->clip_now_busy.load()) << text;
  }
  // No reply rebuilds the tray, not even a refusal, unlike the clipboard switch.
  EXPECT_EQ(f.tray->forced(), 0);
}

TEST(TrayActions, ClipNowWithoutAnAnswerGivesUpAtFifteenSeconds) {
  TrayFixture f;
  f.set_default(kA);
  f.tray->set_snapshot(clip_ready());
  f.click("send-clipboard");
  auto asked = f.take_clip_now();
  ASSERT_TRUE(asked);
  // The timeout must be registered before the clock moves. If the task began to sleep after the
  // advance, its fifteen seconds would count from the later time and the check at the limit would
  // fail.
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.click("send-clipboard");  // one is running: nothing starts
  EXPECT_EQ(f.tray->forced(), 0);

  f.clock->advance(14999ms);
  // At 14999 ms the task is still waiting; the next millisecond makes the 15000 at which it gives
  // up.
  EXPECT_EQ(f.clock->sleepers(), 1u);
  EXPECT_TRUE(f.notifier->answers().empty());
  f.clock->advance(1ms);
  EXPECT_EQ(f.notifier->answers(1), std::vector<std::string>{"No answer: the clipboard may not have been sent"});
  EXPECT_FALSE(f.tray->clip_now_busy.load());
  // The second click left no request behind, so it was really ignored and not queued for later.
  EXPECT_TRUE(f.no_request());
  EXPECT_EQ(f.clock->sleepers(), 0u);
}

TEST(TrayActions, ClipNowLostOnTheWayClearsTheBusyFlag) {
  TrayFixture f;
  // Raised by hand, because the test calls run directly and the click that normally precedes it is
  // skipped. The task is expected to lower it on every way out.
  f.tray->clip_now_busy = true;
  auto task = weftline_async::spawn(f.rt.executor(), qd::tray::clip_now::run(f.app.bridge, f.tray, f.app, kA));
  auto asked = f.take_clip_now();
  ASSERT_TRUE(asked);
  EXPECT_TRUE(f.tray->clip_now_busy.load());
  task.abort();
  const auto joined = weftline_async::block_on(f.rt.executor(), task.join());
  ASSERT_FALSE(joined);
  EXPECT_TRUE(joined.error().is_aborted());
  EXPECT_FALSE(f.tray->clip_now_busy.load());
  // An aborted task tells the user nothing, since neither an answer nor the timeout was reached.
  EXPECT_TRUE(f.notifier->answers().empty());

  // Dropped before it ever ran.
  f.tray->clip_now_busy = true;
  { auto never = qd::tray::clip_now::run(f.app.bridge, f.tray, f.app, kA); }
  // The body of a coroutine that never starts does not run. Lowering the flag must therefore hang
  // on something the call itself creates, such as a parameter kept in the frame, and not on a
  // local made in the body.
  EXPECT_FALSE(f.tray->clip_now_busy.load());
  EXPECT_TRUE(f.no_request());
}

}  // namespace
}  // namespace app_test
