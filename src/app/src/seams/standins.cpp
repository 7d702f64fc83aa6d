// Stand-ins for the tray, the send flow and the notifications: each acts like the facility is
// missing, so the rest of the application runs its degraded paths. The update notice is the
// real one.
#include "quillmar_desktop/engine_bridge/model.hpp"
#include "quillmar_desktop/seams.hpp"
#include "quillmar_desktop/transfer_ui/send_files.hpp"
#include "quillmar_desktop/update_notice/notice.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop {

namespace {

using engine_bridge::model::EngineSnapshot;
using engine_bridge::model::Json;

class NoTray final : public TrayState {
 public:
  // Logs a warning and reports failure on every call, leaving no icon behind.
  bool install() override {
    weftline_log::warn("quillmar_desktop::tray", "the tray icon could not be created");
    return false;
  }
  void set_snapshot(const EngineSnapshot&) override {}
  void rebuild_menu() override {}
};

// A send flow that keeps no state: its queries answer empty or false and its changes are dropped,
// so a caller finds no target, no open choice and no countdown.
class NoSendTarget final : public SendFlow {
 public:
  void prune_default_target(const EngineSnapshot&) override {}
  send_flow::DefaultTarget default_target() const override { return {}; }
  // No id can match, since no question is ever stored here.
  std::optional<send_flow::Choice> take_choice(std::uint32_t) override { return std::nullopt; }
  bool has_choice() const override { return false; }
  bool has_pending_send() const override { return false; }
  bool picking() const override { return false; }
  // `Unavailable` is not `Done`, so the tray's task for a new default logs a warning and rebuilds
  // the menu.
  send_flow::DefaultTargetOutcome set_default_target(const App&, std::optional<std::string>) override {
    return send_flow::DefaultTargetOutcome::Unavailable;
  }
  void record_last_used(const App&, const std::string&, std::uint32_t) override {}
  void cancel_send(const App&, std::uint32_t) override {}
  // Drops the files and answers at once with "send-failed". The payload is ready-made JSON text,
  // so it needs no serialising step that could fail.
  boost::asio::awaitable<void> start_send(App app, std::vector<std::filesystem::path>, std::optional<std::string>,
                                          std::uint32_t) override {
    if (app.shell) (void)app.shell->emit("send-failed", R"({"error":"unavailable"})");
    co_return;
  }
};

class NoNotifications final : public Notifier {
 public:
  void offer(const engine_bridge::model::PendingOffer&, const std::optional<std::string>&) override {}
  void clipboard(const std::optional<std::string>&, std::uint32_t) override {}
};

}  // namespace

namespace send_flow {

// Writes null for a missing peer instead of leaving its key out, so a reader finds both keys each
// time.
Json to_json(const DefaultTarget& target) {
  Json j = Json::object();
  j["defaultPeer"] = target.default_peer ? Json(*target.default_peer) : Json(nullptr);
  j["lastUsed"] = target.last_used ? Json(*target.last_used) : Json(nullptr);
  return j;
}

// Does nothing without a shell or when the summary cannot be serialised; a refused emit is
// ignored.
void emit_send_done(const App& app, const transfer_ui::SendSummary& summary) {
  auto text = engine_bridge::model::dump(transfer_ui::to_json(summary));
  if (app.shell && text) (void)app.shell->emit("send-done", std::move(*text));
}

}  // namespace send_flow

Services standin_services(std::shared_ptr<ShellPort> shell, std::optional<std::filesystem::path> data_dir) {
  auto notice = update_notice::make_notice(shell, std::move(data_dir), update_notice::site_source(), std::nullopt);
  return Services{std::make_shared<NoTray>(), std::make_shared<NoSendTarget>(), std::move(notice),
                  std::make_shared<NoNotifications>()};
}

}  // namespace quillmar_desktop
