#include "weftline_core/pairing/race.hpp"

#include <map>

#include <boost/asio/this_coro.hpp>

#include "pairing/bounded.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/net.hpp"

namespace weftline_core::pairing::race {

namespace asio = boost::asio;
namespace net = weftline_core::engine::net;

bool AttemptGate::take() {
  std::lock_guard held(record_->mutex);
  if (record_->claimed) return false;
  if (!engine_->take()) return false;
  record_->claimed = true;
  record_->winner = number_;
  record_->granted.notify_one();
  return true;
}

std::chrono::milliseconds connect_deadline(const Address& address, const RaceLimits& limits) {
  const auto ip = address.address();
  bool priv = false;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    priv = b[0] == 10 || (b[0] == 100 && (b[1] & 0xc0) == 64) || (b[0] == 172 && (b[1] & 0xf0) == 16) ||
           (b[0] == 192 && b[1] == 168);
  } else {
    priv = (ip.to_v6().to_bytes()[0] & 0xfe) == 0xfc;
  }
  return priv ? limits.private_connect : limits.public_connect;
}

namespace {

struct Ended {
  std::uint64_t number = 0;
  Kind kind = Kind::Direct;
  End end;
};

asio::awaitable<void> run_attempt(asio::awaitable<End> attempt, std::uint64_t number, Kind kind,
                                  weftline_async::Sender<Ended> out) {
  auto end = co_await std::move(attempt);
  (void)out.try_send(Ended{number, kind, std::move(end)});
}

RaceResult finish(End end, std::uint8_t relay_class) {
  if (end.kind == End::Kind::Paired) return {std::pair(std::move(*end.outcome), end.address), relay_class};
  return {std::unexpected(std::move(*end.error)), relay_class};
}

}  // namespace

asio::awaitable<RaceResult> run(std::vector<Address> candidates, Starters starters, std::shared_ptr<ClaimRecord> claim,
                                Slots slots, std::shared_ptr<weftline_async::Clock> clock, RaceLimits limits) {
  auto& clk = *clock;
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = weftline_async::unbounded_channel<Ended>();
  std::map<std::uint64_t, weftline_async::TaskHandle<void>> running;
  // Attempts still running when the race ends are dropped with it.
  struct AbortAll {
    std::map<std::uint64_t, weftline_async::TaskHandle<void>>* tasks;
    ~AbortAll() {
      for (auto& [n, t] : *tasks) t.abort();
    }
  } abort_all{&running};

  std::size_t next_candidate = 0;
  auto next_direct = clk.now();
  std::optional<Instant> first_direct;
  bool relay_pending = static_cast<bool>(starters.relay);
  std::uint8_t last_class = kNoRelayClass;
  std::uint64_t numbers = 0;
  std::uint32_t direct_running = 0;

  for (;;) {
    const auto now = clk.now();
    bool claimed = false;
    std::uint64_t winner = 0;
    {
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
        auto got = co_await rx.recv();
        if (!got) co_return RaceResult{std::unexpected(PairingError::interrupted()), last_class};
        if (got->number != winner) continue;
        running.erase(got->number);
        if (got->end.kind == End::Kind::Failed) co_return RaceResult{std::unexpected(PairingError::interrupted()), last_class};
        co_return finish(std::move(got->end), last_class);
      }
    }
    const bool queue_left = next_candidate < candidates.size();
    if (queue_left && now >= next_direct && slots->load() < limits.max_connected) {
      const auto number = numbers++;
      const auto index = next_candidate++;
      running.emplace(number, weftline_async::spawn(ex, run_attempt(starters.direct(number, index, candidates[index]),
                                                                    number, Kind::Direct, tx)));
      ++direct_running;
      next_direct = now + limits.spacing;
      if (!first_direct) first_direct = now;
      continue;
    }
    std::optional<Instant> relay_at;
    if (relay_pending && first_direct) relay_at = *first_direct + limits.relay_after;
    if (relay_pending && ((relay_at && now >= *relay_at) || (!queue_left && direct_running == 0))) {
      relay_pending = false;
      const auto number = numbers++;
      running.emplace(number, weftline_async::spawn(ex, run_attempt(starters.relay(number), number, Kind::Relay, tx)));
      continue;
    }
    if (running.empty() && !queue_left && !relay_pending) {
      co_return RaceResult{std::unexpected(PairingError::no_authenticated_answer()), last_class};
    }

    // The next timer: the next direct start (while candidates wait and a slot is free), the relay.
    std::optional<Instant> wake;
    if (queue_left && now < next_direct && slots->load() < limits.max_connected) wake = next_direct;
    if (relay_pending && relay_at && now < *relay_at && (!wake || *relay_at < *wake)) wake = relay_at;
    std::optional<Ended> got;
    bool closed = false;
    if (wake) {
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
    if (got->end.kind == End::Kind::Failed) {
      if (got->kind == Kind::Direct && direct_running > 0) --direct_running;
      if (got->end.relay_class != kNoRelayClass) last_class = got->end.relay_class;
      next_direct = clk.now();
      continue;
    }
    co_return finish(std::move(got->end), last_class);
  }
}

