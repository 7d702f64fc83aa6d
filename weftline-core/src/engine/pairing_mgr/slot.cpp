// The relay pairing slot: one registration per connection, retried every 2 s while the
// invitation is open; each joiner the relay connects is served here, one at a time.
#include "slot.hpp"

#include <algorithm>
#include <atomic>
#include <limits>

#include "weftline_async/channel.hpp"
#include "weftline_async/select.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/net.hpp"
#include "weftline_log/log.hpp"
#include "weftline_relay_client/connect.hpp"
#include "weftline_transport/ws.hpp"

namespace weftline_core::engine::pairing_mgr {

namespace asio = boost::asio;
namespace rc = weftline_relay_client;
namespace relay_msg = weftline_protocol::relay;
using rc::error::RelayClientError;

namespace {

// These values reach clients as numbers through set_relay_class and are named by class_name; a
// change here needs the same change there.
constexpr std::uint8_t kNotFound = 0;
constexpr std::uint8_t kUnreachable = 1;
constexpr std::uint8_t kTlsFailure = 2;
constexpr std::uint8_t kTokenRefused = 3;
constexpr std::uint8_t kRelayError = 4;
constexpr std::uint8_t kTimeout = 5;
constexpr std::uint16_t kUnauthorizedStatus = 401;
constexpr std::uint8_t kPairingKind = 1;
constexpr std::string_view kSubprotocol = "weftline.v1";

// What ends a wait of the slot: the engine stopping or the invitation closing.
struct Stops {
  // The notification wakes a waiter and the flags remember why. Code that was not waiting when the
  // stop came finds it through stopped(), so the loop tests the flags around its waits.
  weftline_async::Notify wake;
  std::atomic<bool> shutdown{false};
  std::atomic<bool> closed{false};
};

asio::awaitable<void> watch_into(weftline_async::WatchReceiver<bool> rx, std::shared_ptr<Stops> stops, bool shutdown) {
  const bool changed = co_await rx.changed();
  (void)changed;  // a dropped sender ends the watch as a change would
  (shutdown ? stops->shutdown : stops->closed).store(true);
  // Comes after the flag is stored, so whoever wakes finds the stop already recorded.
  stops->wake.notify_one();
}

bool stopped(const Stops& stops) { return stops.shutdown.load() || stops.closed.load(); }

// Sleeps until `at` or a stop; true when a stop came.
asio::awaitable<bool> pause(Stops& stops, weftline_async::Clock& clock, Instant at) {
  if (stopped(stops)) co_return true;
  auto waiting = weftline_async::select(weftline_async::on_notify(stops.wake), weftline_async::on_deadline(clock, at));
  auto r = co_await std::move(waiting);
  // The index follows the order of the arguments to select: 0 is the stop, 1 the deadline.
  co_return r.index() == 0;
}

// Aborts its task when the owner goes, however it goes.
struct AbortOnExit {
  // The loop and unless_stopped leave through many returns; tying the abort to scope means none of
  // them can forget a task.
  weftline_async::TaskHandle<void> task;
  ~AbortOnExit() { task.abort(); }
};

// Carries the result of a coroutine into a channel. The channel has room for the one value sent;
// if the receiver is gone, the value is dropped.
template <class T>
asio::awaitable<void> deliver(asio::awaitable<T> work, weftline_async::Sender<T> out) {
  auto value = co_await std::move(work);
  (void)out.try_send(std::move(value));
}

// Runs `work` on a task of its own, given up (and its connection with it) when a stop comes
// first: nothing the slot waits for outlives a cancel. Empty when stopped.
template <class T>
asio::awaitable<std::optional<T>> unless_stopped(Stops& stops, asio::awaitable<T> work) {
  // A stop that came before this call may already have used up its notification, so the flags are
  // read before anything is started.
  if (stopped(stops)) co_return std::nullopt;
  const auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = weftline_async::channel<T>(1);
  // Declared after the channel and thus destroyed before it. Leaving this function by any path
  // aborts the task, and with it the work and what the work owns.
  AbortOnExit task{weftline_async::spawn(ex, deliver(std::move(work), std::move(tx)))};
  auto waiting = weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_notify(stops.wake));
  auto r = co_await std::move(waiting);
  if (r.index() == 1) co_return std::nullopt;
  // The received value is itself optional: a channel closed without a value gives an empty result
  // too, which the loop treats like a stop.
  co_return std::move(std::get<0>(r));
}

using Registered = std::expected<rc::connect::RelaySocket, RelayClientError>;

// Its arguments are its own: it may run on after the loop gave it up.
asio::awaitable<Registered> register_slot(std::shared_ptr<const rc::connect::RelayClient> client,
                                          rc::connect::RelayTarget target, std::array<std::uint8_t, 32> rendezvous,
                                          std::uint32_t ttl, std::uint32_t max_ttl) {
  // Tested before a connection is opened, so a bad ttl costs no traffic.
  if (ttl < 1 || ttl > max_ttl)
    co_return Registered(std::unexpected(RelayClientError::protocol_violation("ttl out of range")));
  std::vector<std::string> offers{std::string(kSubprotocol)};
  auto opening = rc::connect::open_socket(*client, target, std::move(offers), true);
  auto opened = co_await std::move(opening);
  if (!opened) co_return Registered(std::unexpected(std::move(opened.error())));
  // The order is fixed: connect, ask for the slot, then wait for the relay's answer that it is
  // waiting. Only after that answer is the socket handed on as a registered slot.
  relay_msg::RelayMessage open_slot = relay_msg::OpenSlot{rendezvous, ttl};
  auto sending = rc::connect::send_message(opened->socket, open_slot);
  auto sent = co_await std::move(sending);
  if (!sent) co_return Registered(std::unexpected(std::move(sent.error())));
  auto expecting = rc::connect::expect_waiting(opened->socket);
  auto waited = co_await std::move(expecting);
  if (!waited) co_return Registered(std::unexpected(std::move(waited.error())));
  co_return Registered(std::move(opened->socket));
}

// Waits on its own task for the joiner, so a stop can drop the connection wherever it waits.
asio::awaitable<void> await_joiner(rc::connect::RelaySocket socket, weftline_async::Clock::duration limit,
                                   weftline_async::Sender<Registered> out) {
  // The socket is moved into the result after a message has arrived, because the wait still uses
  // it; on an error it goes with this frame.
  auto expecting = rc::connect::expect_message(limit, socket);
  auto got = co_await std::move(expecting);
  if (got) {
    (void)out.try_send(Registered(std::move(socket)));
  } else {
    (void)out.try_send(Registered(std::unexpected(std::move(got.error()))));
  }
}

// A timeout may be noticed here or reported by the relay; both mean that the slot ran its time and
// are not treated as a lost connection. The report is optional and is tested before it is read.
bool is_timeout(const RelayClientError& e) {
  if (e.kind() == RelayClientError::Kind::TimedOut) return true;
  return e.kind() == RelayClientError::Kind::RelayError && e.report() &&
         e.report()->code == relay_msg::RelayErrorCode::Timeout;
}

}  // namespace

