#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <numeric>

#include "quic/aes_gcm.hpp"
#include "quic/link_mtu.hpp"
#include "quic/packet_protection.hpp"
#include "quic_test_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"

namespace weftline_transport::quic::testing {
namespace {

TEST(TransportError, DisplayTextsCarryTheirPrefix) {
  const struct {
    TransportError error;
    std::string display;
  } cases[] = {
      {TransportError::tls("bad key"), "tls configuration: bad key"},
      {TransportError::connect("invalid remote address"), "quic connect: invalid remote address"},
      {TransportError::connection("timed out"), "quic connection: timed out"},
      {TransportError::websocket("closed"), "websocket: closed"},
      {TransportError::io({IoErrorKind::other, "no async runtime found"}), "io: no async runtime found"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.display(), c.display);
}

TEST(QuicListener, BindWithoutRuntimeIsAnIoError) {
  auto l = QuicListener::bind({}, kLoopbackAny);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), TransportError::Kind::Io);
  EXPECT_EQ(l.error().display(), "io: no async runtime found");
  auto c = client_endpoint({}, kLoopbackAny);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().text, "no async runtime found");
}

TEST(QuicListener, BindToABusyAddressIsAnIoError) {
  asio::io_context io;
  auto first = QuicListener::bind(io.get_executor(), kLoopbackAny);
  ASSERT_TRUE(first);
  auto second = QuicListener::bind(io.get_executor(), *first->local_addr());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().kind(), TransportError::Kind::Io);
  EXPECT_EQ(second.error().io_error().kind, IoErrorKind::address_in_use);
}

// The dialer writes the selector byte and a message, the acceptor answers; both see the
// protocol settings and the peer's transport parameters.
TEST(Quic, DialAcceptAndExchangeBothWays) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    auto listener = QuicListener::bind(ex, kLoopbackAny);
    CO_ASSERT(listener);
    auto addr = listener->local_addr();
    CO_ASSERT(addr && addr->port() != 0);

    auto server = [&]() -> asio::awaitable<std::string> {
      auto incoming = co_await listener->accept();
      if (!incoming) co_return "no incoming";
      auto stream = co_await accept_stream(std::move(*incoming));
      if (!stream) co_return stream.error().display();
      auto* c = stream->connection_for_testing().get();
      auto info = co_await on_conn_strand(stream->connection_for_testing(), [c] {
        return std::tuple{c->negotiated_alpn(), c->tls_version(), c->server_name_seen(), c->peer_params().max_data};
      });
      EXPECT_EQ(std::get<0>(info), "weftline/1");
      EXPECT_EQ(std::get<1>(info), "TLS1.3");
      EXPECT_EQ(std::get<2>(info), "weftline");
      EXPECT_EQ(std::get<3>(info), 262'144u);
      auto got = co_await read_to_end(*stream);
      if (!got) co_return got.error().text;
      EXPECT_TRUE(co_await write_all(*stream, bytes_of("ok")));
      EXPECT_TRUE(co_await stream->shutdown());
      co_return std::string(reinterpret_cast<const char*>(got->data()), got->size());
    };

    auto client = [&]() -> asio::awaitable<void> {
      auto stream = co_await connect(*addr);
      if (!stream) ADD_FAILURE() << stream.error().display();
      CO_ASSERT(stream);
      auto* c = stream->connection_for_testing().get();
      auto params = co_await on_conn_strand(stream->connection_for_testing(), [c] { return c->peer_params(); });
      EXPECT_EQ(params.max_streams_bidi, 1u);
      EXPECT_EQ(params.max_streams_uni, 0u);
      EXPECT_EQ(params.max_stream_data_bidi_local, 16'777'216u);
      EXPECT_EQ(params.max_stream_data_bidi_remote, 16'777'216u);
      EXPECT_EQ(params.max_data, 262'144u);
      EXPECT_EQ(params.max_idle_timeout_ms, 30'000u);
      EXPECT_EQ(params.max_datagram_frame_size, 0u);
      EXPECT_EQ(params.max_ack_delay_us, 25'000u);  // QUIC's own, off wired Ethernet
      auto version = co_await on_conn_strand(stream->connection_for_testing(), [c] {
        return std::pair{c->negotiated_version(), c->early_data_enabled()};
      });
      EXPECT_EQ(version.first, 1u);  // QUIC v1
      EXPECT_FALSE(version.second);

      CO_ASSERT(co_await write_all(*stream, bytes_of("\x02hello")));
      CO_ASSERT(co_await stream->shutdown());
      auto answer = co_await read_to_end(*stream);
      CO_ASSERT(answer);
      EXPECT_EQ(std::string(reinterpret_cast<const char*>(answer->data()), answer->size()), "ok");
    };
    auto received = co_await (server() && client());
    EXPECT_EQ(received, "\x02hello");
  });
}

// A dial still handshaking when its context goes: the endpoint and the connection hold each
// other until the connection's timers end it, and those never fire once the context is gone.
TEST(QuicEndpoint, OneWithAConnectionStillHandshakingIsFreedWithItsContext) {
  const auto before = detail::Endpoint::live_count();
  {
    asio::io_context io;
    asio::ip::udp::socket silent(io, {asio::ip::make_address("127.0.0.1"), 0});  // hears, never answers
    std::array<std::uint8_t, 2048> initial{};
    asio::ip::udp::endpoint from;
    bool heard = false;
    silent.async_receive_from(asio::buffer(initial), from,
                              [&](const boost::system::error_code& ec, std::size_t) { heard = !ec; });
    asio::co_spawn(
        io, [to = silent.local_endpoint()]() -> asio::awaitable<void> { (void)co_await connect(to); }, asio::detached);
    for (int i = 0; i < 1000 && !heard; ++i) io.run_one_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(heard);
    EXPECT_EQ(detail::Endpoint::live_count(), before + 1);
  }
  EXPECT_EQ(detail::Endpoint::live_count(), before);
}

}  // namespace
}  // namespace weftline_transport::quic::testing

