/*
 * Runs the engine's whole life inside the app as a loop of phases. Host::run first tries to start
 * an embedded engine; if that fails with a hint, it searches for a running daemon. The connection
 * it gets is served until it ends, and a failure leads to a waiting phase that ends by retry,
 * reset or shutdown. Every phase reads the same request channel, so one phase must end before the
 * next begins. State changes go through publish, which updates the shared snapshot and hands the
 * result to the sink.
 */
#include "quillmar_desktop/engine_bridge/host.hpp"

#include <limits>

#include "quillmar_desktop/engine_bridge/attach.hpp"
#include "quillmar_desktop/engine_bridge/failure.hpp"
#include "quillmar_desktop/engine_bridge/recovery.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::engine_bridge::host {

namespace {

namespace asio = boost::asio;
namespace endpoint = weftline_core::ipc::endpoint;
using Clock = weftline_async::Clock;
using weftline_protocol::error::ErrorCode;

using Connection = std::variant<EmbeddedConnection, AttachedDaemon>;

// The search ended because the application is leaving (Shutdown answered, or nobody sends).
struct Ended {};
using SearchResult = std::variant<AttachedDaemon, model::Failure, Ended>;

// Tells run why serving stopped. Each optional belongs to one kind: exit_reply to Exit, next to
// NewConnection, failure to Failed. A default value means Exit with nobody to answer, which is
// used when the request channel has closed.
struct ServeEnd {
  enum class Kind : std::uint8_t { Exit, NewConnection, Failed, DeviceReset };
  Kind kind = Kind::Exit;
  std::optional<ReplyTo<std::monostate>> exit_reply;
  std::optional<EmbeddedConnection> next;
  std::optional<model::Failure> failure;
};

// End leaves the application loop; Retry and ResetDone both go back to starting an engine, but
// after ResetDone the clipboard activity is cleared as well.
enum class FailedEnd : std::uint8_t { End, Retry, ResetDone };

model::Failure engine_unavailable() {
  return plain_failure(ErrorCode::EngineUnavailable, FailureKind::EngineUnavailable);
}

// Wraps one connection attempt as a separate task, so that search can answer requests while it
// runs. The parameters are taken by value because the task outlives the call that creates it.
asio::awaitable<void> attempt_into(AttachParams params, weftline_async::Sender<AttachOutcome> out) {
  auto attempt = connect_daemon(std::move(params));
  auto outcome = co_await std::move(attempt);
  (void)out.try_send(std::move(outcome));
}

// Holds references to the receiver and the runtime, which live in the frame of the free function
// run below, so a Host must not outlive that coroutine.
struct Host {
  HostParams p;
  BridgeContext ctx;
  weftline_async::Receiver<BridgeRequest>& rx;
  HostRuntime& rt;

  template <class F>
  void publish(F&& f) {
    auto clone = ctx.snapshot->change(std::forward<F>(f));
    ctx.sink->state(clone);
  }

  // Built anew for every start by copying, so p and rt stay intact for the next attempt.
  EmbedParams embed_params() const {
    EmbedParams e;
    e.client_name = p.client_name;
    e.env = p.env;
    e.open_clipboard = p.open_clipboard;
    e.uid = rt.uid;
    e.executor = rt.executor;
    e.blocking_pool = rt.blocking_pool;
    e.clock = rt.clock;
    e.client_limits = rt.limits.client;
    e.open_clipboard_backend = rt.open_clipboard_backend;
    return e;
  }

  AttachParams attach_params(const endpoint::Endpoint& ep) const {
    return AttachParams{ep, p.client_name, rt.uid, rt.executor, rt.clock, rt.limits.client};
  }

  // The last field, the engine, is left empty; serve_embedded fills it in, while an attached
  // daemon has none to give.
  LoopEnv loop_env(bool embedded) const {
    return LoopEnv{ctx,      rt.clock,       rt.blocking_pool ? rt.blocking_pool : rt.executor,
                   p.env,    embedded,       rt.limits.loop,
                   std::nullopt};
  }

  asio::any_io_executor pool() const { return rt.blocking_pool ? rt.blocking_pool : rt.executor; }

  // A request that arrived while no engine serves: true when the application is leaving.
  static bool answer_waiting(BridgeRequest& r) {
    // With no engine to stop, Shutdown can be answered at once. While a connection is being served
    // its reply is carried back to run instead.
    if (auto* s = std::get_if<request::Shutdown>(&r)) {
      (void)s->reply.send(std::monostate{});
      return true;
    }
    answer_unavailable(r);
    return false;
  }

