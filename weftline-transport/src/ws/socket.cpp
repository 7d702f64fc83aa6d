// The relay socket over Boost.Beast: a WebSocket client on TCP, with or without TLS. Every
// operation runs on the socket's strand; deadlines run on the injectable clock, and an
// expired one closes the TCP socket, which ends whatever was running.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <atomic>

#include "weftline_transport/tcp_connect.hpp"
#include "weftline_transport/tls_client.hpp"
#include "weftline_transport/ws.hpp"

namespace weftline_transport::ws {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using weftline_async::Clock;
using error_code = boost::system::error_code;

IoError WsError::to_io_error() const {
  if (kind == Kind::io) return IoError{io_kind, text};
  if (kind == Kind::timed_out) return IoError{IoErrorKind::timed_out, text};
  return IoError{IoErrorKind::other, text};
}

namespace detail {

using Strand = asio::strand<asio::any_io_executor>;

IoErrorKind io_kind_of(const error_code& ec) {
  if (ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::connection_aborted)
    return IoErrorKind::connection_reset;
  if (ec == asio::error::not_connected) return IoErrorKind::not_connected;
  if (ec == asio::error::timed_out) return IoErrorKind::timed_out;
  return IoErrorKind::other;
}

// The socket's state behind the public handle; shared with the operations in flight.
class SocketCore : public std::enable_shared_from_this<SocketCore> {
 public:
  SocketCore(Strand s, std::shared_ptr<Clock> c) : strand(std::move(s)), clock(std::move(c)) { heard(); }
  virtual ~SocketCore() = default;

  Strand strand;
  std::shared_ptr<Clock> clock;
  std::atomic<Clock::duration::rep> last_heard{0};
  std::atomic<bool> aborted{false};
  std::atomic<bool> expired{false};
  std::shared_ptr<tcp::resolver> resolver;  // while resolving; used on the strand

  void heard() { last_heard.store(clock->now().time_since_epoch().count(), std::memory_order_relaxed); }

  // On the strand: closes the TCP socket at once.
  virtual void abort_now() = 0;
  virtual asio::awaitable<std::expected<Received, WsError>> do_read(std::vector<std::uint8_t>& into,
                                                                    std::size_t headroom) = 0;
  virtual asio::awaitable<error_code> do_write(std::span<const std::uint8_t> message) = 0;
  virtual asio::awaitable<error_code> do_ping() = 0;
  virtual asio::awaitable<error_code> do_close() = 0;
  virtual bool is_open() const = 0;

  // Closes the socket from any thread.
  void abort() {
    aborted = true;
    asio::dispatch(strand, [self = shared_from_this()] {
      if (self->resolver) self->resolver->cancel();
      self->abort_now();
    });
  }

  WsError error_of(const error_code& ec) const {
    if (expired) return {WsError::Kind::timed_out, "the deadline passed", IoErrorKind::timed_out};
    if (ec == websocket::error::closed || ec == asio::error::eof || ec == asio::ssl::error::stream_truncated ||
        ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
        ec == asio::error::not_connected || (aborted && ec))
      return {WsError::Kind::closed, ec.message(), IoErrorKind::other};
    if (ec.category() == asio::error::get_system_category())
      return {WsError::Kind::io, ec.message(), io_kind_of(ec)};
    return {WsError::Kind::websocket, ec.message(), IoErrorKind::other};
  }
};

// Arms `deadline` on the socket's clock: when it passes first, the socket is closed.
class DeadlineGuard {
 public:
  DeadlineGuard(const std::shared_ptr<SocketCore>& core, Deadline deadline) {
    if (!deadline) return;
    signal_ = std::make_shared<asio::cancellation_signal>();
    std::weak_ptr<SocketCore> weak = core;
    core->clock->async_wait_until(
        *deadline, asio::bind_cancellation_slot(signal_->slot(), [weak, keep = signal_](error_code ec) {
          if (ec) return;
          if (auto c = weak.lock()) {
            c->expired = true;
            c->abort();
          }
        }));
  }
  ~DeadlineGuard() {
    if (signal_) signal_->emit(asio::cancellation_type::terminal);
  }
  DeadlineGuard(const DeadlineGuard&) = delete;
  DeadlineGuard& operator=(const DeadlineGuard&) = delete;

