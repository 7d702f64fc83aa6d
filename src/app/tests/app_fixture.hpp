// The application as the commands see it, without GTK: a recording shell, recording fakes of
// the send flow and the update notice, and the real bridge channel whose requests the test
// takes and answers itself.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "quillmar_desktop/app.hpp"
#include "quillmar_desktop/commands/dispatcher.hpp"
#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/seams.hpp"
#include "quillmar_desktop/transfer_ui/staging.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"

namespace app_test {

namespace qd = quillmar_desktop;
namespace bridge = qd::engine_bridge;
namespace model = bridge::model;
namespace ipc = weftline_protocol::ipc;
using namespace std::chrono_literals;

// Long enough never to fire on a loaded machine; only a hang ends there.
inline constexpr auto kHangGuard = 60s;

// One character 32 times, so ids are easy to tell apart; with a letter from 'a' to 'f' the result
// is also 16 bytes of lowercase hex.
inline std::string peer_id(char c) { return std::string(32, c); }

// Stands in for the window and the dialogs. Commands may call it from the run time's threads while
// the test reads it, so mutex_ guards every field but focused_, which is atomic.
class RecordingShell final : public qd::ShellPort {
 public:
  // Always reports true, so a command's handling of a failed emit is not reached through this
  // shell.
  bool emit(std::string_view event, std::string payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), std::move(payload));
    return true;
  }
  void show_main_window() override {
    std::lock_guard lock(mutex_);
    ++shows_;
  }
  void hide_main_window() override {}
  bool main_window_focused() const override { return focused_.load(); }
  void set_focused(bool focused) { focused_.store(focused); }
  void request_exit() override {
    std::lock_guard lock(mutex_);
    ++exits_;
  }
  void pick_files(std::function<void(std::vector<std::filesystem::path>)> done) override {
    // The answer is picked under the lock but handed over after it is released: `done` may call
    // back into this shell, and std::mutex cannot be locked twice by one thread.
    std::vector<std::filesystem::path> answer;
    {
      std::lock_guard lock(mutex_);
      ++pickers_;
      // Holding comes before the scripted answers: the callback is parked, `done` is not called
      // yet and files_ keeps its entries. The dialog is counted in pickers_ all the same.
      if (hold_files_) {
        held_files_.push_back(std::move(done));
        return;
      }
      // With nothing scripted `answer` stays an empty vector, which is how a cancelled file dialog
      // looks to the caller.
      if (!files_.empty()) {
        answer = std::move(files_.front());
        files_.pop_front();
      }
    }
    done(std::move(answer));
  }
  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override {
    // Stays nullopt for a cancelled dialog. A scripted nullopt gives the same answer but uses up
    // one entry of the queue. hold_file_pickers has no effect on folder dialogs.
    std::optional<std::filesystem::path> answer;
    {
      std::lock_guard lock(mutex_);
      ++pickers_;
      if (!folders_.empty()) {
        answer = std::move(folders_.front());
        folders_.pop_front();
      }
    }
    done(std::move(answer));
  }
  std::optional<std::filesystem::path> data_dir() const override { return std::nullopt; }

  // The next dialogs' answers; a dialog with nothing scripted is cancelled.
  void script_files(std::vector<std::filesystem::path> files) {
    std::lock_guard lock(mutex_);
    files_.push_back(std::move(files));
  }
  void script_folder(std::optional<std::filesystem::path> folder) {
    std::lock_guard lock(mutex_);
    folders_.push_back(std::move(folder));
  }
  // File dialogs stay open until `close_held_file_picker` answers the oldest one.
  void hold_file_pickers() {
    std::lock_guard lock(mutex_);
    // Nothing sets this back, so file dialogs opened after one was closed are held too.
    hold_files_ = true;
  }
  // Runs the oldest parked callback on the calling thread, again outside the lock. Returns false
  // and calls nothing when no dialog is held, so a test can tell that the command has not opened
  // its dialog yet.
  bool close_held_file_picker(std::vector<std::filesystem::path> files) {
    std::function<void(std::vector<std::filesystem::path>)> done;
    {
      std::lock_guard lock(mutex_);
      if (held_files_.empty()) return false;
      done = std::move(held_files_.front());
      held_files_.pop_front();
    }
    done(std::move(files));
    return true;
  }
  // Returns a copy, so the test can walk through it while other threads go on emitting.
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }
  int exits() const {
    std::lock_guard lock(mutex_);
    return exits_;
  }
  int shows() const {
    std::lock_guard lock(mutex_);
    return shows_;
  }
  int pickers() const {
    std::lock_guard lock(mutex_);
    return pickers_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<bool> focused_{false};
  std::vector<std::pair<std::string, std::string>> events_;
  std::deque<std::vector<std::filesystem::path>> files_;
  std::deque<std::optional<std::filesystem::path>> folders_;
  bool hold_files_ = false;
  std::deque<std::function<void(std::vector<std::filesystem::path>)>> held_files_;
  int exits_ = 0;
  int shows_ = 0;
  int pickers_ = 0;
};

