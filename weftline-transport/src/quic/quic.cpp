// The public face of the QUIC transport: listener, dialing and the stream, each operation run
// on its endpoint's strand.
#include "weftline_transport/quic.hpp"

#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <memory>
#include <tuple>
#include <type_traits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "quic/endpoint.hpp"

namespace weftline_transport::quic {

namespace asio = boost::asio;
using detail::Connection;
using detail::Endpoint;
using detail::EndpointOwner;

namespace {

const IoError kNoRuntime{IoErrorKind::other, "no async runtime found"};
const char* const kStreamClosed = "stream closed";
const char* const kNoStreamInTime = "no stream before the deadline";

// Whether a coroutine on `ex` runs on `strand`: `ex` is that strand, or a strand over it.
bool runs_on(asio::any_io_executor ex, const detail::Strand& strand) {
  while (const auto* s = ex.target<detail::Strand>()) {
    if (*s == strand) return true;
    asio::any_io_executor inner = s->get_inner_executor();
    ex = std::move(inner);
  }
  return false;
}

// Runs `f` (a coroutine) on `strand` and resumes the caller on its own executor.
// (Coroutine lambdas given here take their state as parameters, never as captures.)
//
// The caller's cancellation reaches the operation on the strand itself. Asio's co_spawn, told
// of a cancellation on another thread, queues a wake-up that points into state the operation
// frees when it ends meanwhile (a use after free, seen when a task waiting in accept was
// aborted from another thread); emitted on the operation's strand, it runs at once instead.
//
// A caller already on the strand (its executor is the strand, or a strand over it) runs `op` in
// place: no task to start, no hop to another thread and back, and its cancellation is emitted on
// the strand already.
template <typename T>
asio::awaitable<T> on_strand(detail::Strand& strand, asio::awaitable<T> op) {
  if (strand.running_in_this_thread() && runs_on(co_await asio::this_coro::executor, strand)) {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(op);
      co_return;
    } else {
      T result = co_await std::move(op);
      co_return result;
    }
  }
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    slot.assign([signal, strand](asio::cancellation_type type) {
      asio::dispatch(strand, [signal, type] { signal->emit(type); });
    });
  }
  struct ClearSlot {
    asio::cancellation_slot slot;
    ~ClearSlot() {
      if (slot.is_connected()) slot.clear();
    }
  } clear{slot};
  auto running = asio::co_spawn(strand, std::move(op), asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
  if constexpr (std::is_void_v<T>) {
    co_await std::move(running);
  } else {
    // (A move-only result is held in a local first: g++ 12 mishandles `co_return co_await`.)
    T result = co_await std::move(running);
    co_return result;
  }
}

IoError not_connected(std::string text) { return {IoErrorKind::not_connected, std::move(text)}; }
IoError cancelled() { return {IoErrorKind::other, "operation cancelled"}; }

}  // namespace

TransportConfig transport_config() {
  TransportConfig t;
  // A path that is back carries data again within about this much (a 5-s interval measured
  // 3.5-6.0 s after a 20-s outage); an idle connection sends one packet per interval more.
  t.keep_alive_interval = std::chrono::seconds(2);
  return t;
}

// ---- client configuration and endpoints ----------------------------------------------------

ClientConfig detail::client_config_from(std::shared_ptr<const detail::ClientSettings> settings) {
  return ClientConfig(std::move(settings));
}

const insecure::AcceptAnyCertificate& ClientConfig::verifier() const { return settings_->verifier; }

std::expected<ClientConfig, TransportError> client_config() {
  auto cred = detail::make_client_credentials();
  if (!cred) return std::unexpected(TransportError::tls(cred.error()));
  auto settings = std::make_shared<detail::ClientSettings>();
  settings->credentials = std::move(*cred);
  settings->verifier.provider =
      std::string("GnuTLS ") + gnutls_check_version(nullptr) + ", priority \"" + detail::kTlsPriority + "\"";
  settings->transport = transport_config();
  return ClientConfig(std::move(settings));
}

std::expected<ClientEndpoint, IoError> client_endpoint(const asio::any_io_executor& executor, const SocketAddr& bind) {
  if (!executor) return std::unexpected(kNoRuntime);
  auto ep = Endpoint::open(executor, bind, nullptr, /*dual_stack=*/true);
  if (!ep) return std::unexpected(ep.error());
  return ClientEndpoint(std::make_shared<EndpointOwner>(std::move(*ep)));
}

std::shared_ptr<Endpoint> ClientEndpoint::endpoint_for_testing() const { return owner_->get(); }

