// The nine commands answered inside the dispatcher's call: each only copies under a lock,
// enqueues, or reads a flag, and never waits on the engine.
#include "commands/arguments.hpp"
#include "commands/bodies.hpp"
#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/seams.hpp"

namespace quillmar_desktop::commands::bodies {

Answer app_version(Call&) { return Json(context::app_version); }

// When c.state yields no bridge, its error becomes the answer, so the caller can tell a missing
// bridge from an engine that has little to report.
Answer engine_snapshot(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) return std::unexpected(std::move(bridge.error()));
  return engine_bridge::model::to_json((*bridge)->snapshot());
}

Answer engine_retry(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) return std::unexpected(std::move(bridge.error()));
  (*bridge)->retry();
  return null_answer();
}

Answer app_quit(Call& c) {
  // Without a shell nothing is asked to exit, yet the answer is the same null, so the caller
  // cannot tell the two cases apart.
  if (c.app().shell) c.app().shell->request_exit();
  return null_answer();
}

Answer clipboard_activity(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) return std::unexpected(std::move(bridge.error()));
  const auto entries = (*bridge)->activity()->entries();  // oldest first
  Json list = Json::array();
  // Walked backwards so that the newest entry comes first: stored A, B, C is answered as C, B, A.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) list.push_back(engine_bridge::model::to_json(*it));
  return list;
}

Answer tray_status(Call& c) {
  auto tray = c.state(c.app().tray, "tray");
  if (!tray) return std::unexpected(std::move(tray.error()));
  // A missing tray object is an error, but a tray that exists and is not usable is an ordinary
  // answer, "unavailable".
  return Json((*tray)->available() ? "available" : "unavailable");
}

Answer default_target_get(Call& c) {
  auto send = c.state(c.app().send, "send");
  if (!send) return std::unexpected(std::move(send.error()));
  return send_flow::to_json((*send)->default_target());
}

Answer send_choose_discard(Call& c) {
  auto send = c.state(c.app().send, "send");
  if (!send) return std::unexpected(std::move(send.error()));
  // Read after the state, so a missing send state is reported even when the id is bad as well.
  auto id = c.required("id", read_u32);
  if (!id) return std::unexpected(std::move(id.error()));
  (void)(*send)->take_choice(*id);  // dropped without any event
  return null_answer();
}

Answer update_install_get(Call&) {
  Json j = Json::object();
  j["seq"] = 0;
  j["phase"] = "idle";
  return j;
}

}  // namespace quillmar_desktop::commands::bodies
