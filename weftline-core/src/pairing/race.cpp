/*
 * Pairs with one peer by racing connection attempts: direct candidates start one after another,
 * and at most one relay attempt joins them later. Each attempt runs as its own task and reports
 * how it ended over a channel to the race loop. The attempts share a claim record guarded by a
 * mutex, and whichever first passes its gate during the handshake becomes the winner. From then on
 * the loop aborts the others and takes its result from the winner alone. The loop keeps its own
 * bookkeeping in locals, so claims and connection slots are what it shares with the tasks.
 */
#include "weftline_core/pairing/race.hpp"

#include <map>

#include <boost/asio/this_coro.hpp>

#include "pairing/bounded.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/netlog/attempts.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_log/log.hpp"
#include "weftline_protocol/ipc/status_records.hpp"
#include "weftline_protocol/relay.hpp"
#include "weftline_relay_client/flows.hpp"

namespace weftline_core::pairing::race {

namespace asio = boost::asio;

// Asks the engine's gate only while the record is unclaimed, so a second attempt is turned away
// without reaching it. A refusal by the engine leaves the record unclaimed. The flag and the
// winner's number change under one lock, so a reader holding the mutex sees both or neither.
bool AttemptGate::take() {
  std::lock_guard held(record_->mutex);
  if (record_->claimed) return false;
  if (!engine_->take()) return false;
  record_->claimed = true;
  record_->winner = number_;
  // Wakes the race loop out of its select, so that it can abort the losers without waiting for an
  // attempt to end.
  record_->granted.notify_one();
  return true;
}

// Picks the connect limit from the address range alone: 10/8, 100.64/10, 172.16/12, 192.168/16 and
// the IPv6 block fc00::/7 get the private limit, everything else the public one.
std::chrono::milliseconds connect_deadline(const Address& address, const RaceLimits& limits) {
  const auto ip = address.address();
  bool priv = false;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    // The masks keep the prefix bits of the second byte. 172.20.x.x gives 20 & 0xf0 = 16 and
    // counts as private, while 172.32.x.x gives 32 and does not. Likewise 100.100.x.x gives 100 &
    // 0xc0 = 64, but 100.128.x.x gives 128.
    priv = b[0] == 10 || (b[0] == 100 && (b[1] & 0xc0) == 64) || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  } else {
    // The mask drops the lowest bit of the first byte, so fc and fd both match. A link-local fe80
    // address yields 0xfe and gets the public limit.
    priv = (ip.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
  }
  return priv ? limits.private_connect : limits.public_connect;
}

namespace {

// What an attempt's task reports to the loop. The number is matched against the claim's winner,
// and the kind tells whether a failure lowers the count of running direct attempts.
struct Ended {
  std::uint64_t number = 0;
  Kind kind = Kind::Direct;
  End end;
};

// Awaits the attempt and forwards its end. The send result is ignored because the race may already
// be over, with nobody left to receive.
asio::awaitable<void> run_attempt(asio::awaitable<End> attempt, std::uint64_t number, Kind kind,
                                  weftline_async::Sender<Ended> out) {
  auto end = co_await std::move(attempt);
  (void)out.try_send(Ended{number, kind, std::move(end)});
}

// Turns the end that decides the race into its result. Callers deal with End::Kind::Failed first:
// anything that is not Paired must carry an error here, since it is dereferenced unchecked.
RaceResult finish(End end, std::uint8_t relay_class) {
  if (end.kind == End::Kind::Paired) return {std::pair(std::move(*end.outcome), end.address), relay_class};
  return {std::unexpected(std::move(*end.error)), relay_class};
}

}  // namespace

// Each pass of the loop looks at the claim first, then starts what is due, then sleeps until an
// attempt ends, a claim is granted or a timer fires. Checking the claim first means that no
// further attempt starts once a pass has seen it taken.
asio::awaitable<RaceResult> run(std::vector<Address> candidates, Starters starters, std::shared_ptr<ClaimRecord> claim,
                                Slots slots, std::shared_ptr<weftline_async::Clock> clock, RaceLimits limits) {
  auto& clk = *clock;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = weftline_async::unbounded_channel<Ended>();
  std::map<std::uint64_t, weftline_async::TaskHandle<void>> running;
  // Attempts still running when the race ends are dropped with it.
  struct AbortAll {
    // Declared after the map it points to, so it is destroyed first and the handles still exist
    // when it aborts them. This covers each co_return as well as the race itself being dropped.
    std::map<std::uint64_t, weftline_async::TaskHandle<void>>* tasks;
    ~AbortAll() {
      for (auto& [n, t] : *tasks) t.abort();
    }
  } abort_all{&running};

  std::size_t next_candidate = 0;
  auto next_direct = clk.now();
  // Stays empty until a direct attempt has started; the relay's delay counts from this moment.
  std::optional<Instant> first_direct;
  bool relay_pending = static_cast<bool>(starters.relay);
  std::uint8_t last_class = kNoRelayClass;
  // One counter serves direct and relay attempts alike, so a number names exactly one attempt when
  // compared with the winner.
  std::uint64_t numbers = 0;
  std::uint32_t direct_running = 0;

  for (;;) {
    const auto now = clk.now();
    bool claimed = false;
    std::uint64_t winner = 0;
    {
      // Copies the claim out so that the mutex is free again before anything is awaited; the
      // attempts need it in their gates.
      std::lock_guard held(claim->mutex);
      claimed = claim->claimed;
      winner = claim->winner;
    }
    if (claimed) {
      for (auto it = running.begin(); it != running.end();) {
        if (it->first != winner) {
          it->second.abort();
          it = running.erase(it);
        } else {
          ++it;
        }
      }
      for (;;) {
        // Aborted attempts may have queued their ends before the abort, so ends are read and
        // skipped until the winner's arrives.
        auto got = co_await rx.recv();
        if (!got) co_return RaceResult{std::unexpected(PairingError::interrupted()), last_class};
        if (got->number != winner) continue;
        running.erase(got->number);
        // The claim is already spent and the other attempts are gone, so a plain failure of the
        // winner cannot be followed by another try and is reported as interrupted.
        if (got->end.kind == End::Kind::Failed) co_return RaceResult{std::unexpected(PairingError::interrupted()), last_class};
        co_return finish(std::move(got->end), last_class);
      }
    }
    const bool queue_left = next_candidate < candidates.size();
    // The slot count is only read here. An attempt takes its slot once its connection stands, so
    // more attempts may be dialling than there are slots, and the late ones then fail.
    if (queue_left && now >= next_direct && slots->load() < limits.max_connected) {
      const auto number = numbers++;
      const auto index = next_candidate++;
      running.emplace(number, weftline_async::spawn(ex, run_attempt(starters.direct(number, index, candidates[index]),
                                                                    number, Kind::Direct, tx)));
      ++direct_running;
      // Spaces the starts. With a spacing of 200 ms, and no failures, candidates start at 0, 200
      // and 400 ms.
      next_direct = now + limits.spacing;
      if (!first_direct) first_direct = now;
      continue;
    }
    std::optional<Instant> relay_at;
    // The relay starts relay_after past the first direct start, or at once when no candidate waits
    // and no direct attempt runs. With an empty candidate list the second case holds on the first
    // pass.
    if (relay_pending && first_direct) relay_at = *first_direct + limits.relay_after;
    if (relay_pending && ((relay_at && now >= *relay_at) || (!queue_left && direct_running == 0))) {
      relay_pending = false;
      const auto number = numbers++;
      running.emplace(number, weftline_async::spawn(ex, run_attempt(starters.relay(number), number, Kind::Relay, tx)));
      continue;
    }
    // Nothing runs, waits or can still start, so no end could ever arrive. The last relay class
    // seen goes along to explain the failure.
    if (running.empty() && !queue_left && !relay_pending) {
      co_return RaceResult{std::unexpected(PairingError::no_authenticated_answer()), last_class};
    }

    // The next timer: the next direct start (while candidates wait and a slot is free), the relay.
    std::optional<Instant> wake;
    // With all slots taken no timer is set for the next candidate: its start time may have passed
    // already, and such a deadline would fire at once and spin the loop.
    if (queue_left && now < next_direct && slots->load() < limits.max_connected) wake = next_direct;
    if (relay_pending && relay_at && now < *relay_at && (!wake || *relay_at < *wake)) wake = relay_at;
    std::optional<Ended> got;
    bool closed = false;
    if (wake) {
      // A grant or a timer carries no data. Both leave got empty, and the next pass works out from
      // the claim and the clock what to do.
      auto r = co_await weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_notify(claim->granted),
                                               weftline_async::on_deadline(clk, *wake));
      if (r.index() == 0) {
        if (std::get<0>(r)) got = std::move(*std::get<0>(r)); else closed = true;
      }
    } else {
      auto r = co_await weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_notify(claim->granted));
      if (r.index() == 0) {
        if (std::get<0>(r)) got = std::move(*std::get<0>(r)); else closed = true;
      }
    }
    if (closed || !got) continue;
    running.erase(got->number);
    {
      // An attempt may claim and fail before the race looks at the claim again: the claim
      // decides what its end means. Taken as an ordinary failure, the claimed branch would
      // wait for an end that already came.
      std::lock_guard held(claim->mutex);
      claimed = claim->claimed;
      winner = claim->winner;
    }
    if (claimed) {
      // A loser's end arrived after the claim. The next pass enters the claimed branch, which
      // aborts the rest and waits for the winner.
      if (got->number != winner) continue;
      if (got->end.kind == End::Kind::Failed) co_return RaceResult{std::unexpected(PairingError::interrupted()), last_class};
      co_return finish(std::move(got->end), last_class);
    }
    // An unclaimed failure costs only this attempt. Once the direct count reaches zero with no
    // candidate left, the relay may start before its delay is over.
    if (got->end.kind == End::Kind::Failed) {
      if (got->kind == Kind::Direct && direct_running > 0) --direct_running;
      // An end without a relay class keeps the class noted earlier, so a direct failure that
      // carries none does not hide why the relay failed.
      if (got->end.relay_class != kNoRelayClass) last_class = got->end.relay_class;
      // A failure lifts the spacing: if an attempt started at 0 fails at 50 ms, the next candidate
      // may start at 50 ms instead of waiting for its turn.
      next_direct = clk.now();
      continue;
    }
    // Success or a carried error ends the whole race even without a claim; attempts still running
    // are aborted on the way out.
    co_return finish(std::move(got->end), last_class);
  }
}