std::expected<SocketAddr, IoError> ClientEndpoint::local_addr() const { return owner_->get()->local_addr(); }

asio::awaitable<std::expected<QuicStream, TransportError>> ClientEndpoint::connect(const ClientConfig& config,
                                                                                   const SocketAddr& peer_in) {
  auto owner = owner_;
  auto ep = owner->get();
  auto settings = config.settings_;
  SocketAddr peer = peer_in;
  auto local = ep->local_addr();
  if (local && local->address().is_v6() && peer.address().is_v4()) {
    peer = SocketAddr(asio::ip::make_address_v6(asio::ip::v4_mapped, peer.address().to_v4()), peer.port());
  }
  auto r = co_await on_strand(
      ep->strand(),
      [](std::shared_ptr<Endpoint> endpoint, std::shared_ptr<const detail::ClientSettings> cfg,
         SocketAddr to) -> asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportError>> {
        if (endpoint->closed()) co_return std::unexpected(TransportError::connect("endpoint closed"));
        auto conn = std::make_shared<Connection>(endpoint, false);
        endpoint->add_connection(conn);
        if (auto init = conn->init_client(*cfg, to); !init) {
          conn->terminate();
          co_return std::unexpected(TransportError::connect(init.error()));
        }
        conn->write_out();
        while (!conn->handshake_done() && conn->alive()) {
          if (!co_await conn->changed().wait()) {
            conn->close_application(0, "");
            co_return std::unexpected(TransportError::connection("cancelled"));
          }
        }
        if (!conn->handshake_done() || !conn->alive()) {
          co_return std::unexpected(TransportError::connection(conn->close_info().text()));
        }
        if (auto opened = conn->open_stream(); !opened) {
          conn->close_application(0, "");
          co_return std::unexpected(TransportError::connection(opened.error()));
        }
        co_return conn;
      }(ep, settings, peer));
  if (!r) co_return std::unexpected(r.error());
  co_return QuicStream(std::move(*r), std::move(owner));
}

asio::awaitable<std::expected<QuicStream, TransportError>> connect(const ClientConfig& config, const SocketAddr& peer) {
  auto ex = co_await asio::this_coro::executor;
  const SocketAddr bind(peer.address().is_v6() ? asio::ip::address(asio::ip::address_v6::any())
                                               : asio::ip::address(asio::ip::address_v4::any()),
                        0);
  auto ep = client_endpoint(ex, bind);
  if (!ep) co_return std::unexpected(TransportError::io(ep.error()));
  // (A move-only result is held in a local first: g++ 12 mishandles `co_return co_await`.)
  auto stream = co_await ep->connect(config, peer);
  co_return std::move(stream);
}

asio::awaitable<std::expected<QuicStream, TransportError>> connect(const SocketAddr& peer) {
  auto config = client_config();
  if (!config) co_return std::unexpected(config.error());
  auto stream = co_await connect(*config, peer);
  co_return std::move(stream);
}

// ---- listener ------------------------------------------------------------------------------

std::expected<QuicListener, TransportError> QuicListener::bind(const asio::any_io_executor& executor,
                                                               const SocketAddr& listen) {
  auto identity = detail::make_server_identity();
  if (!identity) return std::unexpected(TransportError::tls(identity.error()));
  auto settings = std::make_shared<detail::ServerSettings>();
  settings->credentials = std::move(identity->credentials);
  settings->certificate_der = std::move(identity->certificate_der);
  settings->transport = transport_config();
  if (!executor) return std::unexpected(TransportError::io(kNoRuntime));
  // `[::]` serves IPv4 too (as mapped addresses) whatever the system's default for new IPv6
  // sockets (net.ipv6.bindv6only): the engine announces its IPv4 addresses for it.
  auto ep = Endpoint::open(executor, listen, std::move(settings), /*dual_stack=*/true);
  if (!ep) return std::unexpected(TransportError::io(ep.error()));
  return QuicListener(std::move(*ep));
}

QuicListener::~QuicListener() {
  if (!endpoint_) return;
  auto ep = std::move(endpoint_);
  auto& strand = ep->strand();
  asio::post(strand, [ep = std::move(ep)] { ep->shutdown(); });
}

std::expected<SocketAddr, TransportError> QuicListener::local_addr() const {
  auto addr = endpoint_->local_addr();
  if (!addr) return std::unexpected(TransportError::io(addr.error()));
  return *addr;
}