namespace weftline_transport::quic::testing {
namespace {

std::vector<std::byte> pattern(std::size_t n) {
  std::vector<std::byte> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::byte>((i * 131 + i / 7) & 0xff);
  return v;
}

// The dialer writes the selector byte and 10 MiB, shuts down and drops; the acceptor reads
// every byte in order, then the end of the stream, and sees the connection closed with code 0.
// The acceptor never runs its window hook, so this also shows the 256 KiB window sliding.
// The closing wait runs on a clock that never moves, so the close can only come from the
// acknowledgement of everything written.
TEST(QuicStream, ShutdownThenDropDeliversEverythingThenClosesWithCodeZero) {
  VirtualCloseClock frozen;
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();  // the selector byte is already written
    CO_ASSERT(pair);
    auto payload = pattern(10 * 1024 * 1024);
    auto expected = payload;
    expected.insert(expected.begin(), std::byte{2});
    auto dialer = [&]() -> asio::awaitable<void> {
      QuicStream s = std::move(pair->dialed);
      EXPECT_TRUE(co_await write_all(s, payload));
      EXPECT_TRUE(co_await s.shutdown());
      EXPECT_TRUE(s.finished());
    };  // dropped here
    auto acceptor = [&]() -> asio::awaitable<void> {
      auto got = co_await read_to_end(pair->accepted);
      EXPECT_TRUE(got) << (got ? "" : got.error().text);
      if (got) {
        EXPECT_TRUE(*got == expected) << got->size();
      }
      auto c = pair->accepted.connection_for_testing();
      auto* cp = c.get();
      EXPECT_TRUE(co_await eventually(c, [cp] { return !cp->alive(); }));
      auto info = co_await on_conn_strand(c, [cp] { return cp->close_info(); });
      EXPECT_EQ(info.source, detail::CloseInfo::Source::peer);
      EXPECT_TRUE(info.application);
      EXPECT_EQ(info.code, 0u);
      EXPECT_FALSE(co_await on_conn_strand(c, [cp] { return cp->recv_reset().has_value(); }));
    };
    co_await (dialer() && acceptor());
  });
}

// The closing task waits at most 2 s for acknowledgements: a peer that reads nothing cannot
// hold a dropped stream's connection open.
TEST(QuicStream, ClosingWaitsAtMostTwoSecondsForAcknowledgement) {
  VirtualCloseClock time;
  run_on_pool([&time]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    const std::vector<std::byte> chunk(1024 * 1024);
    CO_ASSERT(co_await write_all(pair->dialed, chunk));  // far more than the peer's window
    CO_ASSERT(co_await pair->dialed.shutdown());
    auto dialed = pair->dialed.connection_for_testing();
    auto* dp = dialed.get();
    { QuicStream gone = std::move(pair->dialed); }
    CO_ASSERT(co_await sleepers_at_least(*time.clock, 1));
    time.clock->advance(1999ms);
    EXPECT_EQ(time.clock->sleepers(), 1u);  // still waiting for the acknowledgement
    EXPECT_TRUE(co_await on_conn_strand(dialed, [dp] { return dp->alive(); }));
    time.clock->advance(1ms);
    auto c = pair->accepted.connection_for_testing();
    auto* cp = c.get();
    CO_ASSERT(co_await eventually(c, [cp] { return !cp->alive(); }));
    auto info = co_await on_conn_strand(c, [cp] { return cp->close_info(); });
    EXPECT_EQ(info.source, detail::CloseInfo::Source::peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 0u);
  });
}

