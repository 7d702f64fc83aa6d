#include "quillmar_desktop/shell/application.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "gtk_shell.hpp"
#include "log_targets.hpp"
#include "probe.hpp"
#include "process_env.hpp"
#include "quillmar_desktop/context/assets.hpp"
#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/shell/main_thread.hpp"
#include "quillmar_desktop/shell/notifications.hpp"
#include "quillmar_desktop/shell/paths.hpp"
#include "quillmar_desktop/shell/setup.hpp"
#include "quillmar_desktop/shell/tray_indicator.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::shell {

namespace {

// Everything the running program holds. It is never destroyed: threads of the run time may
// still use parts of it while the process ends.
struct Program {
  weftline_async::Runtime* runtime = nullptr;
  GtkApplication* application = nullptr;
  std::shared_ptr<ExitControl> exit;
  std::shared_ptr<GtkShell> shell;
  std::vector<std::string> args;
};

gboolean on_exit_signal(gpointer data) {
  static_cast<Program*>(data)->shell->request_exit();
  return G_SOURCE_CONTINUE;
}

void on_startup(GApplication* application, gpointer data) {
  auto& p = *static_cast<Program*>(data);
  // A hidden window must not end the application.
  g_application_hold(application);
  p.shell->create_window();
  // The desktop's tray and notification service; each says so when it is not there.
  SetupHooks hooks;
  hooks.services = [](std::shared_ptr<ShellPort> shell, std::optional<std::filesystem::path> dir, const App* app) {
    return make_services(std::move(shell), std::move(dir), app,
                         ServicePorts{make_tray_indicator(), make_libnotify_port()});
  };
  p.shell->attach(setup(p.shell, *p.runtime, p.args, std::move(hooks)));
  start_probe(*p.shell);
  g_unix_signal_add(SIGTERM, on_exit_signal, &p);
  g_unix_signal_add(SIGINT, on_exit_signal, &p);
  g_unix_signal_add(SIGHUP, on_exit_signal, &p);
}

// The application asked to reopen (org.freedesktop.Application.Activate).
void on_activate(GApplication*, gpointer data) { static_cast<Program*>(data)->shell->present(std::nullopt); }

// A later start hands its command line over here and exits with our answer. Only
// "--autostart" and the launcher's startup id are looked at; the working directory and the
// rest of the platform data are not.
int on_command_line(GApplication*, GApplicationCommandLine* command_line, gpointer data) {
  auto& p = *static_cast<Program*>(data);
  if (!g_application_command_line_get_is_remote(command_line)) return 0;
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(command_line, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  if (autostart_requested(args)) return 0;
  std::optional<std::string> startup_id;
  if (GVariant* platform = g_application_command_line_get_platform_data(command_line)) {
    const gchar* id = nullptr;
    if (g_variant_lookup(platform, "desktop-startup-id", "&s", &id) && id) startup_id = id;
    g_variant_unref(platform);
  }
  p.shell->present(startup_id);
  return 0;
}

// Every asset decompresses to its recorded size, and the page is there.
std::optional<std::string_view> asset_check() {
  for (const auto& asset : context::assets()) {
    if (auto bytes = context::decompress(asset); !bytes) return context::message(bytes.error());
  }
  if (!context::find_asset("/index.html")) return "the page index.html is missing";
  return std::nullopt;
}

}  // namespace

bool autostart_requested(const std::vector<std::string>& args) {
  for (std::size_t i = 1; i < args.size(); ++i)
    if (args[i] == "--autostart") return true;
  return false;
}

int run(int argc, char** argv) {
  if (auto problem = asset_check()) {
    std::fprintf(stderr, "the generated application context failed during its creation: %.*s\n",
                 static_cast<int>(problem->size()), problem->data());
    return 101;
  }
  // Without a display nothing else is touched: no bus, no state directory.
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* display = std::getenv("DISPLAY");
    std::fprintf(stderr, "the app could not start: cannot open display \"%s\"\n", display ? display : "");
    return 1;
  }
  mark_main_thread();

  auto* p = new Program;
  p->runtime = new weftline_async::Runtime;
  p->args.assign(argv, argv + argc);
  p->application =
      gtk_application_new(std::string(context::identity.bundle_id).c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  // The program ships no GResources. Without a base path GTK's start-up does not look for
  // them, and so does not load the icon theme (tens of milliseconds) before the page load
  // can start.
  g_application_set_resource_base_path(G_APPLICATION(p->application), nullptr);
  p->exit = std::make_shared<ExitControl>(p->runtime->executor(), [application = p->application] {
    post_to_main([application] { g_application_quit(G_APPLICATION(application)); });
  });
  p->shell = std::make_shared<GtkShell>(p->application, data_dir(env_of), p->exit);
  g_signal_connect(p->application, "startup", G_CALLBACK(on_startup), p);
  g_signal_connect(p->application, "activate", G_CALLBACK(on_activate), p);
  g_signal_connect(p->application, "command-line", G_CALLBACK(on_command_line), p);

  const int status = g_application_run(G_APPLICATION(p->application), argc, argv);
  if (p->exit->requested()) weftline_log::info(kShellLog, "exiting");
  // The run time stops; nothing else is torn down, since its threads may still reach it.
  p->runtime->stop();
  std::fflush(nullptr);
  ::_exit(status);
}

}  // namespace quillmar_desktop::shell
