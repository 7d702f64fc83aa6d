// The services set-up registers: the real tray, send flow, update notice and notifier, each
// over the desktop facility it needs when the shell has one.
#include "quillmar_desktop/engine_bridge/model.hpp"
#include "quillmar_desktop/notify.hpp"
#include "quillmar_desktop/seams.hpp"
#include "quillmar_desktop/send_flow/flow.hpp"
#include "quillmar_desktop/transfer_ui/send_files.hpp"
#include "quillmar_desktop/tray/state.hpp"
#include "quillmar_desktop/update_notice/notice.hpp"

namespace quillmar_desktop {

namespace send_flow {

using engine_bridge::model::Json;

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

Services make_services(std::shared_ptr<ShellPort> shell, std::optional<std::filesystem::path> data_dir,
                          const App* app, ServicePorts ports) {
  auto initial = send_flow::load_default_target(data_dir);
  auto send = std::make_shared<send_flow::Flow>(
      std::make_shared<send_flow::DefaultTargetStore>(data_dir, std::move(initial)));
  std::optional<update_notice::TaskRuntime> runtime;
  if (app) runtime = update_notice::TaskRuntime{app->executor, app->blocking, app->clock};
  auto notice = update_notice::make_notice(shell, std::move(data_dir), update_notice::site_source(), std::move(runtime));
  // Without a notification port nothing is shown and no notifier thread runs.
  auto notifier = std::make_shared<notify::Notifications>(std::move(ports.notifications), shell);
  return Services{std::make_shared<tray::Tray>(std::move(ports.tray_host)), std::move(send), std::move(notice),
                  std::move(notifier)};
}

}  // namespace quillmar_desktop
