// The relay listener task, its sessions on the control connection, and the acceptance of one
// announced connection.
#include "weftline_relay_client/listener.hpp"

#include <boost/asio/this_coro.hpp>
#include <deque>

#include "weftline_async/notify.hpp"
#include "weftline_async/select.hpp"
#include "weftline_log/log.hpp"

namespace weftline_relay_client::listener {

namespace asio = boost::asio;
namespace relay = weftline_protocol::relay;
namespace secret = weftline_protocol::secret;
using weftline_async::Clock;
using weftline_transport::ws::Received;
using weftline_transport::ws::RelaySocket;
using weftline_transport::ws::WsError;

namespace {

constexpr std::string_view kTarget = "weftline_relay_client::listener";

// What the session reads off the control connection.
struct Frame {
  enum class Type : std::uint8_t { binary, text, close, failed } type = Type::failed;
  std::vector<std::uint8_t> bytes;
  std::optional<std::uint16_t> close_code;
};

// Everything the task owns.
struct TaskState {
  std::shared_ptr<const Shared> shared;
  weftline_async::WatchReceiver<RendezvousList> rendezvous;
  weftline_async::Receiver<Cmd> commands;
  weftline_async::Sender<Incoming> incoming;
  weftline_async::WatchSender<ControlStatus> status;
  weftline_async::WatchSender<std::optional<RelayFailure>> failure;
  weftline_async::WatchSender<std::uint32_t> failed_attempts;
  std::shared_ptr<Clock> clock;
  // Count of waits since the relay last confirmed a registration; run raises it, session resets
  // it.
  std::uint32_t backoff = 0;
  // Set once the relay answers Registered, so run can tell a session that worked from one that
  // never did.
  bool confirmed = false;
};

// Stops at the maximum, since wrapping to 0 would make a long outage look like a fresh start.
std::uint32_t saturating_inc(std::uint32_t n) { return n == UINT32_MAX ? n : n + 1; }

// Ends the helper tasks and closes the socket however the session ends.
struct SessionGuard {
  std::shared_ptr<RelaySocket> socket;
  weftline_async::TaskHandle<void> reader;
  weftline_async::TaskHandle<void> watcher;
  ~SessionGuard() {
    if (socket) socket->close_now();
    if (reader.valid()) reader.abort();
    if (watcher.valid()) watcher.abort();
  }
};

// Forwards frames until a close, a failure or the loss of the receiver. The session's channel
// holds one frame, so a busy session slows the reader down instead of letting frames pile up.
asio::awaitable<void> read_frames(std::shared_ptr<RelaySocket> socket, weftline_async::Sender<Frame> out) {
  for (;;) {
    Frame f;
    auto got = co_await socket->read(f.bytes);
    if (!got) {
      f.type = Frame::Type::failed;
    } else if (got->type == Received::Type::binary) {
      f.type = Frame::Type::binary;
    } else if (got->type == Received::Type::text) {
      f.type = Frame::Type::text;
    } else {
      f.type = Frame::Type::close;
      f.close_code = got->close_code;
    }
    const bool last = f.type == Frame::Type::failed || f.type == Frame::Type::close;
    if (!co_await out.send(std::move(f))) co_return;
    if (last) co_return;
  }
}

// Turns changes of the rendezvous list into notifications; `gone` once its sender went.
asio::awaitable<void> watch_rendezvous(weftline_async::WatchReceiver<RendezvousList> rx,
                                       std::shared_ptr<weftline_async::Notify> changed,
                                       std::shared_ptr<std::atomic<bool>> gone) {
  for (;;) {
    const bool more = co_await rx.changed();
    // Set before the notification, so the session that wakes up on it already sees the flag.
    if (!more) *gone = true;
    changed->notify_one();
    if (!more) co_return;
  }
}

// Copies the list's 32-byte values into a Register message; a null list yields an empty one. The
// copies are plain memory, which is why session calls wipe_registration after sending.
relay::RelayMessage registration(const RendezvousList& list) {
  relay::Register r;
  if (list) {
    r.rendezvous.reserve(list->size());
    for (const auto& v : *list) {
      relay::Bytes32 b{};
      std::copy(v.data(), v.data() + 32, b.begin());
      r.rendezvous.push_back(b);
    }
  }
  return r;
}

void wipe_registration(relay::RelayMessage& m) {
  if (const auto* r = m.get<relay::Register>()) {
    // get hands out a const pointer, but the caller's message itself is not const, so writing
    // through the cast is allowed.
    auto* mut = const_cast<relay::Register*>(r);
    for (auto& b : mut->rendezvous) secret::wipe_memory(b.data(), b.size());
  }
}

// One control connection from opening to its end.
asio::awaitable<std::expected<void, RelayClientError>> session(TaskState& st) {
  std::vector<std::string> offers{std::string(connect::kControlProtocol)};
  auto opened = co_await connect::open_socket(st.shared->client, st.shared->target, std::move(offers), true);
  if (!opened) co_return std::unexpected(opened.error());

  auto ex = co_await asio::this_coro::executor;
  Clock& clock = *st.clock;
  SessionGuard guard;
  guard.socket = std::make_shared<RelaySocket>(std::move(opened->socket));
  auto [frames_tx, frames] = weftline_async::channel<Frame>(1);
  guard.reader = weftline_async::spawn(ex, read_frames(guard.socket, std::move(frames_tx)));
  auto changed = std::make_shared<weftline_async::Notify>();
  auto rendezvous_gone = std::make_shared<std::atomic<bool>>(false);
  guard.watcher = weftline_async::spawn(ex, watch_rendezvous(st.rendezvous, changed, rendezvous_gone));

  // Times of recent registrations, oldest first, used as a sliding window.
  std::deque<Clock::time_point> registrations;
  bool need_register = true;
  const auto started = clock.now();
  // The keep-alive's first tick is taken now, without a ping.
  auto next_tick = started + Limits::kPingInterval;
  // The value does not change here: it stays Connecting until the relay answers Registered.
  st.status.send(st.status.borrow());  // the control connection is open

  // Each round recomputes the deadlines and waits for one of six events. Every send and ping goes
  // out from this loop, one after another, so writes do not overlap. A return without an error
  // ends the session without run recording a failure.
  for (;;) {
    const auto now = clock.now();
    while (!registrations.empty() && registrations.front() + Limits::kRegistrationWindow <= now)
      registrations.pop_front();
    auto gate = now;
    // With the window full, the next registration waits until the oldest entry leaves it. If three
    // were allowed per 60 seconds and sent at 0, 10 and 20, the next would go out at 60.
    if (need_register && registrations.size() >= Limits::kRegistrationsPerWindow)
      gate = registrations.front() + Limits::kRegistrationWindow;
    // A deadline at the end of time keeps this branch from firing while nothing needs registering.
    if (!need_register) gate = Clock::time_point::max();
    // The later of the two is taken, so a last_heard older than the session cannot end it at once.
    const auto idle = std::max(guard.socket->last_heard(), started) + Limits::kIdle;

    auto event = co_await weftline_async::select(
        weftline_async::on_deadline(clock, gate), weftline_async::on_notify(*changed),
        weftline_async::on_deadline(clock, next_tick), weftline_async::on_deadline(clock, idle),
        weftline_async::on_recv(st.commands), weftline_async::on_recv(frames));
    // The index is the branch's position in the select above; std::get in the cases below relies
    // on the same order.
    switch (event.index()) {
      case 0: {  // the registration gate
        // The list is taken now; a change notified before this moment is part of it.
        (void)changed->try_notified();
        if (*rendezvous_gone) co_return std::expected<void, RelayClientError>{};
        // A change that arrives after this point, even during the send, leaves a new notification
        // and leads to another registration through case 1.
        auto message = registration(st.rendezvous.borrow());
        auto sent = co_await connect::send_message(*guard.socket, message);
        // Comes before the check of sent, so the early return on failure also leaves a wiped
        // message.
        wipe_registration(message);
        if (!sent) co_return std::unexpected(sent.error());
        registrations.push_back(clock.now());
        need_register = false;
        break;
      }
      case 1:  // the rendezvous values changed
        if (*rendezvous_gone) co_return std::expected<void, RelayClientError>{};
        // Only marks the need; the gate decides when, so changes that arrive while it is closed
        // end up in one registration.
        need_register = true;
        break;
      case 2: {  // keep-alive
        // Counted from the last planned tick, so a late round does not shift the later pings.
        next_tick += Limits::kPingInterval;
        auto pinged = co_await guard.socket->ping(clock.now() + Limits::kPingSend);
        if (!pinged) {
          if (pinged.error().kind == WsError::Kind::timed_out) co_return std::unexpected(RelayClientError::timed_out());
          co_return std::unexpected(RelayClientError::closed());
        }
        break;
      }
      case 3:  // idle deadline, unless a frame came in meanwhile
        // The deadline was computed before the wait, and last_heard may have moved since. In that
        // case the loop goes round and sets a later one.
        if (clock.now() >= std::max(guard.socket->last_heard(), started) + Limits::kIdle)
          co_return std::unexpected(RelayClientError::timed_out());
        break;
      case 4: {  // a command
        auto& cmd = std::get<4>(event);
        // The command channel is closed, so the session ends without an error, and run then stops
        // on the same closed channel.
        if (!cmd) co_return std::expected<void, RelayClientError>{};
        const relay::RelayMessage refusal = relay::Refuse{cmd->connection, cmd->reason};
        auto sent = co_await connect::send_message(*guard.socket, refusal);
        if (!sent) co_return std::unexpected(sent.error());
        break;
      }
      case 5: {  // a frame from the relay
        auto& frame = std::get<5>(event);
        if (!frame || frame->type == Frame::Type::failed) co_return std::unexpected(RelayClientError::closed());
        if (frame->type == Frame::Type::close) {
          // WebSocket leaves codes from 4000 up to applications, so those are reported with their
          // number; a 1000 becomes a plain Closed.
          if (frame->close_code && *frame->close_code >= 4000)
            co_return std::unexpected(RelayClientError::closed_with_code(*frame->close_code));
          co_return std::unexpected(RelayClientError::closed());
        }
        if (frame->type == Frame::Type::text)
          co_return std::unexpected(RelayClientError::protocol_violation("text message"));
        auto decoded = relay::RelayMessage::decode(frame->bytes);
        // The raw bytes of an announcement contain its rendezvous value, so they are wiped whether
        // or not decoding worked.
        secret::wipe(frame->bytes);
        if (!decoded) co_return std::unexpected(RelayClientError::protocol_violation("malformed relay message"));
        if (decoded->get<relay::Registered>() != nullptr) {
          // Only a confirmed registration resets the backoff and the failure count. A relay that
          // opens connections but never confirms one is therefore retried ever more slowly, up to
          // the cap.
          st.backoff = 0;
          st.status.send(ControlStatus::Connected);
          st.confirmed = true;
          st.failed_attempts.send(0);
          st.failure.send(std::nullopt);
        } else if (const auto* in = decoded->get<relay::Incoming>()) {
          Incoming item;
          item.protocol = in->subprotocol;
          item.connection = in->connection;
          item.rendezvous = RendezvousValue(std::span<const std::uint8_t, 32>(in->rendezvous));
          secret::wipe_memory(const_cast<std::uint8_t*>(in->rendezvous.data()), in->rendezvous.size());
          // Kept apart because item is moved from below while the refusal still needs the id.
          const auto id = item.connection;
          // Does not wait for room: a slow consumer would otherwise hold up pings, commands and
          // registrations.
          if (!st.incoming.try_send(std::move(item))) {
            // Full or gone: refused at once; the dropped value wipes its rendezvous.
            const relay::RelayMessage refusal = relay::Refuse{id, RefuseReason::Busy};
            auto sent = co_await connect::send_message(*guard.socket, refusal);
            if (!sent) co_return std::unexpected(sent.error());
          }
        } else if (const auto* e = decoded->get<relay::ErrorReport>()) {
          // Tested before about, so a rate limit leads to a retry whether or not about is set. The
          // refusal takes a place in the window as well, which fills it sooner and so makes the
          // gate wait.
          if (e->code == relay::RelayErrorCode::RateLimited) {
            need_register = true;
            registrations.push_back(clock.now());
          } else if (e->about) {
            weftline_log::debug(kTarget, "the relay answered a slot error");
          } else if (e->code == relay::RelayErrorCode::LimitExceeded) {
            // No retry is scheduled here; the session goes on, and a change of the list triggers
            // the next registration.
            weftline_log::warn(kTarget, "the relay refused the token set: limit exceeded");
          } else {
            co_return std::unexpected(RelayClientError::relay_error(*e));
          }
        } else {
          co_return std::unexpected(RelayClientError::protocol_violation("unexpected relay message"));
        }
        break;
      }
      default:
        break;
    }
  }
}

// Turns two random bytes, high byte first, into a value below kJitterRange: 1 and 44 make 300
// before the remainder is taken. Without random bytes a fixed value is used, so reconnecting goes
// on.
std::uint16_t draw_jitter() {
  std::array<std::uint8_t, 2> b{};
  if (!secret::fill_random(b)) return Limits::kJitterOnEntropyFailure;
  const std::uint32_t n = (std::uint32_t{b[0]} << 8) | b[1];
  return static_cast<std::uint16_t>(n % Limits::kJitterRange);
}

// Repeats sessions with growing waits until the command channel closes or the task is aborted. It
// owns st, so the reference passed to session stays valid throughout.
asio::awaitable<void> run(std::unique_ptr<TaskState> st) {
  Clock& clock = *st->clock;
  for (;;) {
    st->status.send(ControlStatus::Connecting);
    st->confirmed = false;
    auto ended = co_await session(*st);
    if (!ended) {
      // Sent ahead of Disconnected, so a watcher woken by the status finds the reason in place.
      st->failure.send(error::failure_class(ended.error()));
      // A session that was confirmed and broke later is not a failed attempt, so the count stays
      // where Registered put it, at 0.
      if (!st->confirmed) st->failed_attempts.send(saturating_inc(st->failed_attempts.borrow()));
    }
    st->status.send(ControlStatus::Disconnected);
    if (!ended) weftline_log::debug(kTarget, "relay control connection ended: " + ended.error().display());

    const auto delay = backoff_delay(st->backoff, draw_jitter());
    st->backoff = saturating_inc(st->backoff);
    // Fixed before the inner loop, so discarded commands do not prolong the wait.
    const auto until = clock.now() + delay;
    for (;;) {
      auto event = co_await weftline_async::select(weftline_async::on_deadline(clock, until),
                                                   weftline_async::on_recv(st->commands));
      if (event.index() == 0) break;
      if (!std::get<1>(event)) co_return;  // every sender gone: the listener is over
      // A refusal between sessions has no connection to go to.
    }
  }
}

}  // namespace

// Doubles the wait with each n up to a cap, then adds j thousandths of it. For n = 3 the base is 8
// units, and j = 250 adds 2 more. An exponent of 6 would mean 64 units, so the cap applies from
// there on.
std::chrono::nanoseconds backoff_delay(std::uint32_t n, std::uint16_t j) {
  const std::uint32_t e = std::min(n, Limits::kBackoffMaxExponent);
  // min(2^e, 60) seconds, halved.
  std::chrono::nanoseconds base = std::chrono::duration_cast<std::chrono::nanoseconds>(Limits::kBackoffCap);
  if (e < 6) base = std::chrono::nanoseconds(Limits::kBackoffUnit) * (std::int64_t{1} << e);
  const auto extra = std::chrono::nanoseconds(base.count() * static_cast<std::int64_t>(j) / 1000);
  return base + extra;
}

std::pair<std::shared_ptr<Listener>, weftline_async::Receiver<Incoming>> Listener::spawn(
    const asio::any_io_executor& executor, connect::RelayClient client, connect::RelayTarget target,
    weftline_async::WatchReceiver<RendezvousList> rendezvous) {
  // Taken before client is moved into Shared on the next line.
  auto clock = client.clock_on(executor);
  auto shared = std::make_shared<const Shared>(Shared{std::move(target), std::move(client)});
  auto [cmd_tx, cmd_rx] = weftline_async::unbounded_channel<Cmd>();
  auto [in_tx, in_rx] = weftline_async::channel<Incoming>(Limits::kIncomingQueue);
  auto [status_tx, status_rx] = weftline_async::make_watch<ControlStatus>(ControlStatus::Disconnected);
  auto [failure_tx, failure_rx] = weftline_async::make_watch<std::optional<RelayFailure>>(std::nullopt);
  auto [failed_tx, failed_rx] = weftline_async::make_watch<std::uint32_t>(0);
  // The values are given by position, so their order must match the fields of TaskState.
  auto st = std::make_unique<TaskState>(TaskState{shared, std::move(rendezvous), std::move(cmd_rx), std::move(in_tx),
                                                  std::move(status_tx), std::move(failure_tx), std::move(failed_tx),
                                                  std::move(clock)});
  std::shared_ptr<Listener> listener(
      new Listener(shared, std::move(cmd_tx), std::move(status_rx), std::move(failure_rx), std::move(failed_rx)));
  // The task gets Shared and the channel ends but not the listener, so it does not keep the
  // listener alive and the destructor can end it.
  listener->task_ = weftline_async::spawn(executor, run(std::move(st)));
  return {std::move(listener), std::move(in_rx)};
}

Listener::~Listener() {
  if (task_.valid()) task_.abort();
}

// Queues the refusal without waiting. It is best effort: run drops what it receives between
// sessions, and a failed try_send is ignored.
void Listener::refuse(const ConnectionId& connection, RefuseReason reason) {
  (void)commands_.try_send(Cmd{connection, reason});
}

// Opens a separate socket for the announced connection, names that connection with Accept and
// hands the socket over once the relay answers Joined. The Incoming must outlive the call, because
// connection is read after the first suspension.
asio::awaitable<std::expected<RelaySocket, RelayClientError>> Incoming::accept(const Listener& listener) const {
  // This reference keeps client and target alive even if the listener goes away during the waits.
  auto shared = listener.shared();
  std::vector<std::string> offers{protocol};
  auto opened = co_await connect::open_socket(shared->client, shared->target, std::move(offers), true);
  if (!opened) co_return std::unexpected(opened.error());
  auto& socket = opened->socket;
  const relay::RelayMessage accept_message = relay::Accept{connection};
  auto sent = co_await connect::send_message(socket, accept_message);
  if (!sent) co_return std::unexpected(sent.error());
  auto answer = co_await connect::recv_message(Limits::kAcceptAnswer, socket);
  if (!answer) co_return std::unexpected(answer.error());
  // socket is a reference into opened, so it has to be moved out explicitly.
  if (answer->get<relay::Joined>() != nullptr) co_return std::move(socket);
  if (const auto* e = answer->get<relay::ErrorReport>()) co_return std::unexpected(RelayClientError::relay_error(*e));
  co_return std::unexpected(RelayClientError::protocol_violation("unexpected relay message"));
}

}  // namespace weftline_relay_client::listener