 private:
  std::shared_ptr<asio::cancellation_signal> signal_;
};

template <class Next>
class SocketImpl final : public SocketCore {
 public:
  template <class... A>
  SocketImpl(Strand s, std::shared_ptr<Clock> c, A&&... next_args)
      : SocketCore(std::move(s), std::move(c)), ws(std::forward<A>(next_args)...) {}

  websocket::stream<Next> ws;

  tcp::socket& tcp_socket() { return beast::get_lowest_layer(ws); }

  void abort_now() override {
    error_code ignored;
    tcp_socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_socket().close(ignored);
  }
  bool is_open() const override { return ws.is_open(); }

  void configure() {
    ws.read_message_max(Limits::kMaxMessage);
    ws.auto_fragment(false);
    // A whole message is masked and written in one piece.
    ws.write_buffer_bytes(Limits::kMaxMessage + 16);
    ws.binary(true);
    websocket::stream_base::timeout none{};
    none.handshake_timeout = websocket::stream_base::none();
    none.idle_timeout = websocket::stream_base::none();
    none.keep_alive_pings = false;
    ws.set_option(none);
    std::weak_ptr<SocketCore> weak = weak_from_this();
    ws.control_callback([weak](websocket::frame_type, beast::string_view) {
      if (auto c = weak.lock()) c->heard();
    });
  }

  asio::awaitable<std::expected<Received, WsError>> do_read(std::vector<std::uint8_t>& into,
                                                            std::size_t headroom) override {
    into.resize(headroom);
    auto buffer = asio::dynamic_buffer(into, headroom + Limits::kMaxMessage);
    auto [ec, n] = co_await ws.async_read(buffer, asio::as_tuple(asio::use_awaitable));
    (void)n;
    if (!ec) {
      heard();
      co_return Received{ws.got_text() ? Received::Type::text : Received::Type::binary, std::nullopt};
    }
    if (ec == websocket::error::closed) {
      const auto code = ws.reason().code;
      std::optional<std::uint16_t> c;
      if (code != websocket::close_code::none) c = static_cast<std::uint16_t>(code);
      co_return Received{Received::Type::close, c};
    }
    co_return std::unexpected(error_of(ec));
  }