asio::awaitable<std::optional<Incoming>> QuicListener::accept() {
  auto ep = endpoint_;
  auto next = co_await on_strand(
      ep->strand(),
      [](std::shared_ptr<Endpoint> endpoint) -> asio::awaitable<std::optional<std::pair<std::uint64_t, SocketAddr>>> {
        for (;;) {
          if (endpoint->closed()) co_return std::nullopt;
          if (auto n = endpoint->next_incoming()) co_return n;
          if (!co_await endpoint->changed().wait()) co_return std::nullopt;
        }
      }(ep));
  if (!next) co_return std::nullopt;
  co_return Incoming(ep, next->first, next->second);
}

asio::awaitable<void> QuicListener::close() {
  auto ep = endpoint_;
  co_await on_strand(ep->strand(), [](std::shared_ptr<Endpoint> endpoint) -> asio::awaitable<void> {
    endpoint->close_all();
    const auto deadline = detail::close_deadline();
    while (!endpoint->idle() && !detail::passed(deadline)) {
      if (!co_await endpoint->changed().wait_until(deadline)) break;
    }
    endpoint->shutdown();
  }(ep));
}

// ---- incoming attempts ---------------------------------------------------------------------

Incoming::Incoming(Incoming&& o) noexcept : endpoint_(std::move(o.endpoint_)), id_(o.id_), remote_(o.remote_) {}

Incoming& Incoming::operator=(Incoming&& o) noexcept {
  if (this != &o) {
    this->~Incoming();
    endpoint_ = std::move(o.endpoint_);
    id_ = o.id_;
    remote_ = o.remote_;
  }
  return *this;
}

Incoming::~Incoming() {
  if (!endpoint_) return;
  auto ep = std::move(endpoint_);
  auto& strand = ep->strand();
  asio::post(strand, [ep = std::move(ep), id = id_] { ep->drop_pending(id); });
}

void Incoming::refuse() && {
  if (!endpoint_) return;
  auto ep = std::move(endpoint_);
  auto& strand = ep->strand();
  asio::post(strand, [ep = std::move(ep), id = id_] { ep->refuse_pending(id); });
}

namespace {

// On the endpoint's strand: the handshake, then the peer's stream; until `limit` of `clock`
// when there is one.
asio::awaitable<std::expected<std::shared_ptr<Connection>, TransportError>> accept_on_strand(
    std::shared_ptr<Endpoint> endpoint, std::uint64_t pending_id, std::shared_ptr<weftline_async::Clock> clock,
    weftline_async::Clock::time_point limit) {
  auto pending = endpoint->take_pending(pending_id);
  if (!pending) co_return std::unexpected(TransportError::connection("endpoint closed"));
  auto accepted = endpoint->accept_pending(std::move(*pending));
  if (!accepted) co_return std::unexpected(TransportError::connection(accepted.error()));
  auto conn = std::move(*accepted);
  // A stream the peer already opened counts even if the connection has ended since: its data
  // stays readable.
  while (conn->stream_id() < 0 && conn->alive()) {
    if (clock && clock->now() >= limit) {
      // Closed here, in the transport's own order: nothing else would end a connection whose
      // peer stays silent, short of its idle limit.
      conn->close_application(0, "");
      co_return std::unexpected(TransportError::connection(kNoStreamInTime));
    }
    bool woke = false;
    if (clock) {
      woke = co_await conn->changed().wait_until(limit, clock.get());
    } else {
      woke = co_await conn->changed().wait();
    }
    if (!woke) {
      conn->close_application(0, "");
      co_return std::unexpected(TransportError::connection("cancelled"));
    }
  }
  if (conn->stream_id() < 0) co_return std::unexpected(TransportError::connection(conn->close_info().text()));
  co_return conn;
}

}  // namespace

asio::awaitable<std::expected<QuicStream, TransportError>> accept_stream(Incoming incoming) {
  auto s = co_await accept_stream(std::move(incoming), nullptr, {});
  co_return std::move(s);
}

asio::awaitable<std::expected<QuicStream, TransportError>> accept_stream(Incoming incoming,
                                                                         std::shared_ptr<weftline_async::Clock> clock,
                                                                         weftline_async::Clock::time_point deadline) {
  auto ep = std::move(incoming.endpoint_);
  if (!ep) co_return std::unexpected(TransportError::connection("attempt already handled"));
  auto r = co_await on_strand(ep->strand(), accept_on_strand(ep, incoming.id_, std::move(clock), deadline));
  if (!r) co_return std::unexpected(r.error());
  co_return QuicStream(std::move(*r), nullptr);
}

// ---- window hook ---------------------------------------------------------------------------

void WindowHook::run() && {
  auto conn = conn_.lock();
  conn_.reset();
  if (!conn) return;
  asio::post(conn->endpoint().strand(), [conn] { conn->raise_receive_window(kEstablishedReceiveWindow); });
}

