// The clipboard engine behind the engine's seam: built over state.db at start, fed the hub's
// events, stopped at shutdown; the settings reach its run-time record.
#include "weftline_core/clipboard/engine.hpp"
#include "weftline_core/engine/seams/services.hpp"
#include "weftline_core/transfer/model.hpp"

namespace weftline_core::engine::seams {

namespace asio = boost::asio;
namespace clip = weftline_core::clipboard;

namespace {

inline constexpr std::size_t kRecentIdCapacity = clip::kRecentIds;

// A hub with no handle of its own (one that only stands in for it) reaches nobody.
class NoRoad final : public clip::ClipboardHub {
 public:
  asio::awaitable<std::uint8_t> send(std::string, weftline_protocol::message::Message) override {
    co_return session::hub::kHubGone;
  }
  asio::awaitable<std::uint8_t> send_on_session(std::uint64_t, std::uint32_t, weftline_protocol::message::Message,
                                                bool) override {
    co_return session::hub::kHubGone;
  }
  void close_session(std::uint64_t, std::uint32_t) override {}
};

// The switch has no default: None and a value outside the enumerators both leave it and end as
// None.
ClipboardMode mode_of(clip::WatchMode mode) {
  switch (mode) {
    case clip::WatchMode::EventDriven:
      return ClipboardMode::EventDriven;
    case clip::WatchMode::Polling:
      return ClipboardMode::Polling;
    case clip::WatchMode::None:
      break;
  }
  return ClipboardMode::None;
}

// Wraps the running engine together with the run-time record that the engine was also started
// with. The size limit and the deliver-latest switch are written straight into that record, while
// the sync switch goes through the engine.
class RealClipboard final : public ClipboardEngine {
 public:
  RealClipboard(clip::ClipboardEngine engine, std::shared_ptr<clip::ClipboardRuntime> runtime)
      : engine_(std::move(engine)), runtime_(std::move(runtime)) {}

  asio::awaitable<void> on_hub_event(AppEvent& event) override { return engine_.on_hub_event(event); }
  std::vector<asio::awaitable<void>> start_backend() override { return engine_.start_backend(); }
  asio::awaitable<void> stop() override { return engine_.stop(); }
  std::optional<ClipboardCapabilities> capabilities() const override {
    // An engine started without a backend has no capabilities to report, so the caller gets
    // nullopt, which differs from a backend that reports itself unavailable.
    const auto& backend = engine_.inner()->backend;
    if (!backend) return std::nullopt;
    const auto c = backend->capabilities();
    ClipboardCapabilities out{c.apply, mode_of(c.mode), c.concealed, std::nullopt};
    // The reason stays empty while the backend is available. NoSession keeps its own reason, and
    // whatever else the backend gives is reported as UnsupportedSession.
    if (c.unavailable)
      out.reason = *c.unavailable == clip::BackendUnavailable::NoSession ? ClipboardReason::NoSession
                                                                          : ClipboardReason::UnsupportedSession;
    return out;
  }
  void set_sync(bool on) override { engine_.set_sync(on); }
  void set_max_size(std::uint64_t bytes) override { runtime_->max_clipboard_size.store(bytes); }
  void set_deliver_latest(bool on) override { runtime_->deliver_latest_on_reconnect.store(on); }
  void discard_kept() override { engine_.discard_kept(); }
  void pairing_done(const std::array<std::uint8_t, 16>& handle) override { engine_.pairing_done(handle); }
  // Hands out a copy of the engine object; this wrapper keeps its own.
  std::optional<clip::ClipboardEngine> handle() const override { return engine_; }

 private:
  clip::ClipboardEngine engine_;
  std::shared_ptr<clip::ClipboardRuntime> runtime_;
};

}  // namespace

// Builds the parts in the order they depend on each other: settings record, store, core, road to
// the peers, then the engine. A core that cannot be built ends the start with its error, before a
// road is chosen or an engine exists.
std::expected<StartedClipboard, error::StateError> start_real_clipboard(const asio::any_io_executor& executor,
                                                                        const std::shared_ptr<Hub>& hub,
                                                                        db::dbq::StateDbHandle db, ClipboardStart start) {
  auto runtime = std::make_shared<clip::ClipboardRuntime>();
  // The settings are in the record before the engine receives it, so the engine never runs with
  // the record's defaults.
  runtime->max_clipboard_size.store(start.max_size);
  runtime->clipboard_sync.store(start.sync);
  runtime->deliver_latest_on_reconnect.store(start.deliver_latest);
  // One store object fills both store roles of the core, so both work on the same database handle.
  auto store = std::make_shared<clip::SqliteClipboardStore>(std::move(db));
  auto core = clip::ClipboardCore::with_capacity(std::move(start.own_peer_id), store, store,
                                                 transfer::model::system_clock(), kRecentIdCapacity);
  if (!core) return std::unexpected(std::move(core.error()));
  // A road given by the caller wins. Without one the hub's own handle is used, and a null hub or a
  // hub without a handle ends with NoRoad, so the engine is never given a null road.
  std::shared_ptr<clip::ClipboardHub> road = std::move(start.road);
  if (!road) {
    if (auto h = hub ? hub->handle() : std::nullopt) {
      road = std::make_shared<clip::HubRoad>(std::move(*h));
    } else {
      road = std::make_shared<NoRoad>();
    }
  }
  // The record is copied here, not moved, because the wrapper built below needs the same record
  // for later setting changes.
  auto [engine, events] = clip::ClipboardEngine::start_with(std::move(road), std::move(*core), nullptr,
                                                            std::move(start.backend), runtime, std::move(start.pool),
                                                            std::move(start.clock), executor);
  return StartedClipboard{std::make_shared<RealClipboard>(std::move(engine), std::move(runtime)), std::move(events)};
}

}  // namespace weftline_core::engine::seams
