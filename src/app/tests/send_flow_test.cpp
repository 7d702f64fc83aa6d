// The send flow on the virtual clock, with the real bridge channel, and the default target
// with its file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include "app_fixture.hpp"
#include "quillmar_desktop/send_flow/flow.hpp"
#include "temp_dir.hpp"
#include "weftline_log/log.hpp"

namespace app_test {
namespace {

namespace sf = qd::send_flow;
using Events = std::vector<std::pair<std::string, std::string>>;
using Answer = std::pair<std::string, std::string>;

// A file that cannot be opened reads as empty text, so tests about absence ask exists() instead.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Replaces whatever the file held before.
void write_file(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// A save that fails at one step; the others are the real ones.
struct FailingOps final : sf::FileOps {
  // Names the step that fails: "open", "write", "flush", "rename" or "remove". Left empty, each
  // step is the real one.
  std::string fail_at;
  std::expected<weftline_core::detail::Fd, int> open(const std::filesystem::path& p, int flags, mode_t mode) override {
    if (fail_at == "open") return std::unexpected(EACCES);
    return FileOps::open(p, flags, mode);
  }
  std::expected<void, int> write(int fd, std::span<const std::uint8_t> bytes) override {
    if (fail_at == "write") return std::unexpected(ENOSPC);
    return FileOps::write(fd, bytes);
  }
  std::expected<void, int> flush(int fd) override {
    if (fail_at == "flush") return std::unexpected(EIO);
    return FileOps::flush(fd);
  }
  std::expected<void, int> rename(const std::filesystem::path& a, const std::filesystem::path& b) override {
    if (fail_at == "rename") return std::unexpected(EXDEV);
    return FileOps::rename(a, b);
  }
  std::expected<void, int> remove(const std::filesystem::path& p) override {
    // Limited to the target file, so removing another file, such as the temporary one, still works
    // while this failure is on.
    if (fail_at == "remove" && p.filename() == sf::kDefaultTargetFile) return std::unexpected(EACCES);
    return FileOps::remove(p);
  }
};

// The application with the real send flow over a data directory and a recording tray.
struct FlowFixture : AppFixture {
  weftline_core::test_support::TempDir dir;
  // Shared with the store, so a test can set fail_at after the flow has been built.
  std::shared_ptr<FailingOps> ops = std::make_shared<FailingOps>();
  std::shared_ptr<FakeTray> tray = std::make_shared<FakeTray>(true);
  std::shared_ptr<sf::Flow> flow;

  // `initial` is only handed to the store. The fixture writes no file for it, so a test that needs
  // the matching file writes it itself.
  explicit FlowFixture(sf::DefaultTarget initial = {}) {
    flow = std::make_shared<sf::Flow>(std::make_shared<sf::DefaultTargetStore>(dir.path(), std::move(initial), ops));
    app.send = flow;
    app.tray = tray;
  }
  std::filesystem::path file() const { return dir.path() / sf::kDefaultTargetFile; }

  // Waits (in real time, only as a hang guard) until `n` events were emitted.
  Events events(std::size_t n) {
    const auto until = std::chrono::steady_clock::now() + kHangGuard;
    while (shell->events().size() < n && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
    // After a timeout this returns what there is, and the caller's comparison then fails and shows
    // the events.
    return shell->events();
  }
  // Stages a drop and starts its send as the page does.
  void drop(std::filesystem::path file) {
    // The drop must be staged under its id before the command runs, since the command names the
    // drop by that id and carries no paths.
    const auto id = app.staging->next_id();
    app.staging->set_drop({id, {std::move(file)}});
    EXPECT_EQ(call("send_dropped_start", R"({"dropId":)" + std::to_string(id) + R"(,"folders":0})"),
              (Answer{"resolve", "null"}));
  }
  // One trusted peer online, "a.txt" dropped, its countdown asleep.
  void count_down_to_a() {
    set_phase_running_with({peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)});
    drop("/d/a.txt");
    // The clock may be advanced only once the countdown is asleep on it. An earlier advance would
    // pass before its deadline was set.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
  }
  void start(std::filesystem::path file, std::optional<std::string> target) {
    // Blocks until start_send has finished. A send that goes out waits for its answer, so tests
    // with a reachable explicit target run this through std::async and answer from their own
    // thread.
    weftline_async::block_on(rt.executor(), flow->start_send(app, {std::move(file)}, std::move(target), 0));
  }
  // Takes the next Send, checks its file and answers it.
  void answer_send(const std::string& name, bridge::TransferReply reply = bridge::TransferAnswer{}) {
    // Takes the request off the bridge channel, so a later no_request() shows that nothing beyond
    // the expected sends was asked for.
    auto asked = take<bridge::request::Transfers>();
    ASSERT_TRUE(asked);
    auto* request = std::get_if<bridge::transfers::Send>(&asked->request);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->path.filename(), name);
    asked->reply.send(std::move(reply));
  }
};

const std::string kA = peer_id('a');
const std::string kB = peer_id('b');
// The payload for the first id a fresh flow hands out, which is why tests that start with
// count_down_to_a() all expect 1.
const std::string kPendingA = R"({"id":1,"peerId":")" + kA + R"(","files":1,"firstName":"a.txt","seconds":5})";
const std::string kDoneOne = R"({"sent":1,"folders":0,"failed":[],"failedTotal":0})";

TEST(SendFlow, CountsDownFiveSecondsThenSends) {
  FlowFixture f;
  f.count_down_to_a();
  EXPECT_EQ(f.shell->events(), (Events{{"send-pending", kPendingA}}));
  EXPECT_EQ(f.tray->views().back().pending_name, "peer a");  // "Cancel sending to peer a"
  EXPECT_TRUE(f.flow->has_pending_send());

  // One millisecond short of the deadline the countdown must still be asleep; 4999 + 1 = 5000 ms
  // then wakes it.
  f.clock->advance(4999ms);
  EXPECT_EQ(f.clock->sleepers(), 1u);
  f.clock->advance(1ms);
  f.answer_send("a.txt");
  const auto last = R"({"defaultPeer":null,"lastUsed":")" + kA + R"("})";
  // The order matters as well: the countdown is closed first, then the last used peer is
  // announced, and the report comes last.
  EXPECT_EQ(f.events(4), (Events{{"send-pending", kPendingA},
                                 {"send-ended", "1"},
                                 {"default-target-changed", last},
                                 {"send-done", kDoneOne}}));
  // A successful send stores only last_used. A default that was never set is left out of the file
  // instead of being written as null.
  EXPECT_EQ(read_file(f.file()), R"({"last_used":")" + kA + R"("})");
  EXPECT_FALSE(f.tray->views().back().pending_name);
  EXPECT_EQ(f.tray->views().back().last_used, kA);
  EXPECT_EQ(f.shell->shows(), 0);  // a clean report does not raise the window
  EXPECT_TRUE(f.no_request());
}

TEST(SendFlow, CancelAtThreeSecondsSendsNothing) {
  FlowFixture f;
  f.count_down_to_a();
  f.clock->advance(3s);
  // A cancel with an id that does not match still resolves, but leaves the countdown alone. The
  // single "send-ended" below comes from the second call.
  EXPECT_EQ(f.call("send_cancel", R"({"id":7})"), (Answer{"resolve", "null"}));  // another id: nothing
  EXPECT_EQ(f.call("send_cancel", R"({"id":1})"), (Answer{"resolve", "null"}));
  EXPECT_EQ(f.shell->events(), (Events{{"send-pending", kPendingA}, {"send-ended", "1"}}));
  EXPECT_FALSE(f.flow->has_pending_send());

  // A new send while the cancelled countdown still sleeps: that one wakes at 5 s and leaves
  // the new one alone, which goes out at 8 s.
  f.drop("/d/b.txt");
  // Cancelling does not end the old sleep, so there are two sleepers: the first due at 5 s and the
  // new one, started at 3 s, due at 3 + 5 = 8 s.
  ASSERT_TRUE(f.clock->wait_for_sleepers(2));
  // Moves the clock from 3 s to 5 s, where only the cancelled countdown wakes. The next step
  // reaches 8 s.
  f.clock->advance(2s);
  f.clock->advance(3s);
  f.answer_send("b.txt");
  // Six in all: two from the cancelled countdown, one "send-pending" for b.txt and the three that
  // close its send.
  const auto events = f.events(6);
  EXPECT_EQ(events[2].first, "send-pending");
  // Ids are not reused after a cancel.
  EXPECT_EQ(parsed(events[2].second)["id"], 2);
  EXPECT_EQ((Events{events.begin() + 3, events.end()}),
            (Events{{"send-ended", "2"},
                    {"default-target-changed", R"({"defaultPeer":null,"lastUsed":")" + kA + R"("})"},
                    {"send-done", kDoneOne}}));
  EXPECT_TRUE(f.no_request());
}

TEST(SendFlow, TargetGoingOfflineDuringCountdownAsksForAnother) {
  FlowFixture f;
  f.count_down_to_a();
  f.clock->advance(4s);
  // Goes offline at 4 s, while the countdown still runs. The target is looked at again at 5 s, so
  // the start having been fine is not enough.
  f.set_phase_running_with({peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Offline)});
  f.clock->advance(1s);
  // The choice gets a new id, 2, from the same counter, and "send-ended" closes id 1 before it is
  // offered.
  EXPECT_EQ(f.events(3), (Events{{"send-pending", kPendingA},
                                 {"send-ended", "1"},
                                 {"send-choose", R"({"id":2,"files":1,"firstName":"a.txt"})"}}));
  EXPECT_EQ(f.shell->shows(), 1);
  // The files must survive the move from countdown to choice, or the user would pick a peer for
  // nothing.
  auto choice = f.flow->take_choice(2);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->files, (std::vector<std::filesystem::path>{"/d/a.txt"}));
  EXPECT_TRUE(f.no_request());
}

