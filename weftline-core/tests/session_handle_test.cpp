// The hub handle seen from its command queue: what it queues, and its answers when the hub is
// gone or drops a reply.
#include <gtest/gtest.h>

#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/session/hub.hpp"

namespace {

namespace hub = weftline_core::session::hub;
namespace msg = weftline_protocol::message;

// No hub runs here: the rig keeps the receiving end of the command channel, so a test reads what
// the handle queued, or lets replies lapse, in the hub's place.
struct Rig {
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  // Optional so that a test can destroy the receiver while the handle lives on.
  std::optional<weftline_async::Receiver<hub::Cmd>> rx;
  std::optional<hub::HubHandle> handle;
  Rig() {
    auto [tx, r] = weftline_async::unbounded_channel<hub::Cmd>();
    rx.emplace(std::move(r));
    handle.emplace(std::move(tx), nullptr, rt.executor(), std::make_shared<weftline_async::VirtualClock>(),
                   std::chrono::seconds(15));
  }
  // The ticket's sender ends with this function, so the attempt holds a receiver that nothing will
  // signal.
  hub::PendingAttempt pending(std::uint64_t id) {
    auto [ctx, crx] = weftline_async::channel<std::monostate>(1);
    return hub::PendingAttempt("peer", *handle, hub::AttemptTicket{{}, id, std::move(crx)});
  }
  // Takes what is already queued and stops at the first empty result, without waiting for more.
  std::vector<hub::Cmd> drain() {
    std::vector<hub::Cmd> out;
    while (auto c = rx->try_recv()) out.push_back(std::move(*c));
    return out;
  }
};

TEST(HubHandle, AnUncompletedPendingAttemptTellsTheHubOnce) {
  Rig rig;
  {
    auto p = rig.pending(4);
    // Both p and moved are destroyed at the brace, but the moved-from one must stay silent: one
    // command is expected, not two.
    auto moved = std::move(p);
  }
  auto cmds = rig.drain();
  ASSERT_EQ(cmds.size(), 1u);
  const auto& ended = std::get<hub::cmd::AttemptEnded>(cmds[0]);
  EXPECT_EQ(ended.peer, "peer");
  EXPECT_EQ(ended.attempt, 4u);
  {
    auto p = rig.pending(5);
    p.mark_completed();
  }
  EXPECT_TRUE(rig.drain().empty());
}

TEST(HubHandle, AGoneHubOrADroppedReplyAnswers10) {
  Rig rig;
  // The "hub" drops every reply unanswered.
  auto dropper = weftline_async::spawn(rig.rt.executor(),
                                       [](weftline_async::Receiver<hub::Cmd>* rx) -> boost::asio::awaitable<void> {
                                         // A command dies with its loop step, and its reply end
                                         // with it. The receiver comes in as a parameter, which
                                         // the coroutine frame keeps; a capture would dangle once
                                         // the temporary lambda is gone.
                                         while (auto c = co_await rx->recv()) {
                                         }
                                       }(&*rig.rx));
  auto h = *rig.handle;
  EXPECT_EQ(weftline_async::block_on(rig.rt.executor(), h.send("p", msg::KeepAliveAnswer{1})), hub::kHubGone);
  EXPECT_EQ(weftline_async::block_on(rig.rt.executor(), h.begin_attempt("p")).error().code, hub::kHubGone);
  // The task holds a raw pointer to the receiver, so it must have ended before reset destroys it.
  dropper.abort();
  (void)weftline_async::block_on(rig.rt.executor(), dropper.join());
  rig.rx.reset();  // the hub is gone
  EXPECT_EQ(weftline_async::block_on(rig.rt.executor(), h.send_on_session(1, 0, 0, msg::KeepAliveAnswer{1})),
            hub::kHubGone);
  EXPECT_EQ(weftline_async::block_on(rig.rt.executor(), h.open_transfer("p", msg::TransferOpen{})).error().code,
            hub::kHubGone);
  h.close_peer("p", 101);  // fire and forget: nothing to report
}

}  // namespace
