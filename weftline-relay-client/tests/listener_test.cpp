// The relay listener on a virtual clock against the test relay, faithful or scripted.
#include <mutex>

#include "relay_test_support.hpp"
#include "weftline_relay_client/listener.hpp"
#include "weftline_transport/ws.hpp"

namespace weftline_relay_client::testing {
namespace {

using error::RelayFailure;
using listener::ControlStatus;
using listener::Incoming;
using listener::Listener;
using listener::RendezvousList;
using listener::RendezvousValue;

// Builds one 32-byte value per seed, filled with that seed, so tests can match a value by a single
// number. No seeds give an empty list, not a null pointer.
RendezvousList values(std::initializer_list<std::uint8_t> seeds) {
  auto v = std::make_shared<std::vector<RendezvousValue>>();
  for (auto s : seeds) {
    std::array<std::uint8_t, 32> b{};
    b.fill(s);
    v->emplace_back(std::span<const std::uint8_t, 32>(b));
  }
  return v;
}

// Returns the next message that decodes, skipping text messages and binary ones that do not. An
// empty result means that the connection has ended, which scripts use to stop their loops.
asio::awaitable<std::optional<relay::RelayMessage>> next_message(ServerSocket& s) {
  for (;;) {
    auto m = co_await s.read();
    if (!m) co_return std::nullopt;
    if (m->text) continue;
    auto d = relay::RelayMessage::decode(m->bytes);
    if (d) co_return std::move(*d);
  }
}

// The message is taken by value so that it lives in the coroutine frame, even when the caller
// passes a temporary.
asio::awaitable<bool> send_message(ServerSocket& s, relay::RelayMessage m) {
  auto bytes = m.encode_zeroizing();
  auto ok = co_await s.send_binary(std::move(bytes));
  co_return ok;
}

// A listener on a virtual clock, at a test relay.
struct Harness {
  // The listener's client runs on this clock, so backoff and session deadlines move when a test
  // advances it, while sockets keep working in real time.
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::unique_ptr<TestRelay> relay;
  // Kept in the harness so that a test can publish new lists while the listener runs.
  std::optional<weftline_async::WatchSender<RendezvousList>> values_tx;
  std::shared_ptr<Listener> listener;
  std::optional<weftline_async::Receiver<Incoming>> incoming;