TEST(SendFlow, ExplicitTargetSendsAtOnceDuringACountdown) {
  FlowFixture f;
  f.count_down_to_a();
  // The send blocks until answer_send() replies, so it needs a thread of its own.
  auto sent = std::async(std::launch::async, [&] { f.start("/d/b.txt", kA); });
  f.answer_send("b.txt");
  sent.get();
  const auto events = f.events(3);
  // Only the first and last events are compared. No "send-ended" may be needed for the explicit
  // send, as it never had a countdown.
  EXPECT_EQ(events.front(), (Events::value_type{"send-pending", kPendingA}));
  EXPECT_EQ(events.back(), (Events::value_type{"send-done", kDoneOne}));
  EXPECT_TRUE(f.flow->has_pending_send());  // the countdown runs on

  // An explicit target that cannot take it now: the user picks one.
  f.start("/d/c.txt", kB);
  // b is not among the peers, so the send turns into a choice. Its id is 2, because the countdown
  // took 1 and the explicit send took none.
  EXPECT_EQ(f.shell->events().back(), (Events::value_type{"send-choose", R"({"id":2,"files":1,"firstName":"c.txt"})"}));
}

TEST(SendFlow, SimultaneousStartsGiveOneCountdownAndOneBusy) {
  FlowFixture f;
  f.set_phase_running_with({peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Relay)});
  // Both starts run on the executor and either may win, so the test depends on the pair of results
  // and not on which task got which.
  auto one = weftline_async::spawn(f.rt.executor(), f.flow->start_send(f.app, {"/d/a.txt"}, std::nullopt, 0));
  auto two = weftline_async::spawn(f.rt.executor(), f.flow->start_send(f.app, {"/d/a.txt"}, std::nullopt, 0));
  (void)weftline_async::block_on(f.rt.executor(), one.join());
  (void)weftline_async::block_on(f.rt.executor(), two.join());
  auto events = f.shell->events();
  // Sorting removes the race from the comparison: "send-busy" comes before "send-pending" by name.
  std::ranges::sort(events);
  EXPECT_EQ(events, (Events{{"send-busy", "null"}, {"send-pending", kPendingA}}));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  // The start that was turned away must not leave a countdown of its own behind.
  EXPECT_EQ(f.clock->sleepers(), 1u);
}

