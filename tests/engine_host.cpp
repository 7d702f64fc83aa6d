// engine-host <state-dir>: serves the directory's engine.sock with a scripted engine, prints
// "ready socket=<path>" once it accepts, and stops on SIGTERM or SIGINT.
#include <unistd.h>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <csignal>
#include <cstdio>
#include <string_view>

#include "scripted_engine.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/server.hpp"

namespace {

namespace ipc = weftline_core::ipc;

boost::asio::awaitable<int> serve(std::filesystem::path state_dir, boost::asio::any_io_executor ex) {
  auto clock = std::make_shared<weftline_async::SystemClock>(ex);
  auto engine = weftline_core::test_support::ScriptedEngine::create(clock);
  auto endpoint = ipc::endpoint::endpoint_of(state_dir, ::geteuid());
  boost::asio::signal_set signals(ex, SIGTERM, SIGINT);
  auto server = ipc::server::listening::IpcServer::start(engine->opener(), endpoint, ex, {clock, {}});
  if (!server) {
    std::fprintf(stderr, "engine-host: %s\n", server.error().message().c_str());
    co_return 1;
  }
  std::printf("ready socket=%s\n", endpoint.socket.c_str());
  std::fflush(stdout);
  co_await signals.async_wait(boost::asio::use_awaitable);
  co_await server->stop();
  co_return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string_view(argv[1]).empty() || argv[1][0] == '-') {
    std::fprintf(stderr, "usage: engine-host <state-dir>\n");
    return 2;
  }
  weftline_async::Runtime rt;
  return weftline_async::block_on(rt.executor(), serve(argv[1], rt.executor()));
}
