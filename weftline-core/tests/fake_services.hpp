// Fake services behind an engine's seams that write what happens to them into one ordered
// log, and the channels a test feeds. No test framework: the fuzz targets use them too.
#pragma once

#include <fmt/format.h>

#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "weftline_async/notify.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"

namespace weftline_core::test {

namespace seams = engine::seams;
namespace asio = boost::asio;

class Log {
 public:
  void add(std::string line) {
    std::lock_guard l(m_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  std::vector<std::string> lines() const {
    std::lock_guard l(m_);
    return lines_;
  }
  // Waits (real time, generous) until `line` has been logged.
  bool wait_for(const std::string& line) const {
    std::unique_lock l(m_);
    return cv_.wait_for(l, std::chrono::seconds(20),
                        [&] { return std::find(lines_.begin(), lines_.end(), line) != lines_.end(); });
  }
  void clear() {
    std::lock_guard l(m_);
    lines_.clear();
  }

 private:
  mutable std::mutex m_;
  mutable std::condition_variable cv_;
  std::vector<std::string> lines_;
};

inline std::string kind_of(const seams::AppEvent& ev) {
  static constexpr const char* kNames[] = {"up",      "down",    "attempt", "message", "peer error",
                                           "warning", "refused", "unknown", "mismatch"};
  return kNames[ev.index()];
}

inline std::string peer_of(const seams::AppEvent& ev) {
  return std::visit(
      [](const auto& e) -> std::string {
        if constexpr (requires { e.peer; }) return e.peer;
        return "";
      },
      ev);
}

// Logs "<name> ended" when the task that owns it unwinds.
struct EndMark {
  std::shared_ptr<Log> log;
  std::string name;
  ~EndMark() { log->add(name + " ended"); }
};

inline asio::awaitable<void> parked(std::shared_ptr<Log> log, std::string name) {
  EndMark mark{log, std::move(name)};
  weftline_async::Notify never;
  co_await never.notified();
}

class FakeServices final : public seams::Services, public std::enable_shared_from_this<FakeServices> {
 public:
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // The sending sides a test feeds, set while the engine starts.
  std::optional<weftline_async::Sender<seams::AppEvent>> hub_events;
  std::optional<weftline_async::Sender<seams::TransferEvent>> transfer_events;
  std::optional<weftline_async::Sender<seams::ClipboardEvent>> clipboard_events;
  std::optional<weftline_async::Sender<seams::DiscoveryEvent>> discovery_events;
  // Behaviour.
  std::optional<seams::TransferError> recover_error;
  std::optional<std::string> discovery_error;
  bool discovery_never_answers = false;
  std::optional<std::string> relay_error;
  std::size_t backend_tasks = 1;
  // The real clipboard engine in place of the recording one, sending through `clipboard_road`.
  bool real_clipboard = false;
  std::shared_ptr<clipboard::ClipboardHub> clipboard_road;
  std::function<void()> on_start_backend;
  // In place of the parked accept loop, when set.
  std::function<asio::awaitable<void>(std::shared_ptr<engine::Inner>)> accept;
  // What was handed over.
  std::optional<seams::HubStart> hub_start;
  std::optional<seams::TransferStart> transfer_start;
  std::optional<seams::ClipboardStart> clipboard_start;
  std::optional<seams::DiscoveryStart> discovery_start;
  std::vector<std::vector<std::string>> peer_tables;  // each set_peers call's peer ids
  // When set, the first set_peers waits here before its command counts as queued.
  std::shared_ptr<weftline_async::Notify> first_table_gate;
  std::mutex tables_mutex;
  // What the API's calls find behind the seams.
  std::vector<weftline_protocol::ipc::TransferInfo> active_transfers;
  std::shared_ptr<weftline_async::Notify> transfer_gate;  // see FakeTransfers::on_hub_event
  std::vector<transfer::model::Incoming> incoming_rows;
  std::vector<transfer::model::Outgoing> outgoing_rows;
  std::optional<seams::TransferError> step_error;  // the answer of every transfer step
  bool relay_connected = false;

  static std::string hex_of(const std::array<std::uint8_t, 16>& id) {
    std::string out;
    for (auto b : id) out += fmt::format("{:02x}", b);
    return out;
  }

  struct FakeHub final : seams::Hub {
    std::shared_ptr<Log> log;
    void resync(std::string peer) override { log->add("hub resync " + peer); }
    void set_info(seams::SessionProfile) override { log->add("hub set_info"); }
    void shutdown() override { log->add("hub stop"); }
    void close_peer(std::string peer, std::uint32_t code) override {
      log->add("hub close " + peer + " " + std::to_string(code));
    }
    void secrets_changed(std::string peer) override { log->add("hub secrets " + peer); }
  };
  struct FakeTransfers final : seams::TransferEngine {
    template <typename T>
    using R = seams::TransferResult<T>;
    using Id = transfer::model::TransferIdBytes;
    std::shared_ptr<Log> log;
    std::optional<seams::TransferError> error;
    asio::awaitable<R<void>> recover() override {
      log->add("recover");
      if (error) co_return std::unexpected(*error);
      co_return R<void>{};
    }
    asio::awaitable<void> on_hub_event(seams::AppEvent ev) override {
      log->add("transfers " + kind_of(ev) + " " + peer_of(ev));
      // The hand-over of peer "gate" waits for the owner's gate, so events queue behind it.
      if (peer_of(ev) == "gate" && owner->transfer_gate) co_await owner->transfer_gate->notified();
    }
    asio::awaitable<void> on_chunks(std::vector<seams::AppEvent> events) override {
      log->add("transfers chunks " + std::to_string(events.size()) + " " + peer_of(events.front()));
      co_return;
    }
    FakeServices* owner = nullptr;
    asio::awaitable<R<std::vector<weftline_protocol::ipc::TransferInfo>>> active_transfers() override {
      co_return owner->active_transfers;
    }
    // "transfer <step> <direction> <peer> <id>"; the answer is the owner's step_error or success.
    asio::awaitable<R<void>> step(std::string name, seams::Direction d, std::string peer, Id id) {
      log->add("transfer " + name + " " + std::to_string(static_cast<int>(d)) + " " + peer + " " + hex_of(id));
      if (owner->step_error) co_return std::unexpected(*owner->step_error);
      co_return R<void>{};
    }
    asio::awaitable<R<void>> cancel(seams::Direction d, std::string peer, Id id) override {
      return step("cancel", d, peer, id);
    }
    asio::awaitable<R<void>> pause(seams::Direction d, std::string peer, Id id) override {
      return step("pause", d, peer, id);
    }
    asio::awaitable<R<void>> resume(seams::Direction d, std::string peer, Id id) override {
      return step("resume", d, peer, id);
    }
    asio::awaitable<R<void>> set_receiver_rules(transfer::receiver::Rules rules) override {
      log->add("transfer incoming " + rules.incoming_dir.string() + " " + std::to_string(rules.free_space_margin));
      co_return R<void>{};
    }
    asio::awaitable<R<Id>> add_file(std::string peer, std::filesystem::path source) override {
      log->add("transfer add " + peer + " " + source.string());
      if (owner->step_error) co_return std::unexpected(*owner->step_error);
      Id id{};
      id.fill(0x5a);
      co_return id;
    }
    asio::awaitable<R<void>> accept(std::string peer, Id id, std::optional<std::filesystem::path> dest) override {
      log->add("transfer accept " + peer + " " + hex_of(id) + " " + (dest ? dest->string() : "-"));
      if (owner->step_error) co_return std::unexpected(*owner->step_error);
      co_return R<void>{};
    }
    asio::awaitable<R<std::optional<transfer::model::Incoming>>> incoming(std::string peer, Id id) override {
      log->add("transfer get incoming");
      for (const auto& r : owner->incoming_rows)
        if (r.peer_id == peer && r.transfer_id == id) co_return r;
      co_return std::optional<transfer::model::Incoming>{};
    }
    asio::awaitable<R<std::optional<transfer::model::Outgoing>>> outgoing(Id id) override {
      log->add("transfer get outgoing");
      for (const auto& r : owner->outgoing_rows)
        if (r.transfer_id == id) co_return r;
      co_return std::optional<transfer::model::Outgoing>{};
    }
    // The rows as stored, the query logged: the real pages' filters have tests of their own.
    asio::awaitable<R<std::vector<transfer::model::Incoming>>> incoming_page(transfer::rows::PageQuery q) override {
      log->add(fmt::format("transfer page 1 limit {} all {}", q.limit, q.all));
      co_return owner->incoming_rows;
    }
    asio::awaitable<R<std::vector<transfer::model::Outgoing>>> outgoing_page(transfer::rows::PageQuery q) override {
      log->add(fmt::format("transfer page 2 limit {} all {}", q.limit, q.all));
      co_return owner->outgoing_rows;
    }
  };
  struct FakeClipboard final : seams::ClipboardEngine {
    std::shared_ptr<Log> log;
    std::size_t tasks = 0;
    std::function<void()> on_start;
    asio::awaitable<void> on_hub_event(seams::AppEvent& ev) override {
      log->add("clipboard " + kind_of(ev) + " " + peer_of(ev));
      co_return;
    }
    std::vector<asio::awaitable<void>> start_backend() override {
      if (on_start) on_start();
      std::vector<asio::awaitable<void>> out;
      for (std::size_t i = 0; i < tasks; ++i) out.push_back(parked(log, "backend " + std::to_string(i)));
      return out;
    }
    asio::awaitable<void> stop() override {
      log->add("clipboard stop");
      co_return;
    }
    void set_sync(bool on) override { log->add(fmt::format("clipboard sync {}", on)); }
    void set_max_size(std::uint64_t bytes) override { log->add(fmt::format("clipboard size {}", bytes)); }
    void set_deliver_latest(bool on) override { log->add(fmt::format("clipboard latest {}", on)); }
    void discard_kept() override { log->add("clipboard discard"); }
    void pairing_done(const std::array<std::uint8_t, 16>& handle) override {
      log->add(fmt::format("clipboard withdraw {:02x}", fmt::join(handle, "")));
    }
  };
  struct FakeDiscovery final : seams::Discovery {
    std::shared_ptr<Log> log;
    FakeServices* owner = nullptr;
    bool never_answers = false;
    bool gated_once = false;
    asio::awaitable<void> set_peers(std::vector<db::dbq::DiscoveryPair> peers) override {
      log->add("discovery peers entered");
      if (owner->first_table_gate && !gated_once) {
        gated_once = true;
        co_await owner->first_table_gate->notified();
      }
      std::vector<std::string> ids;
      for (auto& p : peers) ids.push_back(p.first);
      {
        std::lock_guard l(owner->tables_mutex);
        owner->peer_tables.push_back(ids);
      }
      log->add("discovery peers " + std::to_string(ids.size()));
      co_return;
    }
    asio::awaitable<void> network_changed() override {
      log->add("discovery network");
      co_return;
    }
    asio::awaitable<void> set_own_secret(weftline_protocol::secret::Secret<32>) override {
      log->add("discovery own secret");
      co_return;
    }
    asio::awaitable<void> stop() override {
      log->add("discovery stop");
      if (never_answers) {
        weftline_async::Notify never;
        co_await never.notified();
      }
    }
  };
  struct FakeRelays final : seams::RelayManager {
    std::shared_ptr<Log> log;
    void wake() override { log->add("relay wake"); }
    FakeServices* owner = nullptr;
    bool any_connected() const override { return owner->relay_connected; }
    weftline_protocol::ipc::RelayLinkStatus status(const std::string&, const std::optional<std::string>&) const override {
      return owner->relay_connected ? weftline_protocol::ipc::RelayLinkStatus::Connected
                                    : weftline_protocol::ipc::RelayLinkStatus::Disconnected;
    }
    void provision_cancel(const std::string& url) override { log->add("provision cancel " + url); }
    asio::awaitable<std::expected<weftline_protocol::ipc::RelayProvisionResult, weftline_core::ipc::ApiError>>
    provision(std::string url) override {
      log->add("provision " + url);
      co_return weftline_protocol::ipc::RelayProvisionResult{weftline_protocol::ipc::ProvisionOutcome::Busy,
                                                            std::nullopt};
    }
    asio::awaitable<void> shutdown() override {
      log->add("relay shutdown");
      co_return;
    }
  };
  struct FakePairings final : engine::pairing_mgr::PairingManager {
    using engine::pairing_mgr::PairingManager::PairingManager;
    std::shared_ptr<Log> log;
    void cancel_all() override {
      log->add("pairing cancel");
      engine::pairing_mgr::PairingManager::cancel_all();
    }
  };

  seams::StartedHub start_hub(const asio::any_io_executor& ex, seams::HubStart start) override {
    log->add("hub start");
    hub_start = std::move(start);
    auto [tx, rx] = weftline_async::channel<seams::AppEvent>(seams::kHubEventCapacity);
    hub_events = std::move(tx);
    auto hub = std::make_shared<FakeHub>();
    hub->log = log;
    return {hub, std::move(rx), weftline_async::spawn(ex, parked(log, "hub"))};
  }
  seams::StartedTransfers start_transfers(const asio::any_io_executor&, std::shared_ptr<seams::Hub>,
                                          db::dbq::StateDbHandle, seams::TransferStart start) override {
    log->add("transfers start");
    transfer_start = std::move(start);
    auto [tx, rx] = weftline_async::unbounded_channel<seams::TransferEvent>();
    transfer_events = std::move(tx);
    auto t = std::make_shared<FakeTransfers>();
    t->log = log;
    t->error = recover_error;
    t->owner = this;
    return {t, std::move(rx)};
  }
  std::expected<seams::StartedClipboard, error::StateError> start_clipboard(const asio::any_io_executor& executor,
                                                                            std::shared_ptr<seams::Hub> hub,
                                                                            db::dbq::StateDbHandle db,
                                                                            seams::ClipboardStart start) override {
    log->add("clipboard start");
    if (real_clipboard) {
      start.road = clipboard_road;
      return seams::start_real_clipboard(executor, hub, std::move(db), std::move(start));
    }
    clipboard_start = std::move(start);
    auto [tx, rx] = weftline_async::unbounded_channel<seams::ClipboardEvent>();
    clipboard_events = std::move(tx);
    auto c = std::make_shared<FakeClipboard>();
    c->log = log;
    c->tasks = backend_tasks;
    c->on_start = on_start_backend;
    return seams::StartedClipboard{c, std::move(rx)};
  }
  std::expected<seams::StartedDiscovery, std::string> start_discovery(const asio::any_io_executor&,
                                                                      seams::DiscoveryStart start) override {
    log->add("discovery start");
    if (discovery_error) return std::unexpected(*discovery_error);
    discovery_start = std::move(start);
    auto [tx, rx] = weftline_async::channel<seams::DiscoveryEvent>(seams::kDiscoveryEventCapacity);
    discovery_events = std::move(tx);
    auto d = std::make_shared<FakeDiscovery>();
    d->log = log;
    d->owner = this;
    d->never_answers = discovery_never_answers;
    return seams::StartedDiscovery{d, std::move(rx)};
  }
  std::expected<std::shared_ptr<seams::RelayManager>, std::string> relay_manager(
      const weftline_relay_client::connect::RelayClient&) override {
    if (relay_error) return std::unexpected(*relay_error);
    auto r = std::make_shared<FakeRelays>();
    r->log = log;
    r->owner = this;
    return r;
  }
  std::shared_ptr<engine::pairing_mgr::PairingManager> pairing_manager(
      std::shared_ptr<engine::events::EventBus> bus, std::function<void(std::array<std::uint8_t, 16>)> withdraw) override {
    auto p = std::make_shared<FakePairings>(std::move(bus), std::move(withdraw));
    p->log = log;
    return p;
  }
  asio::awaitable<void> reconcile(std::shared_ptr<engine::Inner>) override { return parked(log, "reconcile"); }
  asio::awaitable<void> reconcile_pass(std::shared_ptr<engine::Inner>) override {
    log->add("reconcile pass");
    co_return;
  }
  asio::awaitable<void> accept_loop(std::shared_ptr<engine::Inner> inner) override {
    if (accept) return accept(std::move(inner));
    return parked(log, "accept loop");
  }
  asio::awaitable<void> relay_tick(std::shared_ptr<engine::Inner>) override { return parked(log, "relay tick"); }
  void ensure_dialer(const std::shared_ptr<engine::Inner>& inner, const std::string& peer) override {
    log->add("ensure " + peer);
    std::lock_guard l(inner->dialers_mutex);
    inner->dialers.emplace(peer,
                           engine::DialHandle{peer, std::make_shared<weftline_async::Notify>(),
                                              weftline_async::spawn(inner->runtime, parked(log, "dial " + peer)), nullptr});
  }
};

}  // namespace weftline_core::test