// One invocation's answer: "resolve", "object" or "text", and its JSON or text.
class RecordingResponder final : public qd::Responder {
 public:
  // The three ways to answer differ only in the kind they record; give does the work for them all.
  void resolve(std::string v) override { give("resolve", std::move(v)); }
  void reject_object(std::string v) override { give("object", std::move(v)); }
  void reject_text(std::string v) override { give("text", std::move(v)); }

  // Waits for the answer: {kind, body}.
  std::pair<std::string, std::string> wait() {
    std::unique_lock lock(mutex_);
    // The predicate looks at count_, so an answer given before this call returns at once. If none
    // comes the kind is "none", which makes a comparison in the test fail instead of hanging the
    // run.
    if (!cv_.wait_for(lock, kHangGuard, [&] { return count_ > 0; })) return {"none", ""};
    return {kind_, body_};
  }
  int answers() const {
    std::lock_guard lock(mutex_);
    return count_;
  }

 private:
  void give(std::string kind, std::string body) {
    std::lock_guard lock(mutex_);
    // Only the first answer is kept, but each one is counted. A second answer therefore shows up
    // in answers() and does not change what wait() returns.
    if (++count_ == 1) {
      kind_ = std::move(kind);
      body_ = std::move(body);
    }
    cv_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  int count_ = 0;
  std::string kind_, body_;
};

// Answers from public fields that a test fills in, and writes down the calls that would change
// something. Nothing is really sent: starting or cancelling leaves `pending` and `target` as the
// test set them.
class FakeSendFlow final : public qd::SendFlow {
 public:
  void prune_default_target(const qd::App&, const model::EngineSnapshot&) override {}
  qd::send_flow::DefaultTarget default_target() const override {
    std::lock_guard lock(mutex);
    return target;
  }
  qd::send_flow::SendTrayView tray_view() const override {
    std::lock_guard lock(mutex);
    // Built from the same `target` as default_target, so the two views agree; the third field is
    // left empty.
    return {target.default_peer, target.last_used, std::nullopt};
  }
  std::optional<qd::send_flow::Choice> take_choice(std::uint32_t id) override {
    std::lock_guard lock(mutex);
    // A wrong id leaves the choice in place for its owner. Only a match takes it out.
    if (!choice || choice_id != id) return std::nullopt;
    auto out = std::move(choice);
    // Moving from an optional leaves it engaged, so without this reset has_choice would still say
    // true after the choice was taken.
    choice.reset();
    return out;
  }
  bool has_choice() const override {
    std::lock_guard lock(mutex);
    return choice.has_value();
  }
  bool has_pending_send() const override { return pending; }
  std::optional<std::uint32_t> pending_send_id() const override {
    return pending ? std::optional(pending_id) : std::nullopt;
  }
  bool picking() const override { return picking_flag; }
  // exchange returns the former value: the first call gives true, and further calls give false
  // until end_picking clears the flag.
  bool begin_picking() override { return !std::exchange(picking_flag, true); }
  void end_picking() override { picking_flag = false; }
  // An Asio coroutine starts suspended, so the call is recorded when its result is awaited or
  // spawned, not when the function is called. There is no co_await under the lock, so the mutex is
  // never held across a suspension.
  boost::asio::awaitable<qd::send_flow::DefaultTargetOutcome> set_default_target(
      qd::App, std::optional<std::string> peer) override {
    std::lock_guard lock(mutex);
    set_calls.push_back(std::move(peer));
    co_return set_outcome;
  }
  // Goes into its own list and does not touch target.last_used, so default_target keeps giving
  // what the test put there.
  boost::asio::awaitable<void> record_last_used(qd::App, std::string peer, std::uint32_t sent) override {
    std::lock_guard lock(mutex);
    last_used.emplace_back(std::move(peer), sent);
    co_return;
  }
  void cancel_send(const qd::App&, std::uint32_t id) override {
    std::lock_guard lock(mutex);
    cancels.push_back(id);
  }
  boost::asio::awaitable<void> start_send(qd::App, std::vector<std::filesystem::path> files,
                                          std::optional<std::string> to, std::uint32_t folders) override {
    std::lock_guard lock(mutex);
    starts.push_back({std::move(files), std::move(to), folders});
    co_return;
  }