  // `relay` has to be set first, because its CA and URL are read here. Scripts belong before this
  // call too, since the listener starts connecting on its own. An empty `token` means that none is
  // presented, and `trust_ca` false leaves the relay's certificate unverifiable.
  void start(const asio::any_io_executor& ex, std::vector<std::uint8_t> token, bool trust_ca = true,
             RendezvousList initial = values({1})) {
    std::vector<std::vector<std::uint8_t>> roots;
    if (trust_ca) roots.push_back(relay->ca().der());
    auto client = connect::RelayClient::create(roots, clock);
    auto [tx, rx] = weftline_async::make_watch<RendezvousList>(std::move(initial));
    values_tx.emplace(std::move(tx));
    connect::RelayTarget target;
    target.url = relay->url();
    if (!token.empty()) target.token.emplace(std::move(token));
    // The listener and its queue of announcements come back separately, so a test can drop one and
    // still read the other.
    auto [l, in] = Listener::spawn(ex, std::move(*client), std::move(target), std::move(rx));
    listener = std::move(l);
    incoming.emplace(std::move(in));
  }
};

// A script for every connection of a relay.
void script_all(TestRelay& relay, std::function<asio::awaitable<void>(ServerSocket&)> run) {
  // Selects the control subprotocol whatever was offered, so this suits tests where the listener
  // opens nothing but control connections.
  relay.set_script([run](const SeenRequest&) {
    Script s;
    s.protocol = std::string(connect::kControlProtocol);
    s.run = run;
    return std::optional<Script>(std::move(s));
  });
}

TEST(Listener, StartsDisconnectedWithoutFailure) {
  // The io_context is never run, so the spawned session cannot take a step and the three published
  // values are the initial ones. The target address is never contacted.
  asio::io_context io;
  auto client = connect::RelayClient::create({});
  ASSERT_TRUE(client);
  auto [tx, rx] = weftline_async::make_watch<RendezvousList>(values({1}));
  connect::RelayTarget target;
  target.url = "wss://127.0.0.1:1";
  auto [l, in] = Listener::spawn(io.get_executor(), std::move(*client), std::move(target), std::move(rx));
  EXPECT_EQ(l->status().borrow(), ControlStatus::Disconnected);
  EXPECT_EQ(l->failure().borrow(), std::nullopt);
  EXPECT_EQ(l->failed_attempts().borrow(), 0u);
}

TEST(Listener, BackoffDelays) {
  using std::chrono::milliseconds;
  // The lower bound doubles from 500 ms and stops at 30 s: 500 * 2^5 = 16,000, and 500 * 2^6 =
  // 32,000 is cut to 30,000.
  const std::int64_t low[] = {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000};
  for (std::uint32_t n = 0; n < 8; ++n) {
    EXPECT_EQ(listener::backoff_delay(n, 0), milliseconds(low[n])) << n;
    // Jitter runs in thousandths of the lower bound, so 1000 doubles the delay; at the cap this
    // gives 60 s.
    EXPECT_EQ(listener::backoff_delay(n, 1000), milliseconds(2 * low[n])) << n;
  }
  // A huge attempt count must stay at the cap and not overflow the doubling: 30,000 ms plus half
  // of it is 45,000 ms.
  EXPECT_EQ(listener::backoff_delay(UINT32_MAX, 500), milliseconds(45000));
  // One thousandth of 500 ms is 0.5 ms, so the result has to be finer than whole milliseconds.
  EXPECT_EQ(listener::backoff_delay(0, 1), std::chrono::nanoseconds(500'500'000));
}

// Each way a session fails, and the class the listener publishes for it.
TEST(Listener, FailureClasses) {
  // Without a `script` the relay handles the request itself, as the unknown token row needs.
  // `token` and `trust_ca` are passed on to Harness::start.
  struct Case {
    const char* name;
    std::optional<Script> script;
    bool token = false;  // present an unknown token
    bool trust_ca = true;
    RelayFailure failure;
  };
  auto raw = [](std::string status) {
    Script s;
    s.kind = Script::Kind::raw;
    // A complete answer with an empty body, so the client sees a refused upgrade and not a cut
    // connection.
    s.raw = "HTTP/1.1 " + status + "\r\nContent-Length: 0\r\n\r\n";
    return std::optional<Script>(std::move(s));
  };
  auto closing = [](std::uint16_t code) {
    Script s;
    s.protocol = std::string(connect::kControlProtocol);
    // The upgrade succeeds first and the close comes afterwards, so these rows test a session that
    // fails before its registration is confirmed.
    s.run = [code](ServerSocket& socket) -> asio::awaitable<void> {
      co_await socket.close(code);
      co_await socket.read();
    };
    return std::optional<Script>(std::move(s));
  };
  std::vector<Case> cases;
  cases.push_back({"401", {}, true, true, RelayFailure::TokenRefused});
  // Of the HTTP refusals here, 401 alone is published as TokenRefused; 403 and 503 count as an
  // unreachable relay.
  cases.push_back({"403", raw("403 Forbidden"), false, true, RelayFailure::Unreachable});
  cases.push_back({"503", raw("503 Service Unavailable"), false, true, RelayFailure::Unreachable});
  cases.push_back({"TLS", {}, false, false, RelayFailure::TlsFailure});
  cases.push_back({"close 4001", closing(4001), false, true, RelayFailure::RelayError});
  cases.push_back({"close 4403", closing(4403), false, true, RelayFailure::RelayError});
  // The close rows lie on both sides of 4000: 4001 and 4403 are published as a relay error, 3999
  // as Unreachable.
  cases.push_back({"close 3999", closing(3999), false, true, RelayFailure::Unreachable});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_on_pool([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h;
      h.relay = TestRelay::start(ex);
      if (c.script) h.relay->set_script([s = *c.script](const SeenRequest&) { return std::optional<Script>(s); });
      h.start(ex, c.token ? std::vector<std::uint8_t>(32, 9) : std::vector<std::uint8_t>{}, c.trust_ca);
      auto l = h.listener;
      // The failure class is read right after this without polling, so the listener has to publish
      // it no later than the count. The status may follow, which is why it gets its own wait.
      CO_ASSERT(co_await eventually([&] { return l->failed_attempts().borrow() == 1; }));
      EXPECT_EQ(l->failure().borrow(), c.failure);
      CO_ASSERT(co_await eventually([&] { return l->status().borrow() == ControlStatus::Disconnected; }));
      h.listener.reset();
    });
  }
}

// Consecutive failures wait 0.5, 1, 2, 4 ... s at jitter 0 (1, 2, 4 ... s at jitter 1000);
// `failed_attempts` counts them.
TEST(Listener, BackoffBetweenFailedAttempts) {
  const struct {
    bool high;
    std::vector<std::int64_t> waits_ms;
  } cases[] = {{false, {500, 1000, 2000, 4000, 8000, 16000, 30000, 30000}},
               {true, {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000}}};
  for (const auto& c : cases) {
    // The jitter is drawn from this entropy source, and fixing its bytes fixes the delays. The
    // unary plus turns both lambdas into plain function pointers, which gives the two branches one
    // type. The source applies to the whole process and is set back after the loop.
    weftline_protocol::secret::set_entropy_source_for_testing(
        c.high ? +[](std::span<std::uint8_t> out) {
          // 1000 = 0x03e8
          for (std::size_t i = 0; i < out.size(); ++i) out[i] = i % 2 == 0 ? 0x03 : 0xe8;
          return true;
        }
               : +[](std::span<std::uint8_t> out) {
                   std::fill(out.begin(), out.end(), 0);
                   return true;
                 });
    run_on_pool([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      Harness h;
      h.relay = TestRelay::start(ex);
      h.relay->set_script([](const SeenRequest&) {
        Script s;
        // A plain 503 ends the attempt before a session exists, so no registration resets the
        // count and the delays keep growing.
        s.kind = Script::Kind::raw;
        s.raw = "HTTP/1.1 503 Busy\r\nContent-Length: 0\r\n\r\n";
        return std::optional<Script>(std::move(s));
      });
      h.start(ex, {});
      auto l = h.listener;
      auto& clock = *h.clock;
      for (std::size_t k = 0; k < c.waits_ms.size(); ++k) {
        // The single sleeper shows that the backoff wait has begun. Advancing before that would be
        // lost, since a sleep started later counts from the later time.
        CO_ASSERT(co_await eventually([&] {
          return l->failed_attempts().borrow() == k + 1 && l->status().borrow() == ControlStatus::Disconnected &&
                 clock.sleepers() == 1;
        }));
        EXPECT_EQ(h.relay->seen().size(), k + 1);
        // A refusal between sessions is dropped and does not cut the wait short.
        if (k == 0) l->refuse(listener::ConnectionId{}, relay::RefuseReason::Busy);
        // Stops 1 ms short of the delay: for k = 0 at low jitter that is 499 ms, after which the
        // relay must still have seen one request.
        clock.advance(std::chrono::milliseconds(c.waits_ms[k] - 1));
        // Real time, in which an attempt that started too early would reach the relay.
        asio::steady_timer pause(ex, 50ms);
        co_await pause.async_wait(asio::use_awaitable);
        EXPECT_EQ(h.relay->seen().size(), k + 1) << "attempt " << k + 2 << " started early";
        clock.advance(1ms);
        // The request that ends round k is the one whose failure round k + 1 waits for, so the
        // loop needs no other step between rounds.
        CO_ASSERT(co_await eventually([&] { return h.relay->seen().size() == k + 2; }));
      }
      h.listener.reset();
    });
  }
  // Removes the fixed source so that later tests do not run with it.
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
}

// A confirmed registration, then the relay goes: the class is published, failed_attempts
// stays 0, and the next attempt comes 0.5 to 1 s later.
TEST(Listener, ConfirmedThenFailed) {
  // Zero bytes give jitter 0, which puts the next attempt at the lower end, exactly 500 ms.
  weftline_protocol::secret::set_entropy_source_for_testing(+[](std::span<std::uint8_t> out) {
    std::fill(out.begin(), out.end(), 0);
    return true;
  });
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h;
    h.relay = TestRelay::start(ex);
    auto go = std::make_shared<std::atomic<bool>>(false);
    auto registered = std::make_shared<std::atomic<int>>(0);
    script_all(*h.relay, [go, registered](ServerSocket& s) -> asio::awaitable<void> {
      auto m = co_await next_message(s);
      // The first message of a session has to be a registration; anything else ends the script and
      // the wait for Connected below fails.
      if (!m || m->get<relay::Register>() == nullptr) co_return;
      ++*registered;
      // This answer confirms the registration and is what moves the listener from Connecting to
      // Connected.
      co_await send_message(s, relay::Registered{1, 0});
      while (!*go) {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      // An ordinary close, sent once the test has seen the connected state. It is published as
      // Unreachable, like the codes below 4000 in FailureClasses.
      co_await s.close(1000);
      co_await s.read();
    });
    h.start(ex, {});
    auto l = h.listener;
    CO_ASSERT(co_await eventually([&] { return l->status().borrow() == ControlStatus::Connected; }));
    EXPECT_EQ(registered->load(), 1);
    *go = true;
    CO_ASSERT(co_await eventually([&] { return l->status().borrow() == ControlStatus::Disconnected; }));
    EXPECT_EQ(l->failure().borrow(), RelayFailure::Unreachable);
    // The confirmed registration has reset the count, so the delay is the one for attempt 0:
    // backoff_delay(0, 0) = 500 ms.
    EXPECT_EQ(l->failed_attempts().borrow(), 0u);
    // Waits for the backoff sleep to exist, so that the 499 ms are counted against it.
    CO_ASSERT(co_await eventually([&] { return h.clock->sleepers() == 1; }));
    h.clock->advance(499ms);
    asio::steady_timer pause(ex, 50ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(h.relay->seen().size(), 1u);
    h.clock->advance(1ms);
    CO_ASSERT(co_await eventually([&] { return h.relay->seen().size() == 2; }));
    h.listener.reset();
  });
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
}

// A relay that never answers: two pings (at 30 and 60 s), then TimedOut at 70 s.
TEST(ListenerSession, SilentRelayEndsAtSeventySeconds) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h;
    h.relay = TestRelay::start(ex);
    auto release = std::make_shared<std::atomic<bool>>(false);
    auto pings = std::make_shared<std::atomic<std::size_t>>(0);
    script_all(*h.relay, [release, pings](ServerSocket& s) -> asio::awaitable<void> {
      // Reads nothing (so answers no ping) until released, then counts what came.
      while (!*release) {
        asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
        co_await t.async_wait(asio::use_awaitable);
      }
      // Runs until the connection ends, taking in the frames that piled up while the script was
      // not reading.
      while (co_await s.read()) {
      }
      *pings = s.pings_seen();
    });
    // With an empty list the session has no registration to send, so pings are the traffic that
    // can be counted.
    h.start(ex, {}, true, values({}));
    auto l = h.listener;
    auto& clock = *h.clock;
    // Registered (nothing to wait for), the session waits on its three deadlines: the
    // registration gate, the keep-alive tick and the idle deadline.
    CO_ASSERT(co_await eventually([&] { return h.relay->seen().size() == 1 && clock.sleepers() == 3; }));
    // Each tick takes one deadline away until the session has sent its ping and waits again.
    clock.advance(30s);
    // Back at three sleepers, the session has handled the 30 s tick and armed the next one. A
    // further advance before that could jump over a tick.
    CO_ASSERT(co_await eventually([&] { return clock.sleepers() == 3; }));
    clock.advance(30s);
    CO_ASSERT(co_await eventually([&] { return clock.sleepers() == 3; }));
    // Brings the clock to 69 s, 1 s before the session has to give up.
    clock.advance(9s);
    asio::steady_timer t(ex, 50ms);
    co_await t.async_wait(asio::use_awaitable);
    // The relay never confirmed anything, so the status has stayed at Connecting and not reached
    // Connected.
    EXPECT_EQ(l->status().borrow(), ControlStatus::Connecting);
    clock.advance(1s);
    CO_ASSERT(co_await eventually([&] { return l->failed_attempts().borrow() == 1; }));
    // A session that runs out of time is published under the same class as a relay that cannot be
    // reached.
    EXPECT_EQ(l->failure().borrow(), RelayFailure::Unreachable);
    *release = true;
    h.listener.reset();
    // The total is stored in one step after the read loop has ended, so the first value above zero
    // is already final.
    CO_ASSERT(co_await eventually([&] { return pings->load() > 0; }));
    EXPECT_EQ(pings->load(), 2u);
  });
}