TEST(SendFlow, ChoicesTurnAwayASecondChoiceAndShareTheIdCounter) {
  FlowFixture f;
  // With two trusted peers and no default there is no obvious target, so each start without one
  // asks the user.
  f.set_phase_running_with({peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct),
                            peer('b', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)});
  f.start("/d/a.txt", std::nullopt);
  f.start("/d/b.txt", std::nullopt);
  EXPECT_EQ(f.shell->events(),
            (Events{{"send-choose", R"({"id":1,"files":1,"firstName":"a.txt"})"}, {"send-busy", "null"}}));
  // Both the choice and the busy notice raise the window.
  EXPECT_EQ(f.shell->shows(), 2);
  // Asking with the wrong id returns nothing and must leave the open choice in place, as the next
  // line checks.
  EXPECT_FALSE(f.flow->take_choice(2));
  EXPECT_TRUE(f.flow->has_choice());
  // An explicit target is sent to while the choice stays open.
  auto sent = std::async(std::launch::async, [&] { f.start("/d/c.txt", kA); });
  f.answer_send("c.txt");
  sent.get();
  EXPECT_TRUE(f.flow->has_choice());
  // The choice still answers to id 1, even after a busy start and an explicit send.
  EXPECT_EQ(f.call("send_choose_discard", R"({"id":1})"), (Answer{"resolve", "null"}));
  EXPECT_FALSE(f.flow->has_choice());
}

