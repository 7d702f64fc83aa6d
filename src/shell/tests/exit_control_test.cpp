/*
 * Checks what makes an exit request end in the quit callback: the bridge's answer, fifteen seconds
 * without one, a second request, or having no bridge that can answer. Each test builds a Rig and
 * keeps the receiving end of the bridge's channel, so the test itself plays the host. The waiting
 * runs on a virtual clock, which a test moves by hand once the control is asleep on it.
 */
#include "quillmar_desktop/shell/exit_control.hpp"

#include <gtest/gtest.h>

#include <future>

#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "weftline_async/runtime.hpp"

namespace {

namespace bridge = quillmar_desktop::engine_bridge;
using quillmar_desktop::shell::ExitControl;
using namespace std::chrono_literals;

struct Rig {
  weftline_async::Runtime rt;
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::optional<weftline_async::Receiver<bridge::BridgeRequest>> rx;
  std::shared_ptr<bridge::EngineBridge> bridge;
  std::atomic<int> quits{0};
  // Set by the first quit alone, because setting a promise twice throws; the counter still records
  // later ones.
  std::promise<void> first_quit;
  // Declared last and so destroyed first, while the counter and promise used by its callback still
  // exist.
  ExitControl exit{rt.executor(), [this] {
                     if (quits.fetch_add(1) == 0) first_quit.set_value();
                   }};

  Rig() {
    auto [tx, r] = weftline_async::unbounded_channel<bridge::BridgeRequest>();
    rx.emplace(std::move(r));
    bridge = std::make_shared<bridge::EngineBridge>(std::make_shared<bridge::model::SharedSnapshot>(),
                                                    std::make_shared<bridge::model::SharedActivityLog>(), std::move(tx),
                                                    clock);
  }
  // A promise gives out its future once, so call this at most once per Rig. The ten seconds are
  // real time, not the virtual clock's.
  bool quit_seen() { return first_quit.get_future().wait_for(10s) == std::future_status::ready; }
};

TEST(ExitControl, TheFirstRequestWaitsForTheBridgeAtMostFifteenSeconds) {
  Rig rig;
  rig.exit.request(rig.bridge);
  EXPECT_TRUE(rig.exit.requested());
  // The sleep has to be registered before the clock moves, or the fifteen seconds would be counted
  // from a later start.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.clock->advance(15s - 1ms);
  EXPECT_EQ(rig.quits.load(), 0);
  rig.clock->advance(1ms);
  EXPECT_TRUE(rig.quit_seen());
  // The final request went out, whether or not anybody took it.
  auto sent = rig.rx->try_recv();
  ASSERT_TRUE(sent);
  EXPECT_TRUE(std::holds_alternative<bridge::request::Shutdown>(*sent));
}

TEST(ExitControl, TheBridgesAnswerEndsTheWaitAtOnce) {
  Rig rig;
  rig.exit.request(rig.bridge);
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  auto sent = rig.rx->try_recv();
  ASSERT_TRUE(sent);
  ASSERT_TRUE(std::get<bridge::request::Shutdown>(*sent).reply.send(std::monostate{}));
  EXPECT_TRUE(rig.quit_seen());
  EXPECT_EQ(rig.quits.load(), 1);
}

TEST(ExitControl, ASecondRequestDuringTheWaitQuitsAtOnce) {
  Rig rig;
  rig.exit.request(rig.bridge);
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.exit.request(rig.bridge);
  EXPECT_EQ(rig.quits.load(), 1);  // in the caller, without the clock moving
}

TEST(ExitControl, WithoutABridgeOrWithItsChannelClosedTheExitGoesAheadAtOnce) {
  {
    Rig rig;
    rig.exit.request(nullptr);
    EXPECT_TRUE(rig.quit_seen());
  }
  {
    Rig rig;
    // Destroying the receiver closes the channel, so the shutdown request has nobody to reach.
    rig.rx.reset();
    rig.exit.request(rig.bridge);
    EXPECT_TRUE(rig.quit_seen());
  }
}

}  // namespace