// A dropped stream's read still waiting ends at once, though the closing task goes on waiting
// (up to 2 s) for a peer that acknowledges nothing: a reader holds no one up past the drop.
TEST(QuicStream, DropEndsAWaitingReadAtOnceWhileTheCloseStillWaits) {
  VirtualCloseClock time;
  run_on_pool(
      [&time]() -> asio::awaitable<void> {
        auto pair = co_await make_stream_pair();
        CO_ASSERT(pair);
        // The peer goes without a word: from now on nothing is acknowledged or sent.
        co_await silence(pair->listener);
        CO_ASSERT(co_await write_all(pair->dialed, bytes_of("last")));
        CO_ASSERT(co_await pair->dialed.shutdown());
        auto dialed = pair->dialed.connection_for_testing();
        auto* dp = dialed.get();
        std::atomic<bool> reading{false};
        auto reader = [&]() -> asio::awaitable<std::string> {
          std::array<std::byte, 16> buf{};
          reading = true;
          auto r = co_await pair->dialed.read_some(buf);
          co_return r ? std::string("read") : r.error().text;
        };
        auto dropper = [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          while (!reading) {
            asio::steady_timer t(ex, 5ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          asio::steady_timer settle(ex, 100ms);  // the read is waiting on the stream by then
          co_await settle.async_wait(asio::use_awaitable);
          QuicStream gone = std::move(pair->dialed);
        };
        auto read = co_await (reader() && dropper());
        EXPECT_EQ(read, "stream closed");
        EXPECT_TRUE(co_await sleepers_at_least(*time.clock, 1));  // the closing wait
        EXPECT_TRUE(co_await on_conn_strand(dialed, [dp] { return dp->alive(); }));
      },
      20s);
}

// Without a shutdown nothing is waited for: the peer learns of the drop with no closing wait
// having run out (the closing clock never moves here).
TEST(QuicStream, DropWithoutShutdownIsSeenByThePeerAtOnce) {
  VirtualCloseClock frozen;
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    std::array<std::byte, 16> buf{};
    auto n = co_await pair->accepted.read_some(buf);
    CO_ASSERT(n && *n == 1);
    { QuicStream gone = std::move(pair->dialed); }
    auto r = co_await pair->accepted.read_some(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().kind, IoErrorKind::not_connected);
    EXPECT_EQ(r.error().text, "connection lost: closed by peer: application error 0");
  });
}

TEST(QuicStream, AfterShutdownTheSendingHalfIsClosed) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    auto& s = pair->dialed;
    EXPECT_TRUE(co_await s.flush());
    CO_ASSERT(co_await s.shutdown());
    const std::vector<std::byte> one(1);
    auto w = co_await s.write_some(one);
    CO_ASSERT(!w);
    EXPECT_EQ(w.error(), (IoError{IoErrorKind::not_connected, "stream closed"}));
    auto again = co_await s.shutdown();
    CO_ASSERT(!again);
    EXPECT_EQ(again.error().kind, IoErrorKind::not_connected);
    // Several buffers: only the first non-empty one is written.
    auto& a = pair->accepted;
    const std::vector<std::byte> abc{std::byte{'a'}, std::byte{'b'}, std::byte{'c'}};
    const std::vector<std::byte> empty;
    const std::span<const std::byte> bufs[] = {empty, abc, abc};
    auto n = co_await a.write_vectored(bufs);
    CO_ASSERT(n);
    EXPECT_EQ(*n, 3u);
    EXPECT_FALSE(QuicStream::supports_vectored_writes());
  });
}

// A peer whose first stream is closed both ways and which opens another loses the connection.
TEST(QuicStream, ASecondStreamClosesTheConnectionWithCodeOne) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    CO_ASSERT(co_await pair->dialed.shutdown());
    CO_ASSERT(co_await pair->accepted.shutdown());
    CO_ASSERT(co_await read_to_end(pair->accepted));
    CO_ASSERT(co_await read_to_end(pair->dialed));
    auto c = pair->dialed.connection_for_testing();
    auto* cp = c.get();
    // The acceptor grants a new stream once the first is gone (one open at a time); open one
    // and write on it.
    CO_ASSERT(co_await eventually(c, [cp] { return cp->open_extra_stream_for_testing(); }));
    CO_ASSERT(co_await eventually(c, [cp] { return !cp->alive(); }));
    auto info = co_await on_conn_strand(c, [cp] { return cp->close_info(); });
    EXPECT_EQ(info.source, detail::CloseInfo::Source::peer);
    EXPECT_TRUE(info.application);
    EXPECT_EQ(info.code, 1u);
    EXPECT_EQ(info.reason, "one stream per connection");
  });
}

// The window hook raises the receive window of either side's connection to 32 MiB; the peer's
// credit shows it. Without the hook the credit stays at 256 KiB.
TEST(QuicStream, WindowHookRaisesTheConnectionReceiveWindowOnBothSides) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    auto dialed = pair->dialed.connection_for_testing();
    auto accepted = pair->accepted.connection_for_testing();
    auto* d = dialed.get();
    auto* a = accepted.get();
    // The dialer sent one byte (not yet read); the acceptor sent nothing.
    EXPECT_EQ(co_await on_conn_strand(dialed, [d] { return d->peer_max_data_left(); }), 262'144u - 1);
    EXPECT_EQ(co_await on_conn_strand(accepted, [a] { return a->peer_max_data_left(); }), 262'144u);

    auto hook = pair->accepted.take_window_hook();
    EXPECT_TRUE(hook);
    EXPECT_FALSE(pair->accepted.take_window_hook());  // one hook per connection
    std::move(hook).run();
    EXPECT_TRUE(co_await eventually(dialed, [d] { return d->peer_max_data_left() == kEstablishedReceiveWindow - 1; }));

    pair->dialed.take_window_hook().run();
    EXPECT_TRUE(co_await eventually(accepted, [a] { return a->peer_max_data_left() == kEstablishedReceiveWindow; }));
  });
}