// Registration limit: nine at once, the tenth 60 s after the first, carrying every change
// made while it waited.
TEST(ListenerSession, TenQuickRegistrations) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h;
    h.relay = TestRelay::start(ex);
    // The script and the test may run on different threads of the pool, so both take this lock
    // around the list.
    auto mutex = std::make_shared<std::mutex>();
    auto registrations = std::make_shared<std::vector<std::size_t>>();  // list sizes
    script_all(*h.relay, [mutex, registrations](ServerSocket& s) -> asio::awaitable<void> {
      // The script records registrations and never confirms them. New lists still have to be sent,
      // so the listener does not wait for an answer between them.
      while (auto m = co_await next_message(s)) {
        if (const auto* r = m->get<relay::Register>()) {
          std::lock_guard lock(*mutex);
          registrations->push_back(r->rendezvous.size());
        }
      }
    });
    auto count = [&] {
      std::lock_guard lock(*mutex);
      return registrations->size();
    };
    h.start(ex, {}, true, values({1}));
    auto& clock = *h.clock;
    CO_ASSERT(co_await eventually([&] { return count() == 1; }));
    // Sends lists of 2 to 9 values and waits for each to arrive before the next. A watch holds
    // just its latest value, so quick sends could merge and the count would fall short of nine.
    for (std::uint8_t i = 2; i <= 9; ++i) {
      auto list = std::make_shared<std::vector<RendezvousValue>>();
      // Values are not copied implicitly, so each one is cloned out of a temporary list of one.
      for (std::uint8_t k = 0; k < i; ++k) list->push_back(values({k})->front().clone());
      h.values_tx->send(list);
      CO_ASSERT(co_await eventually([&] { return count() == i; }));
    }
    // All nine registrations were made at time 0, because the clock has not moved until here.
    clock.advance(10s);
    h.values_tx->send(values({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
    // Replaces the list of ten before it could be sent. The two changes have to end in one
    // registration with the latest list.
    h.values_tx->send(values({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    asio::steady_timer pause(ex, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(count(), 9u);
    // 10 s + 49.999 s = 59.999 s, still inside the minute that began with the first registration.
    clock.advance(49'999ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_EQ(count(), 9u);
    clock.advance(1ms);
    // The count stops at 10: the list of ten values was never sent on its own.
    CO_ASSERT(co_await eventually([&] { return count() == 10; }));
    {
      std::lock_guard lock(*mutex);
      // The list is read when the registration goes out, not when the change was first noticed, so
      // it holds 11 values.
      EXPECT_EQ(registrations->back(), 11u);
    }
    h.listener.reset();
  });
}

// Thirty-three announcements while the engine takes none: 32 queued, the 33rd refused (1).
TEST(ListenerSession, FullIncomingQueueRefusesBusy) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h;
    h.relay = TestRelay::start(ex);
    auto refusals = std::make_shared<std::vector<relay::Refuse>>();
    auto mutex = std::make_shared<std::mutex>();
    script_all(*h.relay, [refusals, mutex](ServerSocket& s) -> asio::awaitable<void> {
      // The announcements follow the first registration, which also shows that the session is up
      // before the queue is filled.
      auto reg = co_await next_message(s);
      if (!reg) co_return;
      for (std::uint8_t i = 0; i < 33; ++i) {
        relay::Incoming in;
        // The connection id carries its position, 0 to 32, so that a refusal can be traced to the
        // announcement it answers.
        in.connection.fill(i);
        // Matches the list of the default `values({1})`, so the announcements name a value that
        // the listener registered.
        in.rendezvous.fill(1);
        in.subprotocol = "weftline.v1";
        co_await send_message(s, in);
      }
      while (auto m = co_await next_message(s)) {
        if (const auto* r = m->get<relay::Refuse>()) {
          std::lock_guard lock(*mutex);
          refusals->push_back(*r);
        }
      }
    });
    h.start(ex, {});
    // A refusal is the sign that the listener got through the announcements, since nothing is
    // taken from the queue before this.
    CO_ASSERT(co_await eventually([&] {
      std::lock_guard lock(*mutex);
      return !refusals->empty();
    }));
    {
      std::lock_guard lock(*mutex);
      EXPECT_EQ(refusals->size(), 1u);
      // Position 32 is the 33rd announcement, so the first 32 were kept and the last was turned
      // away.
      EXPECT_EQ(refusals->front().connection[0], 32);
      EXPECT_EQ(refusals->front().reason, relay::RefuseReason::Busy);
    }
    std::size_t queued = 0;
    while (h.incoming->try_recv()) ++queued;
    // Draining the queue afterwards shows that the refusal displaced none of the earlier ones.
    EXPECT_EQ(queued, 32u);
    // The relay never confirmed the registration. Announcements are taken all the same, and they
    // do not count as a confirmation.
    EXPECT_EQ(h.listener->status().borrow(), ControlStatus::Connecting);
    h.listener.reset();
  });
}

// Relay errors: codes 3 and 10 keep the session (3 registers again), code 2 ends it.
TEST(ListenerSession, RelayErrorCodes) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h;
    h.relay = TestRelay::start(ex);
    auto registrations = std::make_shared<std::atomic<int>>(0);
    script_all(*h.relay, [registrations](ServerSocket& s) -> asio::awaitable<void> {
      auto first = co_await next_message(s);
      if (!first) co_return;
      ++*registrations;
      relay::ErrorReport limited;
      limited.code = relay::RelayErrorCode::RateLimited;
      co_await send_message(s, limited);
      // The clock is never advanced in this test, so the second registration has to come without a
      // wait on it.
      auto again = co_await next_message(s);
      if (!again || again->get<relay::Register>() == nullptr) co_return;
      ++*registrations;
      relay::ErrorReport exceeded;
      exceeded.code = relay::RelayErrorCode::LimitExceeded;
      co_await send_message(s, exceeded);
      relay::ErrorReport unauthorized;
      unauthorized.code = relay::RelayErrorCode::Unauthorized;
      co_await send_message(s, unauthorized);
      // The relay leaves the connection open after the last error, so it is the listener that ends
      // the session on Unauthorized.
      co_await s.read();
    });
    h.start(ex, {});
    auto l = h.listener;
    CO_ASSERT(co_await eventually([&] { return l->failed_attempts().borrow() == 1; }));
    // The script counts both registrations, and a script that stopped early would leave fewer than
    // two.
    EXPECT_EQ(registrations->load(), 2);
    EXPECT_EQ(l->failure().borrow(), RelayFailure::RelayError);
    h.listener.reset();
  });
}