  // The arguments of one start_send call, in the order of its parameters after the app.
  struct Start {
    std::vector<std::filesystem::path> files;
    std::optional<std::string> target;
    std::uint32_t folders;
  };
  // Public like the fields below it, so a test can hold it while it looks at what a command on
  // another thread may be changing.
  mutable std::mutex mutex;
  qd::send_flow::DefaultTarget target;
  std::optional<qd::send_flow::Choice> choice;
  std::uint32_t choice_id = 0;
  bool pending = false;
  std::uint32_t pending_id = 0;
  bool picking_flag = false;
  // What set_default_target will answer; a test changes it to see how the command reports a
  // failure.
  qd::send_flow::DefaultTargetOutcome set_outcome = qd::send_flow::DefaultTargetOutcome::Done;
  std::vector<std::optional<std::string>> set_calls;
  std::vector<std::pair<std::string, std::uint32_t>> last_used;
  std::vector<std::uint32_t> cancels;
  std::vector<Start> starts;
};

// Logs each operation as a word and answers with a JSON object that names it, so a test sees both
// that the command reached the right method and that the answer came back through it.
class FakeNotice final : public qd::UpdateNotice {
 public:
  void on_engine_running(std::size_t) override {}
  qd::update_notice::StateResult get() override { return view("get"); }
  qd::update_notice::StateResult set_enabled(bool on) override { return view(on ? "enable" : "disable"); }
  qd::update_notice::StateResult check_now() override { return view("check"); }
  qd::update_notice::StateResult dismiss(qd::update_notice::DismissKind k) override {
    // Only Offer has its own word; any other kind is logged as "dismiss notice".
    return view(k == qd::update_notice::DismissKind::Offer ? "dismiss offer" : "dismiss notice");
  }
  qd::update_notice::StateResult offer_shown() override { return view("shown"); }
  bool after_device_reset() override {
    std::lock_guard lock(mutex);
    // Logged without an answer object, but it still counts for the numbering: after "get" and
    // "reset" the next view has seq 3.
    calls.push_back("reset");
    return false;  // a failed fresh start must not change the command's answer
  }

  // Copies the log and does not empty it, so a later call returns the earlier entries again.
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return calls;
  }

 private:
  qd::update_notice::StateResult view(std::string op) {
    std::lock_guard lock(mutex);
    calls.push_back(op);
    model::Json j = model::Json::object();
    // The length of the log after this entry, so the first call answers seq 1 and the numbers rise
    // with each logged call.
    j["seq"] = calls.size();
    j["op"] = op;
    return j;
  }
  std::mutex mutex;
  std::vector<std::string> calls;
};