namespace {

// A connection slot, given back when the attempt ends or is dropped.
struct SlotHold {
  Slots slots;
  bool held = false;
  bool take(std::uint32_t max) {
    auto cur = slots->load();
    while (cur < max) {
      if (slots->compare_exchange_weak(cur, cur + 1)) return held = true;
    }
    return false;
  }
  ~SlotHold() {
    if (!held) return;
    auto cur = slots->load();
    while (cur > 0 && !slots->compare_exchange_weak(cur, cur - 1)) {
    }
  }
};

void log_attempt(net::AttemptOutcome outcome, std::size_t index, Instant first, weftline_async::Clock& clock) {
  const auto now = clock.now();
  net::log_attempt("pair", outcome, index, now > first ? now - first : weftline_async::Clock::duration{});
}

using Connected = std::expected<weftline_transport::quic::QuicStream, weftline_transport::TransportError>;

// The dial runs on a task of its own and is never aborted: when the caller gave up, the
// stream it brings is dropped, which closes the connection.
asio::awaitable<void> dial(Address address, weftline_async::Sender<Connected> out) {
  auto s = co_await weftline_transport::quic::connect(address);
  (void)out.try_send(std::move(s));
}

}  // namespace

asio::awaitable<End> direct_attempt(std::uint64_t number, std::size_t index, Address address,
                                    std::shared_ptr<const joiner::JoinParts> parts,
                                    std::shared_ptr<joiner::BindingGate> engine_gate, std::shared_ptr<ClaimRecord> claim,
                                    Slots slots, RaceLimits limits) {
  auto& clock = *parts->clocks.clock;
  const auto first = clock.now();
  auto ex = co_await asio::this_coro::executor;
  auto [tx, rx] = weftline_async::channel<Connected>(1);
  weftline_async::spawn(ex, dial(address, std::move(tx)));
  auto got = co_await weftline_async::select(weftline_async::on_recv(rx),
                                             weftline_async::on_deadline(clock, first + connect_deadline(address, limits)));
  if (got.index() == 1) {
    log_attempt(net::AttemptOutcome::Timeout, index, first, clock);
    co_return End::failed();
  }
  if (!std::get<0>(got) || !*std::get<0>(got)) {
    log_attempt(net::AttemptOutcome::ConnectError, index, first, clock);
    co_return End::failed();
  }
  auto quic_stream = std::move(**std::get<0>(got));
  SlotHold slot{std::move(slots)};
  if (!slot.take(limits.max_connected)) {
    log_attempt(net::AttemptOutcome::ConnectError, index, first, clock);
    co_return End::failed();
  }
  ByteStream stream(std::move(quic_stream));
  const auto start = clock.now();
  auto gate = std::make_shared<AttemptGate>(std::move(claim), std::move(engine_gate), number);
  auto shaken = co_await initiate(stream, parts->identity, parts->link, gate, parts->store, start, parts->clocks,
                                  parts->handshake_limits);
  std::expected<PairingOutcome, PairingError> result = std::unexpected(PairingError::interrupted());
  if (!shaken) {
    result = std::unexpected(std::move(shaken.error()));
  } else {
    weftline_async::Notify saving;
    const auto until = clock.now() + parts->exchange_limits.bound;
    auto body = joiner::exchange(std::move(stream), start, std::move(*shaken), *parts, &saving);
    auto done = co_await detail::bounded<std::expected<PairingOutcome, PairingError>>(std::move(body), until, clock, saving);
    result = done ? std::move(*done) : std::unexpected(PairingError::timed_out());
  }
  if (result) {
    log_attempt(net::AttemptOutcome::Connected, index, first, clock);
    co_return End::paired(std::move(*result), address);
  }
  if (result.error().kind() == PairingError::Kind::NoAuthenticatedAnswer) {
    log_attempt(net::AttemptOutcome::HandshakeError, index, first, clock);
    co_return End::failed();
  }
  co_return End::fail_with(std::move(result.error()));
}

}  // namespace weftline_core::pairing::race
