// The services set-up registers: the real send flow, and stand-ins for the tray, the update
// notice and the notifications that act like the facility is missing, so the rest of the
// application runs its degraded paths.
#include "quillmar_desktop/engine_bridge/model.hpp"
#include "quillmar_desktop/seams.hpp"
#include "quillmar_desktop/send_flow/flow.hpp"
#include "quillmar_desktop/transfer_ui/send_files.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop {

namespace {

using engine_bridge::model::EngineSnapshot;
using engine_bridge::model::Json;

class NoTray final : public TrayState {
 public:
  bool install() override {
    weftline_log::warn("quillmar_desktop::tray", "the tray icon could not be created");
    return false;
  }
  void set_snapshot(const EngineSnapshot&) override {}
  void rebuild_menu() override {}
  void set_send_view(send_flow::SendTrayView) override {}
};

class NoNoticeStore final : public UpdateNotice {
 public:
  void on_engine_running(std::size_t) override {}
  update_notice::StateResult get() override { return failed(); }
  update_notice::StateResult set_enabled(bool) override { return failed(); }
  update_notice::StateResult check_now() override { return failed(); }
  update_notice::StateResult dismiss(update_notice::DismissKind) override { return failed(); }
  update_notice::StateResult offer_shown() override { return failed(); }
  bool after_device_reset() override { return false; }

 private:
  static update_notice::StateResult failed() { return std::unexpected(update_notice::NoticeError::Storage); }
};

class NoNotifications final : public Notifier {
 public:
  void offer(const engine_bridge::model::PendingOffer&, const std::optional<std::string>&) override {}
  void clipboard(const std::optional<std::string>&, std::uint32_t) override {}
};

}  // namespace

namespace send_flow {

Json to_json(const DefaultTarget& target) {
  Json j = Json::object();
  j["defaultPeer"] = target.default_peer ? Json(*target.default_peer) : Json(nullptr);
  j["lastUsed"] = target.last_used ? Json(*target.last_used) : Json(nullptr);
  return j;
}

void emit_send_done(const App& app, const transfer_ui::SendSummary& summary) {
  auto text = engine_bridge::model::dump(transfer_ui::to_json(summary));
  if (app.shell && text) (void)app.shell->emit("send-done", std::move(*text));
}

}  // namespace send_flow

Services standin_services(std::shared_ptr<ShellPort>, std::optional<std::filesystem::path> data_dir) {
  auto initial = send_flow::load_default_target(data_dir);
  auto send = std::make_shared<send_flow::Flow>(
      std::make_shared<send_flow::DefaultTargetStore>(std::move(data_dir), std::move(initial)));
  return Services{std::make_shared<NoTray>(), std::move(send), std::make_shared<NoNoticeStore>(),
                  std::make_shared<NoNotifications>()};
}

}  // namespace quillmar_desktop
