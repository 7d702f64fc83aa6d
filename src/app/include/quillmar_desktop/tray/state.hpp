// The tray as the rest of the application reaches it: it keeps the last engine snapshot and
// the send flow's view, and brings the indicator's icon, menu and tooltip in line with them,
// touching the indicator only for what changed since it was last set.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "quillmar_desktop/seams.hpp"
#include "quillmar_desktop/tray/host.hpp"
#include "quillmar_desktop/tray/model.hpp"

namespace quillmar_desktop::tray {

class Tray final : public TrayState {
 public:
  // `host` may be null: the desktop has no tray, and the state only collects what it is given.
  explicit Tray(std::shared_ptr<TrayHost> host);

  bool install(std::weak_ptr<const App> app) override;
  void set_snapshot(const engine_bridge::model::EngineSnapshot& snapshot) override;
  void rebuild_menu() override;
  void force_rebuild() override;
  void set_send_view(send_flow::SendTrayView view) override;

 private:
  // What the indicator shows now; the tint belongs to the icon, since the image is painted in it.
  struct MenuCache {
    std::vector<MenuEntry> entries;
    std::string tooltip;
    IconState icon = IconState::Idle;
    Tint tint = Tint::White;
  };

  const std::shared_ptr<TrayHost> host_;
  // Held for a whole rebuild, so rebuilds never overlap and reach the indicator in the order
  // they computed. It guards the cache and whether the icon exists, which are only ever
  // needed together: one lock in place of two taken in a fixed order.
  std::mutex rebuild_mutex_;
  std::optional<MenuCache> cache_;
  bool created_ = false;
  // Taken briefly, inside a rebuild or alone, never around another lock.
  std::mutex view_mutex_;
  send_flow::SendTrayView view_;
};

}  // namespace quillmar_desktop::tray
