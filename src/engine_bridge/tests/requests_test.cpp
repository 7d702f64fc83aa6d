#include <gtest/gtest.h>

#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"

namespace {

namespace bridge = quillmar_desktop::engine_bridge;
namespace model = bridge::model;
using namespace std::chrono_literals;

struct Handle {
  weftline_async::Runtime rt;
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  // Optional so that a test can move the receiver into a consumer or destroy it, which closes the
  // channel while the bridge still holds the sender.
  std::optional<weftline_async::Receiver<bridge::BridgeRequest>> rx;
  std::optional<bridge::EngineBridge> bridge;

  Handle() {
    auto [tx, r] = weftline_async::unbounded_channel<bridge::BridgeRequest>();
    rx.emplace(std::move(r));
    bridge.emplace(std::make_shared<model::SharedSnapshot>(), std::make_shared<model::SharedActivityLog>(),
                   std::move(tx), clock);
  }
};

TEST(BridgeRequests, AClosedChannelOrADroppedReplyGivesTheBridgeMissingError) {
  Handle h;
  auto ex = h.rt.executor();
  // The consumer drops what it takes without answering.
  auto dropper = weftline_async::spawn(ex, [](weftline_async::Receiver<bridge::BridgeRequest> rx) -> boost::asio::awaitable<void> {
    // The receiver is a coroutine parameter and not a capture, so it lives in the coroutine frame
    // after the temporary lambda is gone. Each request dies at the end of its pass, and its reply
    // with it.
    for (;;) {
      auto next = rx.recv();
      auto r = co_await std::move(next);
      if (!r) co_return;
    }
  }(std::move(*h.rx)));
  auto trust = weftline_async::block_on(ex, h.bridge->trust(bridge::trust::Revoke{"p"}));
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().kind, bridge::TrustCommandError::Kind::Unavailable);
  auto pairing = weftline_async::block_on(ex, h.bridge->pairing(bridge::pairing::Cancel{}));
  ASSERT_FALSE(pairing);
  EXPECT_EQ(pairing.error().kind, bridge::PairingCommandError::Kind::NotApplicable);
  // The receiver now lives in the dropper, so the task must have ended before the next calls can
  // find the channel closed.
  dropper.abort();
  (void)weftline_async::block_on(ex, dropper.join());
  h.rx.reset();

  // Nobody receives any more: refused at once; Retry and the exit request never fail.
  auto transfers = weftline_async::block_on(ex, h.bridge->transfers(bridge::transfers::DefaultDestination{}));
  ASSERT_FALSE(transfers);
  EXPECT_EQ(transfers.error().kind, bridge::TransferCommandError::Kind::Unavailable);
  auto clip = weftline_async::block_on(ex, h.bridge->clipboard_settings(bridge::clipboard::ToggleClipboardSync{}));
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().kind, bridge::ClipboardCommandError::Kind::Unavailable);
  h.bridge->retry();
  weftline_async::block_on(ex, h.bridge->shutdown());
}

TEST(BridgeRequests, TheExitRequestWaitsFifteenSecondsForASilentEngine) {
  Handle h;
  auto exit = weftline_async::spawn(h.rt.executor(), h.bridge->shutdown());
  // Waits until the shutdown has registered its timer; moving the clock earlier would shift the
  // moment it counts from.
  ASSERT_TRUE(h.clock->wait_for_sleepers(1));
  // At 14.999 seconds the request must still be waiting, and the last millisecond releases it.
  h.clock->advance(15s - 1ms);
  EXPECT_EQ(h.clock->sleepers(), 1u);
  h.clock->advance(1ms);
  EXPECT_TRUE(weftline_async::block_on(h.rt.executor(), exit.join()));
  // The Shutdown is still queued for whoever takes it.
  EXPECT_TRUE(h.rx->try_recv());
}

}  // namespace