class FakeTray final : public qd::TrayState {
 public:
  // Sets the inherited exists_ directly, with no install needed. The tray_status command answers
  // "unavailable" for false and "available" for true.
  explicit FakeTray(bool exists) { exists_ = exists; }
  bool install(std::weak_ptr<const qd::App>) override { return available(); }
  void set_snapshot(const model::EngineSnapshot& snapshot) override { store_snapshot(snapshot); }
  void rebuild_menu() override {}
  // Counts the forced rebuilds, while the plain rebuild_menu above leaves no trace.
  void force_rebuild() override { forced_.fetch_add(1); }
  int forced() const { return forced_.load(); }
  // The views the send flow handed over, in order.
  void set_send_view(qd::send_flow::SendTrayView view) override {
    std::lock_guard lock(mutex_);
    views_.push_back(std::move(view));
  }
  std::vector<qd::send_flow::SendTrayView> views() const {
    std::lock_guard lock(mutex_);
    return views_;
  }

 private:
  mutable std::mutex mutex_;
  std::atomic<int> forced_{0};
  std::vector<qd::send_flow::SendTrayView> views_;
};

// The notifications' texts: the tray answers, in order.
class RecordingNotifier final : public qd::Notifier {
 public:
  // Offers and clipboard notices are dropped; only tray answers are kept and wake a waiting test.
  void offer(const model::PendingOffer&, const std::optional<std::string>&) override {}
  void clipboard(const std::optional<std::string>&, std::uint32_t) override {}
  void tray_answer(std::string text) override {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(text));
    cv_.notify_all();
  }
  // Waits (in real time, only as a hang guard) until `n` answers were shown.
  std::vector<std::string> answers(std::size_t n = 0) const {
    std::unique_lock lock(mutex_);
    // With the default n of 0 this is true at once and the current list is returned. After the
    // guard has run out the list may be shorter than n, so the caller has to compare its contents.
    cv_.wait_for(lock, kHangGuard, [&] { return answers_.size() >= n; });
    return answers_;
  }

 private:
  mutable std::mutex mutex_;
  // Mutable, like the mutex, because the const answers() waits on it.
  mutable std::condition_variable cv_;
  std::vector<std::string> answers_;
};

