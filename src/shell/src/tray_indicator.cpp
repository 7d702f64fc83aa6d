#include "tray_indicator.hpp"

#include <atomic>
#include <cstdlib>
#include <ranges>
#include <utility>

#include "log_targets.hpp"
#include "process_env.hpp"
#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/shell/main_thread.hpp"
#include "quillmar_desktop/shell/tray_indicator.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::shell {

namespace {

using tray::IconState;
using tray::ShellItem;
using tray::ShellMenu;
using tray::Tint;

// The watcher is asked once, at set-up on the main thread; a watcher that does not answer
// within this is taken as absent.
constexpr int kWatcherTimeoutMs = 2000;

std::atomic<Tint> panel_tint{Tint::White};

// What choosing a menu item does: its id goes to the tray's handler. Each item owns a copy, so
// an item that outlives the indicator still points at nothing freed.
struct ItemAction {
  std::string id;
  std::function<void(std::string_view id)> on_event;
};

void on_activate(GtkMenuItem*, gpointer data) {
  const auto* action = static_cast<const ItemAction*>(data);
  if (action->on_event) action->on_event(action->id);
}

bool not_created(std::string_view why, std::string detail = {}) {
  weftline_log::info(kTrayLog, why, {{"detail", detail}});
  weftline_log::warn(kTrayLog, "the tray icon could not be created");
  return false;
}

}  // namespace

Tint tray_tint_for(std::string_view current_desktop, std::uint32_t color_scheme) noexcept {
  for (auto part : current_desktop | std::views::split(':'))
    if (std::string_view(part.begin(), part.end()) == "GNOME") return Tint::White;
  return color_scheme == 2 ? Tint::Black : Tint::White;
}

void note_portal_color_scheme(GVariant* value) {
  GVariant* v = value ? g_variant_ref_sink(value) : nullptr;
  while (v && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  if (!v) return;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    panel_tint.store(tray_tint_for(desktop ? desktop : "", g_variant_get_uint32(v)), std::memory_order_release);
  }
  g_variant_unref(v);
}

std::shared_ptr<tray::TrayHost> make_tray_indicator() { return std::make_shared<TrayIndicator>(); }

NotifierHost find_notifier_host(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kWatcherTimeoutMs, nullptr, &error);
  if (!reply) {
    weftline_log::debug(kTrayLog, "no status notifier watcher answered", {{"error", error ? error->message : ""}});
    g_clear_error(&error);
    return NotifierHost::NoWatcher;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  const bool host = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return host ? NotifierHost::Present : NotifierHost::NoHost;
}

TrayIndicator::~TrayIndicator() {
  // The indicator owns its menu and ends it with itself.
  AppIndicator* indicator = std::exchange(indicator_, nullptr);
  if (!indicator) return;
  auto release = [indicator] { g_object_unref(indicator); };
  if (on_main_thread())
    release();
  else
    post_to_main(release);
}

namespace {

GtkStatusIcon* no_status_icon(AppIndicator*) { return nullptr; }

// Without a watcher the library falls back to an XEmbed status icon of its own. The tray here
// exists only where a status notifier host shows it, and the library's fallback reads past
// the end of an array when its icon changes (seen as a crash in the dispatch of its own
// signal), so the fallback is switched off for every indicator of the process.
void disable_status_icon_fallback() {
  static const bool done = [] {
    auto* klass = static_cast<AppIndicatorClass*>(g_type_class_ref(APP_INDICATOR_TYPE));
    klass->fallback = no_status_icon;
    return true;
  }();
  (void)done;
}

}  // namespace