// ---- stream --------------------------------------------------------------------------------

QuicStream::QuicStream(std::shared_ptr<Connection> c, std::shared_ptr<EndpointOwner> owned_endpoint)
    : connection_(std::move(c)), endpoint_(std::move(owned_endpoint)) {}

QuicStream::QuicStream(QuicStream&& o) noexcept
    : connection_(std::move(o.connection_)),
      endpoint_(std::move(o.endpoint_)),
      send_present_(o.send_present_),
      finished_(o.finished_),
      hook_taken_(o.hook_taken_) {}

QuicStream& QuicStream::operator=(QuicStream&& o) noexcept {
  if (this != &o) {
    drop();
    connection_ = std::move(o.connection_);
    endpoint_ = std::move(o.endpoint_);
    send_present_ = o.send_present_;
    finished_ = o.finished_;
    hook_taken_ = o.hook_taken_;
  }
  return *this;
}

QuicStream::~QuicStream() { drop(); }

SocketAddr QuicStream::remote_addr() const { return connection_->remote(); }

asio::any_io_executor QuicStream::executor() const {
  if (!connection_) return {};
  return connection_->endpoint().strand();
}

WindowHook QuicStream::take_window_hook() {
  if (hook_taken_ || !connection_) return {};
  hook_taken_ = true;
  return WindowHook(connection_);
}

namespace {

// The closing task of a dropped stream.
asio::awaitable<void> drain_and_close(std::shared_ptr<Connection> conn, std::shared_ptr<EndpointOwner> owner,
                                      bool send_half) {
  // Whoever still reads or writes learns of the drop now, not when the wait below ends: the
  // session pump's close is bounded by its own timer.
  conn->release_stream();
  if (send_half && conn->alive()) {
    // Finish again (harmless when finished) and give the peer up to 2 s to acknowledge it all.
    conn->request_fin();
    const auto deadline = detail::close_deadline();
    while (conn->alive() && !conn->send_settled() && !conn->stop_sending() && !detail::passed(deadline)) {
      if (!co_await conn->changed().wait_until(deadline)) break;
    }
  }
  conn->close_application(0, "");
  if (owner) {
    auto ep = owner->get();
    const auto deadline = detail::close_deadline();
    while (!ep->idle() && !detail::passed(deadline)) {
      if (!co_await ep->changed().wait_until(deadline)) break;
    }
    ep->shutdown();
  }
}

}  // namespace

void QuicStream::drop() noexcept {
  if (!connection_) return;
  auto conn = std::move(connection_);
  auto owner = std::move(endpoint_);
  const bool send_half = finished_ && send_present_;
  send_present_ = false;
  try {
    // A run time that never runs the task again releases it, and with it the connection.
    auto& strand = conn->endpoint().strand();
    asio::co_spawn(strand, drain_and_close(std::move(conn), std::move(owner), send_half), asio::detached);
  } catch (...) {
    // Out of memory while starting the task: the connection goes with its last handle.
  }
}

asio::awaitable<std::expected<std::size_t, IoError>> QuicStream::read_some(std::span<std::byte> buffer) {
  auto conn = connection_;
  co_return co_await on_strand(
      conn->endpoint().strand(),
      [](std::shared_ptr<Connection> c,
         std::span<std::byte> out) -> asio::awaitable<std::expected<std::size_t, IoError>> {
        for (;;) {
          if (c->stream_released()) co_return std::unexpected(not_connected(kStreamClosed));
          if (out.empty()) co_return 0;
          if (c->recv().size() > 0) {
            const std::size_t n = c->recv().read(out);
            c->consumed(n);
            co_return n;
          }
          if (c->recv_fin()) co_return 0;
          if (auto code = c->recv_reset()) {
            co_return std::unexpected(
                IoError{IoErrorKind::connection_reset, fmt::format("stream reset by peer (code {})", *code)});
          }
          if (!c->alive()) co_return std::unexpected(not_connected(c->lost_text()));
          if (c->stream_closed()) co_return std::unexpected(not_connected(kStreamClosed));
          // Bytes that arrive during the wait land in `out` itself. The guard forgets `out`
          // however the wait ends, even with the coroutine destroyed while suspended.
          struct EndWait {
            Connection* c;
            ~EndWait() { c->end_wait(); }
          } guard{c.get()};
          c->wait_with(out);
          const bool woke = co_await c->changed().wait();
          std::size_t n = c->end_wait();
          if (c->stream_released()) co_return std::unexpected(not_connected(kStreamClosed));
          if (n > 0) {
            // Taken already, so handed over even if the wait was cancelled meanwhile.
            n += c->recv().read(out.subspan(n));
            c->consumed(n);
            co_return n;
          }
          if (!woke) co_return std::unexpected(cancelled());
        }
      }(conn, buffer));
}