// Wires an App to the fakes above and keeps its own pointers to them, so what a test sets on a
// fake is what the commands see. Members are destroyed in reverse order: rt comes first so that it
// outlives app, which holds its executors, and the channel's receiver.
struct AppFixture {
  weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2, .blocking_threads = 2}};
  // Shared by the app and the bridge. The waits in this fixture do not use it; they run on real
  // time up to kHangGuard.
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::shared_ptr<model::SharedSnapshot> snapshot = std::make_shared<model::SharedSnapshot>();
  std::shared_ptr<model::SharedActivityLog> activity = std::make_shared<model::SharedActivityLog>();
  // Optional so that the constructor can fill it once the channel exists and close_bridge can drop
  // it while the rest lives on.
  std::optional<weftline_async::Receiver<bridge::BridgeRequest>> rx;
  std::shared_ptr<RecordingShell> shell = std::make_shared<RecordingShell>();
  std::shared_ptr<FakeSendFlow> send = std::make_shared<FakeSendFlow>();
  std::shared_ptr<FakeNotice> notice = std::make_shared<FakeNotice>();
  qd::App app;

  AppFixture() {
    // The two ends part here: the receiver stays with the test and the sender moves into the
    // bridge, so requests posted by commands wait until the test takes them.
    auto [tx, r] = weftline_async::unbounded_channel<bridge::BridgeRequest>();
    rx.emplace(std::move(r));
    app.shell = shell;
    app.executor = rt.executor();
    app.blocking = rt.blocking_executor();
    app.clock = clock;
    app.bridge = std::make_shared<bridge::EngineBridge>(snapshot, activity, std::move(tx), clock);
    app.send = send;
    // No tray by default. invoke passes app anew for each command, so a test can put another
    // object in such a field between two calls.
    app.tray = std::make_shared<FakeTray>(false);
    app.notice = notice;
    app.staging = std::make_shared<qd::transfer_ui::Staging>();
  }

  // Invokes a command; the answer comes through the returned responder.
  std::shared_ptr<RecordingResponder> invoke(std::string name, std::string args = "{}") {
    auto r = std::make_shared<RecordingResponder>();
    // The name must be a known one, or the test fails here; for unknown names call invoke_handler
    // directly. The answer may still be on its way when this returns.
    EXPECT_TRUE(qd::commands::invoke_handler(app, qd::Invocation{name, std::move(args), r})) << name;
    return r;
  }
  // Invokes and waits for the answer.
  std::pair<std::string, std::string> call(std::string name, std::string args = "{}") {
    // Blocks this thread until the answer is there. A command that waits for a reply from the
    // bridge has to be started with invoke instead, so that the test can take the request and
    // answer it before waiting.
    return invoke(std::move(name), std::move(args))->wait();
  }

  // The next request a command posted (fails the test if none comes).
  bridge::BridgeRequest next_request() {
    // Carries the received request from the coroutine on a worker thread to this one, where the
    // test blocks on the future.
    std::promise<std::optional<bridge::BridgeRequest>> got;
    auto future = got.get_future();
    // The lambda captures nothing and gets its references as parameters: parameters are kept in
    // the coroutine's frame, while captures would be gone with the temporary lambda before the
    // body has run.
    auto task = weftline_async::spawn(
        rt.executor(),
        [](weftline_async::Receiver<bridge::BridgeRequest>& from,
           std::promise<std::optional<bridge::BridgeRequest>>& out) -> boost::asio::awaitable<void> {
          auto next = from.recv();
          out.set_value(co_await std::move(next));
        }(*rx, got));
    if (future.wait_for(kHangGuard) != std::future_status::ready) {
      ADD_FAILURE() << "no request came";
      // The coroutine still refers to the local promise, so it has to be stopped and joined before
      // this function returns.
      task.abort();
      (void)weftline_async::block_on(rt.executor(), task.join());
      // Only a filler to return something; the test is already marked as failed.
      return bridge::request::Retry{};
    }
    auto r = future.get();
    // An empty result from recv means that the channel ended, not that the wait took too long.
    if (!r) {
      ADD_FAILURE() << "the channel closed";
      return bridge::request::Retry{};
    }
    return std::move(*r);
  }
  // Nothing was posted (call after the command answered).
  bool no_request() { return !rx->try_recv(); }

  // The inner request of a family, and its reply slot.
  template <class R>
  std::optional<R> take() {
    auto r = next_request();
    // The request has left the channel by now, so one of another kind is lost and cannot be taken
    // again.
    auto* inner = std::get_if<R>(&r);
    if (!inner) {
      ADD_FAILURE() << "a request of another kind came: " << r.index();
      return std::nullopt;
    }
    return std::move(*inner);
  }

  // The bridge stops: nothing takes requests any more.
  void close_bridge() { rx.reset(); }

  // Replaces the whole peer list and sets the phase within a single change, so the two arrive
  // together.
  void set_phase_running_with(std::vector<model::PeerView> peers) {
    snapshot->change([&](model::EngineSnapshot& s) {
      s.phase = model::Phase::Running;
      s.peers = std::move(peers);
    });
  }
};

// For 'a' this gives the id of 32 times 'a' and the name "peer a"; fields not set here keep their
// defaults.
inline model::PeerView peer(char id, ipc::PeerStatus state, ipc::LinkState link) {
  model::PeerView p;
  p.peer_id = peer_id(id);
  p.name = std::string("peer ") + id;
  p.state = state;
  p.link = link;
  return p;
}

// Throws on text that is not JSON, the empty body of a timed-out wait included; GoogleTest then
// reports the test as failed.
inline nlohmann::json parsed(const std::string& text) { return nlohmann::json::parse(text); }

// An incoming offer of one file from the peer 'd'.
inline model::PendingOffer offer_of(std::string file, std::uint64_t size) {
  // Only the sender, name and size are filled in; a test that needs more sets it on the result.
  model::PendingOffer o;
  o.peer_id = peer_id('d');
  o.file_name = std::move(file);
  o.file_size = size;
  return o;
}

}  // namespace app_test