namespace {

// A connection slot, given back when the attempt ends or is dropped.
struct SlotHold {
  // Shared by the attempts, hence the atomic updates. Do not copy a holder that has taken its
  // slot, as each copy would give it back.
  Slots slots;
  bool held = false;
  bool take(std::uint32_t max) {
    auto cur = slots->load();
    while (cur < max) {
      // A failed exchange reloads cur, so the limit is tested again before each retry. With max 4
      // and a count of 3, two attempts may both read 3, but one stores 4 and the other then sees 4
      // and is refused.
      if (slots->compare_exchange_weak(cur, cur + 1)) return held = true;
    }
    return false;
  }
  ~SlotHold() {
    if (!held) return;
    auto cur = slots->load();
    // Stops at zero, so the unsigned count cannot wrap round.
    while (cur > 0 && !slots->compare_exchange_weak(cur, cur - 1)) {
    }
  }
};

void log_attempt(netlog::AttemptOutcome outcome, std::size_t index, Instant first, weftline_async::Clock& clock) {
  // The elapsed time is clamped to zero in case the clock has not moved past the start.
  const auto now = clock.now();
  netlog::log_attempt("pair", outcome, index, now > first ? now - first : weftline_async::Clock::duration{});
}

using Connected = std::expected<weftline_transport::quic::QuicStream, weftline_transport::TransportError>;

// The dial runs on a task of its own and is never aborted: when the caller gave up, the
// stream it brings is dropped, which closes the connection.
asio::awaitable<void> dial(Address address, weftline_async::Sender<Connected> out) {
  // The address is held by value, since this task may outlive the attempt that spawned it.
  auto s = co_await weftline_transport::quic::connect(address);
  (void)out.try_send(std::move(s));
}

// What both kinds of attempt run once their stream is ready: the initiator handshake under the
// attempt's own gate, then the joiner's exchange bounded from the handshake's end.
asio::awaitable<std::expected<PairingOutcome, PairingError>> shake_and_exchange(
    ByteStream stream, std::uint64_t number, const joiner::JoinParts& parts,
    std::shared_ptr<joiner::BindingGate> engine_gate, std::shared_ptr<ClaimRecord> claim) {
  // parts is a reference, so the caller must keep it alive through the awaits below; both callers
  // hold it by shared_ptr in their own frames.
  auto& clock = *parts.clocks.clock;
  const auto start = clock.now();
  // Each attempt gets a gate with its own number over the shared record and engine gate, which is
  // how the record learns who won.
  auto gate = std::make_shared<AttemptGate>(std::move(claim), std::move(engine_gate), number);
  auto shaken = co_await initiate(stream, parts.identity, parts.link, gate, parts.store, start, parts.clocks,
                                  parts.handshake_limits);
  if (!shaken) co_return std::unexpected(std::move(shaken.error()));
  // The exchange receives a pointer to this, so it has to stay in this frame until the bounded
  // wait is done.
  weftline_async::Notify saving;
  // Taken after the handshake, so a slow handshake uses up none of the exchange's time. With a
  // bound of 30 s and a handshake ending at 5 s, the exchange has until 35 s.
  const auto until = clock.now() + parts.exchange_limits.bound;
  auto body = joiner::exchange(std::move(stream), start, std::move(*shaken), parts, &saving);
  auto done = co_await detail::bounded<std::expected<PairingOutcome, PairingError>>(std::move(body), until, clock, saving);
  // An empty result means that the bound ran out, as opposed to an error returned by the exchange
  // itself.
  if (!done) co_return std::unexpected(PairingError::timed_out());
  co_return std::move(*done);
}

}  // namespace

