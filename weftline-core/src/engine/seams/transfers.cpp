// The real transfer engine behind the engine's seam: engine start builds it over the hub's
// handle and state.db, fills the hub's resync slot with it, and the engine and its API reach it
// through this adapter.
#include <boost/asio/use_awaitable.hpp>

#include <mutex>
#include <stdexcept>

#include "weftline_core/engine/engine.hpp"
#include "weftline_core/engine/reconcile.hpp"
#include "weftline_core/engine/seams/services.hpp"

namespace weftline_core::engine::seams {

namespace asio = boost::asio;
namespace te = transfer::engine;
using transfer::model::TransferIdBytes;

namespace {

// The host's free-space measure in the transfer engine's terms.
class HostFreeSpace final : public transfer::fs::FreeSpace {
 public:
  // Ownership is shared, so the host's measure stays alive for as long as the transfer engine
  // holds this wrapper.
  explicit HostFreeSpace(std::shared_ptr<engine::FreeSpace> host) : host_(std::move(host)) {}
  transfer::fs::IoResult<std::uint64_t> available(const transfer::fs::path& p) override {
    if (auto n = host_->available(p)) return *n;
    // The host reports a failed measurement as an empty result, and here it becomes an I/O error.
    // Returning 0 instead would read as a full disk.
    return std::unexpected(error::IoError::other("free space cannot be measured"));
  }

 private:
  std::shared_ptr<engine::FreeSpace> host_;
};

// The browser flag is tested first because mobile_or_browser is true for both kinds. With browser
// false and mobile_or_browser true the result is Mobile; with both true it is Browser; with both
// false it is Native.
EngineKind kind_of(const TransferStart& s) {
  if (s.browser) return EngineKind::Browser;
  return s.mobile_or_browser ? EngineKind::Mobile : EngineKind::Native;
}

// Most calls are forwarded to engine_ unchanged. The adapter's own state is what the listings
// need: the engine kind, the host's file system and a copy of the incoming directory that follows
// successful rule changes.
class RealTransfers final : public TransferEngine {
 public:
  RealTransfers(te::TransferEngine engine, EngineKind kind, std::filesystem::path incoming_dir,
                std::shared_ptr<transfer::fs::Fs> host_fs)
      : engine_(std::move(engine)), kind_(kind), host_fs_(std::move(host_fs)), incoming_dir_(std::move(incoming_dir)) {}

