// A bridge host over a temporary state directory: its own run time, a recording sink, the
// request channel and an environment that keeps everything on loopback.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "quillmar_desktop/engine_bridge/host.hpp"
#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/engine_bridge/sink.hpp"
#include "temp_dir.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"

namespace bridge_test {

namespace bridge = quillmar_desktop::engine_bridge;
using namespace std::chrono_literals;

// Every sink call as a line "<event> <payload>", with the snapshots kept whole.
class RecordingSink final : public bridge::EventSink {
 public:
  void state(const bridge::model::EngineSnapshot& s) override {
    // The snapshot and its line are added under one lock, so a waiting test cannot see one without
    // the other. It has to use push_locked, since push would lock the same mutex again.
    std::lock_guard lock(mutex_);
    states_.push_back(s);
    push_locked("engine-state " + bridge::model::dump(bridge::model::to_json(s)).value_or(""));
  }
  void transfer_progress(const bridge::TransferProgress& p) override {
    push("engine-transfer-progress " + *bridge::model::dump(bridge::to_json(p)));
  }
  void pairing_done(const bridge::PairingOutcome& o) override {
    push("engine-pairing-done " + *bridge::model::dump(bridge::to_json(o)));
  }
  void transfer(const quillmar_desktop::transfer_ui::TransferRow& row, bool offer) override {
    push("engine-transfer " + *bridge::model::dump(bridge::transfer_payload(row, offer)));
  }
  void offer_received(const bridge::model::PendingOffer& o, const std::optional<std::string>&) override {
    // The payload is the bare file name, not JSON as in most other lines, and the peer's name is
    // left out.
    push("offer-received " + o.file_name);
  }
  void transfers_reset() override { push("engine-transfers-reset null"); }
  void clipboard_activity(const bridge::model::ClipboardActivity& a,
                          const std::optional<bridge::ClipboardNotice>&) override {
    push("engine-clipboard-activity " + *bridge::model::dump(bridge::model::to_json(a)));
  }
  void clipboard_reset() override { push("engine-clipboard-reset null"); }

  std::vector<std::string> lines() const {
    // Returns a copy made under the lock, so a test can walk through it while the host keeps
    // recording.
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<bridge::model::EngineSnapshot> states() const {
    std::lock_guard lock(mutex_);
    return states_;
  }
  // Waits (in real time, generously) until a recorded line starts with `prefix`.
  bool wait_for(std::string_view prefix, std::size_t count = 1, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    // Counts from the first line on each wake-up, so lines recorded before the call count too. It
    // returns false at the limit. The prefix "engine-transfer" also matches
    // "engine-transfer-progress", so add the trailing space to pick out one event.
    return changed_.wait_for(lock, limit, [&] {
      std::size_t n = 0;
      for (const auto& l : lines_)
        if (l.starts_with(prefix)) ++n;
      return n >= count;
    });
  }
  // Waits until a state satisfies `pred`; the last such state.
  std::optional<bridge::model::EngineSnapshot> wait_state(
      const std::function<bool(const bridge::model::EngineSnapshot&)>& pred, std::chrono::seconds limit = 60s) {
    std::unique_lock lock(mutex_);
    std::optional<bridge::model::EngineSnapshot> found;
    // The whole list is scanned, so earlier states can satisfy the wait, and the latest match
    // wins. pred runs with the mutex held and must not call back into this sink. At the limit the
    // result is empty.
    changed_.wait_for(lock, limit, [&] {
      for (const auto& s : states_)
        if (pred(s)) found = s;
      return found.has_value();
    });
    return found;
  }

 private:
  void push(std::string line) {
    std::lock_guard lock(mutex_);
    push_locked(std::move(line));
  }
  // The caller must hold mutex_.
  void push_locked(std::string line) {
    lines_.push_back(std::move(line));
    changed_.notify_all();
  }
  // Guards both lists; mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
  std::vector<bridge::model::EngineSnapshot> states_;
};

// XDG_DATA_HOME under a temporary folder; config.toml keeps the engine on loopback.
struct StateHome {
  // Must stay the first member: state_dir and vars read its path while they are initialised.
  weftline_core::test_support::TempDir tmp;
  std::filesystem::path state_dir = tmp.path() / "quillmar";
  // The transparent comparator lets env() search with a string_view without building a string.
  std::map<std::string, std::string, std::less<>> vars{
      {"XDG_DATA_HOME", tmp.path().string()}, {"HOME", tmp.path().string()}, {"QUILLMAR_KEY_STORE", "file"}};

