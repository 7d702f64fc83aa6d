// The GTK 3 and WebKitGTK shell: the main window with its web view, the page's scheme, the
// command bridge, events into the page, drops, closing, theme changes and the native pickers.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quillmar_desktop/app.hpp"
#include "quillmar_desktop/shell/exit_control.hpp"
#include "quillmar_desktop/shell/push_gate.hpp"

namespace quillmar_desktop::shell {

class GtkShell final : public ShellPort {
 public:
  GtkShell(GtkApplication* application, std::optional<std::filesystem::path> data_dir,
           std::shared_ptr<ExitControl> exit)
      : application_(application), data_dir_(std::move(data_dir)), exit_(std::move(exit)) {}

  // Main thread. Creates the hidden main window and starts loading the page.
  void create_window();
  // Main thread. From here on, commands and window events reach the application.
  void attach(std::shared_ptr<const App> app) { app_ = std::move(app); }

  // Main thread. Un-minimise, show and focus, handing on a launcher's startup id when given.
  void present(const std::optional<std::string>& startup_id);

  GtkWindow* window() const { return window_; }
  WebKitWebView* view() const { return view_; }

  // ShellPort.
  bool emit(std::string_view event, std::string payload_json) override;
  void show_main_window() override;
  void hide_main_window() override;
  bool main_window_focused() const override { return focused_.load(std::memory_order_acquire); }
  void request_exit() override;
  void pick_files(std::function<void(std::vector<std::filesystem::path>)> done) override;
  void pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) override;
  std::optional<std::filesystem::path> data_dir() const override { return data_dir_; }

  // Test builds: every event the page took, in order, as {name, payload} pairs.
  const std::vector<std::pair<std::string, std::string>>& delivered_events() const { return delivered_; }
  void forget_delivered_events() { std::vector<std::pair<std::string, std::string>>().swap(delivered_); }
  // Main thread. What commands currently reach (test builds swap it).
  const std::shared_ptr<const App>& app() const { return app_; }

 private:
  static gboolean on_ipc(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer);
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer);
  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer);
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
  static void on_destroy(GtkWidget*, gpointer self);
  static void on_drop(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer self);
  static void on_theme_changed(GObject*, GParamSpec*, gpointer self);
  static void on_focus_changed(GObject*, GParamSpec*, gpointer self);
  static gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self);
  static void on_portal_setting(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer self);

  void dispatch(std::string command, std::string args_json, std::function<void(std::string)> deliver);
  void theme_changed();
  void focus_changed();
  void watch_theme();

  GtkApplication* application_;
  std::optional<std::filesystem::path> data_dir_;
  std::shared_ptr<ExitControl> exit_;
  std::shared_ptr<const App> app_;
  GtkWindow* window_ = nullptr;
  WebKitWebView* view_ = nullptr;
  PushGate gate_;
  std::atomic<bool> focused_{false};
  std::vector<std::pair<std::string, std::string>> delivered_;
};

}  // namespace quillmar_desktop::shell