TEST(SendFlow, FailedPairsRaiseTheWindowAndKeepTheLastUsedPeer) {
  FlowFixture f;
  f.set_phase_running_with({peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)});
  auto sent = std::async(std::launch::async, [&] { f.start("/d/a.txt", kA); });
  f.answer_send("a.txt",
                std::unexpected(bridge::TransferCommandError{bridge::TransferCommandError::Kind::Unavailable, {}}));
  sent.get();
  // Exactly one event: with nothing sent, no "default-target-changed" may appear.
  ASSERT_EQ(f.shell->events().size(), 1u);
  EXPECT_EQ(f.shell->events()[0].first, "send-done");
  EXPECT_EQ(parsed(f.shell->events()[0].second)["failedTotal"], 1);
  // A report with failures raises the window, unlike a clean one.
  EXPECT_EQ(f.shell->shows(), 1);
  EXPECT_FALSE(f.flow->default_target().last_used);
  // No file is made either, since there was no new value to save.
  EXPECT_FALSE(std::filesystem::exists(f.file()));
}

// A default, when set, is the only candidate. Without one, the peer must be the single trusted
// one. In both cases it has to be reachable, directly or by relay, and the engine has to be
// running.
TEST(SendFlow, EffectiveTarget) {
  using ipc::LinkState;
  using ipc::PeerStatus;
  const auto a_on = peer('a', PeerStatus::Trusted, LinkState::Direct);
  const auto a_relay = peer('a', PeerStatus::Trusted, LinkState::Relay);
  const auto a_off = peer('a', PeerStatus::Trusted, LinkState::Offline);
  const auto a_connecting = peer('a', PeerStatus::Trusted, LinkState::Connecting);
  const auto b_on = peer('b', PeerStatus::Trusted, LinkState::Direct);
  // Reachable but revoked: in the first case it must not count as a second peer and so hide a.
  const auto c_revoked = peer('c', PeerStatus::Revoked, LinkState::Direct);
  struct Case {
    const char* what;
    std::vector<model::PeerView> peers;
    std::optional<std::string> default_peer;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"the only trusted peer, online", {a_on, c_revoked}, std::nullopt, kA},
      {"the only trusted peer, relayed", {a_relay}, std::nullopt, kA},
      {"the only trusted peer, offline", {a_off}, std::nullopt, std::nullopt},
      {"the only trusted peer, connecting", {a_connecting}, std::nullopt, std::nullopt},
      {"two trusted peers", {a_on, b_on}, std::nullopt, std::nullopt},
      {"the default, online", {a_on, b_on}, kB, kB},
      {"the default offline never falls back", {a_off, b_on}, kA, std::nullopt},
      {"a default not listed", {b_on}, kA, std::nullopt},
  };
  for (const auto& c : cases) {
    model::EngineSnapshot s;
    s.phase = model::Phase::Running;
    s.peers = c.peers;
    // The failure text names the case, as all of them share this line.
    EXPECT_EQ(sf::effective_target(s, c.default_peer), c.want) << c.what;
    // The same peers and default are tried again with the engine not running, where even the cases
    // that gave a target must give none.
    s.phase = model::Phase::Starting;
    EXPECT_EQ(sf::effective_target(s, c.default_peer), std::nullopt) << c.what << " (not running)";
  }
}