// The sender keeps at most 32 MiB of unacknowledged data; a write waits while that is full
// and goes on once the reader makes room.
TEST(QuicStream, WritesWaitWhileTheSendWindowIsFull) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    auto c = pair->dialed.connection_for_testing();
    auto* cp = c.get();
    // The acceptor reads nothing, so the peer acknowledges exactly what its 256 KiB connection
    // window admits (the selector byte included); the window plus that much is taken.
    const std::uint64_t admitted = 262'144u - 1;
    const std::vector<std::byte> all(transport_config().send_window + admitted);
    CO_ASSERT(co_await write_all(pair->dialed, all));
    const auto buffered = co_await on_conn_strand(c, [cp] { return cp->send().buffered(); });
    EXPECT_EQ(buffered, transport_config().send_window);

    // One more byte waits: it cannot be taken before the reader makes room.
    std::atomic<bool> written{false};
    const std::vector<std::byte> one(1);
    auto writer = [&]() -> asio::awaitable<std::size_t> {
      auto n = co_await pair->dialed.write_some(one);
      written = true;
      co_return n ? *n : 0;
    };
    auto reader = [&]() -> asio::awaitable<bool> {
      const bool waited = !written;
      std::vector<std::byte> buf(1024 * 1024);
      std::uint64_t total = 0;
      while (total < 2 * 1024 * 1024) {
        auto n = co_await pair->accepted.read_some(buf);
        if (!n || *n == 0) break;
        total += *n;
      }
      co_return waited;
    };
    auto [n, waited] = co_await (writer() && reader());
    EXPECT_EQ(n, 1u);
    EXPECT_TRUE(waited);
  });
}

// Where the processor has vector AES, every 1-RTT key of both sides seals and opens on it: the
// keys of the handshake's end and the next ones, made by the key update. A key update in the
// middle of a transfer loses and changes nothing.
TEST(QuicStream, AKeyUpdateMidTransferLosesNothing) {
  run_on_pool([]() -> asio::awaitable<void> {
    const auto before = detail::packet_protection::vector_contexts_for_testing();
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    std::vector<std::byte> data(8 * 1024 * 1024);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::byte>((i * 131) >> 3);
    auto c = pair->dialed.connection_for_testing();
    auto* cp = c.get();
    auto writer = [&]() -> asio::awaitable<bool> {
      const auto half = std::span<const std::byte>(data).first(data.size() / 2);
      if (!co_await write_all(pair->dialed, half)) co_return false;
      // Refused until the handshake is confirmed.
      EXPECT_TRUE(co_await eventually(c, [cp] { return cp->initiate_key_update_for_testing(); }));
      if (!co_await write_all(pair->dialed, std::span<const std::byte>(data).subspan(half.size()))) co_return false;
      co_return (co_await pair->dialed.shutdown()).has_value();
    };
    auto reader = [&]() -> asio::awaitable<std::vector<std::byte>> {
      auto all = co_await read_to_end(pair->accepted);
      co_return all ? std::move(*all) : std::vector<std::byte>{};
    };
    auto [wrote, got] = co_await (writer() && reader());
    EXPECT_TRUE(wrote);
    CO_ASSERT(got.size() == data.size() + 1);  // after the selector byte
    EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin() + 1));
    if (!detail::AesGcm128::available()) co_return;
    const auto after = detail::packet_protection::vector_contexts_for_testing();
    // Each side's 1-RTT keys both ways, and the next ones.
    EXPECT_GE(after.by_secret - before.by_secret, 4u);
    EXPECT_GE(after.by_update - before.by_update, 4u);
  });
}

// A task on a stream's own strand (where the connection's own work runs) reads and writes there
// in place; a read it gives up on (a race with a timer) ends at once, and the stream carries
// data both ways after it.
TEST(QuicStream, ATaskOnItsOwnStrandReadsWritesAndGivesUpAReadInPlace) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    auto* accepted = &pair->accepted;
    auto* dialed = &pair->dialed;
    auto* own_strand = &accepted->connection_for_testing()->endpoint().strand();
    auto own = [accepted, own_strand]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      std::array<std::byte, 16> buf{};
      auto selector = co_await accepted->read_some(buf);
      if (!selector || *selector != 1) co_return "no selector byte";
      asio::steady_timer patience(ex, 50ms);
      auto raced = co_await (accepted->read_some(buf) || patience.async_wait(asio::use_awaitable));
      if (raced.index() != 1) co_return "a read ended with nothing sent";
      if (!co_await write_all(*accepted, bytes_of("pong"))) co_return "write failed";
      auto n = co_await accepted->read_some(buf);
      if (!own_strand->running_in_this_thread()) co_return "left the stream's strand";
      co_return n ? std::string(reinterpret_cast<const char*>(buf.data()), *n) : n.error().text;
    };
    auto peer = [dialed]() -> asio::awaitable<std::string> {
      std::array<std::byte, 16> buf{};
      auto n = co_await dialed->read_some(buf);
      if (!n) co_return n.error().text;
      std::string got(reinterpret_cast<const char*>(buf.data()), *n);
      if (!co_await write_all(*dialed, bytes_of("ping"))) co_return "write failed";
      co_return got;
    };
    auto on_own_strand = asio::co_spawn(asio::make_strand(accepted->executor()), own(), asio::use_awaitable);
    auto [mine, theirs] = co_await (std::move(on_own_strand) && peer());
    EXPECT_EQ(mine, "ping");
    EXPECT_EQ(theirs, "pong");
  });
}