// ---- acceptance and the whole road -----------------------------------------------------------

// Registered at the faithful relay; a dialer's request (3, WAITING, 17); Incoming::accept;
// then both ends as byte streams: the selector, then 10 MiB each way at once.
TEST(Listener, EndToEndThroughTheRelay) {
  run_on_pool(
      [](asio::any_io_executor ex) -> asio::awaitable<void> {
        Harness h;
        h.relay = TestRelay::start(ex);
        auto token = h.relay->issue_token();
        h.start(ex, token, true, values({7}));
        auto l = h.listener;
        // The dialer must not start earlier: the relay has to know the value 7 before someone
        // dials it.
        CO_ASSERT(co_await eventually([&] { return l->status().borrow() == ControlStatus::Connected; }));

        // The dialer.
        auto client = client_for(*h.relay, h.clock);
        auto target = target_with_token(h.relay->url(), token);
        std::vector<std::string> offers{"weftline.v1"};
        auto dialed = co_await connect::open_socket(client, target, std::move(offers), true);
        CO_ASSERT(dialed);
        relay::Dial dial;
        // The same 32 bytes as the `values({7})` registered above, which is how the relay pairs
        // the two ends.
        dial.rendezvous.fill(7);
        const relay::RelayMessage dial_message = dial;
        CO_ASSERT(co_await connect::send_message(dialed->socket, dial_message));
        CO_ASSERT(co_await connect::expect_waiting(dialed->socket));

        // The listener's side.
        auto incoming = co_await h.incoming->recv();
        CO_ASSERT(incoming);
        EXPECT_EQ(incoming->protocol, "weftline.v1");
        // The wrappers take pointers as parameters and not captures, so the coroutine frames hold
        // them. The objects live in the enclosing coroutine until both are done.
        auto join = [](connect::RelaySocket* s) -> asio::awaitable<std::expected<void, error::RelayClientError>> {
          auto r = co_await connect::expect_message(25s, *s);
          co_return r;
        };
        auto accept = [](const Incoming* in, const Listener* li)
            -> asio::awaitable<std::expected<weftline_transport::ws::RelaySocket, error::RelayClientError>> {
          auto r = co_await in->accept(*li);
          co_return r;
        };
        // Both have to run together: the dialer's JOINED comes after the listener has accepted, so
        // awaiting the join first would block the acceptance it depends on.
        auto [joined, accepted] = co_await (join(&dialed->socket) && accept(&*incoming, l.get()));
        CO_ASSERT(joined);
        CO_ASSERT(accepted);

        using weftline_transport::ByteStream;
        using weftline_transport::ws::WsStream;
        // The two ends take different roles on the same road, one dialing and one accepting, and
        // each wrapper takes over its socket.
        ByteStream a(WsStream::dialing(std::move(dialed->socket)));
        ByteStream b(WsStream::accepting(std::move(*accepted)));
        const std::array<std::byte, 1> selector{std::byte{2}};
        CO_ASSERT(co_await weftline_transport::write_all(a, selector));
        std::array<std::byte, 1> got_selector{};
        CO_ASSERT(co_await weftline_transport::read_exact(b, got_selector));
        EXPECT_EQ(got_selector[0], std::byte{2});

        // 10 MiB as 65,535-byte records (with their prefixes) each way, at once.
        constexpr std::size_t kTotal = 10 * 1024 * 1024;
        // Makes 161 records: 160 of 65,535 bytes (10,485,600) and one of the remaining 160. With
        // two prefix bytes each, the stream is 10,486,082 bytes long.
        auto make_stream_bytes = [](std::uint8_t seed) {
          std::vector<std::byte> out;
          std::size_t left = kTotal;
          std::uint8_t x = seed;
          while (left > 0) {
            const std::size_t n = std::min<std::size_t>(left, 65'535);
            // The length goes first with its high byte in front: 65,535 becomes ff ff and the last
            // record's 160 becomes 00 a0.
            out.push_back(static_cast<std::byte>(n >> 8));
            out.push_back(static_cast<std::byte>(n & 0xff));
            // Repeatable bytes that differ by seed: 1 begins with 38, 2 with 69. A stream that
            // came back to its own sender would not compare equal.
            for (std::size_t i = 0; i < n; ++i) out.push_back(static_cast<std::byte>(x = static_cast<std::uint8_t>(x * 31 + 7)));
            left -= n;
          }
          return out;
        };
        const auto a_sends = make_stream_bytes(1);
        const auto b_sends = make_stream_bytes(2);
        auto pump = [](ByteStream* s, const std::vector<std::byte>* out,
                       const std::vector<std::byte>* expected) -> asio::awaitable<bool> {
          auto writer = [](ByteStream* w, const std::vector<std::byte>* o) -> asio::awaitable<bool> {
            co_return static_cast<bool>(co_await weftline_transport::write_all(*w, *o));
          };
          auto reader = [](ByteStream* r, const std::vector<std::byte>* e) -> asio::awaitable<bool> {
            std::vector<std::byte> got(e->size());
            // Reads exactly the expected length; a stream that ends early fails here and is not
            // compared.
            if (!co_await weftline_transport::read_exact(*r, got)) co_return false;
            co_return got == *e;
          };
          // Each end reads while it writes. If both wrote all their bytes first, full buffers on
          // the way could stall them for good.
          auto [w, r] = co_await (writer(s, out) && reader(s, expected));
          co_return w && r;
        };
        auto [ok_a, ok_b] = co_await (pump(&a, &a_sends, &b_sends) && pump(&b, &b_sends, &a_sends));
        EXPECT_TRUE(ok_a);
        EXPECT_TRUE(ok_b);
        h.listener.reset();
      },
      120s);
}

// Incoming::accept answered otherwise than by 17, and a subprotocol it may not send.
TEST(Listener, AcceptFailures) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h;
    h.relay = TestRelay::start(ex);
    // Shared by the test and the relay's script; the test sets it before each acceptance, and the
    // script copies it when the request comes in.
    auto answer = std::make_shared<std::optional<relay::RelayMessage>>();
    h.relay->set_script([answer](const SeenRequest& seen) -> std::optional<Script> {
      // The listener's own control connection is told apart by its subprotocol and kept open in
      // silence, so the prepared answer reaches acceptances alone.
      if (seen.protocols == std::string(connect::kControlProtocol)) {
        Script s;
        s.protocol = seen.protocols;
        s.run = [](ServerSocket& socket) -> asio::awaitable<void> {
          while (co_await socket.read()) {
          }
        };
        return s;
      }
      Script s;
      s.protocol = seen.protocols;
      // By now `answer` has to hold a message. The control connection may come before that, but it
      // returns above.
      auto a = **answer;
      s.run = [a](ServerSocket& socket) -> asio::awaitable<void> {
        auto m = co_await next_message(socket);
        // The answer follows a proper ACCEPT, so the row tests how accept() reads the reply and
        // not how the connection was opened.
        if (m && m->get<relay::Accept>() != nullptr) co_await send_message(socket, a);
        co_await socket.read();
      };
      return s;
    });
    h.start(ex, {});
    relay::ErrorReport no_listener;
    no_listener.code = relay::RelayErrorCode::NoListener;
    const struct {
      relay::RelayMessage answer;
      std::string protocol;
      std::string error;
    } cases[] = {
        {relay::Waiting{1}, "weftline.v1", "relay protocol violation: unexpected relay message"},
        {no_listener, "weftline.v1", "the relay answered with NoListener"},
        {relay::Joined{}, "weftline.v1\x01", "invalid relay URL: bad subprotocol"},
    };
    for (const auto& c : cases) {
      *answer = c.answer;
      const auto before = h.relay->seen().size();
      // An announcement built by hand: accept() is called on it directly, without one having come
      // through the queue.
      Incoming in;
      in.protocol = c.protocol;
      auto r = co_await in.accept(*h.listener);
      CO_ASSERT(!r);
      EXPECT_EQ(r.error().display(), c.error);
      if (c.error.starts_with("invalid")) {
        // The control character makes the subprotocol unusable, so accept() has to fail before it
        // opens a connection. The other rows do reach the relay.
        EXPECT_EQ(h.relay->seen().size(), before);
      }
    }
    h.listener.reset();
  });
}

