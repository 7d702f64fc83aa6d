// TLS inside QUIC: certificates, ALPN, address families and socket set-up.
#include <gnutls/x509.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>

#include "quic_test_support.hpp"

namespace weftline_transport::quic::testing {
namespace {

struct CertFacts {
  int pk_algorithm = 0;
  int curve_bits = 0;
  int signature = 0;
  std::string dns_name;
};

CertFacts inspect(const std::vector<unsigned char>& der) {
  CertFacts f;
  gnutls_x509_crt_t crt = nullptr;
  gnutls_x509_crt_init(&crt);
  gnutls_datum_t d{const_cast<unsigned char*>(der.data()), static_cast<unsigned>(der.size())};
  if (gnutls_x509_crt_import(crt, &d, GNUTLS_X509_FMT_DER) == 0) {
    unsigned int bits = 0;
    f.pk_algorithm = gnutls_x509_crt_get_pk_algorithm(crt, &bits);
    f.curve_bits = static_cast<int>(bits);
    f.signature = gnutls_x509_crt_get_signature_algorithm(crt);
    char name[64];
    std::size_t len = sizeof name;
    unsigned int critical = 0;
    if (gnutls_x509_crt_get_subject_alt_name(crt, 0, name, &len, &critical) == GNUTLS_SAN_DNSNAME)
      f.dns_name.assign(name, len);
  }
  gnutls_x509_crt_deinit(crt);
  return f;
}

// Every bind makes a new self-signed certificate; the client connects to either without
// checking it.
TEST(QuicHandshake, EveryBindPresentsAFreshSelfSignedCertificate) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto first = co_await make_stream_pair();
    auto second = co_await make_stream_pair();
    CO_ASSERT(first && second);
    auto c1 = first->dialed.connection_for_testing();
    auto c2 = second->dialed.connection_for_testing();
    auto* p1 = c1.get();
    auto* p2 = c2.get();
    const auto der1 = co_await on_conn_strand(c1, [p1] { return p1->peer_certificate(); });
    const auto der2 = co_await on_conn_strand(c2, [p2] { return p2->peer_certificate(); });
    CO_ASSERT(!der1.empty() && !der2.empty());
    EXPECT_NE(der1, der2);
    const auto facts = inspect(der1);
    EXPECT_EQ(facts.pk_algorithm, GNUTLS_PK_ECDSA);
    EXPECT_EQ(facts.curve_bits, 256);
    EXPECT_EQ(facts.signature, GNUTLS_SIGN_ECDSA_SHA256);
    EXPECT_EQ(facts.dns_name, "weftline");
  });
}

// A client that offers another protocol is refused with the TLS alert no_application_protocol,
// which it sees as a QUIC connection error; the acceptor's attempt fails too.
TEST(QuicHandshake, AClientOfferingAnotherAlpnIsRefused) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto listener = co_await bind_loopback();
    CO_ASSERT(listener);
    const auto addr = *listener->local_addr();
    auto* l = &*listener;
    auto accept = [l]() -> asio::awaitable<std::string> {
      auto incoming = co_await l->accept();
      if (!incoming) co_return "no attempt";
      auto s = co_await accept_stream(std::move(*incoming));
      co_return s ? std::string("accepted") : s.error().display();
    };
    auto dial = [addr]() -> asio::awaitable<std::string> {
      auto settings = std::make_shared<detail::ClientSettings>();
      settings->credentials = detail::make_client_credentials().value();
      settings->alpn = "weftline/2";
      settings->transport = transport_config();
      const auto config = detail::client_config_from(settings);
      auto s = co_await connect(config, addr);
      co_return s ? std::string("connected") : s.error().display();
    };
    auto [accepted, dialed] = co_await (accept() && dial());
    EXPECT_EQ(dialed, "quic connection: closed by peer: TLS alert 120 (no_application_protocol)");
    EXPECT_EQ(accepted, "quic connection: TLS handshake failed: TLS alert 120 (no_application_protocol)");
  });
}

// A refused attempt gets a QUIC connection refusal and nothing else.
TEST(QuicHandshake, ARefusedAttemptSeesAConnectionRefusal) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto listener = co_await bind_loopback();
    CO_ASSERT(listener);
    const auto addr = *listener->local_addr();
    auto* l = &*listener;
    auto refuse = [l]() -> asio::awaitable<bool> {
      auto incoming = co_await l->accept();
      if (!incoming) co_return false;
      EXPECT_EQ(incoming->remote_addr().address(), asio::ip::make_address("127.0.0.1"));
      std::move(*incoming).refuse();
      co_return true;
    };
    auto dial = [addr]() -> asio::awaitable<std::string> {
      auto s = co_await connect(addr);
      co_return s ? std::string("connected") : s.error().display();
    };
    auto [refused, dialed] = co_await (refuse() && dial());
    EXPECT_TRUE(refused);
    EXPECT_EQ(dialed, "quic connection: closed by peer: connection refused");
    auto ep = listener->endpoint_for_testing();
    auto* e = ep.get();
    EXPECT_EQ(co_await on_strand_of(ep->strand(), [e] { return e->connection_count() + e->pending_count(); }), 0u);
  });
}