// Turns the remaining time into whole seconds, rounded down plus one, then kept within 1 and
// max_ttl_s, so the slot does not end before the invitation unless the limit cuts it. With a limit
// of 180, 59.3 s gives 60, exactly 60 s gives 61, 180 s gives 181 and is cut to 180, and a
// negative rest gives 1.
std::uint32_t slot_ttl(std::chrono::nanoseconds remaining, std::uint32_t max_ttl_s) {
  const auto whole = remaining.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::seconds>(remaining).count();
  const auto plus = static_cast<std::uint64_t>(whole) + 1;
  const std::uint64_t capped = plus > std::numeric_limits<std::uint32_t>::max() ? max_ttl_s : plus;
  return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(capped, 1, max_ttl_s));
}

// Reduces a client error to the class shown to users. Note the two kinds of closing: a plain close
// counts as unreachable, one with a code as an error of the relay.
std::uint8_t class_of(const RelayClientError& error) {
  using K = RelayClientError::Kind;
  switch (error.kind()) {
    case K::InvalidUrl:
    case K::Unreachable:
    case K::Closed:
    case K::RandomFailed:
      return kUnreachable;
    case K::TlsFailed:
      return kTlsFailure;
    case K::HttpRefused:
      // Status 401 points to the token; other refusals over HTTP count as not reaching a relay.
      return error.number() == kUnauthorizedStatus ? kTokenRefused : kUnreachable;
    case K::RelayError: {
      if (!error.report()) return kRelayError;
      switch (error.report()->code) {
        case relay_msg::RelayErrorCode::NotFound:
          return kNotFound;
        case relay_msg::RelayErrorCode::Unauthorized:
          return kTokenRefused;
        case relay_msg::RelayErrorCode::Timeout:
          return kTimeout;
        default:
          return kRelayError;
      }
    }
    case K::ProtocolViolation:
    case K::ClosedWithCode:
      return kRelayError;
    case K::TimedOut:
      return kTimeout;
  }
  return kRelayError;
}