  asio::awaitable<error_code> do_write(std::span<const std::uint8_t> message) override {
    ws.binary(true);
    auto [ec, n] = co_await ws.async_write(asio::buffer(message.data(), message.size()),
                                           asio::as_tuple(asio::use_awaitable));
    (void)n;
    co_return ec;
  }
  asio::awaitable<error_code> do_ping() override {
    auto [ec] = co_await ws.async_ping({}, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
  asio::awaitable<error_code> do_close() override {
    auto [ec] = co_await ws.async_close(websocket::close_reason{}, asio::as_tuple(asio::use_awaitable));
    co_return ec;
  }
};

using PlainImpl = SocketImpl<tcp::socket>;
using TlsImpl = SocketImpl<asio::ssl::stream<tcp::socket>>;


// Runs `op` on the socket's strand. A cancellation of the calling coroutine (an aborted task)
// closes the socket, which ends `op` promptly; Asio's own propagation into the spawned
// coroutine is not used (Asio 1.81 may touch the spawned coroutine's signal after it ended).
// Nor can it be: with no slot bound, the spawned coroutine's cancellation state has nothing
// that could ever cancel it, so its entry point cannot throw operation_aborted, before `op`
// begins or after it ends, the way a task's can (which `run_task` prevents); an exception of
// `op` itself comes back to the caller's co_await.
template <typename T>
asio::awaitable<T> on_strand(std::shared_ptr<SocketCore> core, asio::awaitable<T> op) {
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    std::weak_ptr<SocketCore> weak = core;
    slot.assign([weak](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto c = weak.lock()) c->abort();
    });
  }
  auto strand = core->strand;
  auto r = co_await asio::co_spawn(strand, std::move(op),
                                   asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  co_return r;
}

}  // namespace detail

using detail::SocketCore;

RelaySocket::RelaySocket(RelaySocket&&) noexcept = default;
RelaySocket& RelaySocket::operator=(RelaySocket&& other) noexcept {
  if (this != &other) {
    if (core_) core_->abort();
    core_ = std::move(other.core_);
  }
  return *this;
}
RelaySocket::~RelaySocket() {
  if (core_) core_->abort();
}

Clock::time_point RelaySocket::last_heard() const {
  return Clock::time_point(Clock::duration(core_->last_heard.load(std::memory_order_relaxed)));
}
Clock& RelaySocket::clock() const { return *core_->clock; }
bool RelaySocket::closed() const { return !core_ || core_->aborted; }
void RelaySocket::close_now() {
  if (core_) core_->abort();
}

namespace {
const WsError kGone{WsError::Kind::closed, "the socket is closed", IoErrorKind::other};
}

asio::awaitable<std::expected<Received, WsError>> RelaySocket::read(std::vector<std::uint8_t>& into,
                                                                    std::size_t headroom, Deadline deadline) {
  if (!core_ || core_->aborted) co_return std::unexpected(kGone);
  auto core = core_;
  auto* buffer = &into;
  auto r = co_await detail::on_strand(
      core, [](std::shared_ptr<SocketCore> c, std::vector<std::uint8_t>* b, std::size_t h,
               Deadline d) -> asio::awaitable<std::expected<Received, WsError>> {
        detail::DeadlineGuard guard(c, d);
        auto got = co_await c->do_read(*b, h);
        co_return got;
      }(core, buffer, headroom, deadline));
  co_return r;
}

namespace {
template <class Op>
asio::awaitable<std::expected<void, WsError>> run_write(std::shared_ptr<SocketCore> core, Deadline deadline, Op op) {
  if (!core || core->aborted) co_return std::unexpected(kGone);
  auto ec = co_await detail::on_strand(
      core, [](std::shared_ptr<SocketCore> c, Deadline d, Op o) -> asio::awaitable<error_code> {
        detail::DeadlineGuard guard(c, d);
        auto e = co_await o(*c);
        co_return e;
      }(core, deadline, std::move(op)));
  if (ec) co_return std::unexpected(core->error_of(ec));
  co_return std::expected<void, WsError>{};
}
}  // namespace

asio::awaitable<std::expected<void, WsError>> RelaySocket::write(std::span<const std::uint8_t> message,
                                                                 Deadline deadline) {
  auto r = co_await run_write(core_, deadline, [message](SocketCore& c) { return c.do_write(message); });
  co_return r;
}
asio::awaitable<std::expected<void, WsError>> RelaySocket::ping(Deadline deadline) {
  auto r = co_await run_write(core_, deadline, [](SocketCore& c) { return c.do_ping(); });
  co_return r;
}
asio::awaitable<std::expected<void, WsError>> RelaySocket::close(Deadline deadline) {
  auto r = co_await run_write(core_, deadline, [](SocketCore& c) { return c.do_close(); });
  co_return r;
}

// ---- connecting ----------------------------------------------------------------------------

namespace {

template <class Impl>
asio::awaitable<std::expected<std::optional<std::string>, ConnectError>> upgrade(std::shared_ptr<Impl> impl,
                                                                                 const ConnectRequest& request) {
  impl->configure();
  std::string protocols = request.protocols;
  const weftline_protocol::secret::SecretString* auth = request.authorization;
  impl->ws.set_option(websocket::stream_base::decorator([protocols, auth](websocket::request_type& req) {
    req.set(http::field::sec_websocket_protocol, protocols);
    if (auth != nullptr) req.set(http::field::authorization, beast::string_view(auth->data(), auth->size()));
  }));
  websocket::response_type response;
  auto [ec] = co_await impl->ws.async_handshake(response, request.host_header, request.target,
                                                asio::as_tuple(asio::use_awaitable));
  // The decorator must not outlive the request's secret.
  impl->ws.set_option(websocket::stream_base::decorator([](websocket::request_type&) {}));
  if (ec) {
    if (impl->expired) co_return std::unexpected(ConnectError{ConnectError::Kind::timed_out, 0, ""});
    const unsigned status = response.result_int();
    if (status != 0 && status != 101) {
      co_return std::unexpected(
          ConnectError{ConnectError::Kind::http_status, static_cast<std::uint16_t>(status), ""});
    }
    if (tls::is_tls_library_error(ec)) co_return std::unexpected(ConnectError{ConnectError::Kind::tls, 0, ec.message()});
    co_return std::unexpected(ConnectError{ConnectError::Kind::other, 0, ec.message()});
  }
  auto it = response.find(http::field::sec_websocket_protocol);
  if (it == response.end()) co_return std::optional<std::string>{};
  co_return std::optional<std::string>(std::string(it->value()));
}

ConnectError failure(const SocketCore& core, const error_code& ec, bool tls_step) {
  if (core.expired) return {ConnectError::Kind::timed_out, 0, ""};
  if (tls_step && tls::is_tls_library_error(ec)) return {ConnectError::Kind::tls, 0, ec.message()};
  return {ConnectError::Kind::other, 0, ec.message()};
}

// Resolves and connects the TCP socket of `core`'s lowest layer, on the strand.
asio::awaitable<std::expected<void, ConnectError>> connect_tcp(SocketCore& core, tcp::socket& socket,
                                                               const ConnectRequest& request) {
  // The deadline also stops a running name resolution (through `core.resolver`).
  auto resolver = std::make_shared<tcp::resolver>(core.strand);
  core.resolver = resolver;
  auto [rec, results] = co_await resolver->async_resolve(request.host, std::to_string(request.port),
                                                         asio::as_tuple(asio::use_awaitable));
  core.resolver.reset();
  if (rec || core.aborted) co_return std::unexpected(failure(core, rec ? rec : asio::error::operation_aborted, false));
  const auto cec = co_await weftline_transport::tcp::connect_any(socket, results);
  if (cec || core.aborted) co_return std::unexpected(failure(core, cec ? cec : asio::error::operation_aborted, false));
  error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
  co_return std::expected<void, ConnectError>{};
}

}  // namespace

asio::awaitable<std::expected<Connected, ConnectError>> Connector::connect(const tls::ClientTls* tls,
                                                                          const ConnectRequest& request,
                                                                          std::shared_ptr<Clock> clock,
                                                                          Clock::time_point deadline) {
  auto ex = co_await asio::this_coro::executor;
  detail::Strand strand = asio::make_strand(ex);
  std::shared_ptr<SocketCore> core;
  if (request.tls && tls != nullptr) {
    core = std::make_shared<detail::TlsImpl>(strand, clock, tcp::socket(strand), tls->context());
  } else {
    core = std::make_shared<detail::PlainImpl>(strand, clock, tcp::socket(strand));
  }
  const ConnectRequest* req = &request;
  auto r = co_await detail::on_strand(
      core,
      [](std::shared_ptr<SocketCore> c, const ConnectRequest* rq, bool use_tls,
         Clock::time_point d) -> asio::awaitable<std::expected<std::optional<std::string>, ConnectError>> {
        detail::DeadlineGuard guard(c, d);
        if (use_tls) {
          auto impl = std::static_pointer_cast<detail::TlsImpl>(c);
          auto& ssl = impl->ws.next_layer();
          auto tcp_ok = co_await connect_tcp(*c, ssl.next_layer(), *rq);
          if (!tcp_ok) co_return std::unexpected(tcp_ok.error());
          if (!tls::prepare_client_ssl(ssl.native_handle(), rq->host))
            co_return std::unexpected(ConnectError{ConnectError::Kind::tls, 0, "the TLS settings were refused"});
          auto [hec] = co_await ssl.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
          if (hec || c->aborted) co_return std::unexpected(failure(*c, hec ? hec : asio::error::operation_aborted, true));
          auto up = co_await upgrade(impl, *rq);
          co_return up;
        }
        auto impl = std::static_pointer_cast<detail::PlainImpl>(c);
        auto tcp_ok = co_await connect_tcp(*c, impl->ws.next_layer(), *rq);
        if (!tcp_ok) co_return std::unexpected(tcp_ok.error());
        auto up = co_await upgrade(impl, *rq);
        co_return up;
      }(core, req, request.tls && tls != nullptr, deadline));
  if (!r) {
    core->abort();
    co_return std::unexpected(r.error());
  }
  core->heard();
  co_return Connected{RelaySocket(std::move(core)), std::move(*r)};
}

}  // namespace weftline_transport::ws
