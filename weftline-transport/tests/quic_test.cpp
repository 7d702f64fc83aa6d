#include <algorithm>
#include <numeric>

#include "quic_test_support.hpp"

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

}  // namespace
}  // namespace weftline_transport::quic::testing