// A UDP port on `host` where nothing listens (bound once by the system's choice, then closed).
std::uint16_t closed_port(const char* host) {
  asio::io_context io;
  asio::ip::udp::socket s(io, {asio::ip::make_address(host), 0});
  return s.local_endpoint().port();
}

// A dial to a port where nothing listens ends at the first ICMP port-unreachable with the
// refusal, long before the first retransmission (about 1 s) and the handshake's own 10-s
// limit; an IPv6 endpoint hears of a refusal to a mapped IPv4 address too.
TEST(QuicHandshake, ADialWhereNothingListensFailsAtTheFirstRefusal) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto ex = co_await asio::this_coro::executor;
    const struct {
      const char* bind;
      const char* host;
    } cases[] = {{"0.0.0.0", "127.0.0.1"}, {"::", "::1"}, {"::", "127.0.0.1"}};
    const auto config = client_config().value();
    for (const auto& c : cases) {
      const std::string which = std::string(c.bind) + " to " + c.host;  // (no SCOPED_TRACE across threads)
      auto ep = client_endpoint(ex, {asio::ip::make_address(c.bind), 0});
      CO_ASSERT(ep);
      const SocketAddr to{asio::ip::make_address(c.host), closed_port(c.host)};
      const auto start = std::chrono::steady_clock::now();
      auto s = co_await ep->connect(config, to);
      const auto took = std::chrono::steady_clock::now() - start;
      CO_ASSERT(!s);
      EXPECT_EQ(s.error().kind(), TransportError::Kind::Connection) << which;
      EXPECT_EQ(s.error().display(), "quic connection: connection refused (ICMP port unreachable)") << which;
      EXPECT_LT(took, 500ms) << which;
      auto e = ep->endpoint_for_testing();
      auto* raw = e.get();
      EXPECT_EQ(co_await on_strand_of(e->strand(), [raw] { return raw->connection_count(); }), 0u) << which;
    }
  });
}

// Client endpoints opened in a network namespace of their own, which has no route at all (not
// even loopback is up).
std::optional<std::vector<ClientEndpoint>> endpoints_without_routes(const asio::any_io_executor& ex,
                                                                    const std::vector<const char*>& binds) {
  std::optional<std::vector<ClientEndpoint>> out;
  // Only this thread moves: the socket keeps the namespace it was made in.
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) return;
    out.emplace();
    for (const char* bind : binds) {
      auto ep = client_endpoint(ex, {asio::ip::make_address(bind), 0});
      if (!ep) {
        out.reset();
        return;
      }
      out->push_back(std::move(*ep));
    }
  }).join();
  return out;
}

// A dial whose datagrams the kernel will not send fails at its first send, not at the
// handshake's own limit: no route to the address, or (IPv6 here, where this host has no IPv6
// address at all) no source address for it.
TEST(QuicHandshake, ADialToAnAddressWithoutARouteFailsAtOnce) {
  bool may = false;
  std::thread([&may] { may = ::unshare(CLONE_NEWNET) == 0; }).join();
  if (!may) GTEST_SKIP() << "this process may not make a network namespace";
  run_on_pool([]() -> asio::awaitable<void> {
    const std::string no_route = "Network is unreachable (os error 101)";
    const struct {
      const char* bind;
      const char* host;
      std::string why;
    } cases[] = {{"0.0.0.0", "192.0.2.1", no_route},
                 {"::", "2001:db8::1", "Cannot assign requested address (os error 99)"},
                 {"::", "192.0.2.1", no_route}};
    std::vector<const char*> binds;
    for (const auto& c : cases) binds.push_back(c.bind);
    auto endpoints = endpoints_without_routes(co_await asio::this_coro::executor, binds);
    CO_ASSERT(endpoints);
    const auto config = client_config().value();
    for (std::size_t i = 0; i < std::size(cases); ++i) {
      const std::string which = std::string(cases[i].bind) + " to " + cases[i].host;
      auto& ep = (*endpoints)[i];
      const auto start = std::chrono::steady_clock::now();
      auto s = co_await ep.connect(config, {asio::ip::make_address(cases[i].host), 4433});
      const auto took = std::chrono::steady_clock::now() - start;
      CO_ASSERT(!s);
      EXPECT_EQ(s.error().display(), "quic connection: address unreachable: " + cases[i].why) << which;
      EXPECT_LT(took, 500ms) << which;
      auto e = ep.endpoint_for_testing();
      auto* raw = e.get();
      EXPECT_EQ(co_await on_strand_of(e->strand(), [raw] { return raw->connection_count(); }), 0u) << which;
    }
  });
}

