// The tray host over libayatana-appindicator: a status notifier item with the icon as a PNG in
// its theme folder, the tooltip as its title and a GtkMenu that libdbusmenu exports.
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_desktop/tray/host.hpp"
#include "tray_icon_files.hpp"

namespace quillmar_desktop::shell {

enum class NotifierHost : std::uint8_t { Present, NoWatcher, NoHost };

// Whether a StatusNotifierWatcher runs on `bus` and reports a host that will show items.
// AppIndicator registers without complaint when nobody shows it, so this is asked first.
NotifierHost find_notifier_host(GDBusConnection* bus);

class TrayIndicator final : public tray::TrayHost, public std::enable_shared_from_this<TrayIndicator> {
 public:
  TrayIndicator() = default;
  ~TrayIndicator() override;
  TrayIndicator(const TrayIndicator&) = delete;
  TrayIndicator& operator=(const TrayIndicator&) = delete;

  bool create(tray::IconState state, tray::Tint tint, const std::vector<std::uint8_t>& rgba,
              const std::string& tooltip, const tray::ShellMenu& menu,
              std::function<void(std::string_view id)> on_event) override;
  tray::Tint tint() const override;
  void set_icon(tray::IconState state, tray::Tint tint, std::vector<std::uint8_t> rgba) override;
  void set_menu(tray::ShellMenu menu) override;
  void set_tooltip(std::string text) override;

  // The folder the icon files are in, once created.
  std::optional<std::filesystem::path> icon_folder() const;

 private:
  // Main thread.
  bool show_icon(tray::IconState state, tray::Tint tint, const std::vector<std::uint8_t>& rgba);
  void show_menu(const tray::ShellMenu& menu);
  // Appends the items of `menu` to `shell`, submenus built anew.
  void fill(GtkWidget* shell, const tray::ShellMenu& menu);

  AppIndicator* indicator_ = nullptr;
  // The one menu the indicator exports; its items are replaced, never the menu itself, since
  // the indicator's own idle work may still reach a menu it was given.
  GtkWidget* menu_ = nullptr;
  std::optional<TrayIconFiles> icons_;
  std::function<void(std::string_view id)> on_event_;
};

}  // namespace quillmar_desktop::shell