// Dials, takes a slot, then runs handshake and exchange. Returning a plain failure lets the race
// go on with other attempts, while fail_with ends it.
asio::awaitable<End> direct_attempt(std::uint64_t number, std::size_t index, Address address,
                                    std::shared_ptr<const joiner::JoinParts> parts,
                                    std::shared_ptr<joiner::BindingGate> engine_gate, std::shared_ptr<ClaimRecord> claim,
                                    Slots slots, RaceLimits limits) {
  auto& clock = *parts->clocks.clock;
  const auto first = clock.now();
  auto ex = co_await asio::this_coro::executor;
  // Room for one is enough because the dial sends exactly once.
  auto [tx, rx] = weftline_async::channel<Connected>(1);
  weftline_async::spawn(ex, dial(address, std::move(tx)));
  auto got = co_await weftline_async::select(weftline_async::on_recv(rx),
                                             weftline_async::on_deadline(clock, first + connect_deadline(address, limits)));
  if (got.index() == 1) {
    log_attempt(netlog::AttemptOutcome::Timeout, index, first, clock);
    co_return End::failed();
  }
  // The outer check catches a channel that closed without a result, the inner one a dial that
  // reported an error.
  if (!std::get<0>(got) || !*std::get<0>(got)) {
    log_attempt(netlog::AttemptOutcome::ConnectError, index, first, clock);
    co_return End::failed();
  }
  auto quic_stream = std::move(**std::get<0>(got));
  // Lives in this frame until the attempt returns or is aborted, so the slot stays taken through
  // handshake and exchange and is given back either way.
  SlotHold slot{std::move(slots)};
  if (!slot.take(limits.max_connected)) {
    log_attempt(netlog::AttemptOutcome::ConnectError, index, first, clock);
    co_return End::failed();
  }
  auto running = shake_and_exchange(ByteStream(std::move(quic_stream)), number, *parts, std::move(engine_gate),
                                    std::move(claim));
  auto result = co_await std::move(running);
  if (result) {
    log_attempt(netlog::AttemptOutcome::Connected, index, first, clock);
    co_return End::paired(std::move(*result), address);
  }
  // Nobody proved to be the peer at this address, which says nothing about the other candidates.
  // Any other error is passed on and stops the race.
  if (result.error().kind() == PairingError::Kind::NoAuthenticatedAnswer) {
    log_attempt(netlog::AttemptOutcome::HandshakeError, index, first, clock);
    co_return End::failed();
  }
  co_return End::fail_with(std::move(result.error()));
}

