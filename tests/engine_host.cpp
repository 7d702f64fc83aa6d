// engine-host [--daemon] [--incoming-dir <dir>] <state-dir>: runs an engine over the state
// directory (keys in its keys.cbor, listening on loopback), serves its engine.sock, prints
// "ready socket=<path>" once it accepts, and stops on SIGTERM, SIGINT or, as a daemon, on the
// engine's stop request.
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "weftline_async/notify.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/embed.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/keystore/file_key_store.hpp"

namespace {

namespace asio = boost::asio;
namespace core = weftline_core;

struct HostOptions {
  std::filesystem::path state_dir;
  bool daemon = false;
  std::optional<std::filesystem::path> incoming_dir;
};

std::optional<HostOptions> parse(int argc, char** argv) {
  HostOptions o;
  int i = 1;
  for (; i < argc; ++i) {
    const std::string_view a(argv[i]);
    if (a == "--daemon") o.daemon = true;
    else if (a == "--incoming-dir" && i + 1 < argc) o.incoming_dir = argv[++i];
    else break;
  }
  if (i != argc - 1 || argv[i][0] == '\0' || argv[i][0] == '-') return std::nullopt;
  o.state_dir = argv[i];
  return o;
}

asio::awaitable<void> await_stop_request(core::engine::Engine engine, std::shared_ptr<weftline_async::Notify> stop) {
  auto rx = engine.inner()->stop_request.subscribe();
  while (!engine.inner()->stop_request.borrow()) {
    auto waiting = rx.changed();
    if (!co_await std::move(waiting)) co_return;
  }
  stop->notify_one();
}

asio::awaitable<int> serve(HostOptions host, asio::any_io_executor ex, asio::any_io_executor pool) {
  std::filesystem::create_directories(host.state_dir);
  auto keys = std::make_shared<core::keystore::FileKeyStore>(host.state_dir / "keys.cbor");
  auto options = core::embed::start_options(host.state_dir, keys, std::string(core::embed::kDesktopSoftware), false,
                                            nullptr, {asio::ip::make_address("127.0.0.1"), 0});
  options.display_name = "engine-host";
  options.daemon = host.daemon;
  options.incoming_dir = host.incoming_dir;
  options.blocking_pool = pool;
  auto starting = core::embed::Engine::start(std::move(options));
  auto engine = co_await std::move(starting);
  if (!engine) {
    std::fprintf(stderr, "engine-host: %s\n", engine.error().message().c_str());
    co_return 1;
  }
  auto endpoint = core::ipc::endpoint::endpoint_of(host.state_dir, ::geteuid());
  auto server = core::embed::Engine::serve_ipc(*engine, endpoint);
  if (!server) {
    std::fprintf(stderr, "engine-host: %s\n", server.error().message().c_str());
    co_await engine->shutdown();
    co_return 1;
  }
  auto stop = std::make_shared<weftline_async::Notify>();
  asio::signal_set signals(ex, SIGTERM, SIGINT);
  signals.async_wait([stop](const boost::system::error_code& ec, int) mutable {
    if (!ec) stop->notify_one();
  });
  auto watcher = weftline_async::spawn(ex, await_stop_request(*engine, stop));
  std::printf("ready socket=%s\n", endpoint.socket.c_str());
  std::fflush(stdout);
  co_await stop->notified();
  watcher.abort();
  signals.cancel();
  co_await core::embed::Engine::stop_ipc(std::move(*server));
  co_await engine->shutdown();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  auto host = parse(argc, argv);
  if (!host) {
    std::fprintf(stderr, "usage: engine-host [--daemon] [--incoming-dir <dir>] <state-dir>\n");
    return 2;
  }
  weftline_async::Runtime rt;
  return weftline_async::block_on(rt.executor(), serve(std::move(*host), rt.executor(), rt.blocking_executor()));
}
