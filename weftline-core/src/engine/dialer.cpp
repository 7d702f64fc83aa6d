/*
 * Runs one background task per peer that tries to bring up a session with it, over direct
 * addresses first and then over relays. ensure starts the task or wakes the running one; dial_loop
 * then makes pass after pass: check trust, gather addresses and relays, try them in turn, hand a
 * connected stream to the hub, and wait. The wait grows with each failed pass and shrinks back
 * only once a session is up. All contact with the engine goes through the functions in DialSeams,
 * which engine_seams fills in; shutdown and session changes reach the tasks as notifications.
 */
#include "weftline_core/engine/dialer.hpp"

#include <algorithm>
#include <atomic>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <mutex>

#include "weftline_async/blocking.hpp"
#include "weftline_async/channel.hpp"
#include "weftline_async/join_set.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/relay.hpp"
#include "weftline_core/session/sqlite_store.hpp"
#include "weftline_crypto/identity.hpp"

namespace weftline_core::engine::dialer {

namespace asio = boost::asio;
using session::hub::HubError;
using session::hub::InitiatorOutcome;
using weftline_transport::ByteStream;

// ---- small functions ---------------------------------------------------------------------------

asio::awaitable<std::vector<netmon::IpAddr>> own_addresses(asio::any_io_executor pool,
                                                           std::shared_ptr<netmon::SharedInterfaces> interfaces) {
  // No interfaces object and a failed reading both give an empty list, so the caller orders its
  // candidates without own addresses instead of failing. The lambda copies the shared pointer,
  // which keeps the object alive on the pool thread.
  if (!interfaces) co_return std::vector<netmon::IpAddr>{};
  auto reading = weftline_async::spawn_blocking(std::move(pool), [interfaces] { return interfaces->own_addresses(); });
  auto got = co_await std::move(reading);
  if (!got) co_return std::vector<netmon::IpAddr>{};
  co_return std::move(*got);
}

// Not a coroutine itself: the pool and the interfaces pointer are copied into the other overload's
// by-value parameters, so the awaitable does not refer to inner.
asio::awaitable<std::vector<netmon::IpAddr>> own_addresses(const Inner& inner) {
  return own_addresses(inner.pool, inner.interfaces);
}

// Rounds down to whole milliseconds, so 1999 microseconds give 1. A clock set at or before the
// epoch gives 0 and not a negative time.
std::int64_t now_unix_ms(std::chrono::system_clock::time_point now) {
  const auto since = now.time_since_epoch();
  if (since.count() <= 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

// Doubles the unit per failure, caps it, then picks a point in the upper half of the result;
// random counts in thousandths. With a unit of 1 s, 3 failures and a higher cap, base is 8 s and
// half is 4 s; random 250 gives 4 s + 1 s = 5 s. The delay lies between half of base and base, so
// it stays within the cap.
std::chrono::nanoseconds backoff_delay(std::uint32_t failures, std::optional<std::uint16_t> random,
                                       const DialLimits& limits) {
  // Limits the factor to 65536. Without this, a long run of failures would shift past the width of
  // the integer or overflow the multiplication.
  const auto exponent = std::min<std::uint32_t>(failures, 16);
  auto base = limits.backoff_unit * (std::int64_t{1} << exponent);
  base = std::min(base, limits.backoff_cap);
  // Values above 1000 are cut to 1000, which keeps the delay at or below base. Without a random
  // value the middle is taken: three quarters of base.
  const std::int64_t r = random ? std::min<std::uint16_t>(*random, 1000) : 500;
  const auto half = base / 2;
  return half + half * r / 1000;
}

std::optional<std::uint16_t> backoff_jitter() {
  std::array<std::uint8_t, 2> bytes{};
  if (!weftline_protocol::secret::fill_random(bytes)) return std::nullopt;
  // Two bytes form a number from 0 to 65535, reduced to 0 to 1000 inclusive. Bytes 0x0F and 0xA0
  // make 4000, and 4000 % 1001 is 997.
  return static_cast<std::uint16_t>(((bytes[0] << 8) | bytes[1]) % 1001);
}

std::optional<Secret<32>> dial_rendezvous(std::string_view own_id, std::string_view peer_id, const Secret<32>& key,
                                          std::int64_t now_ms) {
  // The peer's relay listener registers, for this device, the values it derives with the two
  // ids the other way round: the same function from the peer's side gives the same role byte.
  auto values = relay::rendezvous_values(peer_id, own_id, key, relay::hour_of(now_ms));
  // The index below relies on exactly three values with the current hour's in the middle; any
  // other count means no rendezvous.
  if (values.size() != 3) return std::nullopt;
  return std::move(values[1]);  // the current hour's
}

std::optional<RelayPlan> relay_plan(std::string_view own_id, std::string_view peer_id, const db::dbq::RelaySetup& setup,
                                    std::int64_t now_ms) {
  // Without a rendezvous key for this peer there is nothing to meet on, so no relay is planned,
  // however many are configured.
  auto key = std::find_if(setup.rendezvous.begin(), setup.rendezvous.end(),
                          [&](const auto& r) { return r.first == peer_id; });
  if (key == setup.rendezvous.end()) return std::nullopt;
  RelayPlan plan;
  // Relays supplied by this peer come first and the configured ones after them; attempts tries
  // them in this order. The tokens are cloned, so the plan outlives the setup it was read from.
  for (const auto& [peer, relay] : setup.supplied) {
    if (peer == peer_id) plan.relays.push_back(RelayTry{relay.url, relay.access_token.clone()});
  }
  for (const auto& relay : setup.configured) plan.relays.push_back(RelayTry{relay.url, relay.access_token.clone()});
  if (plan.relays.empty()) return std::nullopt;
  auto id = dial_rendezvous(own_id, peer_id, key->second, now_ms);
  if (!id) return std::nullopt;
  plan.rendezvous = std::move(*id);
  return plan;
}

// Opens the socket, sends the Dial message, then needs two answers in order: that the relay is
// waiting, and a further message within join_limit. A failure at any step gives nullopt, and the
// socket goes with the frame.
asio::awaitable<std::optional<weftline_transport::ws::RelaySocket>> relay_connect(
    const weftline_relay_client::connect::RelayClient& client, const RelayTry& relay, const Secret<32>& rendezvous,
    std::chrono::nanoseconds join_limit) {
  namespace rc = weftline_relay_client::connect;
  rc::RelayTarget target;
  target.url = relay.url;
  target.token.emplace(relay.token.clone());
  // Only major 1 is offered; a version mismatch leaves no lower major to try again with.
  std::vector<std::string> offers{"weftline.v1"};
  auto opening = rc::open_socket(client, target, std::move(offers), true);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::nullopt;
  // From here the rendezvous id exists in two local copies, dial and message; both have to be
  // wiped below.
  weftline_protocol::relay::Dial dial;
  std::copy(rendezvous.bytes().begin(), rendezvous.bytes().end(), dial.rendezvous.begin());
  weftline_protocol::relay::RelayMessage message = dial;
  auto sending = rc::send_message(opened->socket, message);
  // The result is checked only after the wiping, so that a failed send leaves no copy of the id
  // either.
  auto sent = co_await std::move(sending);
  // The rendezvous id is a secret of the pair: no copy of it stays behind. (The message is not
  // const: its body may be wiped through the const view it offers.)
  weftline_protocol::secret::wipe_memory(dial.rendezvous.data(), dial.rendezvous.size());
  if (auto* d = const_cast<weftline_protocol::relay::Dial*>(message.get<weftline_protocol::relay::Dial>()))
    weftline_protocol::secret::wipe_memory(d->rendezvous.data(), d->rendezvous.size());
  if (!sent) co_return std::nullopt;
  auto waiting = rc::expect_waiting(opened->socket);
  auto waited = co_await std::move(waiting);
  if (!waited) co_return std::nullopt;
  // join_limit bounds this last wait only. The caller sets a separate limit around the whole
  // function.
  auto joining = rc::expect_message(std::chrono::duration_cast<weftline_async::Clock::duration>(join_limit),
                                    opened->socket);
  auto joined = co_await std::move(joining);
  if (!joined) co_return std::nullopt;
  co_return std::move(opened->socket);
}

// ---- the dial task -----------------------------------------------------------------------------

namespace {

using Connected = std::optional<Direct>;

// The QUIC connect runs on a task of its own and is never aborted: a connect that comes too
// late drops its stream, which closes the connection.
asio::awaitable<void> connect_into(std::shared_ptr<const DialSeams> seams, net::SocketAddr to,
                                   weftline_async::Sender<Connected> out) {
  // The coroutine holds its own reference to the seams, so the connect can outlast the dial task
  // that began it.
  auto connecting = seams->connect(to);
  auto got = co_await std::move(connecting);
  (void)out.try_send(std::move(got));
}

// What a round of attempts means for the pass. NotHandedOver leads to the back-off, HandedOver to
// a wait for the session to come up, and End finishes the dial task.
enum class Attempts : std::uint8_t { NotHandedOver, HandedOver, End };

// What one dial task listens on. The two notifications belong to that task alone; the flags are
// its own by default, but are swapped for shared ones when it joins SharedSignals.
struct Waits {
  std::shared_ptr<weftline_async::Notify> stop = std::make_shared<weftline_async::Notify>();
  std::shared_ptr<std::atomic<bool>> stop_gone = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<weftline_async::Notify> changed = std::make_shared<weftline_async::Notify>();
  std::shared_ptr<std::atomic<bool>> changes_gone = std::make_shared<std::atomic<bool>>(false);
};

// The dial tasks that listen, held weakly: an ended task's notifications simply expire.
struct Listeners {
  // Guards the two vectors only; the flags are atomics and are read without it.
  std::mutex mutex;
  std::vector<std::weak_ptr<weftline_async::Notify>> stop, changed;
  std::shared_ptr<std::atomic<bool>> stop_gone = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<bool>> changes_gone = std::make_shared<std::atomic<bool>>(false);

  static void prune(std::vector<std::weak_ptr<weftline_async::Notify>>& v) {
    std::erase_if(v, [](const auto& w) { return w.expired(); });
  }
  // Wakes every live listener of one list, chosen by a member pointer to stop or changed. Expired
  // entries are dropped on the way.
  void wake(std::vector<std::weak_ptr<weftline_async::Notify>> Listeners::*which) {
    // Strong references are gathered under the lock and notified after it is released, so woken
    // tasks never meet a held mutex and no notification dies in between.
    std::vector<std::shared_ptr<weftline_async::Notify>> live;
    {
      std::lock_guard lock(mutex);
      prune(this->*which);
      for (const auto& w : this->*which)
        if (auto n = w.lock()) live.push_back(std::move(n));
    }
    for (const auto& n : live) n->notify_one();
  }
};

template <class T>
asio::awaitable<void> fan_out(weftline_async::WatchReceiver<T> rx, std::shared_ptr<Listeners> to,
                              std::vector<std::weak_ptr<weftline_async::Notify>> Listeners::*which,
                              std::shared_ptr<std::atomic<bool>> gone) {
  for (;;) {
    // False means that the sending side is gone and no further change can come.
    const bool more = co_await rx.changed();
    if (!more) break;
    to->wake(which);
  }
  // The flag is set before the last wake-up, so a task woken by it already sees the flag in
  // stopping().
  gone->store(true);
  to->wake(which);
}

}  // namespace

// Serves many dial tasks with two forwarders in all, one for shutdown and one for changes, where
// each task would otherwise run two of its own.
class SharedSignals {
 public:
  // Subscribes at once, so no change after the seams were made is missed.
  SharedSignals(const asio::any_io_executor& ex, weftline_async::WatchReceiver<bool> shutdown,
                weftline_async::WatchReceiver<std::uint64_t> changes) {
    forwarders_.spawn(ex, fan_out(std::move(shutdown), listeners_, &Listeners::stop, listeners_->stop_gone));
    forwarders_.spawn(ex, fan_out(std::move(changes), listeners_, &Listeners::changed, listeners_->changes_gone));
  }
  // Registers the task's notifications. A shutdown announced before this call is not repeated to
  // the newcomer, which is why the task has to look at stopping() after joining, as its first pass
  // does.
  void join(Waits& w) {
    // The forwarders set only the shared flags, so the task must adopt them; its own would stay
    // false for good.
    w.stop_gone = listeners_->stop_gone;
    w.changes_gone = listeners_->changes_gone;
    std::lock_guard lock(listeners_->mutex);
    // Pruning at each join keeps the lists from growing with ended tasks when no signal arrives
    // for a long time.
    Listeners::prune(listeners_->stop);
    Listeners::prune(listeners_->changed);
    listeners_->stop.push_back(w.stop);
    listeners_->changed.push_back(w.changed);
  }

 private:
  std::shared_ptr<Listeners> listeners_ = std::make_shared<Listeners>();
  weftline_async::JoinSet<void> forwarders_;  // ended with the last seams that share them
};

std::shared_ptr<SharedSignals> shared_signals(const asio::any_io_executor& executor,
                                              weftline_async::WatchReceiver<bool> shutdown,
                                              weftline_async::WatchReceiver<std::uint64_t> changes) {
  return std::make_shared<SharedSignals>(executor, std::move(shutdown), std::move(changes));
}

namespace {

// The dialling of one peer, as a loop of passes. The object lives in the frame of dial_loop, and
// its coroutines use its members by reference, so it must not move while run() is under way.
class DialTask {
 public:
  DialTask(std::shared_ptr<const DialSeams> seams, std::string peer, std::shared_ptr<weftline_async::Notify> wake,
           std::shared_ptr<std::atomic<bool>> on_relay)
      : s_(std::move(seams)),
        peer_(std::move(peer)),
        wake_(std::move(wake)),
        on_relay_(on_relay ? std::move(on_relay) : std::make_shared<std::atomic<bool>>(false)),
        shutdown_(s_->shutdown()) {}

  asio::awaitable<void> run() {
    weftline_async::JoinSet<void> watchers;
    // With shared signals the task only registers; without them it starts two forwarders of its
    // own, held by watchers for as long as run() lasts.
    if (s_->signals) {
      s_->signals->join(waits_);
    } else {
      auto ex = co_await asio::this_coro::executor;
      watchers.spawn(ex, net::forward_changes(shutdown_, waits_.stop, waits_.stop_gone));
      watchers.spawn(ex, net::forward_changes(s_->changes(), waits_.changed, waits_.changes_gone));
    }
    for (;;) {
      const bool go_on = co_await pass();
      if (!go_on) co_return;
    }
  }

 private:
  // A vanished shutdown sender counts as shutdown too, since no signal could arrive any more.
  bool stopping() const { return shutdown_.borrow() || waits_.stop_gone->load(); }

  // One pass; false ends the task.
  asio::awaitable<bool> pass() {
    if (stopping()) co_return false;
    auto checking = s_->trust(peer_);
    const auto trust = co_await std::move(checking);
    // Trust is read anew in each pass, so a peer that loses it ends the task at the next one.
    // Unknown, a failed reading, goes on.
    if (trust == Trust::NotTrusted) co_return false;
    // While the session is up the task sleeps without a timer until the sessions change or
    // shutdown comes. The next pass finds out which it was. wake_ is not waited on here.
    if (s_->is_up(peer_)) {
      failures_ = 0;
      auto r = co_await weftline_async::select(weftline_async::on_notify(*waits_.stop),
                                               weftline_async::on_notify(*waits_.changed));
      (void)r;
      co_return true;
    }
    auto reading_own = s_->own_addresses();
    auto own = co_await std::move(reading_own);
    auto querying = s_->candidates(peer_);
    auto stored = co_await std::move(querying);
    std::vector<net::SocketAddr> candidates;
    // Unreadable candidates leave the list empty, and the pass goes on with the relays alone.
    if (stored) candidates = net::order_candidates_for(std::move(*stored), own);
    auto planning = s_->relay_plan(peer_);
    auto read = co_await std::move(planning);
    // Kept apart from an empty plan: a setup that was read but holds nothing for this peer lets
    // the task sleep without a timer, an unread one does not.
    const bool setup_unread = !read;
    std::optional<RelayPlan> plan;
    if (read) plan = std::move(*read);
    // A pass with relays to try waits on them, from its attempts to the end of its back-off:
    // a relay's listener registered again meanwhile wakes it (a stored wake-up, should it come
    // during the attempts).
    struct OnRelay {
      std::atomic<bool>& flag;
      // Clears the flag on every way out of the pass, including the frame being destroyed while
      // suspended.
      ~OnRelay() { flag.store(false); }
    } on_relay{*on_relay_};
    on_relay_->store(plan.has_value());
    // (The plan's tokens and rendezvous id are self-wiping holders.)
    Attempts result = Attempts::NotHandedOver;
    // The peer is shown as connecting only when there is something to try. Publishing depends on
    // set_connecting returning true, so repeated passes need not announce the same state.
    if (!candidates.empty() || plan) {
      if (s_->set_connecting(peer_, true)) s_->publish(peer_);
      auto attempting = attempts(candidates, plan);
      result = co_await std::move(attempting);
      if (result == Attempts::End) {
        s_->set_connecting(peer_, false);
        co_return false;
      }
      if (s_->set_connecting(peer_, false)) s_->publish(peer_);
    }
    // A hand-over is not yet a session. If the session comes up, the count is reset and the next
    // pass sleeps; if it does not, the pass falls through to the back-off like any other failure.
    if (result == Attempts::HandedOver) {
      auto waiting = after_handover();
      const auto up = co_await std::move(waiting);
      if (!up) co_return false;
      if (*up) {
        failures_ = 0;
        co_return true;
      }
    }
    if (!plan) {
      // Read again because an address may have been stored during the attempts. Only a successful
      // reading with no rows leads to the sleep; a failed one takes the back-off.
      auto again = s_->candidates(peer_);
      auto rows = co_await std::move(again);
      if (rows && rows->empty()) {
        // No address at all is no failure: the count stays. Nothing a timer could bring
        // changes that: the task sleeps, with no timer, until something wakes it (an address
        // learned, a relay configured, a network change, a session that went down). A relay
        // setup that could not be read is another matter: nothing announces that it can be
        // read again, so the task looks again after a while.
        if (setup_unread) {
          auto rechecking = wait_then(s_->limits.setup_recheck);
          const bool go_on = co_await std::move(rechecking);
          co_return go_on;
        }
        auto waiting = wait_woken();
        const bool go_on = co_await std::move(waiting);
        co_return go_on;
      }
    }
    // The delay is taken before the count goes up, so the first failure uses exponent 0. With a
    // unit of 1 s that is 0.5 to 1 s, and the next one 1 to 2 s, if the cap allows.
    const auto delay = backoff_delay(failures_, backoff_jitter(), s_->limits);
    // Stops at the maximum; wrapping to 0 would bring back the shortest delay.
    if (failures_ != std::numeric_limits<std::uint32_t>::max()) ++failures_;
    auto waiting = wait_then(delay);
    const bool go_on = co_await std::move(waiting);
    co_return go_on;
  }

  // Waits for the delay, the wake-up or the shutdown signal; the next pass decides.
  asio::awaitable<bool> wait_then(std::chrono::nanoseconds delay) {
    const auto until = s_->clock->now() + std::chrono::duration_cast<weftline_async::Clock::duration>(delay);
    auto r = co_await weftline_async::select(weftline_async::on_deadline(*s_->clock, until),
                                             weftline_async::on_notify(*wake_),
                                             weftline_async::on_notify(*waits_.stop));
    (void)r;
    // What ended the wait does not matter, only whether to go on. A wake-up shortens the delay but
    // leaves failures_ as it is.
    co_return !stopping();
  }

  // Waits for the wake-up or the shutdown signal alone.
  asio::awaitable<bool> wait_woken() {
    auto r = co_await weftline_async::select(weftline_async::on_notify(*wake_), weftline_async::on_notify(*waits_.stop));
    (void)r;
    co_return !stopping();
  }

  // After a hand-over: whether the session came up (none: end the task).
  asio::awaitable<std::optional<bool>> after_handover() {
    // One deadline for the whole loop, so a stream of session changes cannot prolong the wait.
    const auto until =
        s_->clock->now() + std::chrono::duration_cast<weftline_async::Clock::duration>(s_->limits.after_handover);
    for (;;) {
      auto r = co_await weftline_async::select(
          weftline_async::on_notify(*waits_.changed), weftline_async::on_notify(*wake_),
          weftline_async::on_deadline(*s_->clock, until), weftline_async::on_notify(*waits_.stop));
      // The index follows the order of the select arguments: 0 change, 1 wake-up, 2 deadline, 3
      // stop. Reordering them requires changing these tests.
      if (r.index() == 3) co_return std::nullopt;
      const bool up = s_->is_up(peer_);
      // A change may concern another peer, so one that leaves this peer down keeps waiting. A
      // wake-up or the deadline returns the state as it stands.
      if (r.index() == 0 && !up) continue;
      co_return up;
    }
  }

  // Begins one attempt with the hub: the attempt, or what its refusal means.
  struct Begun {
    std::optional<session::hub::PendingAttempt> attempt;
    Attempts stop = Attempts::NotHandedOver;  // meaningful without an attempt
    bool next = false;                        // without an attempt: try the next one
  };
  asio::awaitable<Begun> begin() {
    auto beginning = s_->begin_attempt(peer_);
    auto got = co_await std::move(beginning);
    Begun b;
    if (got) {
      b.attempt.emplace(std::move(*got));
      co_return b;
    }
    const auto code = got.error().code;
    // Without a hub or without trust no later attempt could succeed, so the task ends.
    if (code == session::hub::kHubGone || code == session::hub::kNotTrusted) {
      b.stop = Attempts::End;
    } else if (code == session::hub::kBusy) {
      // Busy is treated like a hand-over: the pass stops trying and waits to see whether a session
      // comes up.
      b.stop = Attempts::HandedOver;
    } else {
      b.next = true;
    }
    co_return b;
  }

  // Tries the direct candidates in order, then the plan's relays, one at a time and each with an
  // attempt of its own from the hub. The first answer of Yes or No ends the round; timeouts and
  // failed handshakes move on to the next.
  asio::awaitable<Attempts> attempts(const std::vector<net::SocketAddr>& candidates,
                                     const std::optional<RelayPlan>& plan) {
    if (!candidates.empty()) net::log_candidates("dial", candidates);
    auto ex = co_await asio::this_coro::executor;
    for (std::size_t index = 0; index < candidates.size(); ++index) {
      auto beginning = begin();
      auto begun = co_await std::move(beginning);
      if (!begun.attempt) {
        if (begun.next) continue;
        co_return begun.stop;
      }
      const auto& to = candidates[index];
      // Taken before the connect is spawned; both the deadline and the logged durations count from
      // here.
      const auto start = s_->clock->now();
      // Room for the single result, so the sender need not wait. After a timeout the receiver is
      // destroyed with this iteration, and a late result finds nobody to take it.
      auto [tx, rx] = weftline_async::channel<Connected>(1);
      weftline_async::spawn(ex, connect_into(s_, to, std::move(tx)));
      auto got = co_await weftline_async::select(
          weftline_async::on_recv(rx),
          weftline_async::on_deadline(
              *s_->clock, start + std::chrono::duration_cast<weftline_async::Clock::duration>(s_->limits.connect)));
      // Leaving the iteration also drops the pending attempt, so the next candidate begins a fresh
      // one.
      if (got.index() == 1) {
        netlog::log_attempt("dial", netlog::AttemptOutcome::Timeout, index, s_->clock->now() - start);
        continue;
      }
      auto& connected = std::get<0>(got);
      // Two layers: the channel may close without a value, or the connect may have delivered an
      // empty result.
      if (!connected || !*connected) {
        netlog::log_attempt("dial", netlog::AttemptOutcome::ConnectError, index, s_->clock->now() - start);
        continue;
      }
      Direct direct = std::move(**connected);
      // The moment the stream was ready, before any handshake; initiate receives it along with the
      // stream.
      const auto ready = s_->clock->now();
      auto initiating = s_->initiate(std::move(*begun.attempt), std::move(direct.stream), ready, false);
      const auto outcome = co_await std::move(initiating);
      switch (outcome.kind) {
        case InitiatorOutcome::Kind::Yes:
          // Run only once the hub has said Yes; with every other outcome the hook is dropped
          // without running.
          std::move(direct.hook).run();
          netlog::log_attempt("dial", netlog::AttemptOutcome::Connected, index, s_->clock->now() - start);
          s_->record_success(peer_, to);
          co_return Attempts::HandedOver;
        // A refusal is an answer as well: no further address is tried, and the pass waits for a
        // session before it backs off.
        case InitiatorOutcome::Kind::No:
          co_return Attempts::HandedOver;
        case InitiatorOutcome::Kind::NoAnswer:
          co_return Attempts::End;
        case InitiatorOutcome::Kind::Failed:
          netlog::log_attempt("dial", netlog::AttemptOutcome::HandshakeError, index, s_->clock->now() - start);
          break;
      }
    }
    if (!plan) co_return Attempts::NotHandedOver;
    for (const auto& relay : plan->relays) {
      auto beginning = begin();
      auto begun = co_await std::move(beginning);
      if (!begun.attempt) {
        // Unlike in the loop above, a refusal of the third kind ends the round here and does not
        // move on to the next relay.
        if (begun.next) co_return Attempts::NotHandedOver;
        co_return begun.stop;
      }
      // The relay's own operations end with their socket when the limit cancels them.
      auto meeting = weftline_async::timeout(*s_->clock,
                                             std::chrono::duration_cast<weftline_async::Clock::duration>(s_->limits.relay),
                                             s_->relay(relay, plan->rendezvous));
      auto met = co_await std::move(meeting);
      // The outer value is missing when the time limit struck, the inner one when the relay gave
      // no stream. Either way the next relay is tried.
      if (!met || !*met) continue;
      const auto ready = s_->clock->now();
      auto initiating = s_->initiate(std::move(*begun.attempt), std::move(**met), ready, true);
      const auto outcome = co_await std::move(initiating);
      // No address is recorded here, since a relayed stream says nothing about the direct
      // candidates.
      if (outcome.kind == InitiatorOutcome::Kind::Yes || outcome.kind == InitiatorOutcome::Kind::No)
        co_return Attempts::HandedOver;
      if (outcome.kind == InitiatorOutcome::Kind::NoAnswer) co_return Attempts::End;
    }
    co_return Attempts::NotHandedOver;
  }

  // Also keeps the seams' closures alive: a coroutine lambda reads its captures through the
  // closure object, which must therefore outlast each call in progress.
  std::shared_ptr<const DialSeams> s_;
  std::string peer_;
  std::shared_ptr<weftline_async::Notify> wake_;
  std::shared_ptr<std::atomic<bool>> on_relay_;
  // Initialised from s_, so it has to stay declared after it.
  weftline_async::WatchReceiver<bool> shutdown_;
  Waits waits_;
  // Failed passes since the session was last up; sets the length of the back-off.
  std::uint32_t failures_ = 0;
};

}  // namespace

asio::awaitable<void> dial_loop(std::shared_ptr<const DialSeams> seams, std::string peer_id,
                                std::shared_ptr<weftline_async::Notify> wake,
                                std::shared_ptr<std::atomic<bool>> on_relay) {
  DialTask task(std::move(seams), std::move(peer_id), std::move(wake), std::move(on_relay));
  co_await task.run();
}

// ---- the engine's seams and ensure -------------------------------------------------------------

std::shared_ptr<const DialSeams> engine_seams(
    const std::shared_ptr<Inner>& inner, DialLimits limits,
    std::shared_ptr<const weftline_relay_client::connect::RelayClient> relay_client) {
  auto s = std::make_shared<DialSeams>();
  s->clock = inner->clock;
  s->executor = inner->runtime;
  s->limits = limits;
  // The task holds the engine state; engine shutdown aborts it.
  std::shared_ptr<Inner> e = inner;
  s->shutdown = [e] { return e->shutdown_flag.subscribe(); };
  s->changes = [e] { return e->sessions.subscribe(); };
  s->trust = [e](std::string peer) -> asio::awaitable<Trust> {
    session::sqlite_store::SqlitePeerStore store(e->pool, e->db);
    auto checking = store.trusted_static_key(std::move(peer));
    auto got = co_await std::move(checking);
    if (!got) co_return Trust::Unknown;  // a passing database failure never stops dialling
    co_return *got ? Trust::Trusted : Trust::NotTrusted;
  };
  s->is_up = [e](const std::string& peer) { return e->sessions.is_up(peer); };
  s->set_connecting = [e](const std::string& peer, bool on) { return e->sessions.set_connecting(peer, on); };
  s->publish = [e](const std::string& peer) { Inner::spawn_publish_peer(e, peer); };
  s->own_addresses = [e]() { return own_addresses(*e); };
  s->candidates = [e](std::string peer) -> asio::awaitable<std::optional<std::vector<db::dbq::Candidate>>> {
    // The peer id is captured by value because the job runs on the pool, apart from this frame.
    auto querying = db::dbq::run_job(e->pool, e->db, [peer](db::StateDb& db) { return db::dbq::candidates(db, peer); });
    auto got = co_await std::move(querying);
    // A failed query must not look like an empty list: on an empty list the task may go to sleep
    // with no timer.
    if (!got) co_return std::nullopt;
    co_return std::move(*got);
  };
  s->relay_plan = [e](std::string peer) -> asio::awaitable<RelayPlanRead> {
    auto loading = db::dbq::run_job(e->pool, e->db, [](db::StateDb& db) { return db::dbq::relay_setup(db); });
    auto setup = co_await std::move(loading);
    if (!setup) co_return std::unexpected(RelaySetupUnread{});
    // With browser seams, only the supplied relays the gate admits are dialled.
    if (auto host = e->seams) {
      relay_gate::admit_setup(*setup, *e->relay_gate, [host](const std::string& origin, const std::string& peer_id) {
        host->ask_relay(origin, peer_id);
      });
    }
    // Dropping the setup wipes the tokens and keys it holds.
    co_return relay_plan(e->peer_id, peer, *setup, now_unix_ms());
  };
  s->begin_attempt = [e](std::string peer)
      -> asio::awaitable<std::expected<session::hub::PendingAttempt, HubError>> {
    // The hub is looked up at each call and not kept, so a hub that has gone away shows as
    // kHubGone, which ends the dial task.
    auto handle = e->hub ? e->hub->handle() : std::nullopt;
    if (!handle) co_return std::unexpected(HubError{session::hub::kHubGone});
    auto beginning = handle->begin_attempt(std::move(peer));
    auto begun = co_await std::move(beginning);
    co_return begun;
  };
  s->connect = [](net::SocketAddr to) -> asio::awaitable<std::optional<Direct>> {
    auto connecting = weftline_transport::quic::connect(to);
    auto got = co_await std::move(connecting);
    if (!got) co_return std::nullopt;
    // Must come before the next line, which moves the connection into the stream.
    auto hook = got->take_window_hook();
    co_return Direct{ByteStream(std::move(*got)), std::move(hook)};
  };
  s->relay = [client = std::move(relay_client), join = limits.relay_join](
                 const RelayTry& relay, const Secret<32>& rendezvous) -> asio::awaitable<std::optional<ByteStream>> {
    // Without a relay client each relay counts as unreachable, and direct dialling is unaffected.
    if (!client) co_return std::nullopt;
    auto meeting = relay_connect(*client, relay, rendezvous, join);
    auto socket = co_await std::move(meeting);
    if (!socket) co_return std::nullopt;
    co_return ByteStream(weftline_transport::ws::WsStream::dialing(std::move(*socket)));
  };
  s->initiate = [e](session::hub::PendingAttempt attempt, ByteStream stream, net::Instant ready,
                    bool relayed) -> asio::awaitable<InitiatorOutcome> {
    auto handle = e->hub ? e->hub->handle() : std::nullopt;
    // NoAnswer makes the dial task end, in keeping with kHubGone in begin_attempt.
    if (!handle) co_return InitiatorOutcome{InitiatorOutcome::Kind::NoAnswer, std::nullopt};
    auto running = handle->run_initiator(std::move(attempt), std::move(stream), ready, relayed);
    auto outcome = co_await std::move(running);
    co_return outcome;
  };
  s->record_success = [e](std::string peer, net::SocketAddr to) {
    // Everything is passed as a parameter and nothing captured: the closure is gone when this
    // function returns, while parameters live in the coroutine's own frame.
    auto job = [](std::shared_ptr<Inner> engine, std::string p, db::dbq::SocketAddress a) -> asio::awaitable<void> {
      const auto ms = now_unix_ms();
      auto storing = db::dbq::run_job(engine->pool, engine->db,
                                  [p, a, ms](db::StateDb& db) { return db::dbq::record_success(db, p, a, ms); });
      (void)co_await std::move(storing);
    };
    // Stored on a task of its own, so dialling does not wait for the database; a failure only
    // loses this record.
    weftline_async::spawn(e->runtime, job(e, std::move(peer), net::from_socket_addr(to)));
  };
  s->signals = shared_signals(inner->runtime, inner->shutdown_flag.subscribe(), inner->sessions.subscribe());
  return s;
}

// Makes sure that one dial task runs for the peer: a live one is woken, a missing or finished one
// is started anew.
void ensure(const std::shared_ptr<Inner>& inner, std::string peer_id,
            const std::function<std::shared_ptr<const DialSeams>()>& make) {
  if (inner->shutdown_flag.borrow()) return;
  // Held from the lookup to the insertion, so two callers at once cannot start two tasks for the
  // same peer.
  std::lock_guard lock(inner->dialers_mutex);
  auto it = inner->dialers.find(peer_id);
  if (it != inner->dialers.end() && it->second.task.valid() && !it->second.task.is_finished()) {
    if (it->second.wake) it->second.wake->notify_one();
    return;
  }
  auto wake = std::make_shared<weftline_async::Notify>();
  auto on_relay = std::make_shared<std::atomic<bool>>(false);
  // make is called only here, so the seams are not built when a running task merely needs waking.
  // The task and the handle share the same wake and on_relay objects.
  auto task = weftline_async::spawn(inner->runtime, dial_loop(make(), peer_id, wake, on_relay));
  inner->dialers.insert_or_assign(peer_id, DialHandle{peer_id, std::move(wake), std::move(task), std::move(on_relay)});
}


}  // namespace weftline_core::engine::dialer