  // Waits until `at` while answering requests; false when the application is leaving.
  asio::awaitable<bool> wait_answering(Clock::time_point at) {
    for (;;) {
      // Result 0 is a request and 1 is the deadline. The deadline is an absolute time, so
      // answering requests does not make the wait longer.
      auto wait = weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_deadline(*rt.clock, at));
      auto r = co_await std::move(wait);
      if (r.index() == 1) co_return true;
      auto& req = std::get<0>(r);
      if (!req) co_return false;
      if (answer_waiting(*req)) co_return false;
    }
  }

  // Probes for a daemon until the window has passed. A zero window still gives exactly one probe,
  // because the deadline is checked after the attempt. The carried failure is what to report if no
  // daemon is found.
  asio::awaitable<SearchResult> search(Clock::duration window, std::optional<model::Failure> carried) {
    auto ep = endpoint::resolve(p.env, rt.uid);
    if (!ep) co_return carried.value_or(engine_unavailable());
    const auto deadline = rt.clock->now() + window;
    bool unreadable = false;
    for (;;) {
      // Each attempt gets its own channel with room for one outcome, so a result from an earlier
      // attempt cannot be mistaken for this one's.
      auto [out_tx, out_rx] = weftline_async::channel<AttachOutcome>(1);
      auto task = weftline_async::spawn(rt.executor, attempt_into(attach_params(*ep), std::move(out_tx)));
      std::optional<AttachOutcome> outcome;
      while (!outcome) {
        auto wait = weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_recv(out_rx));
        auto r = co_await std::move(wait);
        if (r.index() == 1) {
          auto& got = std::get<1>(r);
          // If the task ends without sending, the receiver yields nothing; that counts as no
          // daemon, so the loop goes on to its deadline check instead of waiting forever.
          outcome = got ? std::move(*got) : AttachOutcome{Absent{false}};
          continue;
        }
        auto& req = std::get<0>(r);
        if (!req || answer_waiting(*req)) {
          // The attempt is still running at this point and nobody will read its outcome any more.
          task.abort();
          co_return Ended{};
        }
      }
      if (auto* attached = std::get_if<AttachedDaemon>(&*outcome)) co_return std::move(*attached);
      // A daemon that refuses ends the search at once, even with time left, and its failure takes
      // precedence over the carried one.
      if (auto* refused = std::get_if<model::Failure>(&*outcome)) co_return std::move(*refused);
      // Overwritten by each attempt, so only the last one decides which failure is reported.
      unreadable = std::get<Absent>(*outcome).unreadable;
      if (rt.clock->now() >= deadline) break;
      auto pause = wait_answering(rt.clock->now() + rt.limits.probe_interval);
      const bool go_on = co_await std::move(pause);
      if (!go_on) co_return Ended{};
    }
    // The carried failure explains why the engine did not start, so it comes before anything the
    // probes found. With none carried, the start had failed on a locked state, which is what the
    // last line reports.
    if (carried) co_return std::move(*carried);
    if (unreadable) co_return engine_unavailable();
    co_return plain_failure(ErrorCode::StateLocked, FailureKind::StateLocked);
  }

  asio::awaitable<ServeEnd> serve_embedded(EmbeddedConnection conn) {
    weftline_log::info(kLogTarget, "the engine runs in this app");
    publish([&](model::EngineSnapshot& s) {
      s.mode = model::Mode::Embedded;
      s.connection = model::Connection::Connected;
      s.reconnect_attempt = 0;
      s.own = model::OwnDevice{"", conn.hello.peer_id.text, std::nullopt, conn.listen};
    });
    auto env = loop_env(true);
    env.engine = conn.engine;
    auto run_loop = request_loop(env, conn.client, conn.events, rx);
    auto outcome = co_await std::move(run_loop);
    // The engine is stopped before the outcome is looked at. A reset therefore runs with no engine
    // using the state, and run answers a shutdown only after the engine has stopped.
    auto stop = stop_embedded(std::move(conn));
    co_await std::move(stop);

    ServeEnd end;
    switch (outcome.kind) {
      case LoopOutcome::Kind::Exit:
        end.kind = ServeEnd::Kind::Exit;
        end.exit_reply = std::move(outcome.exit_reply);
        co_return end;
      case LoopOutcome::Kind::ResetRequested: {
        auto job = recovery::reset(p.env, outcome.keep_identity, std::move(*outcome.confirmation), pool());
        auto result = co_await std::move(job);
        if (result) {
          weftline_log::info(kLogTarget, "the device was reset");
        } else {
          weftline_log::warn(kLogTarget, "the reset failed",
                             {{"code", result.error().code}, {"unchanged", result.error().unchanged}});
        }
        (void)outcome.reset_reply->send(std::move(result));
        // Reported whether or not the reset worked: the engine is already stopped, so run has to
        // start it again in either case. The caller learns the result from the reply.
        end.kind = ServeEnd::Kind::DeviceReset;
        co_return end;
      }
      case LoopOutcome::Kind::Lost:
        break;
    }
    end.kind = ServeEnd::Kind::Failed;
    // The code says that the engine is unavailable, while the kind stays StartFailed; no recovery
    // is set, so the failed phase will refuse a reset.
    end.failure = plain_failure(ErrorCode::EngineUnavailable, FailureKind::StartFailed);
    co_return end;
  }

  asio::awaitable<ServeEnd> serve_attached(AttachedDaemon conn) {
    weftline_log::info(kLogTarget, "attached to a daemon");
    std::optional<AttachedDaemon> current(std::move(conn));
    for (;;) {
      publish([](model::EngineSnapshot& s) {
        s.mode = model::Mode::Attached;
        s.connection = model::Connection::Connected;
        s.reconnect_attempt = 0;
        s.own.reset();
      });
      const auto env = loop_env(false);
      auto run_loop = request_loop(env, current->client, current->events, rx);
      auto outcome = co_await std::move(run_loop);
      {
        // Moving from an optional leaves it engaged, so it is reset by hand. The old client is
        // closed before a shutdown is reported or a new connection is made.
        auto gone = std::move(current);
        current.reset();
        auto close = gone->client.close();
        co_await std::move(close);
      }
      if (outcome.kind == LoopOutcome::Kind::Exit) {
        ServeEnd end;
        end.exit_reply = std::move(outcome.exit_reply);
        co_return end;
      }
      if (outcome.kind == LoopOutcome::Kind::ResetRequested) {
        // A daemon never hands over a reset; the loop refuses it, so this cannot happen.
        (void)outcome.reset_reply->send(std::unexpected(ResetCommandError{}));
      }

      // Pairings belonged to the lost connection. The rest of the snapshot stays visible while
      // reconnecting and is refreshed by the next request_loop.
      publish([](model::EngineSnapshot& s) { s.pairings.clear(); });
      weftline_log::warn(kLogTarget, "the connection to the daemon was lost");
      auto reconnect = reconnect_until_back();
      auto back = co_await std::move(reconnect);
      if (auto* again = std::get_if<AttachedDaemon>(&back)) {
        current.emplace(std::move(*again));
        continue;
      }
      co_return std::move(std::get<ServeEnd>(back));
    }
  }

  // Reconnects with growing delays, answering requests meanwhile.
  asio::awaitable<std::variant<AttachedDaemon, ServeEnd>> reconnect_until_back() {
    std::uint32_t n = 0;
    for (;;) {
      // The counter stops at its maximum instead of wrapping to 0, which would bring back the
      // shortest delay.
      if (n != std::numeric_limits<std::uint32_t>::max()) ++n;
      publish([n](model::EngineSnapshot& s) {
        s.connection = model::Connection::Reconnecting;
        s.reconnect_attempt = n;
      });
      const auto now = rt.clock->now();
      const auto delay = reconnect_delay(p.reconnect_base, n, rt.limits.reconnect_cap);
      // reconnect_delay can return the largest duration, and adding that to the current time would
      // overflow; the comparison caps the result at the latest time point instead.
      const auto until = delay >= Clock::time_point::max() - now ? Clock::time_point::max() : now + delay;
      for (bool waiting = true; waiting;) {
        auto wait = weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_deadline(*rt.clock, until));
        auto r = co_await std::move(wait);
        if (r.index() == 1) break;
        auto& req = std::get<0>(r);
        if (!req) co_return ServeEnd{};
        if (auto* s = std::get_if<request::Shutdown>(&*req)) {
          ServeEnd end;
          end.exit_reply = std::move(s->reply);
          co_return end;
        }
        // Retry ends only this delay. The attempt count carries on, so the next wait is not
        // shortened.
        if (std::holds_alternative<request::Retry>(*req)) {
          waiting = false;
          continue;
        }
        // The user may start an engine here instead of waiting for the daemon. On success the
        // connection goes to run through NewConnection, and it is served without a second start.
        // On failure the wait goes on to the same deadline.
        if (auto* here = std::get_if<request::StartHere>(&*req)) {
          auto start = start_embedded(embed_params());
          auto started = co_await std::move(start);
          if (started) {
            (void)here->reply.send(StartHereReply{});
            ServeEnd end;
            end.kind = ServeEnd::Kind::NewConnection;
            end.next.emplace(std::move(*started));
            co_return end;
          }
          // A locked state gets the plain StateLocked failure; for any other hint the start's own
          // failure is passed on.
          auto failure = started.error().hint == StartHint::Locked
                             ? plain_failure(ErrorCode::StateLocked, FailureKind::StateLocked)
                             : std::move(started.error().failure);
          (void)here->reply.send(std::unexpected(StartHereError{StartHereError::Kind::Failed, std::move(failure)}));
          continue;
        }
        answer_unavailable(*req);
      }
      // Resolved again before each attempt, so a changed endpoint is picked up.
      auto ep = endpoint::resolve(p.env, rt.uid);
      if (!ep) {
        ServeEnd end;
        end.kind = ServeEnd::Kind::Failed;
        end.failure = engine_unavailable();
        co_return end;
      }
      auto attempt = connect_daemon(attach_params(*ep));
      auto outcome = co_await std::move(attempt);
      if (auto* attached = std::get_if<AttachedDaemon>(&outcome)) co_return std::move(*attached);
      // A refusal ends reconnecting, because waiting longer is no answer to it. Absent has no
      // branch and falls through to the next, longer delay.
      if (auto* refused = std::get_if<model::Failure>(&outcome)) {
        ServeEnd end;
        end.kind = ServeEnd::Kind::Failed;
        end.failure = std::move(*refused);
        co_return end;
      }
    }
  }

  // Publishes the failure and clears what described the old engine, then waits for requests. Only
  // Retry, a completed reset, Shutdown or a closed channel ends this phase.
  asio::awaitable<FailedEnd> failed_phase(model::Failure failure) {
    weftline_log::warn(kLogTarget, "the engine is not available", {{"code", failure.code}});
    // Decided once from the failure on entry; it guards both the preview and the reset.
    const bool reset_allowed = failure.reset_candidate;
    publish([&](model::EngineSnapshot& s) {
      s.phase = model::Phase::Failed;
      s.failure = failure;
      s.mode.reset();
      s.own.reset();
      s.settings.reset();
      s.peers.clear();
      s.relays.clear();
      s.pairings.clear();
    });
    struct Cached {
      bool keep_identity;
      weftline_core::reset::ResetConfirmation confirmation;
    };
    // A reset needs the confirmation from the latest preview, so the preview has to come first and
    // with the same keep_identity.
    std::optional<Cached> cached;
    for (;;) {
      auto next = rx.recv();
      auto req = co_await std::move(next);
      if (!req) co_return FailedEnd::End;
      if (std::holds_alternative<request::Retry>(*req)) co_return FailedEnd::Retry;
      if (auto* ask = std::get_if<request::ResetPreview>(&*req)) {
        cached.reset();
        if (!reset_allowed) {
          (void)ask->reply.send(std::unexpected(ResetCommandError{}));
          continue;
        }
        auto job = recovery::preview(p.env, ask->keep_identity, pool());
        auto answer = co_await std::move(job);
        // Stored before the answer is moved into the reply. A preview that carries a refusal
        // leaves nothing cached, so a reset after it is turned down.
        if (answer && !answer->refusal) cached = Cached{ask->keep_identity, answer->confirmation};
        (void)ask->reply.send(std::move(answer));
        continue;
      }
      if (auto* reset = std::get_if<request::Reset>(&*req)) {
        // The confirmation is taken out before any check, so it works for one try; after a
        // mismatch or a failed reset a new preview is needed.
        auto taken = std::move(cached);
        cached.reset();
        if (!taken || !reset_allowed || taken->keep_identity != reset->keep_identity) {
          (void)reset->reply.send(std::unexpected(ResetCommandError{}));
          continue;
        }
        auto job = recovery::reset(p.env, reset->keep_identity, std::move(taken->confirmation), pool());
        auto result = co_await std::move(job);
        if (!result) {
          weftline_log::warn(kLogTarget, "the reset failed",
                             {{"code", result.error().code}, {"unchanged", result.error().unchanged}});
          (void)reset->reply.send(std::move(result));
          continue;
        }
        weftline_log::info(kLogTarget, "the device was reset");
        (void)reset->reply.send(std::move(result));
        co_return FailedEnd::ResetDone;
      }
      if (answer_waiting(*req)) co_return FailedEnd::End;
    }
  }

  asio::awaitable<ServeEnd> serve(Connection conn) {
    if (auto* embedded = std::get_if<EmbeddedConnection>(&conn)) {
      auto serving = serve_embedded(std::move(*embedded));
      co_return co_await std::move(serving);
    }
    auto serving = serve_attached(std::move(std::get<AttachedDaemon>(conn)));
    co_return co_await std::move(serving);
  }

  void clear_activity() {
    ctx.log->clear();
    ctx.sink->clipboard_reset();
  }

  asio::awaitable<void> run() {
    // An engine already started by StartHere during reconnecting; the next round serves it instead
    // of starting another.
    std::optional<EmbeddedConnection> pending;
    for (;;) {
      std::optional<Connection> conn;
      std::optional<model::Failure> failure;
      if (pending) {
        conn.emplace(std::in_place_index<0>, std::move(*pending));
        pending.reset();
      } else {
        publish([](model::EngineSnapshot& s) { model::reset_to_starting_form(s); });
        auto start = start_embedded(embed_params());
        auto started = co_await std::move(start);
        if (started) {
          conn.emplace(std::in_place_index<0>, std::move(*started));
        } else if (started.error().hint == StartHint::None) {
          failure = std::move(started.error().failure);
        } else {
          // A locked state suggests that another engine is running, so the search gets the full
          // window and carries no failure. For any other hint one probe is enough, and the start's
          // own failure is reported if it finds nothing.
          const bool locked = started.error().hint == StartHint::Locked;
          std::optional<model::Failure> carried;
          if (!locked) carried = std::move(started.error().failure);
          auto look = search(locked ? p.probe_window : Clock::duration::zero(), std::move(carried));
          auto found = co_await std::move(look);
          // Any shutdown request was already answered inside the search, so there is no reply to
          // send here.
          if (std::holds_alternative<Ended>(found)) co_return;
          if (auto* daemon = std::get_if<AttachedDaemon>(&found))
            conn.emplace(std::in_place_index<1>, std::move(*daemon));
          else
            failure = std::move(std::get<model::Failure>(found));
        }
      }

      if (conn) {
        auto serving = serve(std::move(*conn));
        auto end = co_await std::move(serving);
        switch (end.kind) {
          case ServeEnd::Kind::Exit:
            // Sent only now, after the engine was stopped or the daemon connection closed.
            if (end.exit_reply) (void)end.exit_reply->send(std::monostate{});
            co_return;
          case ServeEnd::Kind::NewConnection:
            if (end.next) pending.emplace(std::move(*end.next));
            // Inside the switch, continue applies to the outer loop, so the failed phase below is
            // skipped.
            continue;
          case ServeEnd::Kind::DeviceReset:
            clear_activity();
            continue;
          case ServeEnd::Kind::Failed:
            failure = std::move(end.failure);
            break;
        }
      }

      // The optional holds a value here: each path without a connection set it, and so did a
      // connection that ended as Failed.
      auto phase = failed_phase(std::move(*failure));
      const auto ended = co_await std::move(phase);
      if (ended == FailedEnd::End) co_return;
      if (ended == FailedEnd::ResetDone) clear_activity();
    }
  }
};

}  // namespace