// Maps a relay client error to the byte that the race reports as its relay class. An invalid URL
// yields no class, so it leaves an earlier one in place.
std::uint8_t relay_class(const weftline_relay_client::error::RelayClientError& error) {
  using K = weftline_relay_client::error::RelayClientError::Kind;
  using C = weftline_protocol::ipc::PairRelayClass;
  using Code = weftline_protocol::relay::RelayErrorCode;
  const auto cls = [](C c) { return static_cast<std::uint8_t>(c); };
  switch (error.kind()) {
    case K::InvalidUrl:
      return kNoRelayClass;
    case K::TlsFailed:
      return cls(C::TlsFailure);
    case K::HttpRefused:
      // A 401 means that the token was refused; any other refused status, such as 503, counts as
      // unreachable.
      return cls(error.number() == 401 ? C::TokenRefused : C::Unreachable);
    case K::RelayError: {
      // Without a report the optional is empty and equals none of the codes, so the result falls
      // through to the general relay error.
      const auto code = error.report() ? std::optional(error.report()->code) : std::nullopt;
      if (code == Code::Unauthorized) return cls(C::TokenRefused);
      if (code == Code::NotFound) return cls(C::NotFound);
      if (code == Code::Timeout) return cls(C::Timeout);
      return cls(C::RelayError);
    }
    case K::ProtocolViolation:
    case K::ClosedWithCode:
      return cls(C::RelayError);
    case K::TimedOut:
      return cls(C::Timeout);
    case K::Unreachable:
    case K::Closed:
    case K::RandomFailed:
      return cls(C::Unreachable);
  }
  return cls(C::Unreachable);
}

