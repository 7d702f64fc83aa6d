// Engine shutdown: the order of its steps, bounded waits on the virtual clock, what stays
// behind for a client, and a second engine afterwards.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "bus_support.hpp"
#include "engine_support.hpp"
#include "weftline_async/clock.hpp"

namespace weftline_core::test {
namespace {

namespace pipc = weftline_protocol::ipc;

class EngineShutdown : public EngineFixture {};

std::ptrdiff_t index_of(const std::vector<std::string>& lines, const std::string& line) {
  auto it = std::find(lines.begin(), lines.end(), line);
  return it == lines.end() ? -1 : it - lines.begin();
}

TEST_F(EngineShutdown, StepsRunInOrderAndEverythingIsReleased) {
  add_peer('a');
  auto o = options();
  o.discovery = engine::DiscoveryMode::System;
  auto e = start(std::move(o));
  ASSERT_TRUE(e);
  fakes->log->clear();
  block_on(e->shutdown());
  engine.reset();
  const auto lines = fakes->log->lines();
  const auto at = [&](const std::string& l) { return index_of(lines, l); };
  ASSERT_GE(at("clipboard stop"), 0);
  EXPECT_LT(at("clipboard stop"), at("hub stop"));
  EXPECT_LT(at("hub stop"), at("pairing cancel"));
  std::ptrdiff_t last_task = -1;
  for (const char* t : {"hub ended", "backend 0 ended", "reconcile ended", "accept loop ended", "relay tick ended",
                        "dial aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa ended"}) {
    EXPECT_GT(at(t), at("pairing cancel")) << t;
    last_task = std::max(last_task, at(t));
  }
  EXPECT_LT(last_task, at("discovery stop"));
  EXPECT_LT(at("discovery stop"), at("relay shutdown"));
  EXPECT_TRUE(e->inner()->task_names().empty());
  EXPECT_TRUE(e->inner()->dialers.empty());
  EXPECT_FALSE(e->inner()->discovery_handle());

  // A second call returns at once and does nothing.
  fakes->log->clear();
  block_on(e->shutdown());
  EXPECT_TRUE(fakes->log->lines().empty());

  // A new engine in the same process takes the directory.
  open_local();
  fakes = std::make_shared<FakeServices>();
  ASSERT_TRUE(start(options()));
}

TEST_F(EngineShutdown, WaitsOnTheVirtualClockOnlyForADiscoveryThatNeverAnswers) {
  for (const bool hangs : {false, true}) {
    SCOPED_TRACE(hangs ? "discovery never answers" : "discovery answers");
    if (!local) open_local();
    fakes = std::make_shared<FakeServices>();
    fakes->discovery_never_answers = hangs;
    auto clock = std::make_shared<weftline_async::VirtualClock>();
    auto o = options();
    o.discovery = engine::DiscoveryMode::System;
    o.clock = clock;
    auto e = start(std::move(o));
    ASSERT_TRUE(e);
    engine.reset();
    auto task = weftline_async::spawn(rt.executor(), e->shutdown());
    if (hangs) {
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(std::chrono::milliseconds(1999));
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      EXPECT_FALSE(task.is_finished());
      clock->advance(std::chrono::milliseconds(1));
    }
    // Without a hanging discovery nothing sleeps: the clock never moves.
    EXPECT_TRUE(block_on(task.join()).has_value());
    EXPECT_TRUE(fakes->log->wait_for("relay shutdown"));
    local.reset();
  }
}

TEST_F(EngineShutdown, AClientSessionKeepsItsOutboxAndReceivesNothingMore) {
  auto e = start(options());
  ASSERT_TRUE(e);
  auto session = e->session();
  auto outbox = session->outbox();
  auto client_minor = block_on(session->dispatch(0, {{1, weftline_protocol::cbor::Value::uint(1)},
                                                     {2, weftline_protocol::cbor::Value::uint(5)},
                                                     {3, weftline_protocol::cbor::Value::text("test")}}));
  ASSERT_TRUE(client_minor);
  using weftline_protocol::cbor::Value;
  std::vector<Value> kinds;
  kinds.push_back(Value::uint(12));
  ASSERT_TRUE(block_on(session->dispatch(50, {{1, Value::array(std::move(kinds))}})));
  // Before shutdown a clipboard event reaches the client ...
  (void)fakes->clipboard_events->try_send(seams::clipboard_event::Sent{3, {}, {}});
  for (int i = 0; i < 2000 && outbox->queued_bytes() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  ASSERT_EQ(drain(*outbox).size(), 1u);
  block_on(e->shutdown());
  engine.reset();
  (void)fakes->clipboard_events->try_send(seams::clipboard_event::Sent{3, {}, {}});
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(outbox->is_closed());
  EXPECT_TRUE(drain(*outbox).empty());
}

}  // namespace
}  // namespace weftline_core::test