// Doubles the delay with each attempt. The cap limits the multiple, not the time: with a base of
// 500 ms and a cap of 60, attempt 4 waits 8 x 500 ms = 4 s, and attempt 8 waits 60 x 500 ms = 30
// s, not 64 s.
std::chrono::steady_clock::duration reconnect_delay(std::chrono::steady_clock::duration base, std::uint32_t n,
                                                    std::uint64_t cap) {
  using D = std::chrono::steady_clock::duration;
  // Shifts of 63 and more go straight to the cap, since shifting a 64-bit value by 64 or more is
  // undefined.
  const std::uint64_t multiple = n == 0 ? 1 : (n - 1 >= 63 ? cap : std::min<std::uint64_t>(std::uint64_t{1} << (n - 1), cap));
  const auto ticks = static_cast<std::uint64_t>(base.count() < 0 ? 0 : base.count());
  // Dividing the maximum first detects an overflow without causing one. The check for 0 avoids a
  // division by zero when the cap is 0.
  if (multiple != 0 && ticks > static_cast<std::uint64_t>(std::numeric_limits<D::rep>::max()) / multiple)
    return D::max();
  return D(static_cast<D::rep>(ticks * multiple));
}

asio::awaitable<void> run(HostParams params, BridgeContext ctx, weftline_async::Receiver<BridgeRequest> requests,
                          HostRuntime rt) {
  // Host refers to requests and rt in this coroutine's frame, which stays alive because the body
  // is awaited here.
  Host host{std::move(params), std::move(ctx), requests, rt};
  auto body = host.run();
  co_await std::move(body);
}

}  // namespace quillmar_desktop::engine_bridge::host