// Opened from a run time's workers, both ends live on its network thread: their strands are
// over its executor, and data still goes both ways.
TEST(QuicStream, OpenedFromARunTimesWorkersBothEndsRunOnItsNetworkThread) {
  weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  const auto net = rt.network_executor();
  const auto failure =
      weftline_async::block_on(rt.executor(), [](asio::any_io_executor want) -> asio::awaitable<std::string> {
        auto pair = co_await make_stream_pair();
        if (!pair) co_return "no stream pair";
        for (auto* s : {&pair->accepted, &pair->dialed}) {
          const auto ex = s->executor();
          const auto* strand = ex.target<detail::Strand>();
          if (!strand || !(strand->get_inner_executor() == want)) co_return "a strand off the network thread";
        }
        if (!co_await write_all(pair->dialed, bytes_of("ping"))) co_return "write failed";
        std::string got;
        while (got.size() < 5) {
          std::array<std::byte, 16> buf{};
          auto n = co_await pair->accepted.read_some(buf);
          if (!n || *n == 0) co_return n ? "stream ended" : n.error().text;
          got.append(reinterpret_cast<const char*>(buf.data()), *n);
        }
        co_return got == "\x02ping" ? "" : "wrong bytes";
      }(net));
  EXPECT_EQ(failure, "");
}

// Two network namespaces joined by a veth pair of `mtu`: side a is 10.77.0.1 on the link and
// 10.88.0.1 behind it (side b routes there through 10.77.0.1), side b is 10.77.0.2. Named after
// this process, so that a parallel run never meets them.
class VethLink {
 public:
  explicit VethLink(int mtu) {
    const auto pid = std::to_string(::getpid());
    const std::string veth_a = "qq" + pid + "a", veth_b = "qq" + pid + "b";
    const std::string mtu_text = std::to_string(mtu);
    ok_ = sh("ip netns add " + a_) && sh("ip netns add " + b_) &&
          sh("ip link add " + veth_a + " netns " + a_ + " type veth peer name " + veth_b + " netns " + b_) &&
          sh("ip -n " + a_ + " addr add 10.77.0.1/24 dev " + veth_a) &&
          sh("ip -n " + b_ + " addr add 10.77.0.2/24 dev " + veth_b) &&
          sh("ip -n " + a_ + " link set " + veth_a + " mtu " + mtu_text + " up") &&
          sh("ip -n " + b_ + " link set " + veth_b + " mtu " + mtu_text + " up") &&
          sh("ip -n " + a_ + " link set lo up") && sh("ip -n " + a_ + " addr add 10.88.0.1/32 dev lo") &&
          sh("ip -n " + b_ + " route add 10.88.0.0/24 via 10.77.0.1");
  }
  ~VethLink() {
    sh("ip netns del " + a_);
    sh("ip netns del " + b_);
  }
  VethLink(const VethLink&) = delete;
  VethLink& operator=(const VethLink&) = delete;
  bool ok() const { return ok_; }
  const std::string& name(bool a) const { return a ? a_ : b_; }
  // While on, every UDP datagram arriving in either namespace is dropped: both sides send into
  // nothing, as on a link that went dead. False when nft could not do it.
  bool silence(bool on) {
    for (const auto& ns : {a_, b_}) {
      const std::string cmd = on ? "ip netns exec " + ns +
                                       " nft 'add table inet qm_silence; add chain inet qm_silence in { type filter "
                                       "hook input priority 0; policy accept; }; add rule inet qm_silence in meta "
                                       "l4proto udp drop'"
                                 : "ip netns exec " + ns + " nft delete table inet qm_silence";
      if (!sh(cmd)) return false;
    }
    return true;
  }

  // Runs `f` on a thread inside side a or b: the sockets and threads it makes stay there.
  template <typename F>
  auto on_side(bool a, F f) {
    decltype(f()) out{};
    std::thread([&] {
      const int fd = ::open(("/run/netns/" + (a ? a_ : b_)).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) return;
      if (::setns(fd, CLONE_NEWNET) == 0) out = f();
      ::close(fd);
    }).join();
    return out;
  }

 private:
  static bool sh(const std::string& cmd) {
    const int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
    return WIFEXITED(rc) && WEXITSTATUS(rc) == 0;
  }
  std::string a_ = "qm-quic-" + std::to_string(::getpid()) + "-a";
  std::string b_ = "qm-quic-" + std::to_string(::getpid()) + "-b";
  bool ok_ = false;
};