// Dropping the listener closes its control connection and its incoming queue; an acceptance
// already running completes.
TEST(Listener, DroppingClosesConnectionAndQueue) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Harness h;
    h.relay = TestRelay::start(ex);
    auto control_closed = std::make_shared<std::atomic<bool>>(false);
    auto release_join = std::make_shared<std::atomic<bool>>(false);
    h.relay->set_script([control_closed, release_join](const SeenRequest& seen) -> std::optional<Script> {
      Script s;
      s.protocol = seen.protocols;
      if (seen.protocols == std::string(connect::kControlProtocol)) {
        s.run = [control_closed](ServerSocket& socket) -> asio::awaitable<void> {
          auto reg = co_await next_message(socket);
          // The confirmation is what the test waits for as Connected before it starts the
          // acceptance.
          if (reg) co_await send_message(socket, relay::Registered{1, 0});
          // Ends when the client's side of the control connection is gone, and the flag then shows
          // that dropping the listener closed it.
          while (co_await socket.read()) {
          }
          *control_closed = true;
        };
      } else {
        s.run = [release_join](ServerSocket& socket) -> asio::awaitable<void> {
          auto m = co_await next_message(socket);
          // Holds JOINED back until the test has dropped the listener, so the acceptance is still
          // unfinished at that moment.
          while (!*release_join) {
            asio::steady_timer t(co_await asio::this_coro::executor, 5ms);
            co_await t.async_wait(asio::use_awaitable);
          }
          if (m) co_await send_message(socket, relay::Joined{});
          co_await socket.read();
        };
      }
      return s;
    });
    h.start(ex, {});
    auto l = h.listener;
    CO_ASSERT(co_await eventually([&] { return l->status().borrow() == ControlStatus::Connected; }));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto ok = std::make_shared<std::atomic<bool>>(false);
    // Runs on its own, because the test has to drop the listener while the acceptance waits. The
    // raw pointer does not keep the listener alive, which is the point of the test.
    asio::co_spawn(
        ex,
        [](const Listener* li, std::shared_ptr<std::atomic<bool>> d,
           std::shared_ptr<std::atomic<bool>> o) -> asio::awaitable<void> {
          Incoming in;
          in.protocol = "weftline.v1";
          // Once started, the acceptance needs the listener no longer.
          auto r = co_await in.accept(*li);
          *o = r.has_value();
          *d = true;
        }(l.get(), done, ok),
        asio::detached);
    // Two requests are the control connection and the acceptance's own, so accept() is under way
    // and the pointer is no longer needed.
    CO_ASSERT(co_await eventually([&] { return h.relay->seen().size() == 2; }));
    // `l` and the harness share ownership, so both references have to go before the listener is
    // destroyed.
    l.reset();
    h.listener.reset();
    *release_join = true;
    CO_ASSERT(co_await eventually([&] { return done->load(); }));
    // The acceptance must have succeeded, not merely ended: it got its JOINED after the listener
    // was gone.
    EXPECT_TRUE(ok->load());
    CO_ASSERT(co_await eventually([&] { return control_closed->load(); }));
    // The queue was empty, so recv() can return without a value only because the sending side has
    // closed.
    auto next = co_await h.incoming->recv();
    EXPECT_FALSE(next);
  });
}

}  // namespace
}  // namespace weftline_relay_client::testing
