#include "quillmar_desktop/tray/state.hpp"

#include <exception>

#include "quillmar_desktop/tray/actions.hpp"
#include "tray/log_target.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::tray {

Tray::Tray(std::shared_ptr<TrayHost> host) : host_(std::move(host)) {
  // The engine view the bridge starts with, until the first snapshot arrives.
  store_snapshot(engine_bridge::model::EngineSnapshot{});
}

bool Tray::install(std::weak_ptr<const App> app) {
  auto not_created = [] {
    weftline_log::warn(kTarget, "the tray icon could not be created");
    return false;
  };
  if (!host_) return not_created();

  auto snapshot = with_snapshot([](const engine_bridge::model::EngineSnapshot* s) { return *s; });
  auto entries = menu_entries(snapshot, attention_items(snapshot), send_flow::SendTrayView{});
  auto menu = build_menu(entries);
  if (!menu) return not_created();

  bool created = false;
  {
    std::lock_guard lock(rebuild_mutex_);
    try {
      created = host_->create(IconState::Idle, host_->tint(), render_icon(IconState::Idle), tooltip(snapshot), *menu,
                              [app = std::move(app)](std::string_view id) {
                                if (auto a = app.lock()) on_menu_event(*a, id);
                              });
    } catch (const std::exception&) {
      weftline_log::warn(kTarget, "the tray library is not available");
      return false;
    }
    created_ = created;
  }
  if (!created) return false;  // the indicator said why
  exists_.store(true, std::memory_order_release);
  // The first full state, from the snapshot kept so far (a newer one may have come meanwhile).
  rebuild_menu();
  return true;
}

void Tray::set_snapshot(const engine_bridge::model::EngineSnapshot& snapshot) {
  store_snapshot(snapshot);
  rebuild_menu();
}

void Tray::set_send_view(send_flow::SendTrayView view) {
  {
    std::lock_guard lock(view_mutex_);
    if (view == view_) return;
    view_ = std::move(view);
  }
  rebuild_menu();
}

void Tray::force_rebuild() {
  {
    std::lock_guard lock(rebuild_mutex_);
    cache_.reset();
  }
  rebuild_menu();
}

void Tray::rebuild_menu() {
  if (!exists_.load(std::memory_order_acquire)) return;
  std::lock_guard lock(rebuild_mutex_);
  auto snapshot = with_snapshot([](const engine_bridge::model::EngineSnapshot* s) {
    return s ? std::optional(*s) : std::nullopt;
  });
  if (!snapshot) return;
  auto attention = attention_items(*snapshot);
  send_flow::SendTrayView view;
  {
    std::lock_guard view_lock(view_mutex_);
    view = view_;
  }

  MenuCache next{menu_entries(*snapshot, attention, view), tooltip(*snapshot), icon_state(*snapshot, attention),
                 host_->tint()};
  if (cache_ && cache_->icon == next.icon && cache_->tint == next.tint && cache_->entries == next.entries &&
      cache_->tooltip == next.tooltip)
    return;
  if (!created_) return;

  // Each host call hands its work to the main thread and returns; made under the lock, they
  // reach the indicator in the order the rebuilds ran.
  if (!cache_ || cache_->icon != next.icon || cache_->tint != next.tint)
    host_->set_icon(next.icon, next.tint, render_icon(next.icon));
  if (!cache_ || cache_->entries != next.entries) {
    if (auto menu = build_menu(next.entries)) {
      host_->set_menu(std::move(*menu));
    } else {
      weftline_log::warn(kTarget, "the tray menu could not be built");
    }
  }
  host_->set_tooltip(next.tooltip);
  // Also after a failed build: the same model is not tried again until something changes.
  cache_ = std::move(next);
}

}  // namespace quillmar_desktop::tray
