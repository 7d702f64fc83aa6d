/*
 * Builds the App and wires it to the shell, the desktop services and the engine host. The App's
 * shell, executors and clock come first, because the service factory receives the App and the sink
 * ports copy its blocking pool. Engine updates then flow from the host through the sink's ports to
 * the page, tray, notice, send flow and notifier, while requests travel the other way over a
 * channel from EngineBridge to the host. A service that is absent leaves its port unset.
 */
#include "quillmar_desktop/shell/setup.hpp"

#include <unistd.h>

#include <boost/asio/post.hpp>
#include <cstdlib>

#include "process_env.hpp"
#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/engine_bridge/sink.hpp"
#include "quillmar_desktop/shell/application.hpp"
#include "quillmar_desktop/transfer_ui/staging.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/clipboard/native.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::shell {

namespace {
namespace bridge = engine_bridge;

bridge::SinkPorts sink_ports(const std::shared_ptr<ShellPort>& shell, const Services& services,
                             const std::shared_ptr<App>& app) {
  bridge::SinkPorts ports;
  ports.emit = [shell](std::string_view event, const std::string& payload) { return shell->emit(event, payload); };
  if (auto t = services.tray) ports.tray = [t](const bridge::model::EngineSnapshot& s) { t->set_snapshot(s); };
  // The notice saves update-notice.json: file work for the blocking pool, not the bridge's task.
  if (auto n = services.notice)
    ports.update_offer = [n, pool = app->blocking](const bridge::model::EngineSnapshot& s) {
      // Only the peer count crosses to the pool, taken before the post, so the job holds no
      // reference to the snapshot.
      boost::asio::post(pool, [n, peers = s.peers.size()] { n->on_engine_running(peers); });
    };
  if (auto f = services.send)
    ports.default_target = [f, weak = std::weak_ptr<App>(app)](const bridge::model::EngineSnapshot& s) {
      // The port holds the App weakly, so the sink does not keep it alive; once the App is gone,
      // pruning is skipped.
      if (auto a = weak.lock()) f->prune_default_target(*a, s);
    };
  if (auto n = services.notifier) {
    ports.notify_offer = [n](const bridge::model::PendingOffer& o, const std::optional<std::string>& name) {
      n->offer(o, name);
    };
    ports.notify_clipboard = [n](const bridge::ClipboardNotice& c) { n->clipboard(c.sender_name, c.length); };
  }
  return ports;
}
}  // namespace

std::shared_ptr<App> setup(const std::shared_ptr<ShellPort>& shell, weftline_async::Runtime& runtime,
                           const std::vector<std::string>& args, SetupHooks hooks) {
  auto app = std::make_shared<App>();
  app->shell = shell;
  app->executor = runtime.executor();
  app->blocking = runtime.blocking_executor();
  app->clock = std::make_shared<weftline_async::SystemClock>(app->executor);

  // The factory gets a raw App pointer while bridge, staging and the service fields are still
  // unset, so it can rely only on the four fields filled above.
  Services services = hooks.services(shell, shell->data_dir(), app.get());
  bool tray = false;
  if (services.tray) {
    tray = services.tray->install(app);
  } else {
    weftline_log::warn("quillmar_desktop::tray", "the tray icon could not be created");
  }
  // A start at login stays in the tray; without a tray the window shows all the same.
  if (!(tray && autostart_requested(args))) shell->show_main_window();
  app->tray = services.tray;
  app->notice = services.notice;
  app->send = services.send;
  app->notifier = services.notifier;
  // The tray starts from the send flow's view; its menu follows with the next engine update.
  if (services.tray && services.send) services.tray->set_send_view(services.send->tray_view());

  // This one snapshot and activity log go both to the EngineBridge below and, inside ctx, to the
  // host, so both sides work on the same objects.
  bridge::BridgeContext ctx{std::make_shared<bridge::model::SharedSnapshot>(),
                            std::make_shared<bridge::model::SharedActivityLog>(),
                            std::make_shared<bridge::PortSink>(sink_ports(shell, services, app))};
  // The sending end goes to the bridge and the receiving end to the host; requests made before the
  // host runs wait in the channel.
  auto [tx, rx] = weftline_async::unbounded_channel<bridge::BridgeRequest>();
  app->bridge = std::make_shared<bridge::EngineBridge>(ctx.snapshot, ctx.log, std::move(tx), app->clock);
  app->staging = std::make_shared<transfer_ui::Staging>();

  bridge::host::HostParams params;  // the client name, 10 s and 1 s
  params.env = env_of;
  params.open_clipboard = true;
  bridge::host::HostRuntime host;
  host.executor = app->executor;
  host.blocking_pool = app->blocking;
  host.clock = app->clock;
  host.uid = ::geteuid();
  host.open_clipboard_backend = [] { return weftline_core::clipboard::NativeBackend::open(); };
  // A start_host hook replaces the real host entirely and takes over the receiving end, so exactly
  // one of the two branches consumes the requests.
  if (hooks.start_host) {
    hooks.start_host(std::move(params), ctx, std::move(rx), std::move(host));
  } else {
    // The task lives until the process ends; its handle is not kept.
    (void)weftline_async::spawn(app->executor, bridge::host::run(std::move(params), ctx, std::move(rx), host));
  }
  return app;
}

}  // namespace quillmar_desktop::shell