  asio::awaitable<TransferResult<void>> recover() override {
    // An asio awaitable is lazy and move-only: creating it runs nothing, and it has to be moved
    // into the co_await that starts it. The other forwarding methods follow the same pattern.
    auto aw = engine_.recover();
    co_return co_await std::move(aw);
  }
  asio::awaitable<void> on_hub_event(AppEvent event) override {
    auto aw = engine_.on_hub_event(std::move(event));
    co_await std::move(aw);
  }
  asio::awaitable<void> on_chunks(std::vector<AppEvent> events) override {
    std::vector<event::Inbound> chunks;
    chunks.reserve(events.size());
    for (auto& ev : events) {
      // Only Inbound events go on, in their original order; other kinds in the batch are dropped.
      // A batch of Inbound, something else, Inbound reaches the engine as two chunks.
      if (auto* in = std::get_if<event::Inbound>(&ev)) chunks.push_back(std::move(*in));
    }
    auto aw = engine_.on_chunks(std::move(chunks));
    co_await std::move(aw);
  }
  asio::awaitable<TransferResult<std::vector<weftline_protocol::ipc::TransferInfo>>> active_transfers() override {
    auto in_reading = engine_.active_incoming();
    auto in = co_await std::move(in_reading);
    // A failed incoming read ends the call before the outgoing read is created, so the caller gets
    // one error and never half a list.
    if (!in) co_return std::unexpected(std::move(in.error()));
    auto out_reading = engine_.active_outgoing();
    auto out = co_await std::move(out_reading);
    if (!out) co_return std::unexpected(std::move(out.error()));
    // The incoming directory is read only now, after both awaits, so the infos use the directory
    // in force when they are built, not when the call began.
    co_return reconcile::infos(*in, *out, reconcile::IncomingView{kind_, incoming_dir()}, outgoing_view());
  }
  asio::awaitable<TransferResult<std::vector<weftline_protocol::ipc::TransferInfo>>> all_transfers() override {
    // Works like active_transfers, with the same order of reads and the same views, but over all
    // records.
    auto in_reading = engine_.all_incoming();
    auto in = co_await std::move(in_reading);
    if (!in) co_return std::unexpected(std::move(in.error()));
    auto out_reading = engine_.all_outgoing();
    auto out = co_await std::move(out_reading);
    if (!out) co_return std::unexpected(std::move(out.error()));
    co_return reconcile::infos(*in, *out, reconcile::IncomingView{kind_, incoming_dir()}, outgoing_view());
  }
  // Runs without suspending. The two layers of the result are passed on as they are: an empty
  // optional is distinct from an error inside it.
  std::optional<TransferResult<std::uint64_t>> count_active_here() override { return engine_.count_active_here(); }
  // The value is the wrapped engine's revision.
  std::uint64_t final_count() const override { return engine_.revision(); }
  // A browser host's file system can drop the source of an outgoing transfer, which its record
  // then shows, with no row changing: such records must be looked at.
  std::shared_ptr<weftline_async::Notify> row_changes() const override {
    // Null tells the caller that there is no notification to rely on. It takes both conditions: a
    // browser engine started without a host file system still gets the engine's own notifier.
    if (kind_ == EngineKind::Browser && host_fs_) return nullptr;
    return engine_.row_changes();
  }
  asio::awaitable<TransferResult<void>> cancel(Direction d, std::string peer, TransferIdBytes id) override {
    auto aw = engine_.cancel(d, std::move(peer), id);
    co_return co_await std::move(aw);
  }
  asio::awaitable<TransferResult<void>> pause(Direction d, std::string peer, TransferIdBytes id) override {
    auto aw = engine_.pause(d, std::move(peer), id);
    co_return co_await std::move(aw);
  }
  asio::awaitable<TransferResult<void>> resume(Direction d, std::string peer, TransferIdBytes id) override {
    auto aw = engine_.resume(d, std::move(peer), id);
    co_return co_await std::move(aw);
  }
  asio::awaitable<TransferResult<void>> set_receiver_rules(transfer::receiver::Rules rules) override {
    // The directory is copied out first because the rules are moved into the engine on the next
    // line.
    auto dir = rules.incoming_dir;
    auto aw = engine_.set_receiver_rules(std::move(rules));
    auto done = co_await std::move(aw);
    // The local copy changes only once the engine has accepted the rules, so after a refusal
    // listings keep showing the old directory. The lock is taken after the await and is never held
    // across a suspension.
    if (done) {
      std::lock_guard lock(mutex_);
      incoming_dir_ = std::move(dir);
    }
    co_return done;
  }
  asio::awaitable<TransferResult<TransferIdBytes>> add_file(std::string peer, std::filesystem::path source) override {
    auto aw = engine_.add_file(std::move(peer), std::move(source));
    co_return co_await std::move(aw);
  }
  asio::awaitable<TransferResult<void>> accept(std::string peer, TransferIdBytes id,
                                               std::optional<std::filesystem::path> destination) override {
    auto aw = engine_.accept(std::move(peer), id, std::move(destination));
    co_return co_await std::move(aw);
  }
  asio::awaitable<TransferResult<std::optional<transfer::model::Incoming>>> incoming(std::string peer,
                                                                                    TransferIdBytes id) override {
    auto aw = engine_.incoming(std::move(peer), id);
    co_return co_await std::move(aw);
  }
  asio::awaitable<TransferResult<std::optional<transfer::model::Outgoing>>> outgoing(TransferIdBytes id) override {
    auto aw = engine_.outgoing(id);
    co_return co_await std::move(aw);
  }
  asio::awaitable<TransferResult<std::vector<transfer::model::Incoming>>> incoming_page(
      transfer::rows::PageQuery q) override {
    auto aw = engine_.incoming_page(std::move(q));
    co_return co_await std::move(aw);
  }
  asio::awaitable<TransferResult<std::vector<transfer::model::Outgoing>>> outgoing_page(
      transfer::rows::PageQuery q) override {
    auto aw = engine_.outgoing_page(std::move(q));
    co_return co_await std::move(aw);
  }
  asio::awaitable<TransferResult<Pages>> pages(std::optional<transfer::rows::PageQuery> in,
                                               std::optional<transfer::rows::PageQuery> out) override {
    // Both sides go to the engine in a single call, unlike the listings above, which read incoming
    // and outgoing one after the other. An absent query is passed on as absent.
    auto aw = engine_.pages(std::move(in), std::move(out));
    co_return co_await std::move(aw);
  }