asio::awaitable<std::expected<std::size_t, IoError>> QuicStream::write_some(std::span<const std::byte> data) {
  if (!send_present_ || !connection_) co_return std::unexpected(not_connected(kStreamClosed));
  auto conn = connection_;
  const std::uint64_t send_window = transport_config().send_window;
  // Where the buffer has room the bytes go in where the writer runs, and the strand is only
  // asked for a write round: the hop there and back cost each side a wake-up per write.
  if (const auto n = conn->write_direct(data, send_window)) co_return *n;
  co_return co_await on_strand(
      conn->endpoint().strand(),
      [](std::shared_ptr<Connection> c, std::span<const std::byte> in,
         std::uint64_t window) -> asio::awaitable<std::expected<std::size_t, IoError>> {
        bool waited = false;
        for (;;) {
          if (auto code = c->stop_sending()) {
            co_return std::unexpected(
                IoError{IoErrorKind::connection_reset, fmt::format("stream stopped by peer (code {})", *code)});
          }
          if (!c->alive()) co_return std::unexpected(not_connected(c->lost_text()));
          if (c->fin_requested() || c->stream_closed() || c->stream_released()) {
            co_return std::unexpected(not_connected(kStreamClosed));
          }
          if (in.empty()) co_return 0;
          const std::uint64_t buffered = c->send().buffered();
          const std::uint64_t room = buffered < window ? window - buffered : 0;
          // After a wait for room the writer goes on only once all it offers fits (up to an
          // eighth of the window), not at the first acknowledgement's few packets: each return
          // from a wait is a hop back to the writer, and its next write a hop here again.
          const std::uint64_t wanted =
              waited ? std::max<std::uint64_t>(1, std::min<std::uint64_t>(in.size(), window / 8)) : 1;
          if (room >= wanted) {
            const std::size_t n = c->send().append_within(in, window);
            c->schedule_write();
            co_return n;
          }
          if (!co_await c->changed().wait()) co_return std::unexpected(cancelled());
          waited = true;
        }
      }(conn, data, send_window));
}

asio::awaitable<std::expected<std::size_t, IoError>> QuicStream::write_vectored(
    std::span<const std::span<const std::byte>> buffers) {
  for (const auto& b : buffers) {
    if (!b.empty()) co_return co_await write_some(b);
  }
  co_return co_await write_some({});
}

asio::awaitable<std::expected<void, IoError>> QuicStream::flush() {
  if (!send_present_ || !connection_) co_return std::unexpected(not_connected(kStreamClosed));
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> QuicStream::shutdown() {
  if (!send_present_ || !connection_) co_return std::unexpected(not_connected(kStreamClosed));
  auto conn = connection_;
  auto r = co_await on_strand(conn->endpoint().strand(),
                              [](std::shared_ptr<Connection> c) -> asio::awaitable<std::expected<void, IoError>> {
                                if (c->fin_requested() || c->stop_sending() || c->stream_closed()) {
                                  co_return std::unexpected(not_connected(kStreamClosed));
                                }
                                if (!c->alive()) co_return std::unexpected(not_connected(c->lost_text()));
                                c->request_fin();
                                co_return std::expected<void, IoError>{};
                              }(conn));
  if (r) finished_ = true;
  co_return r;
}

// ---- sockets -------------------------------------------------------------------------------

void raise_socket_buffers(int fd) {
  for (const auto& [opt, force, kWanted] :
       {std::tuple{SO_RCVBUF, SO_RCVBUFFORCE, kReceiveBuffer}, std::tuple{SO_SNDBUF, SO_SNDBUFFORCE, kSendBuffer}}) {
    int current = 0;
    socklen_t len = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, opt, &current, &len) != 0 || current >= kWanted) continue;
    if (::setsockopt(fd, SOL_SOCKET, opt, &kWanted, sizeof kWanted) != 0) continue;
    // The kernel caps the plain option at its configured maximum; where this process may
    // exceed it, ask for the full size.
    len = sizeof current;
    if (::getsockopt(fd, SOL_SOCKET, opt, &current, &len) == 0 && current < kWanted) {
      (void)::setsockopt(fd, SOL_SOCKET, force, &kWanted, sizeof kWanted);
    }
  }
}

}  // namespace weftline_transport::quic