TEST(DefaultTarget, FileFollowsTheRecordByteForByte) {
  FlowFixture f;
  f.snapshot->change([&](model::EngineSnapshot& s) {  // not running: setting does not look at the phase
    s.peers = {peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Offline),
               peer('b', ipc::PeerStatus::Trusted, ipc::LinkState::Direct),
               peer('c', ipc::PeerStatus::Revoked, ipc::LinkState::Direct)};
  });
  // `id` is inserted as raw JSON, so callers quote real ids themselves and can also pass null.
  const auto set = [&](const std::string& id) { return f.call("default_target_set", R"({"peerId":)" + id + "}"); };
  // Thirty-two capital A's are not accepted as an id at all ("invalid"), whereas a well-formed id
  // of a revoked peer is "notPaired".
  EXPECT_EQ(set("\"" + std::string(32, 'A') + "\""), (Answer{"object", R"({"error":"invalid"})"}));
  EXPECT_EQ(set("\"" + peer_id('c') + "\""), (Answer{"object", R"({"error":"notPaired"})"}));
  EXPECT_EQ(set("null"), (Answer{"resolve", "null"}));  // already none: nothing happens
  EXPECT_TRUE(f.shell->events().empty());

  EXPECT_EQ(set("\"" + kA + "\""), (Answer{"resolve", "null"}));
  EXPECT_EQ(read_file(f.file()), R"({"peer_id":")" + kA + R"("})");
  // Setting the same peer again resolves but emits nothing, hence the single event below.
  EXPECT_EQ(set("\"" + kA + "\""), (Answer{"resolve", "null"}));
  EXPECT_EQ(f.shell->events(),
            (Events{{"default-target-changed", R"({"defaultPeer":")" + kA + R"(","lastUsed":null})"}}));
  EXPECT_EQ(f.tray->views().back().default_peer, kA);

  // The last argument is how many files were sent. Zero must not change the last used peer, one
  // does.
  weftline_async::block_on(f.rt.executor(), f.flow->record_last_used(f.app, kB, 0));  // nothing sent
  EXPECT_EQ(f.shell->events().size(), 1u);
  weftline_async::block_on(f.rt.executor(), f.flow->record_last_used(f.app, kB, 1));
  // The comparison is exact, so the member order counts: last_used comes before peer_id.
  EXPECT_EQ(read_file(f.file()), R"({"last_used":")" + kB + R"(","peer_id":")" + kA + R"("})");

  EXPECT_EQ(set("null"), (Answer{"resolve", "null"}));
  // Clearing the default leaves last_used alone, and the file is rewritten without peer_id.
  EXPECT_EQ(read_file(f.file()), R"({"last_used":")" + kB + R"("})");
  // The engine forgets b: pruned while running, the file goes with the last value.
  f.set_phase_running_with({});
  f.flow->prune_default_target(f.app, f.snapshot->snapshot());
  // The fourth event: setting a, recording b and clearing the default gave the first three.
  EXPECT_EQ(f.events(4).back(),
            (Events::value_type{"default-target-changed", R"({"defaultPeer":null,"lastUsed":null})"}));
  // With both values gone the file is removed, not left holding an empty object.
  EXPECT_FALSE(std::filesystem::exists(f.file()));
  EXPECT_FALSE(std::filesystem::exists(f.dir.path() / sf::kDefaultTargetTemp));
}

