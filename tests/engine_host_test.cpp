// The test host as a separate process: ready line, a real client over its socket, clean stop
// on SIGTERM, and the usage refusal.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "host_support.hpp"
#include "temp_dir.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"

using host_support::read_all;
using host_support::spawn_host;
using host_support::wait_exit;

TEST(EngineHost, ServesTheStateDirectoryAndStopsOnSigterm) {
  weftline_core::test_support::TempDir tmp;
  const auto state = tmp.path() / "state";
  auto host = spawn_host({state.string()});
  char line[512] = {};
  ASSERT_NE(std::fgets(line, sizeof line, host.out), nullptr);
  const std::string ready(line);
  const std::string socket = (state / "engine.sock").string();
  EXPECT_EQ(ready, "ready socket=" + socket + "\n");

  {
    weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
    auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
    auto stream = weftline_core::ipc::endpoint::unix::connect(socket, rt.executor());
    ASSERT_TRUE(stream);
    auto attached = weftline_core::ipc::client::Client::attach(std::move(*stream), clock);
    ASSERT_TRUE(attached);
    auto hello = weftline_async::block_on(rt.executor(), attached->client.hello());
    ASSERT_TRUE(hello) << hello.error().message();
    EXPECT_EQ(hello->ipc_minor, 5u);
    auto status = weftline_async::block_on(rt.executor(), attached->client.status());
    ASSERT_TRUE(status) << status.error().message();
    weftline_async::block_on(rt.executor(), attached->client.close());
  }

  ::kill(host.pid, SIGTERM);
  EXPECT_EQ(wait_exit(host), 0);
  EXPECT_FALSE(std::filesystem::exists(socket));
}

TEST(EngineHost, RefusesUnknownArgumentsWithUsage) {
  for (std::vector<std::string> args : {std::vector<std::string>{}, std::vector<std::string>{"--bogus"},
                                        std::vector<std::string>{"/tmp/x", "extra"}}) {
    auto host = spawn_host(args);
    const auto err = read_all(host.err);
    EXPECT_EQ(wait_exit(host), 2);
    EXPECT_EQ(err, "usage: engine-host [--daemon] [--incoming-dir <dir>] <state-dir>\n");
  }
}