// Over a link, packets are as large as the path carries. A peer on the link gets its size from
// the link's MTU at once (1,452 bytes on Ethernet's 1,500, also from a dual-stack socket); one
// behind a router gets it from path-MTU discovery, whose largest probe that fits is 1,444 bytes
// (ngtcp2 0.12), and a probe too large for the link is lost rather than sent in fragments that
// would pass for a path that large. The dialer on the wired link gives its peer NewReno and tells
// it that acknowledgements wait at most 1 ms; behind the router, BBR and QUIC's 25 ms.
TEST(QuicStream, PacketsAreAsLargeAsThePathCarries) {
  const struct {
    int mtu;
    const char* listen;
    const char* bind;
    std::size_t packet;
    ngtcp2_cc_algo controller;
    std::uint64_t max_ack_delay_us;
  } cases[] = {{1500, "10.77.0.1", "0.0.0.0", 1452, NGTCP2_CC_ALGO_RENO, 1'000},
               {1280, "10.77.0.1", "::", 1252, NGTCP2_CC_ALGO_RENO, 1'000},
               {1500, "10.88.0.1", "0.0.0.0", 1444, NGTCP2_CC_ALGO_BBR, 25'000},
               {1280, "10.88.0.1", "0.0.0.0", 1232, NGTCP2_CC_ALGO_BBR, 25'000}};
  for (const auto& c : cases) {
    const std::string which = std::to_string(c.mtu) + " to " + c.listen + " from " + c.bind;
    VethLink link(c.mtu);
    if (!link.ok()) GTEST_SKIP() << "no network namespaces with a veth pair here";
    // The dialing side runs on threads of its own namespace, as on its own host: the path is
    // judged where its socket is.
    auto dialer_pool = link.on_side(false, [] { return std::make_unique<asio::thread_pool>(1); });
    ASSERT_TRUE(dialer_pool);
    run_on_pool(
        [&]() -> asio::awaitable<void> {
          auto ex = co_await asio::this_coro::executor;
          const SocketAddr listen{asio::ip::make_address(c.listen), 0};
          auto listener = link.on_side(true, [&] { return std::optional(QuicListener::bind(ex, listen)); });
          CO_ASSERT(listener && *listener);
          const SocketAddr from{asio::ip::make_address(c.bind), 0};
          auto dialer =
              link.on_side(false, [&] { return std::optional(client_endpoint(dialer_pool->get_executor(), from)); });
          CO_ASSERT(dialer && *dialer);
          // At least 16 MiB one way, read to its end. Discovery sends its probes only while there is
          // data to carry (a connection at rest stays at the size it has shown), and an idle machine
          // moves 16 MiB before the last probe is due: the data goes on, 1 MiB at a time, until the
          // path has reached its size or 10 s have passed.
          const std::vector<std::byte> chunk(1024 * 1024, std::byte{7});
          constexpr std::size_t kAtLeast = 16 * 1024 * 1024;
          const auto want = c.packet;
          std::size_t sent_bytes = 0;
          const SocketAddr to{listen.address(), (*listener)->local_addr()->port()};
          std::optional<QuicStream> dialed;
          auto send = [&]() -> asio::awaitable<bool> {
            auto s = co_await (*dialer)->connect(client_config().value(), to);
            if (!s) {
              ADD_FAILURE() << which << ": " << s.error().display();
              co_return false;
            }
            dialed.emplace(std::move(*s));
            auto sending = dialed->connection_for_testing();
            auto* sp = sending.get();
            const auto until = std::chrono::steady_clock::now() + 10s;
            for (;;) {
              const bool written = co_await write_all(*dialed, chunk);
              if (!written) co_return false;
              sent_bytes += chunk.size();
              if (sent_bytes < kAtLeast) continue;
              auto size = on_conn_strand(sending, [sp] { return sp->path_udp_payload(); });
              const std::size_t now_size = co_await std::move(size);
              if (now_size == want || std::chrono::steady_clock::now() >= until) break;
            }
            auto shut = co_await dialed->shutdown();
            co_return shut.has_value();
          };
          auto* l = &**listener;
          std::uint64_t dialer_ack_delay_us = 0;  // what the dialer's side told the listener
          auto receive = [l, &dialer_ack_delay_us]() -> asio::awaitable<std::size_t> {
            auto incoming = co_await l->accept();
            if (!incoming) co_return 0;
            auto accepted = co_await accept_stream(std::move(*incoming));
            if (!accepted) co_return 0;
            auto* ac = accepted->connection_for_testing().get();
            dialer_ack_delay_us = co_await on_conn_strand(accepted->connection_for_testing(),
                                                          [ac] { return ac->peer_params().max_ack_delay_us; });
            auto all = co_await read_to_end(*accepted);
            co_return all ? all->size() : 0;
          };
          auto [sent, received] = co_await (send() && receive());
          CO_ASSERT(sent);
          EXPECT_EQ(received, sent_bytes) << which;
          EXPECT_EQ(dialer_ack_delay_us, c.max_ack_delay_us) << which;
          auto conn = dialed->connection_for_testing();
          auto* cp = conn.get();
          EXPECT_EQ(co_await on_conn_strand(conn, [cp] { return cp->congestion_controller(); }), c.controller)
              << which;
          const auto reached = [cp, want] { return cp->path_udp_payload() == want; };
          EXPECT_TRUE(co_await eventually(conn, reached, 5'000ms))
              << which << ": " << co_await on_conn_strand(conn, [cp] { return cp->path_udp_payload(); });
        },
        60s, [&] { dialer_pool->join(); });
  }
}

// How many packets a write round carries. ngtcp2 0.12 sizes a paced (BBR) connection's quantum
// from the smallest RTT it has seen, at least 10 packets: on a veth of tens of microseconds that
// was 10-16 packets at any rate, each round a pacing wait of its own and a small GRO batch for the
// peer to wake for. A fast paced connection writes one whole GSO batch a round; a slow one keeps
// what 1 ms of its rate or its quantum allows; an unpaced one (NewReno) and loopback keep their
// quantum.
TEST(QuicRound, AFastPacedConnectionWritesWholeBatches) {
  const struct {
    std::size_t quantum;
    double rate;  // bytes per nanosecond
    std::size_t udp;
    std::size_t packets;
  } cases[] = {
      {14'520, 0.5, 1452, 44},    // 500 MB/s on ngtcp2's 10-packet floor: one batch
      {14'520, 0.02, 1452, 13},   // 20 MB/s: 1 ms of it, more than the quantum
      {14'520, 0.003, 1452, 10},  // 3 MB/s: the quantum
      {65'536, 0.0, 1452, 44},    // not paced: the quantum, in whole batches
      {65'536, 1.0, 1444, 45},    // a discovered path's size: 45 to a batch
      {65'536, 1.5, 61'440, 1},   // loopback packets: one a round, as before
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::round_packets(c.quantum, c.rate, c.udp), c.packets)
        << c.quantum << " bytes quantum, " << c.rate << " B/ns, " << c.udp << "-byte packets";
  }
}

// Only wired Ethernet counts as a wired link: a tunnel on the same host (tun, like WireGuard or
// PPP, frames no Ethernet; a tap does, but a program forwards its frames) is a network path
// behind an interface, and a radio would be one too.
TEST(OnLink, ATunnelIsNoWiredLink) {
  VethLink link(1500);
  if (!link.ok()) GTEST_SKIP() << "no network namespaces with a veth pair here";
  const std::string in_a = "ip -n " + link.name(true) + " ";
  for (const auto& [mode, subnet] : {std::pair{"tun", "10.66.0"}, std::pair{"tap", "10.55.0"}}) {
    const std::string dev = "q" + std::string(mode) + std::to_string(::getpid());
    if (std::system((in_a + "tuntap add dev " + dev + " mode " + mode + " >/dev/null 2>&1").c_str()) != 0)
      GTEST_SKIP() << "no tun devices here";
    ASSERT_EQ(std::system((in_a + "addr add " + subnet + ".1/24 dev " + dev + " && " + in_a + "link set " + dev + " up")
                              .c_str()),
              0);
  }
  const auto look = [&](const char* peer) {
    return link.on_side(true, [&] {
      return std::optional<std::optional<detail::OnLink>>(
          detail::on_link(SocketAddr{asio::ip::make_address(peer), 4433}, 1452));
    });
  };
  const auto veth = look("10.77.0.2"), tunnel = look("10.66.0.2"), tap = look("10.55.0.2"),
             mapped = look("::ffff:10.77.0.2"), routed = look("10.99.0.2");
  ASSERT_TRUE(veth && *veth && tunnel && *tunnel && tap && *tap && mapped && *mapped && routed);
  EXPECT_TRUE((*veth)->wired);
  EXPECT_TRUE((*mapped)->wired);
  EXPECT_FALSE((*tunnel)->wired);
  EXPECT_EQ((*tunnel)->udp_payload, 1452u);
  EXPECT_FALSE((*tap)->wired);
  EXPECT_FALSE(*routed);
}

// A link that stays silent for 20 s while data flows: QUIC doubles its wait after each loss
// probe that goes unanswered, so its next probe can come 10 s after the link is back, or never
// before the idle limit (30 s). The
// receiver's keep-alive PING reaches the sender soon after, and the sender, hearing its peer
// while its probes are backed off, probes at once: data moves again within a few seconds.
TEST(QuicStream, DataMovesSoonAfterASilentLinkIsBack) {
  VethLink link(1500);
  if (!link.ok()) GTEST_SKIP() << "no network namespaces with a veth pair here";
  if (std::system("command -v nft >/dev/null 2>&1") != 0) GTEST_SKIP() << "nft is missing";
  auto dialer_pool = link.on_side(false, [] { return std::make_unique<asio::thread_pool>(1); });
  ASSERT_TRUE(dialer_pool);
  std::atomic<std::size_t> received{0};
  std::atomic<bool> stop{false};
  run_on_pool(
      [&]() -> asio::awaitable<void> {
        auto ex = co_await asio::this_coro::executor;
        const SocketAddr listen{asio::ip::make_address("10.77.0.1"), 0};
        auto listener = link.on_side(true, [&] { return std::optional(QuicListener::bind(ex, listen)); });
        CO_ASSERT(listener && *listener);
        auto dialer = link.on_side(false, [&] {
          return std::optional(
              client_endpoint(dialer_pool->get_executor(), SocketAddr{asio::ip::make_address("0.0.0.0"), 0}));
        });
        CO_ASSERT(dialer && *dialer);
        const SocketAddr to{listen.address(), (*listener)->local_addr()->port()};
        auto* l = &**listener;
        // The listener's side reads whatever comes; the dialer's writes until told to stop.
        auto receive = [l, &received, &stop]() -> asio::awaitable<void> {
          auto incoming = co_await l->accept();
          if (!incoming) co_return;
          auto accepted = co_await accept_stream(std::move(*incoming));
          if (!accepted) co_return;
          std::vector<std::byte> buf(65536);
          while (!stop) {
            auto n = co_await accepted->read_some(buf);
            if (!n || *n == 0) co_return;
            received += *n;
          }
        };
        auto send = [&]() -> asio::awaitable<void> {
          auto s = co_await (*dialer)->connect(client_config().value(), to);
          if (!s) {
            ADD_FAILURE() << "connect: " << s.error().display();
            co_return;
          }
          const std::vector<std::byte> chunk(64 * 1024, std::byte{5});
          while (!stop) {
            if (!co_await write_all(*s, chunk)) co_return;
          }
          (void)co_await s->shutdown();
        };
        std::atomic<int> ended{0};
        asio::co_spawn(ex, send(), [&ended](std::exception_ptr) { ++ended; });
        asio::co_spawn(ex, receive(), [&ended](std::exception_ptr) { ++ended; });
        auto wait = [&](std::chrono::milliseconds d) -> asio::awaitable<void> {
          asio::steady_timer t(ex, d);
          co_await t.async_wait(asio::use_awaitable);
        };
        auto moving =
            [&](std::chrono::milliseconds limit) -> asio::awaitable<std::optional<std::chrono::milliseconds>> {
          const auto from = received.load();
          const auto start = std::chrono::steady_clock::now();
          while (std::chrono::steady_clock::now() - start < limit) {
            if (received.load() > from + 65536)
              co_return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
            co_await wait(10ms);
          }
          co_return std::nullopt;
        };
        // No early return from here on: both tasks use what this frame holds until they end.
        const bool flowing = (co_await moving(10'000ms)).has_value();
        EXPECT_TRUE(flowing);
        const bool silenced = flowing && link.silence(true);
        EXPECT_TRUE(!flowing || silenced);
        if (silenced) {
          co_await wait(20'000ms);
          EXPECT_TRUE(link.silence(false));
          const auto back = co_await moving(15'000ms);
          EXPECT_TRUE(back) << "no data within 15 s of the link's return";
          if (back) {
            EXPECT_LT(back->count(), 4'000);
          }
        }
        stop = true;
        co_await l->close();
        while (ended < 2) co_await wait(10ms);
      },
      90s, [&] { dialer_pool->join(); });
}

// Accepting until a deadline: a connection whose peer handshakes and never opens its stream is
// closed with code 0 at the deadline, not before, and leaves the endpoint.
TEST(QuicListener, AConnectionWithoutItsStreamIsClosedAtTheAcceptDeadline) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto clock = std::make_shared<weftline_async::VirtualClock>();
    auto listener = co_await bind_loopback();
    CO_ASSERT(listener);
    auto* l = &*listener;
    auto accept = [l, clock]() -> asio::awaitable<std::string> {
      auto incoming = co_await l->accept();
      if (!incoming) co_return "no attempt";
      auto s = co_await accept_stream(std::move(*incoming), clock, clock->now() + 15s);
      co_return s ? std::string("accepted") : s.error().display();
    };
    auto dial = [addr = *l->local_addr(), clock]() -> asio::awaitable<std::string> {
      auto s = co_await connect(addr);  // writes nothing: the stream never shows on the other side
      if (!s) co_return s.error().display();
      if (!co_await sleepers_at_least(*clock, 1)) co_return "the acceptor never waited";
      clock->advance(14'999ms);
      if (clock->sleepers() != 1) co_return "closed before the deadline";
      clock->advance(1ms);
      std::array<std::byte, 4> buf{};
      auto r = co_await s->read_some(buf);
      co_return r ? std::string("read") : r.error().text;
    };
    auto [accepted, dialed] = co_await (accept() && dial());
    EXPECT_EQ(accepted, "quic connection: no stream before the deadline");
    EXPECT_EQ(dialed, "connection lost: closed by peer: application error 0");
    auto ep = l->endpoint_for_testing();
    auto* raw = ep.get();
    // Gone once its closing period is over.
    std::size_t left = 1;
    for (const auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
      left = co_await on_strand_of(ep->strand(), [raw] { return raw->connection_count(); });
      if (left == 0) break;
      asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
      co_await t.async_wait(asio::use_awaitable);
    }
    EXPECT_EQ(left, 0u);
  });
}

// The close returns once every connection has finished closing; the closing clock never
// moves here, so it did not take the 2-s limit to get there.
TEST(QuicListener, CloseEndsEveryConnectionWithCodeZero) {
  VirtualCloseClock frozen;
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    co_await pair->listener.close();
    EXPECT_FALSE(co_await pair->listener.accept());
    std::array<std::byte, 4> buf{};
    (void)co_await pair->dialed.read_some(buf);  // the selector byte's peer: nothing to read
    auto r = co_await pair->dialed.read_some(buf);
    CO_ASSERT(!r);
    EXPECT_EQ(r.error().text, "connection lost: closed by peer: application error 0");
  });
}

}  // namespace
}  // namespace weftline_transport::quic::testing