// Each round checks the invitation, registers a slot, waits for a joiner and serves it. The loop
// ends when the invitation closes, expires or is consumed, when the engine stops, or when a
// session reports that it used the invitation.
asio::awaitable<void> relay_slot_loop(SlotInputs in) {
  auto inner = in.inner;
  auto& clock = *inner->clock;
  const auto& limits = inner->pairings->limits();
  const auto ex = co_await asio::this_coro::executor;
  auto stops = std::make_shared<Stops>();
  // Both watches are subscribed before the first check, so a stop during any round is seen, and
  // both end with the loop.
  AbortOnExit shutdown_watch{weftline_async::spawn(ex, watch_into(inner->shutdown_flag.subscribe(), stops, true))};
  AbortOnExit closed_watch{weftline_async::spawn(ex, watch_into(in.inviter->closed_signal(), stops, false))};

  std::optional<weftline_async::OneshotSender<std::uint8_t>> first(std::move(in.first_outcome));
  // Kept for the whole loop; each registration gets a clone, because it owns its arguments and may
  // outlast the round.
  rc::connect::RelayTarget target{in.url, std::move(in.token)};
  std::uint8_t last = kNoClass;
  std::uint32_t attempts = 0;
  for (;;) {
    // Checks.
    const auto now = clock.now();
    if (now >= in.deadline || !in.inviter->is_open() || in.inviter->is_consumed()) co_return;
    // One registration on a new connection.
    const auto ttl = slot_ttl(in.deadline - now, limits.max_ttl_s);
    auto registering = unless_stopped(
        *stops, register_slot(inner->relay_client, target.clone(), in.rendezvous, ttl, limits.max_ttl_s));
    auto attempt = co_await std::move(registering);
    if (!attempt) co_return;
    auto& registered = *attempt;
    // Outcome.
    const std::uint8_t cls = registered ? kNoClass : class_of(registered.error());
    // A success passes kNoClass and thereby clears the failure shown before.
    inner->pairings->set_relay_class(in.handle, cls);
    // Only the first outcome answers pair_invite. If the loop ends earlier, the sender is dropped
    // and that wait ends without a value.
    if (first) {
      (void)first->send(cls);
      first.reset();
    }
    // Counts failures of the same class in a row, and only the first is a warning. Unreachable,
    // unreachable, timeout gives 1, 2, 1: a warning, a debug line, a warning. The counter stops at
    // its largest value.
    if (!registered) {
      // A failed registration.
      attempts = cls != last ? 1 : (attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1);
      if (attempts == 1) {
        weftline_log::warn(kTarget, "pairing slot not registered at the relay; retrying", {{"class", class_name(cls)}});
      } else {
        weftline_log::debug(kTarget, "pairing slot registration failed again",
                            {{"class", class_name(cls)}, {"attempts", attempts}});
      }
      last = cls;
      auto pausing = pause(*stops, clock, clock.now() + limits.slot_pause);
      const bool ended = co_await std::move(pausing);
      if (ended) co_return;
      continue;
    }
    // A registered slot.
    if (last != kNoClass) {
      weftline_log::info(kTarget, "pairing slot registered at the relay after failures", {{"attempts", attempts}});
    } else {
      weftline_log::debug(kTarget, "pairing slot registered at the relay");
    }
    last = kNoClass;
    auto [joined_tx, joined_rx] = weftline_async::channel<Registered>(1);
    // The waiter owns the socket. Its limit is the slot's lifetime plus a margin, which gives the
    // relay time to report the end itself. It belongs to this round, so continue aborts it as
    // well.
    AbortOnExit waiter{weftline_async::spawn(
        ex, await_joiner(std::move(*registered), std::chrono::seconds(ttl) + limits.slot_joiner_margin,
                         std::move(joined_tx)))};
    // Catches a stop whose notification was used up before the select below starts to wait.
    if (stopped(*stops)) co_return;
    auto waiting = weftline_async::select(weftline_async::on_recv(joined_rx), weftline_async::on_notify(stops->wake));
    auto woke = co_await std::move(waiting);
    if (woke.index() == 1) {
      co_return;  // the waiter's abort closes the connection: the slot is given up at the relay
    }
    auto& joined = std::get<0>(woke);
    if (!joined || !*joined) {
      // The slot was lost.
      const std::uint8_t lost =
          !joined ? kUnreachable : (is_timeout(joined->error()) ? kTimeout : class_of(joined->error()));
      // A timeout or a loss after the deadline is the normal end of a slot and is not shown to
      // clients. An earlier loss is published, and the next successful registration clears it.
      if (lost != kTimeout && clock.now() < in.deadline) {
        weftline_log::warn(kTarget, "pairing slot lost at the relay; registering it again",
                           {{"class", class_name(lost)}});
        inner->pairings->set_relay_class(in.handle, lost);
      } else {
        weftline_log::debug(kTarget, "pairing slot ended at the relay", {{"class", class_name(lost)}});
      }
      // The pause applies to lost slots as to failed registrations; without it a relay that drops
      // slots at once would be called in a tight loop.
      auto pausing = pause(*stops, clock, clock.now() + limits.slot_pause);
      const bool ended = co_await std::move(pausing);
      if (ended) co_return;
      continue;
    }
    // A joiner is connected.
    auto stream = weftline_transport::ws::WsStream::accepting(std::move(**joined));
    // One start instant serves both the limit for the first byte and the session, so time spent on
    // that byte is not given back to the joiner.
    const auto started = clock.now();
    if (stopped(*stops)) co_return;
    // Gets the stop's notification as a plain pointer, which stays valid because stops is held by
    // this frame during the wait.
    auto reading = net::read_stream_kind(std::move(stream), clock, started + limits.kind_byte, &stops->wake);
    auto relayed = co_await std::move(reading);
    if (stopped(*stops)) co_return;
    if (!relayed) continue;
    // Does not wait for a permit: with none free, or with a stream of another kind, the joiner is
    // dropped and a new slot is registered.
    auto permit = inner->accept_permits->try_acquire();
    if (!permit || relayed->kind() != kPairingKind) continue;
    // The session takes over the stream and the permit. The loop waits for it before it registers
    // again, which is what keeps joiners to one at a time.
    auto serving = serve_session(inner, in.inviter, in.handle, weftline_transport::ByteStream(std::move(*relayed)),
                                 std::nullopt, started, std::move(*permit));
    const bool used = co_await std::move(serving);
    // A session that did not use the invitation leaves it open, and the next round offers a new
    // slot after the checks at the top.
    if (used) co_return;
  }
}

}  // namespace weftline_core::engine::pairing_mgr
