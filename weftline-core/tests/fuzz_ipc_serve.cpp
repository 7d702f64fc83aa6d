// Arbitrary byte streams from a local client: the serve loop, over a socket pair with the
// scripted engine, answers, refuses or closes, and never does more.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>

#include "scripted_engine.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/ipc/serve.hpp"

namespace {

namespace ts = weftline_core::test_support;

struct World {
  World() {
    // Only methods that answer at once and allocate little: nothing may wait on a clock that
    // never moves, and a test method must not allocate what the input asks.
    engine->on(ts::kWaitMethod, {});
    engine->on(ts::kSizedMethod, {});
    engine->on(ts::kNestedMethod, {});
    limits.answer_grace = {};
    limits.writer_grace = {};
  }
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::shared_ptr<ts::ScriptedEngine> engine = ts::ScriptedEngine::create(clock, 64 * 1024);
  weftline_core::ipc::serve::Limits limits;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  weftline_core::ipc::serve::Stream server(world.rt.executor());
  server.assign(boost::asio::local::stream_protocol(), fds[0]);
  auto [flag_tx, flag_rx] = weftline_async::make_watch(false);
  auto task = weftline_async::spawn(
      world.rt.executor(), weftline_core::ipc::serve::serve_client(std::move(server), world.engine->opener(), flag_rx,
                                                                   world.clock, world.limits, world.rt.executor()));
  (void)::send(fds[1], data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  ::shutdown(fds[1], SHUT_WR);
  std::uint8_t sink[4096];
  while (::recv(fds[1], sink, sizeof sink, 0) > 0) {
  }
  (void)weftline_async::block_on(world.rt.executor(), task.join());
  ::close(fds[1]);
  return 0;
}