TEST(DefaultTarget, PrunedOnlyWhileRunning) {
  // a is the default and b the last used peer.
  FlowFixture f({kA, kB});
  model::EngineSnapshot s;
  // The peer list is still empty here, so pruning in these phases would wrongly drop both ids. The
  // single event expected below shows that it did not.
  for (auto phase : {model::Phase::Starting, model::Phase::Failed}) {
    s.phase = phase;
    f.flow->prune_default_target(f.app, s);
  }
  s.phase = model::Phase::Running;
  // a goes because it is revoked; b stays, since being offline is no reason to forget a trusted
  // peer.
  s.peers = {peer('a', ipc::PeerStatus::Revoked, ipc::LinkState::Offline),
             peer('b', ipc::PeerStatus::Trusted, ipc::LinkState::Offline)};
  f.flow->prune_default_target(f.app, s);
  EXPECT_EQ(f.events(1), (Events{{"default-target-changed", R"({"defaultPeer":null,"lastUsed":")" + kB + R"("})"}}));
  EXPECT_EQ(read_file(f.file()), R"({"last_used":")" + kB + R"("})");
}

TEST(DefaultTarget, LoadingRules) {
  weftline_core::test_support::TempDir dir;
  const auto file = dir.path() / sf::kDefaultTargetFile;
  const std::string both = R"({"last_used":")" + kB + R"(","peer_id":")" + kA + R"("})";
  struct Case {
    const char* what;
    std::string text;
    sf::DefaultTarget want;
  };
  // The size limit is inclusive: trailing spaces up to 1024 bytes still load, while one more byte
  // discards the same valid object. Bad JSON or UTF-8 discards everything, even beside a good id.
  // Within a valid object each member stands alone: the bad peer_id is dropped, the good last_used
  // is kept and the unknown "z" is ignored.
  const std::vector<Case> cases = {
      {"both", both, {kA, kB}},
      {"padded to 1024 bytes", both + std::string(1024 - both.size(), ' '), {kA, kB}},
      {"1025 bytes", both + std::string(1025 - both.size(), ' '), {}},
      {"not an object", "[\"" + kA + "\"]", {}},
      {"not JSON", "{\"peer_id\":", {}},
      {"not UTF-8", "{\"x\":\"\xff\",\"peer_id\":\"" + kA + "\"}", {}},
      {"member by member",
       R"({"peer_id":")" + std::string(32, 'A') + R"(","last_used":")" + kB + R"(","z":1})",
       {std::nullopt, kB}},
      {"wrong type", R"({"peer_id":7,"last_used":null})", {}},
  };
  for (const auto& c : cases) {
    write_file(file, c.text);
    EXPECT_EQ(sf::load_default_target(dir.path()), c.want) << c.what;
  }
  std::filesystem::remove(file);
  // A missing file and a missing folder both mean that nothing is set.
  EXPECT_EQ(sf::load_default_target(dir.path()), sf::DefaultTarget{});
  EXPECT_EQ(sf::load_default_target(std::nullopt), sf::DefaultTarget{});
  // A FIFO in its place does not block and gives nothing.
  ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
  // A plain open for reading would wait here for a writer that never comes, and the test would
  // hang.
  EXPECT_EQ(sf::load_default_target(dir.path()), sf::DefaultTarget{});
}

TEST(DefaultTarget, FailedSavesKeepTheOldValueAndLeaveNoTemporaryFile) {
  const std::string old_text = R"({"peer_id":")" + kA + R"("})";
  for (const char* step : {"open", "write", "flush", "rename"}) {
    // A fresh fixture for each step, so that one failure cannot colour the next.
    FlowFixture f({kA, std::nullopt});
    write_file(f.file(), old_text);
    // b has to be a trusted peer, otherwise the command would be refused before it reached the
    // save.
    f.snapshot->change(
        [&](model::EngineSnapshot& s) { s.peers = {peer('b', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)}; });
    f.ops->fail_at = step;
    EXPECT_EQ(f.call("default_target_set", R"({"peerId":")" + kB + R"("})"),
              (Answer{"object", R"({"error":"unavailable"})"}))
        << step;
    // This call has no result to report the failure through, so the checks below show that it
    // changed nothing.
    weftline_async::block_on(f.rt.executor(), f.flow->record_last_used(f.app, kB, 1));
    EXPECT_EQ(f.flow->default_target(), (sf::DefaultTarget{kA, std::nullopt})) << step;
    EXPECT_EQ(read_file(f.file()), old_text) << step;
    // For "write", "flush" and "rename" the temporary file already exists when the step fails, so
    // the save has to remove it again.
    EXPECT_FALSE(std::filesystem::exists(f.dir.path() / sf::kDefaultTargetTemp)) << step;
    EXPECT_TRUE(f.shell->events().empty()) << step;
  }
}