namespace {

// Used both in the protocol name offered to the relay and in deriving the rendezvous, so the two
// stay on the same major.
inline constexpr std::uint8_t kProtocolMajor = 1;

using Joined = std::expected<weftline_transport::ws::RelaySocket, weftline_relay_client::error::RelayClientError>;

// Opens a socket to the relay (no token: joining a slot needs none), asks to join the slot held
// under `rendezvous` and waits for the relay to join it. A failure drops the socket.
asio::awaitable<Joined> join_slot(const weftline_relay_client::connect::RelayClient& client, std::string url,
                                  std::array<std::uint8_t, 32> rendezvous, std::chrono::milliseconds answer_limit) {
  namespace rc = weftline_relay_client::connect;
  rc::RelayTarget target{std::move(url), std::nullopt};
  std::vector<std::string> offers{std::string(weftline_relay_client::flows::kProtocolPrefix) +
                                  std::to_string(kProtocolMajor)};
  auto opening = rc::open_socket(client, target, std::move(offers), false);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  weftline_protocol::relay::JoinSlot join;
  join.rendezvous = rendezvous;
  const weftline_protocol::relay::RelayMessage message = join;
  auto sending = rc::send_message(opened->socket, message);
  auto sent = co_await std::move(sending);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  // The limit covers the wait for the relay's answer, not the opening of the socket before it.
  auto waiting = rc::expect_message(answer_limit, opened->socket);
  auto joined = co_await std::move(waiting);
  if (!joined) co_return std::unexpected(std::move(joined.error()));
  co_return std::move(opened->socket);
}

}  // namespace

// Joins the slot derived from the link's capability, then runs the same handshake and exchange as
// a direct attempt. It takes no connection slot, so max_connected does not hold it back.
asio::awaitable<End> relay_attempt(std::uint64_t number, std::shared_ptr<const joiner::JoinParts> parts,
                                   std::shared_ptr<joiner::BindingGate> engine_gate, std::shared_ptr<ClaimRecord> claim,
                                   std::shared_ptr<const weftline_relay_client::connect::RelayClient> client,
                                   RaceLimits limits) {
  // A link without a relay, or no client to reach it with, is a plain failure without a relay
  // class.
  if (!parts->link.relay || !client) co_return End::failed();
  auto rendezvous = weftline_crypto::derive::rendezvous_id_for_major(parts->link.cap.bytes(), kProtocolMajor);
  if (!rendezvous) co_return End::failed();
  auto joining = join_slot(*client, *parts->link.relay, *rendezvous, limits.relay_answer);
  auto socket = co_await std::move(joining);
  if (!socket) co_return End::failed(relay_class(socket.error()));
  auto running = shake_and_exchange(ByteStream(weftline_transport::ws::WsStream::dialing(std::move(*socket))), number,
                                    *parts, std::move(engine_gate), std::move(claim));
  auto result = co_await std::move(running);
  if (result) co_return End::paired(std::move(*result), std::nullopt);
  // The relay did join the slot, but the handshake found no authenticated peer there, which gets a
  // class of its own apart from the relay's errors.
  if (result.error().kind() == PairingError::Kind::NoAuthenticatedAnswer) co_return End::failed(kRelayClassHandshake);
  co_return End::fail_with(std::move(result.error()));
}

}  // namespace weftline_core::pairing::race