  StateHome() {
    std::filesystem::create_directories(state_dir);
    ::chmod(state_dir.c_str(), 0700);
    // Port 0 lets the system choose a free port, so several hosts can run at once. The temporary
    // stream closes at the end of the statement, so the file is complete before a host reads it.
    std::ofstream(state_dir / "config.toml") << "listen = \"127.0.0.1:0\"\ndiscovery = false\nclipboard = false\n";
  }
  weftline_core::state::EnvLookup env() const {
    // The lookup owns its copy and may outlive this object, so changes to vars must be made before
    // env() is called. Unlisted names give nullopt and do not fall back to the real environment.
    auto copy = vars;
    return [copy](std::string_view name) -> std::optional<std::string> {
      auto it = copy.find(name);
      if (it == copy.end()) return std::nullopt;
      return it->second;
    };
  }
};

// One bridge host with its handle, on a run time of its own.
struct BridgeRig {
  std::shared_ptr<weftline_async::Clock> clock;
  // Held by reference, so the run time must outlive the rig.
  weftline_async::Runtime& rt;
  // Declared before ctx, whose initialiser copies it. The test and the host then share one sink.
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  bridge::BridgeContext ctx{std::make_shared<bridge::model::SharedSnapshot>(),
                            std::make_shared<bridge::model::SharedActivityLog>(), sink};
  // Empty until the constructor body has made the channel that both the handle and the host task
  // need.
  std::optional<bridge::EngineBridge> handle;
  std::optional<weftline_async::TaskHandle<void>> task;

  BridgeRig(weftline_async::Runtime& runtime, std::shared_ptr<weftline_async::Clock> c,
            const weftline_core::state::EnvLookup& env, bridge::host::HostLimits limits = {},
            bridge::host::HostParams params = {},
            std::function<std::shared_ptr<weftline_core::engine::seams::ClipboardBackend>()> clipboard = {})
      : clock(std::move(c)), rt(runtime) {
    // The sending end goes to the handle and the receiving end to the host, so requests made on
    // the handle reach this host.
    auto [tx, rx] = weftline_async::unbounded_channel<bridge::BridgeRequest>();
    handle.emplace(ctx.snapshot, ctx.log, std::move(tx), clock);
    // Replaces any environment the caller put in params.
    params.env = env;
    // Has to be read before clipboard is moved from below. Without a factory the host is told not
    // to open a clipboard.
    params.open_clipboard = static_cast<bool>(clipboard);
    bridge::host::HostRuntime hr;
    hr.open_clipboard_backend = std::move(clipboard);
    hr.executor = rt.executor();
    hr.blocking_pool = rt.blocking_executor();
    hr.clock = clock;
    hr.uid = ::geteuid();
    hr.limits = limits;
    // The host gets the same ctx as the handle, so a test reads the snapshot and log that the host
    // writes.
    task.emplace(weftline_async::spawn(rt.executor(), bridge::host::run(std::move(params), ctx, std::move(rx), hr)));
  }

  // The exit request, as the application makes it; then the host's end.
  void shutdown() {
    // The request must come first: joining before it would wait for a host that has not been told
    // to stop.
    weftline_async::block_on(rt.executor(), handle->shutdown());
    weftline_async::block_on(rt.executor(), task->join());
  }
};

}  // namespace bridge_test