TEST(DefaultTarget, AFailedRemovalWarnsAndClearsAnyway) {
  // Only one value is set, so clearing it leads to removing the file, which is the step made to
  // fail.
  FlowFixture f({kA, std::nullopt});
  const std::string old_text = R"({"peer_id":")" + kA + R"("})";
  write_file(f.file(), old_text);
  f.ops->fail_at = "remove";
  // Has to exist before the command, as it captures what is logged while it is in place.
  weftline_log::CaptureSink logs;
  EXPECT_EQ(f.call("default_target_set", R"({"peerId":null})"), (Answer{"resolve", "null"}));
  const auto warned = logs.find("the default target could not be removed from its file");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].target, "quillmar_desktop::send_flow");
  // Unlike a failed save, which keeps the old value, a failed removal still clears the record and
  // announces it.
  EXPECT_EQ(f.flow->default_target(), sf::DefaultTarget{});
  EXPECT_EQ(f.shell->events(), (Events{{"default-target-changed", R"({"defaultPeer":null,"lastUsed":null})"}}));
  // The old text is still on disk, which confirms that the removal really failed.
  EXPECT_EQ(read_file(f.file()), old_text);
}

TEST(DefaultTarget, ALinkAtTheTemporaryNameFailsTheSave) {
  weftline_core::test_support::TempDir dir;
  const auto victim = dir.path() / "victim";
  write_file(victim, "untouched");
  // Planted where the save puts its temporary file. Following the link would overwrite the victim,
  // so the save must fail instead.
  std::filesystem::create_symlink(victim, dir.path() / sf::kDefaultTargetTemp);
  sf::FileOps ops;
  EXPECT_FALSE(sf::save_default_target(dir.path(), {kA, std::nullopt}, ops));
  EXPECT_EQ(read_file(victim), "untouched");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / sf::kDefaultTargetFile));
  // Ids that fail the check touch nothing; without a folder nothing is needed.
  EXPECT_FALSE(sf::save_default_target(dir.path(), {"not a peer id", std::nullopt}, ops));
  // The same malformed id succeeds without a folder, so the missing folder is decided before the
  // ids are checked.
  EXPECT_TRUE(sf::save_default_target(std::nullopt, {"not a peer id", std::nullopt}, ops));
}

// A flush that waits until the test lets it go.
struct HeldFlush final : sf::FileOps {
  // A promise can be set only once, so an object of this type serves a single flush.
  std::promise<void> reached, release;
  // Built from `release`, which must therefore be declared before it.
  std::shared_future<void> released = release.get_future().share();
  std::expected<void, int> flush(int fd) override {
    reached.set_value();
    released.wait();
    return FileOps::flush(fd);
  }
};

TEST(DefaultTarget, ReadersNeverWaitForAFlush) {
  AppFixture f;
  weftline_core::test_support::TempDir dir;
  auto ops = std::make_shared<HeldFlush>();
  auto flow =
      std::make_shared<sf::Flow>(std::make_shared<sf::DefaultTargetStore>(dir.path(), sf::DefaultTarget{}, ops));
  f.app.send = flow;
  f.snapshot->change(
      [&](model::EngineSnapshot& s) { s.peers = {peer('a', ipc::PeerStatus::Trusted, ipc::LinkState::Direct)}; });
  auto set = f.invoke("default_target_set", R"({"peerId":")" + kA + R"("})");
  // Waits until the save is really inside its flush. Reading earlier could pass without any save
  // in progress.
  ASSERT_EQ(ops->reached.get_future().wait_for(kHangGuard), std::future_status::ready);
  // The save is held in its flush; the record and the tray's view are read meanwhile.
  EXPECT_EQ(flow->default_target(), sf::DefaultTarget{});
  EXPECT_FALSE(flow->tray_view().default_peer);
  ops->release.set_value();
  // The command answers after the save has finished, so the new default can be read straight away.
  EXPECT_EQ(set->wait(), (Answer{"resolve", "null"}));
  EXPECT_EQ(flow->default_target().default_peer, kA);
}

}  // namespace
}  // namespace app_test
