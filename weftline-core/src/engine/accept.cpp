#include "weftline_core/engine/accept.hpp"

#include <boost/asio/this_coro.hpp>

#include "weftline_async/channel.hpp"
#include "weftline_async/join_set.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"

namespace weftline_core::engine::accept {

namespace asio = boost::asio;
using weftline_transport::ByteStream;
using weftline_transport::quic::Incoming;
using weftline_transport::quic::QuicStream;

namespace {

using Accepted = std::expected<QuicStream, weftline_transport::TransportError>;

// Takes attempts from the endpoint into the loop's queue until the endpoint closes or the loop
// is gone. Never aborted: a wait inside the endpoint is not cancelled in flight; it ends when
// the endpoint closes.
asio::awaitable<void> take_attempts(std::shared_ptr<weftline_transport::quic::QuicListener> listener,
                                    weftline_async::Sender<Incoming> out) {
  for (;;) {
    auto next = listener->accept();
    auto incoming = co_await std::move(next);
    if (!incoming) co_return;
    auto sending = out.send(std::move(*incoming));
    auto sent = co_await std::move(sending);
    if (!sent) co_return;
  }
}

// The handshake and the stream on a task of their own, never aborted: the transport closes a
// connection still without its stream at the deadline, and the task ends then at the latest.
asio::awaitable<void> accept_one(Incoming incoming, std::shared_ptr<weftline_async::Clock> clock,
                                 weftline_async::Clock::time_point deadline, weftline_async::Sender<Accepted> out) {
  auto accepting = weftline_transport::quic::accept_stream(std::move(incoming), std::move(clock), deadline);
  auto got = co_await std::move(accepting);
  (void)out.try_send(std::move(got));
}

}  // namespace

net::IpAddr unmapped(const net::IpAddr& address) {
  if (address.is_v6() && address.to_v6().is_v4_mapped())
    return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, address.to_v6());
  return address;
}

asio::awaitable<void> accept_loop(std::shared_ptr<const Acceptor> acceptor) {
  net::RateLimiter limiter(acceptor->limits.rate);
  auto stop = std::make_shared<weftline_async::Notify>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  weftline_async::JoinSet<void> watch;
  auto ex = co_await asio::this_coro::executor;
  if (acceptor->shutdown) watch.spawn(ex, net::forward_changes(*acceptor->shutdown, stop, gone));
  auto [tx, rx] = weftline_async::channel<Incoming>(1);
  weftline_async::spawn(acceptor->executor, take_attempts(acceptor->listener, std::move(tx)));
  for (;;) {
    auto r = co_await weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_notify(*stop));
    if (r.index() == 1) co_return;
    auto& got = std::get<0>(r);
    if (!got) co_return;  // the endpoint closed
    Incoming incoming = std::move(*got);
    const auto from = unmapped(incoming.remote_addr().address());
    if (!limiter.allow(from, acceptor->clock->now())) {
      std::move(incoming).refuse();
      continue;
    }
    // Counted by the limiter already, even when no permit is free.
    auto permit = acceptor->permits ? acceptor->permits->try_acquire() : std::nullopt;
    if (!permit) {
      std::move(incoming).refuse();
      continue;
    }
    weftline_async::spawn(acceptor->executor, serve_connection(acceptor, std::move(incoming), std::move(*permit)));
  }
}

asio::awaitable<void> serve_connection(std::shared_ptr<const Acceptor> acceptor, Incoming incoming,
                                       weftline_async::SemaphorePermit permit) {
  auto& clock = *acceptor->clock;
  const auto start = clock.now();
  const auto deadline = start + acceptor->limits.deadline;
  const auto from = unmapped(incoming.remote_addr().address());

  auto [tx, rx] = weftline_async::channel<Accepted>(1);
  auto ex = co_await asio::this_coro::executor;
  weftline_async::spawn(ex, accept_one(std::move(incoming), acceptor->clock, deadline, std::move(tx)));
  // The permit stays until the transport has given up the connection: a silent peer's is
  // closed first, so connections without their stream never outnumber the permits.
  auto receiving = rx.recv();
  auto got = co_await std::move(receiving);
  if (!got || !*got) co_return;
  QuicStream stream = std::move(**got);
  auto hook = stream.take_window_hook();

  auto reading = net::read_stream_kind(std::move(stream), clock, deadline);
  auto peeked = co_await std::move(reading);
  if (!peeked) co_return;
  const auto kind = peeked->kind();
  if (kind == kSessionKind && acceptor->handlers.session) {
    acceptor->handlers.session(ByteStream(std::move(*peeked)), start, std::move(permit), std::move(hook));
  } else if (kind == kPairingKind && acceptor->handlers.pairing) {
    acceptor->handlers.pairing(ByteStream(std::move(*peeked)), start, std::move(permit), from);
  }
  // Any other kind: the stream, the connection and the permit go, unanswered.
}

std::shared_ptr<const Acceptor> engine_acceptor(const std::shared_ptr<Inner>& inner, AcceptLimits limits) {
  auto a = std::make_shared<Acceptor>();
  a->executor = inner->runtime;
  a->clock = inner->clock;
  a->listener = inner->quic;
  a->permits = inner->accept_permits;
  a->shutdown = inner->shutdown_flag.subscribe();
  a->limits = limits;
  std::weak_ptr<Inner> weak = inner;
  a->handlers.session = [weak](ByteStream stream, net::Instant start, weftline_async::SemaphorePermit permit,
                               weftline_transport::quic::WindowHook hook) {
    auto engine = weak.lock();
    auto handle = engine && engine->hub ? engine->hub->handle() : std::nullopt;
    if (!handle) return;
    auto held = std::make_shared<weftline_transport::quic::WindowHook>(std::move(hook));
    handle->accept(std::move(stream), start, std::move(permit), [held] { std::move(*held).run(); }, false);
  };
  a->handlers.pairing = [weak](ByteStream stream, net::Instant start, weftline_async::SemaphorePermit permit,
                               net::IpAddr from) {
    auto engine = weak.lock();
    if (!engine || !engine->pairings) return;
    engine->pairings->serve_pairing(std::move(stream), start, std::move(permit), from);
  };
  return a;
}

}  // namespace weftline_core::engine::accept
