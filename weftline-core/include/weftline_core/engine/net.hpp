// What the dialing and the accepting side share: the order in which a peer's addresses are
// tried, the debug events that trace connection attempts, the per-address admission limit of
// incoming attempts, and the stream whose first byte (its kind) was read ahead.
#pragma once

#include <array>
#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/engine/netmon.hpp"
#include "weftline_core/netlog/attempts.hpp"
#include "weftline_transport/byte_stream.hpp"
#include "weftline_transport/quic.hpp"

namespace weftline_core::engine::net {

using IpAddr = netmon::IpAddr;
using SocketAddr = weftline_transport::quic::SocketAddr;
using Instant = weftline_async::Clock::time_point;

inline constexpr std::string_view kLogTarget = netlog::kLogTarget;

// ---- address order ----

// How near an address is to this device: 0 (loopback, own subnet) to 7 (unusable).
std::uint8_t lan_rank(const IpAddr& address, std::span<const IpAddr> own);

// A stored address as a socket address; IPv6 keeps its scope id.
SocketAddr to_socket_addr(const db::dbq::SocketAddress& address);
db::dbq::SocketAddress from_socket_addr(const SocketAddr& address);

// The dialer's order of a peer's stored addresses: IPv4 link-local dropped, then by source
// (mdns, pairing, observed), latest success first, rank, and the addresses' natural order.
std::vector<SocketAddr> order_candidates_for(std::vector<db::dbq::Candidate> candidates, std::span<const IpAddr> own);

// A pairing link's addresses fit to dial: unusable ones dropped, loopback only when nothing
// else is left, by rank (equal ranks keep the link's order); repeats are kept.
std::vector<SocketAddr> order_link_addrs(std::span<const SocketAddr> addresses, std::span<const IpAddr> own);

// ---- connection logs (debug, target weftline_core::engine::net) ----

// The attempt and pairing-step logs are in netlog/attempts.hpp, which the pairing race uses too.

// "direct candidates": path, private_v4 (10/8, 172.16/12, 192.168/16), other.
void log_candidates(std::string_view path, std::span<const SocketAddr> addresses);

// ---- admission of incoming attempts ----

struct RateLimits {
  std::chrono::nanoseconds window = std::chrono::seconds(60);
  std::size_t per_address = 60;
  std::size_t max_addresses = 8192;
};

// Admissions per remote IP address (ports share one queue) within a sliding window; the table
// of addresses is bounded and pruned of stale ones only when it is full and a new one comes.
// Refused attempts are never recorded. Owned by one task: no lock.
class RateLimiter {
 public:
  explicit RateLimiter(RateLimits limits = {}) : limits_(limits) {}
  bool allow(const IpAddr& address, Instant now);
  std::size_t addresses() const { return table_.size(); }

 private:
  RateLimits limits_;
  std::unordered_map<IpAddr, std::deque<Instant>> table_;
};

// ---- waiting on a watch beside other sources ----

// Turns a watch into notifications: one per change, and a last one with `gone` set when the
// sender goes. Lets a `select` wait on a watch beside channels and deadlines.
template <class T>
boost::asio::awaitable<void> forward_changes(weftline_async::WatchReceiver<T> rx,
                                             std::shared_ptr<weftline_async::Notify> bump,
                                             std::shared_ptr<std::atomic<bool>> gone) {
  // (Not `while (co_await ...)`: g++ 12 miscompiles an await in a loop condition.)
  for (;;) {
    const bool more = co_await rx.changed();
    if (!more) break;
    bump->notify_one();
  }
  gone->store(true);
  bump->notify_one();
}

// ---- the stream whose kind byte was read ahead ----

// Gives the byte read ahead back as the first byte read, then reads the inner stream.
template <weftline_transport::AsyncByteStream S>
class PeekedStream {
 public:
  PeekedStream(S inner, std::uint8_t byte) : inner_(std::move(inner)), peeked_(byte) {}

  std::uint8_t kind() const { return peeked_; }
  S& inner() { return inner_; }

  boost::asio::awaitable<weftline_transport::ReadResult> read_some(std::span<std::byte> buffer) {
    if (pending_ && !buffer.empty()) {
      pending_ = false;
      buffer[0] = std::byte{peeked_};
      co_return std::size_t{1};
    }
    auto reading = inner_.read_some(buffer);
    auto got = co_await std::move(reading);
    co_return got;
  }
  boost::asio::awaitable<weftline_transport::WriteResult> write_some(std::span<const std::byte> data) {
    return inner_.write_some(data);
  }
  // The first non-empty buffer only, through the plain write.
  boost::asio::awaitable<weftline_transport::WriteResult> write_vectored(
      std::span<const std::span<const std::byte>> buffers) {
    for (const auto& b : buffers) {
      if (!b.empty()) return inner_.write_some(b);
    }
    return inner_.write_some(std::span<const std::byte>{});
  }
  boost::asio::awaitable<weftline_transport::VoidResult> flush() { return inner_.flush(); }
  boost::asio::awaitable<weftline_transport::VoidResult> shutdown() { return inner_.shutdown(); }
  static constexpr bool supports_vectored_writes() { return false; }

 private:
  S inner_;
  bool pending_ = true;
  std::uint8_t peeked_ = 0;
};

namespace detail {
template <typename S>
boost::asio::awaitable<void> read_first(std::shared_ptr<std::optional<S>> slot,
                                        weftline_async::Sender<std::optional<std::uint8_t>> out) {
  std::array<std::byte, 1> byte{};
  auto reading = (**slot).read_some(byte);
  auto got = co_await std::move(reading);
  std::optional<std::uint8_t> kind;
  if (got && *got == 1) kind = static_cast<std::uint8_t>(byte[0]);
  (void)out.try_send(kind);
}
}  // namespace detail

// Reads the stream's first byte before `deadline` (or a notification of `stop`, when given).
// None when the stream ends first ("early eof"), fails, stays silent or is stopped: the stream
// is then given up, which also ends the read still waiting on it (the read is never aborted: a
// QUIC read must not be cancelled in flight). A stream that can close at once is closed and left
// to the read, which holds it until it ends; any other is dropped.
template <weftline_transport::AsyncByteStream S>
boost::asio::awaitable<std::optional<PeekedStream<S>>> read_stream_kind(S stream, weftline_async::Clock& clock,
                                                                        Instant deadline,
                                                                        weftline_async::Notify* stop = nullptr) {
  auto slot = std::make_shared<std::optional<S>>(std::move(stream));
  auto [tx, rx] = weftline_async::channel<std::optional<std::uint8_t>>(1);
  // On this task's strand, so that dropping the stream below never races the read.
  auto ex = co_await boost::asio::this_coro::executor;
  weftline_async::spawn(ex, detail::read_first<S>(slot, std::move(tx)));
  std::optional<std::uint8_t> kind;
  if (stop) {
    auto got = co_await weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_deadline(clock, deadline),
                                               weftline_async::on_notify(*stop));
    if (got.index() == 0 && std::get<0>(got)) kind = *std::get<0>(got);
  } else {
    auto got =
        co_await weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_deadline(clock, deadline));
    if (got.index() == 0 && std::get<0>(got)) kind = *std::get<0>(got);
  }
  if (!kind) {
    if constexpr (requires(S& s) { s.close_now(); }) {
      if (*slot) (**slot).close_now();
    } else {
      slot->reset();
    }
    co_return std::nullopt;
  }
  co_return PeekedStream<S>(std::move(**slot), *kind);
}

}  // namespace weftline_core::engine::net