 private:
  reconcile::OutgoingView outgoing_view() const { return reconcile::outgoing_view(kind_, host_fs_); }
  // Returns a copy made under the lock; a reference would let the caller read the path while
  // set_receiver_rules replaces it.
  std::filesystem::path incoming_dir() const {
    std::lock_guard lock(mutex_);
    return incoming_dir_;
  }

  te::TransferEngine engine_;
  // The kind and the host file system are set by the constructor and not reassigned, so they are
  // read without mutex_. The file system may be null.
  EngineKind kind_;
  std::shared_ptr<transfer::fs::Fs> host_fs_;
  mutable std::mutex mutex_;
  std::filesystem::path incoming_dir_;  // guarded by mutex_
};

}  // namespace

StartedTransfers start_real_transfers(const asio::any_io_executor& executor, const Hub& hub, db::dbq::StateDbHandle db,
                                      TransferStart start) {
  // The handle is checked before anything is built, so a hub that gives none fails the start with
  // db and start still unused.
  auto handle = hub.handle();
  if (!handle) throw std::logic_error("the real transfer engine needs the real session hub");
  const auto kind = kind_of(start);
  // Without a pool of its own, blocking work is given to the engine's main executor.
  auto pool = start.pool ? start.pool : executor;
  // The two branches make different types, so one is converted to the base pointer to give the
  // conditional a common type.
  std::shared_ptr<transfer::fs::FreeSpace> free_space =
      start.free_space ? std::shared_ptr<transfer::fs::FreeSpace>(std::make_shared<HostFreeSpace>(start.free_space))
                       : std::make_shared<transfer::fs::SystemFreeSpace>();
  // The incoming directory and file system are copied into the parameters, not moved, because the
  // adapter below needs them too. The volatile_sources flag follows browser alone, while
  // owns_received_files also covers mobile.
  auto [engine, events] = te::TransferEngine::start_with(te::StartParams{
      .hub = std::move(*handle),
      .shared = start.fs ? transfer::Shared::create(std::move(db)).with_fs(start.fs)
                         : transfer::Shared::create(std::move(db)),
      .receiver_rules = {start.incoming_dir, start.margin},
      .free_space = std::move(free_space),
      .outgoing_dir = start.outgoing_dir,
      .owns_received_files = start.mobile_or_browser,
      .volatile_sources = start.browser,
      .executor = executor,
      .blocking = pool,
      .clock = start.clock ? start.clock : std::make_shared<weftline_async::SystemClock>(executor),
  });
  // The resync source has to be taken while engine still holds the running engine, since the next
  // statement moves it into the adapter. The slot is optional.
  if (start.resync) start.resync->fill(engine.resync_source());
  // This is the last use of start, so its directory and file system can be moved here.
  auto adapter =
      std::make_shared<RealTransfers>(std::move(engine), kind, std::move(start.incoming_dir), std::move(start.fs));
  // The event stream is handed back beside the adapter, which keeps no hold on it.
  return StartedTransfers{std::move(adapter), std::move(events)};
}

}  // namespace weftline_core::engine::seams