// Once the handshake is done a refusal ends nothing: the connection waits for its idle limit.
TEST(QuicHandshake, AnEstablishedDialOutlivesARefusal) {
  run_on_pool([]() -> asio::awaitable<void> {
    auto pair = co_await make_stream_pair();
    CO_ASSERT(pair);
    // The listener's socket goes without a word: from now on its port refuses.
    co_await silence(pair->listener);
    CO_ASSERT(co_await write_all(pair->dialed, bytes_of("after")));
    const auto& conn = pair->dialed.connection_for_testing();
    auto* client = &conn->endpoint();
    CO_ASSERT(co_await eventually(conn, [client] { return client->refusals_seen() > 0; }));
    auto* c = conn.get();
    EXPECT_TRUE(co_await on_conn_strand(conn, [c] { return c->alive() && c->handshake_done(); }));
  });
}

TEST(QuicHandshake, ClientConfigAcceptsAnyCertificate) {
  auto config = client_config();
  ASSERT_TRUE(config);
  EXPECT_TRUE(config->verifier().debug_text().starts_with("AcceptAnyCertificate(GnuTLS "));
  const auto t = transport_config();
  EXPECT_EQ(t.max_concurrent_bidi_streams, 1u);
  EXPECT_EQ(t.max_concurrent_uni_streams, 0u);
  EXPECT_EQ(t.stream_receive_window, 16'777'216u);
  EXPECT_EQ(t.receive_window, 262'144u);
  EXPECT_EQ(t.send_window, 33'554'432u);
  EXPECT_EQ(t.datagram_receive_buffer, 0u);
  EXPECT_EQ(t.max_idle_timeout, 30'000ms);
  EXPECT_EQ(t.keep_alive_interval, std::chrono::milliseconds(2'000));
}

// Dialing binds the client socket to the unspecified address of the peer's family, port 0;
// an IPv6 socket also carries IPv4.
TEST(QuicHandshake, DialingBindsTheUnspecifiedAddressOfThePeersFamily) {
  run_on_pool([]() -> asio::awaitable<void> {
    for (const char* host : {"127.0.0.1", "::1"}) {
      auto pair = co_await make_stream_pair({asio::ip::make_address(host), 0});
      CO_ASSERT(pair);
      auto ep = pair->dialed.connection_for_testing()->endpoint_ptr();
      auto local = ep->local_addr();
      CO_ASSERT(local);
      EXPECT_TRUE(local->address().is_unspecified()) << host;
      EXPECT_EQ(local->address().is_v6(), std::string_view(host) == "::1");
      EXPECT_NE(local->port(), 0);
    }
    auto ex = co_await asio::this_coro::executor;
    auto v6 = client_endpoint(ex, {asio::ip::address_v6::any(), 0});
    CO_ASSERT(v6);
    // A v6 client endpoint reaches an IPv4 listener through a mapped address.
    auto listener = QuicListener::bind(ex, kLoopbackAny);
    CO_ASSERT(listener);
    auto* l = &*listener;
    auto accept = [l]() -> asio::awaitable<bool> {
      auto incoming = co_await l->accept();
      if (!incoming) co_return false;
      auto s = co_await accept_stream(std::move(*incoming));
      if (!s) co_return false;
      std::array<std::byte, 1> b{};
      auto n = co_await s->read_some(b);
      co_return n&&* n == 1;
    };
    auto dial = [&v6, addr = *listener->local_addr()]() -> asio::awaitable<std::optional<QuicStream>> {
      const auto config = client_config().value();
      auto s = co_await v6->connect(config, addr);
      if (!s || !co_await write_all(*s, bytes_of("\x02"))) co_return std::nullopt;
      co_return std::move(*s);  // kept open until the acceptor has read
    };
    auto [accepted, dialed] = co_await (accept() && dial());
    EXPECT_TRUE(dialed.has_value());
    EXPECT_TRUE(accepted);
  });
}

TEST(QuicSocket, BuffersAreRaisedToTheirSizesButNeverLowered) {
  const auto sizes = [](int fd) {
    int r = 0, s = 0;
    socklen_t len = sizeof r;
    getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &r, &len);
    len = sizeof s;
    getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &s, &len);
    return std::pair{r, s};
  };
  const int small = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  raise_socket_buffers(small);
  const auto raised = sizes(small);
  ::close(small);
  if (raised.first < kReceiveBuffer) GTEST_SKIP() << "this process may not raise socket buffers";
  EXPECT_GE(raised.second, kSendBuffer);

  const int large = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int big = 32 * 1024 * 1024;
  setsockopt(large, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
  setsockopt(large, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
  const auto before = sizes(large);
  raise_socket_buffers(large);
  EXPECT_EQ(sizes(large), before);
  ::close(large);
}

}  // namespace
}  // namespace weftline_transport::quic::testing
