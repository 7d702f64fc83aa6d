// Engine shutdown: the order of its steps, bounded waits on the virtual clock, what stays
// behind for a client, and a second engine afterwards.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "bus_support.hpp"
#include "engine_support.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/task.hpp"
#include "weftline_transport/quic.hpp"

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

// The first datagram a QUIC client sends (its Initial), caught on a socket that then answers
// with a version negotiation offering no version the client speaks, so the client gives up at
// once and its endpoint closes normally.
std::vector<std::uint8_t> client_initial() {
  asio::io_context io;
  asio::ip::udp::socket sink(io, {asio::ip::make_address("127.0.0.1"), 0});
  const auto target = sink.local_endpoint();
  bool dialled = false;
  asio::co_spawn(
      io, [target]() -> asio::awaitable<void> { (void)co_await weftline_transport::quic::connect(target); },
      [&](const std::exception_ptr&) { dialled = true; });
  std::vector<std::uint8_t> datagram(2048);
  asio::ip::udp::endpoint from;
  sink.async_receive_from(asio::buffer(datagram), from, [&](const boost::system::error_code& ec, std::size_t n) {
    datagram.resize(ec ? 0 : n);
    if (datagram.size() < 7) return;
    // Long header: flags, version, DCID length and DCID, SCID length and SCID.
    const std::size_t dcid_len = datagram[5];
    if (datagram.size() < 7 + dcid_len) return;
    const std::size_t scid_len = datagram[6 + dcid_len];
    if (datagram.size() < 7 + dcid_len + scid_len) return;
    std::vector<std::uint8_t> vn{0xc0, 0, 0, 0, 0};
    vn.push_back(static_cast<std::uint8_t>(scid_len));
    vn.insert(vn.end(), datagram.begin() + 7 + static_cast<std::ptrdiff_t>(dcid_len),
              datagram.begin() + 7 + static_cast<std::ptrdiff_t>(dcid_len + scid_len));
    vn.push_back(static_cast<std::uint8_t>(dcid_len));
    vn.insert(vn.end(), datagram.begin() + 6, datagram.begin() + 6 + static_cast<std::ptrdiff_t>(dcid_len));
    const std::array<std::uint8_t, 4> reserved{0x1a, 0x2a, 0x3a, 0x4a};  // a reserved version only
    vn.insert(vn.end(), reserved.begin(), reserved.end());
    boost::system::error_code ignored;
    sink.send_to(asio::buffer(vn), from, 0, ignored);
  });
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!dialled && std::chrono::steady_clock::now() < until) io.run_one_until(until);
  io.restart();
  io.run_for(std::chrono::seconds(5));  // the client endpoint's own closing
  return datagram;
}

// A peer that sent one Initial and never answered again leaves the engine's connection closing
// for three probe timeouts of an unmeasured path (about 3 s): shutdown waits for it exactly 2 s
// of the engine's clock, and not at all for an endpoint without connections.
TEST_F(EngineShutdown, WaitsTwoSecondsOnTheVirtualClockForAQuicPeerThatNeverAnswers) {
  const auto initial = client_initial();
  ASSERT_FALSE(initial.empty());
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  weftline_transport::quic::ClosingClockForTesting closing(clock);
  auto o = options();
  o.clock = clock;
  auto e = start(std::move(o));
  ASSERT_TRUE(e);
  engine.reset();

  asio::ip::udp::socket silent(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0});
  silent.send_to(asio::buffer(initial), e->inner()->listen_addr);
  auto incoming = block_on(e->inner()->quic->accept());
  ASSERT_TRUE(incoming);
  auto handshake = weftline_async::spawn(rt.executor(), weftline_transport::quic::accept_stream(std::move(*incoming)));
  // The engine's answer shows that its side of the connection exists.
  std::array<std::uint8_t, 2048> answer{};
  asio::ip::udp::endpoint from;
  ASSERT_GT(silent.receive_from(asio::buffer(answer), from), 0u);

  auto task = weftline_async::spawn(rt.executor(), e->shutdown());
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::milliseconds(1999));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_FALSE(task.is_finished());
  clock->advance(std::chrono::milliseconds(1));
  EXPECT_TRUE(block_on(task.join()).has_value());
  auto stream = block_on(handshake.join());
  ASSERT_TRUE(stream.has_value());
  EXPECT_FALSE(stream->has_value());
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