bool TrayIndicator::create(IconState state, Tint tint, const std::vector<std::uint8_t>& rgba,
                           const std::string& tooltip, const ShellMenu& menu,
                           std::function<void(std::string_view id)> on_event) {
  QUILLMAR_ASSERT_MAIN_THREAD();
  if (indicator_) return true;
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::string detail = error ? error->message : "";
    g_clear_error(&error);
    return not_created("no session bus", detail);
  }
  const NotifierHost host = find_notifier_host(bus);
  g_object_unref(bus);
  if (host == NotifierHost::NoWatcher) return not_created("no status notifier watcher on the session bus");
  if (host == NotifierHost::NoHost) return not_created("the status notifier watcher reports no host");

  icons_ = TrayIconFiles::open(env_of);
  if (!icons_) return not_created("no folder for the tray icon");
  const auto name = icons_->name_for(state, tint, rgba);
  if (!name) return not_created("the tray icon could not be written");

  disable_status_icon_fallback();
  indicator_ = app_indicator_new_with_path("main", name->c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                           icons_->folder().c_str());
  if (!indicator_ || !IS_APP_INDICATOR(indicator_)) {
    if (indicator_) g_object_unref(indicator_);
    indicator_ = nullptr;
    weftline_log::warn(kTrayLog, "the tray library is not available");
    return false;
  }
  on_event_ = std::move(on_event);
  app_indicator_set_icon_full(indicator_, name->c_str(), std::string(context::identity.product_name).c_str());
  app_indicator_set_title(indicator_, tooltip.c_str());
  show_menu(menu);
  app_indicator_set_status(indicator_, APP_INDICATOR_STATUS_ACTIVE);
  return true;
}

Tint TrayIndicator::tint() const { return panel_tint.load(std::memory_order_acquire); }

void TrayIndicator::set_icon(IconState state, Tint tint, std::vector<std::uint8_t> rgba) {
  post_to_main(
      [self = shared_from_this(), state, tint, rgba = std::move(rgba)] { self->show_icon(state, tint, rgba); });
}

void TrayIndicator::set_menu(ShellMenu menu) {
  post_to_main([self = shared_from_this(), menu = std::move(menu)] { self->show_menu(menu); });
}

void TrayIndicator::set_tooltip(std::string text) {
  post_to_main([self = shared_from_this(), text = std::move(text)] {
    if (self->indicator_) app_indicator_set_title(self->indicator_, text.c_str());
  });
}

std::optional<std::filesystem::path> TrayIndicator::icon_folder() const {
  if (!icons_) return std::nullopt;
  return icons_->folder();
}

bool TrayIndicator::show_icon(IconState state, Tint tint, const std::vector<std::uint8_t>& rgba) {
  QUILLMAR_ASSERT_MAIN_THREAD();
  if (!indicator_) return false;
  const auto name = icons_->name_for(state, tint, rgba);
  if (!name) return false;
  app_indicator_set_icon_full(indicator_, name->c_str(), std::string(context::identity.product_name).c_str());
  return true;
}

void TrayIndicator::show_menu(const ShellMenu& menu) {
  QUILLMAR_ASSERT_MAIN_THREAD();
  if (!indicator_) return;
  if (!menu_) {
    menu_ = gtk_menu_new();
    fill(menu_, menu);
    gtk_widget_show_all(menu_);
    app_indicator_set_menu(indicator_, GTK_MENU(menu_));  // the indicator holds it from here on
    return;
  }
  gtk_container_foreach(
      GTK_CONTAINER(menu_), [](GtkWidget* item, gpointer) { gtk_widget_destroy(item); }, nullptr);
  fill(menu_, menu);
  gtk_widget_show_all(menu_);
}

void TrayIndicator::fill(GtkWidget* shell, const ShellMenu& menu) {
  for (const ShellItem& entry : menu) {
    GtkWidget* item = nullptr;
    switch (entry.kind) {
      case ShellItem::Kind::Separator:
        item = gtk_separator_menu_item_new();
        break;
      case ShellItem::Kind::Submenu:
        // Plain labels everywhere: no character of a name acts as a mnemonic.
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        {
          GtkWidget* sub = gtk_menu_new();
          fill(sub, entry.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
        }
        break;
      case ShellItem::Kind::Check:
        item = gtk_check_menu_item_new_with_label(entry.label.c_str());
        // Setting the state emits "activate"; it is set before the handler is there, so
        // building a checked entry chooses nothing.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
        break;
      case ShellItem::Kind::Item:
        item = gtk_menu_item_new_with_label(entry.label.c_str());
        break;
    }
    gtk_widget_set_sensitive(item, entry.enabled);
    if (entry.kind == ShellItem::Kind::Item || entry.kind == ShellItem::Kind::Check) {
      g_signal_connect_data(
          item, "activate", G_CALLBACK(on_activate), new ItemAction{entry.id, on_event_},
          [](gpointer data, GClosure*) { delete static_cast<ItemAction*>(data); }, GConnectFlags{});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(shell), item);
  }
}

}  // namespace quillmar_desktop::shell
