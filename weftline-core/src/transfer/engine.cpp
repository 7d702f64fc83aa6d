#include "weftline_core/transfer/engine.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>

#include "weftline_async/blocking.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/thread_pool.hpp"
#include "weftline_core/error/state_error.hpp"
#include "weftline_log/log.hpp"
#include "weftline_protocol/chunk_pool.hpp"

namespace weftline_core::transfer::engine {

namespace hub = session::hub;
namespace msg = weftline_protocol::message;
using model::Instant;
using model::StreamRoute;
using model::TransferIdBytes;
using receiver::Receiver;
using sender::Sender;

// The shared state of every handle, loop and worker.
class Inner final : public hub::ResyncSource {
 public:
  Inner(StartParams& p, Receiver r, Sender s, weftline_async::Sender<Work> w,
        weftline_async::Sender<model::TransferEvent> e)
      : hub(p.hub),
        fs(p.shared.fs),
        revision(p.shared.revision),
        receiver(std::move(r)),
        sender(std::move(s)),
        work(std::move(w)),
        events(std::move(e)),
        executor(p.executor),
        blocking(p.blocking),
        file_pool(std::make_shared<weftline_async::ThreadPool>(p.limits.file_threads)),
        files(file_pool->executor()),
        hashing_places(
            std::clamp<std::size_t>(p.limits.hashing_share, 1, std::max<std::size_t>(1, file_pool->size() - 1))),
        hashing(hashing_places),
        clock(p.clock),
        limits(p.limits) {}

  ~Inner() {
    if (receiver.stirred) receiver.stirred->notify_one();
  }

  // An empty `Out` carries nothing: queuing it would only wake the work loop (once per
  // received chunk, most of which answer nothing).
  void submit(Work w) {
    if (const auto* out = std::get_if<Out>(&w); out != nullptr && out->empty()) return;
    (void)work.try_send(std::move(w));
  }

  // The session hub's seam: the three steps of one resynchronisation, as the hub asks them.
  boost::asio::awaitable<std::optional<hub::ResyncPlan>> resync_plan(std::string peer, std::set<hub::TransferId> open,
                                                                     hub::Now now) override;
  boost::asio::awaitable<void> submit_pending() override;
  boost::asio::awaitable<std::optional<std::vector<hub::TransferId>>> ready_for_resync(std::string peer) override;

  hub::HubHandle hub;
  std::shared_ptr<fs::Fs> fs;
  std::shared_ptr<std::atomic<std::uint64_t>> revision;
  Side<Receiver> receiver;
  Side<Sender> sender;
  weftline_async::Sender<Work> work;
  weftline_async::Sender<model::TransferEvent> events;
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking;
  std::shared_ptr<weftline_async::ThreadPool> file_pool;
  boost::asio::any_io_executor files;
  // Places for hash jobs on the file pool; a hashing worker holds one from its first read to
  // its verdict, and the others wait for it as tasks.
  std::size_t hashing_places;
  weftline_async::Semaphore hashing;
  std::shared_ptr<weftline_async::Clock> clock;
  Limits limits;
  std::weak_ptr<Inner> self;

  // The busy set of the resynchronisation in progress, per peer: the hub asks the ready list
  // without it.
  std::mutex busy_mutex;
  std::map<std::string, std::set<TransferIdBytes>, std::less<>> busy;
};

namespace {

using InnerPtr = std::shared_ptr<Inner>;

TransferError poisoned() { return TransferError::io_other(std::string(kMutexPoisoned)); }
TransferError join_failed() { return TransferError::io_other(std::string(error::blocking_task_failed_text)); }

template <typename R>
struct IsResult : std::false_type {};
template <typename T>
struct IsResult<std::expected<T, TransferError>> : std::true_type {};

// Runs `f` on the side's value with its lock held. A poisoned side refuses; an exception
// poisons it (logged once) and travels on, so the blocking task fails. The commits `f` made
// reach the disk once the lock is released, before its result is handed on; a failed sync
// fails the operation.
template <typename T, typename F>
auto run_locked(Side<T>& side, std::string_view name, F& f) -> std::invoke_result_t<F&, T&> {
  using R = std::invoke_result_t<F&, T&>;
  static_assert(IsResult<R>::value, "a locked step answers a TResult");
  struct Stir {
    std::shared_ptr<weftline_async::Notify>& n;
    ~Stir() {
      if (n) n->notify_one();
    }
  } stir{side.stirred};  // after the lock is released
  DeferredCommits commits{side.durability.get(), 0};
  struct Changed {
    std::shared_ptr<weftline_async::Notify>& n;
    const DeferredCommits& commits;
    ~Changed() {
      if (n && commits.wrote) n->notify_one();
    }
  } changed{side.changed, commits};  // after the lock is released and the commits are synced
  struct Scope {
    explicit Scope(DeferredCommits* c) { deferred_commits = c; }
    ~Scope() { deferred_commits = nullptr; }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };
  std::optional<R> result;
  {
    std::unique_lock lock(side.mutex);
    if (side.poisoned) return R(std::unexpected(poisoned()));
    Scope scope(&commits);
    try {
      result.emplace(f(side.value));
    } catch (...) {
      side.poisoned = true;
      weftline_log::error(kLogTarget, "transfer side poisoned", {{"side", std::string(name)}});
      throw;
    }
  }
  if (commits.last != 0) {
    if (auto synced = side.durability->sync_through(commits.last); !synced) {
      return R(std::unexpected(TransferError::io(std::move(synced.error()))));
    }
  }
  return std::move(*result);
}

template <typename F>
auto with_receiver(InnerPtr in, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Receiver&>> {
  using R = std::invoke_result_t<F&, Receiver&>;
  auto pool = in->blocking;
  auto aw1 = weftline_async::spawn_blocking(
      pool, [in = std::move(in), f = std::move(f)]() mutable { return run_locked(in->receiver, "receiver", f); });
  auto joined = co_await std::move(aw1);
  if (!joined) co_return R(std::unexpected(join_failed()));
  co_return std::move(*joined);
}

template <typename F>
auto with_sender(InnerPtr in, F f) -> boost::asio::awaitable<std::invoke_result_t<F&, Sender&>> {
  using R = std::invoke_result_t<F&, Sender&>;
  auto pool = in->blocking;
  auto aw2 = weftline_async::spawn_blocking(
      pool, [in = std::move(in), f = std::move(f)]() mutable { return run_locked(in->sender, "sender", f); });
  auto joined = co_await std::move(aw2);
  if (!joined) co_return R(std::unexpected(join_failed()));
  co_return std::move(*joined);
}

// A user step whose `Out` is queued by the blocking task itself, right after the lock is
// released: a caller that goes away must not lose a committed change's messages.
template <typename T, typename F>
boost::asio::awaitable<TResult<void>> step_submit(InnerPtr in, Side<T> Inner::*side, std::string_view name, F f) {
  auto pool = in->blocking;
  auto aw3 = weftline_async::spawn_blocking(
      pool, [in = std::move(in), side, name, f = std::move(f)]() mutable -> TResult<void> {
        TResult<Out> r = run_locked((*in).*side, name, f);
        if (!r) return std::unexpected(std::move(r.error()));
        in->submit(std::move(*r));
        return {};
      });
  auto joined = co_await std::move(aw3);
  if (!joined) co_return std::unexpected(join_failed());
  co_return std::move(*joined);
}

// A received chunk, on a blocking thread: checked and placed under the receiver lock, written
// without it (a write may wait long for the disk's write-back), its outcome taken back under
// the lock.
TResult<Out> take_chunk(Inner& in, Instant now, std::uint64_t session, std::uint32_t stream, msg::TransferData d) {
  auto begin = [&](Receiver& r) { return r.begin_data(session, stream, std::move(d)); };
  TResult<receiver::DataStep> step = run_locked(in.receiver, "receiver", begin);
  if (!step) return std::unexpected(std::move(step.error()));
  if (!step->write) return std::move(step->out);
  step->write->run();
  auto end = [&](Receiver& r) { return r.end_data(now, std::move(*step->write)); };
  return run_locked(in.receiver, "receiver", end);
}

boost::asio::awaitable<TResult<Out>> receive_chunk(InnerPtr in, Instant now, std::uint64_t session,
                                                   std::uint32_t stream, msg::TransferData data) {
  auto pool = in->blocking;
  auto aw4 = weftline_async::spawn_blocking(
      pool, [in = std::move(in), now, session, stream, d = std::move(data)]() mutable -> TResult<Out> {
        return take_chunk(*in, now, session, stream, std::move(d));
      });
  auto joined = co_await std::move(aw4);
  if (!joined) co_return std::unexpected(join_failed());
  co_return std::move(*joined);
}

TResult<Out> lift(Out o) { return o; }

std::optional<StreamRoute> stream_key(std::uint64_t session, std::uint32_t stream) {
  if (stream == 0) return std::nullopt;
  return StreamRoute{session, stream};
}

boost::asio::awaitable<void> outbound_pump(InnerPtr in, Out out);

// ---- workers ----

boost::asio::awaitable<void> hashing_worker(InnerPtr in, sender::HashJob job) {
  const auto tid = job.transfer_id;
  const auto source = job.source;
  auto aw_place = in->hashing.acquire();
  const auto place = co_await std::move(aw_place);
  // A transfer cancelled while its job waited for a place reads nothing.
  auto aw_first = with_sender(in, [tid, source](Sender& s) -> TResult<bool> { return s.awaits_hash(tid, source); });
  auto first = co_await std::move(aw_first);
  if (!first || !*first) co_return;
  // The cores are shared among the jobs hashing now, this one included, not among every place:
  // a file hashed alone has the machine's cores, and only its first byte waits for it.
  const std::size_t threads =
      hash_threads(in->limits, weftline_async::Runtime::usable_cores(), in->hashing_places - in->hashing.available());
  auto aw4 = weftline_async::spawn_blocking(
      in->files, [job = std::move(job), threads] { return std::make_shared<sender::HashJob::Slices>(job, threads); });
  auto made = co_await std::move(aw4);
  if (!made) co_return;
  auto slices = std::move(*made);
  const auto budget = in->limits.hash_slice;
  for (;;) {
    auto aw5 = weftline_async::spawn_blocking(in->files, [slices, budget] { return slices->step(budget); });
    auto done = co_await std::move(aw5);
    if (!done) co_return;
    if (*done) break;
    auto aw6 = with_sender(in, [tid, source](Sender& s) -> TResult<bool> { return s.awaits_hash(tid, source); });
    auto wanted = co_await std::move(aw6);
    if (!wanted || !*wanted) co_return;
  }
  auto aw7 = weftline_async::spawn_blocking(in->files, [slices] { return slices->finish(); });
  auto outcome = co_await std::move(aw7);
  if (!outcome) co_return;
  const Instant now = in->clock->now();
  auto aw8 = with_sender(
      in, [now, tid, o = std::move(*outcome)](Sender& s) mutable { return s.finish_hash(now, tid, std::move(o)); });
  auto r = co_await std::move(aw8);
  if (r) in->submit(std::move(*r));
}

// An error of a receiver step on a stream becomes that stream's abort: the transfer fails with
// 302 and its sender is told.
boost::asio::awaitable<TResult<Out>> abort_stream(InnerPtr in, TResult<Out> result, std::uint64_t session,
                                                  std::uint32_t stream, std::optional<TransferIdBytes> tid) {
  if (result) co_return result;
  auto aw9 =
      with_receiver(in, [session, stream, tid](Receiver& r) { return lift(r.abort_stream(session, stream, tid)); });
  co_return co_await std::move(aw9);
}

boost::asio::awaitable<void> checkpoint_worker(InnerPtr in, receiver::CheckpointJob job) {
  auto kept = std::make_shared<receiver::CheckpointJob>(std::move(job));
  auto aw10 = weftline_async::spawn_blocking(in->files, [kept] { return kept->run(); });
  auto synced = co_await std::move(aw10);
  if (!synced) {
    auto aw11 = with_receiver(in, [kept](Receiver& rc) { return lift(rc.abort_checkpoint(*kept)); });
    auto r = co_await std::move(aw11);
    if (r) in->submit(std::move(*r));
    co_return;
  }
  const auto outcome = receiver::CheckpointOutcome::of(*synced);
  auto aw12 = with_receiver(in, [kept, outcome](Receiver& rc) { return rc.finish_checkpoint(*kept, outcome); });
  auto r = co_await std::move(aw12);
  auto aw13 = abort_stream(in, std::move(r), kept->session, kept->stream, kept->transfer_id);
  r = co_await std::move(aw13);
  if (r) in->submit(std::move(*r));
}

boost::asio::awaitable<void> promotion_worker(InnerPtr in, promote::PromotionJob job) {
  auto peer = job.peer_id;
  const auto tid = job.transfer_id;
  auto aw14 = with_receiver(in, [peer, tid](Receiver& r) -> TResult<bool> { return r.awaits_verification(peer, tid); });
  auto wanted = co_await std::move(aw14);
  if (!wanted) co_return;
  if (!*wanted) {
    // A transfer cancelled during verification still ends through the receiver.
    promote::PromoteOutcome skipped;
    skipped.kind = promote::PromoteOutcome::Kind::Io;
    skipped.io = IoError::other(std::string(kPromotionSkipped));
    auto aw15 = with_receiver(in, [j = std::move(job), o = std::move(skipped)](Receiver& rc) mutable {
      return rc.finish_promotion(std::move(j), std::move(o));
    });
    auto r = co_await std::move(aw15);
    if (r) in->submit(std::move(*r));
    co_return;
  }
  auto held = std::make_shared<promote::PromotionJob>(std::move(job));
  auto aw16 =
      weftline_async::spawn_blocking(in->files, [held] { return promote::PromotionJob::outcome(held->run_inner()); });
  auto outcome = co_await std::move(aw16);
  if (!outcome) co_return;
  auto aw17 = with_receiver(in, [held, o = std::move(*outcome)](Receiver& rc) mutable {
    return rc.finish_promotion(std::move(*held), std::move(o));
  });
  auto r = co_await std::move(aw17);
  if (r) in->submit(std::move(*r));
}

boost::asio::awaitable<void> data_worker(InnerPtr in, TransferIdBytes tid) {
  for (;;) {
    auto aw18 = with_sender(in, [tid](Sender& s) { return s.begin_data(tid); });
    auto run = co_await std::move(aw18);
    if (!run) co_return;
    TResult<Out> result = Out{};
    std::uint64_t seq = 0;
    if (auto* sent = std::get_if<sender::DataRun::Sent>(&run->value)) {
      seq = sent->seq;
      result = std::move(sent->out);
    } else if (auto* read = std::get_if<sender::ReadJob>(&run->value)) {
      auto job = std::make_shared<sender::ReadJob>(std::move(*read));
      seq = job->seq;
      auto aw19 = weftline_async::spawn_blocking(
          in->files, [job] { return fs::read_chunks(*job->source, job->start, job->lengths); });
      auto chunks = co_await std::move(aw19);
      if (chunks) {
        auto aw20 = with_sender(
            in, [job, c = std::move(*chunks)](Sender& s) mutable { return s.finish_data(*job, std::move(c)); });
        result = co_await std::move(aw20);
      } else {
        auto aw21 = with_sender(in, [tid, seq](Sender& s) { return s.fail_data(tid, seq); });
        result = co_await std::move(aw21);
      }
    } else {
      co_return;  // nothing to send
    }
    bool carried = false;
    bool kick = false;
    if (result) {
      Out& out = *result;
      carried = !out.outbound.empty() || !out.events.empty();
      kick = !carried;
      // Opens, closes and jobs of a run without messages are still carried out.
      if (!out.empty()) {
        auto aw22 = outbound_pump(in, std::move(out));
        co_await std::move(aw22);
      }
    }
    auto aw23 = with_sender(in, [tid, seq](Sender& s) -> TResult<void> {
      s.end_data(tid, seq);
      return {};
    });
    (void)co_await std::move(aw23);
    if (carried) continue;
    if (kick) in->submit(Kick{});
    co_return;
  }
}

// ---- the outbound pump ----

boost::asio::awaitable<void> outbound_pump(InnerPtr in, Out out) {
  for (auto& ob : out.outbound) {
    if (const auto* peer = std::get_if<model::PeerRoute>(&ob.route)) {
      auto aw24 = in->hub.send(peer->peer_id, std::move(ob.message));
      (void)co_await std::move(aw24);
    } else {
      const auto& st = std::get<StreamRoute>(ob.route);
      auto aw25 = in->hub.send_on_session(st.session, st.stream, ob.finish ? 1 : 0, std::move(ob.message));
      (void)co_await std::move(aw25);
    }
  }
  for (const auto& c : out.closes) in->hub.close_session(c.session, c.code);
  for (auto& offer : out.offers) {
    const auto tid = offer.open.transfer_id;
    const auto seq = offer.seq;
    auto aw26 = in->hub.open_transfer(offer.peer, std::move(offer.open));
    auto opened = co_await std::move(aw26);
    if (opened) {
      const StreamRoute route{opened->first, opened->second};
      auto aw27 = with_sender(in, [route, tid, seq](Sender& s) { return s.record_stream(route, tid, seq); });
      (void)co_await std::move(aw27);
    } else {
      const bool already_open = opened.error().code == hub::kTransferAlreadyOpen;
      auto aw28 =
          with_sender(in, [tid, seq, already_open](Sender& s) { return s.open_failed(tid, seq, already_open); });
      (void)co_await std::move(aw28);
    }
  }
  for (auto& e : out.events) (void)in->events.try_send(std::move(e));
  for (auto& job : out.promotions) weftline_async::spawn(in->executor, promotion_worker(in, std::move(job)));
  for (auto& job : out.checkpoints) weftline_async::spawn(in->executor, checkpoint_worker(in, std::move(job)));
  for (auto& job : out.hashes) weftline_async::spawn(in->executor, hashing_worker(in, std::move(job)));
}

// ---- the loops ----

boost::asio::awaitable<void> work_loop(weftline_async::Receiver<Work> items, std::weak_ptr<Inner> weak) {
  for (;;) {
    auto item = co_await items.recv();
    if (!item) co_return;
    auto in = weak.lock();
    if (!in) co_return;
    if (std::holds_alternative<Kick>(*item)) {
      auto aw29 = with_sender(in, [](Sender& s) -> TResult<std::vector<TransferIdBytes>> { return s.ready_to_send(); });
      auto ids = co_await std::move(aw29);
      if (ids) {
        for (const auto& tid : *ids) weftline_async::spawn(in->executor, data_worker(in, tid));
      }
    } else {
      auto aw30 = outbound_pump(in, std::move(std::get<Out>(*item)));
      co_await std::move(aw30);
    }
  }
}

// True when the side's poll would find nothing, seen without waiting: a side whose lock is
// busy, or that is poisoned, is polled as usual.
template <typename T>
bool seen_idle(Side<T>& side) {
  std::unique_lock lock(side.mutex, std::try_to_lock);
  return lock.owns_lock() && !side.poisoned && side.value.idle();
}

boost::asio::awaitable<void> tick_loop(std::weak_ptr<Inner> weak, std::shared_ptr<weftline_async::Clock> clock,
                                       Limits limits, std::shared_ptr<weftline_async::Notify> stirred) {
  auto last_space = clock->now();
  auto last_retention = last_space;
  bool resting = false;
  for (;;) {
    if (resting) {
      // Both sides were idle, and idle stays idle until an operation runs: nothing is due
      // before the next space or retention pass unless one is stirred. The wake-ups of a
      // 250-ms timer alone would cost an idle engine tens of ms of CPU a minute.
      const auto due = std::min(last_space + limits.recheck_space, last_retention + limits.retention);
      auto aw_rest = weftline_async::select(weftline_async::on_notify(*stirred), weftline_async::on_deadline(*clock, due));
      const auto woke = co_await std::move(aw_rest);
      resting = false;
      if (woke.index() == 0) {
        if (weak.expired()) co_return;  // the engine's end stirs it too
        continue;                       // back to the 250-ms cadence
      }
    } else {
      co_await clock->sleep_for(limits.tick);
    }
    auto in = weak.lock();
    if (!in) co_return;
    const Instant now = clock->now();
    // An idle engine's tick stays on this thread: each trip to the blocking pool and each
    // queued empty `Out` wakes a thread.
    const bool idle = seen_idle(in->receiver) && seen_idle(in->sender);
    if (!idle) {
      auto aw31 = with_receiver(in, [now](Receiver& rc) { return rc.poll(now); });
      if (auto r = co_await std::move(aw31)) in->submit(std::move(*r));
      auto aw32 = with_sender(in, [now](Sender& s) { return s.poll(now); });
      if (auto r = co_await std::move(aw32)) in->submit(std::move(*r));
    }
    if (now - last_space >= limits.recheck_space) {
      last_space = now;
      auto aw33 = with_receiver(in, [](Receiver& rc) { return rc.recheck_space(); });
      if (auto r = co_await std::move(aw33)) {
        in->submit(std::move(*r));
      }
    }
    if (now - last_retention >= limits.retention) {
      // Set before the passes, so a failed pass waits another interval.
      last_retention = now;
      auto aw34 = with_receiver(in, [](Receiver& rc) { return rc.retention(); });
      (void)co_await std::move(aw34);
      auto aw35 = with_sender(in, [](Sender& s) { return s.retention(); });
      (void)co_await std::move(aw35);
    }
    // Rest only when idle now, after this tick's own passes (which stir it too); the permit is
    // taken first, so an operation that ends after the look below still wakes the rest.
    if (idle) {
      (void)stirred->try_notified();
      resting = seen_idle(in->receiver) && seen_idle(in->sender);
      // No transfer runs: the chunk buffers kept for the next chunk go back to the system.
      if (resting) weftline_protocol::chunk_pool::release();
    }
  }
}

// ---- inbound messages ----

model::SessionLimits limits_of(const hub::AgreedLimits& a) {
  return model::SessionLimits{a.max_frame_payload, a.max_concurrent_transfers, a.transfer_window, a.resume};
}

boost::asio::awaitable<TResult<Out>> status_answer(InnerPtr in, const std::string& peer, TransferIdBytes tid) {
  auto aw36 = with_receiver(in, [peer, tid](Receiver& r) { return r.status(peer, tid); });
  auto rs = co_await std::move(aw36);
  if (!rs) co_return std::unexpected(std::move(rs.error()));
  msg::TransferReport answer{tid, msg::TransferReport::Detail{0, std::nullopt}};
  if (rs->code != 0) {
    answer.detail = msg::TransferReport::Detail{rs->code, rs->offset};
  } else {
    auto aw37 = with_sender(in, [peer, tid](Sender& s) { return s.status(peer, tid); });
    auto ss = co_await std::move(aw37);
    if (!ss) co_return std::unexpected(std::move(ss.error()));
    if (ss->code) answer.detail = msg::TransferReport::Detail{*ss->code, ss->offset};
  }
  Out out;
  out.control(peer, msg::Message(std::move(answer)));
  co_return out;
}

boost::asio::awaitable<void> on_message(InnerPtr in, hub::event::Inbound ev) {
  const Instant now = in->clock->now();
  const std::string peer = ev.peer;
  const std::uint64_t session = ev.session;
  const std::uint32_t stream = ev.stream;
  const bool end_of_stream = (ev.flag & 1U) != 0;
  auto& m = ev.message;

  if (ev.note == weftline_protocol::stream::Received::Stale) {
    // A late message on a closed stream: only the receiver's final answer still matters.
    if (const auto* done = m.get<msg::TransferDone>(); done && end_of_stream) {
      const auto tid = done->transfer_id;
      auto aw38 = with_sender(in, [now, peer, tid](Sender& s) { return s.on_fin(now, peer, tid); });
      auto r = co_await std::move(aw38);
      if (r) in->submit(std::move(*r));
    }
    co_return;
  }

  TResult<Out> result = Out{};
  if (const auto* err = m.get<msg::ErrorReport>()) {
    if (stream != 0) {
      const auto code = err->code;
      auto aw39 = with_sender(in, [now, peer, session, stream, code](Sender& s) {
        return s.on_stream_error(now, peer, StreamRoute{session, stream}, code);
      });
      result = co_await std::move(aw39);
    }
  } else if (auto* open = m.get<msg::TransferOpen>()) {
    const auto tid = open->transfer_id;
    auto aw40 = with_receiver(in, [now, peer, session, stream, o = std::move(*open)](Receiver& r) {
      return r.on_open(now, peer, session, stream, o);
    });
    result = co_await std::move(aw40);
    auto aw41 = abort_stream(in, std::move(result), session, stream, tid);
    result = co_await std::move(aw41);
  } else if (const auto* ans = m.get<msg::TransferAnswer>()) {
    const auto tid = ans->transfer_id;
    const auto offset = ans->acked_offset;
    auto aw42 = with_sender(in, [now, peer, session, stream, tid, offset](Sender& s) {
      return s.on_ack(now, peer, StreamRoute{session, stream}, tid, offset);
    });
    result = co_await std::move(aw42);
    in->submit(Kick{});
  } else if (auto* data = m.get<msg::TransferData>()) {
    auto aw43 = receive_chunk(in, now, session, stream, std::move(*data));
    result = co_await std::move(aw43);
    auto aw44 = abort_stream(in, std::move(result), session, stream, std::nullopt);
    result = co_await std::move(aw44);
  } else if (const auto* done = m.get<msg::TransferDone>()) {
    const auto tid = done->transfer_id;
    if (end_of_stream) {
      auto aw45 = with_sender(in, [now, peer, tid](Sender& s) { return s.on_fin(now, peer, tid); });
      result = co_await std::move(aw45);
    } else {
      auto aw46 = with_receiver(in, [session, stream, tid](Receiver& r) { return r.on_fin(session, stream, tid); });
      result = co_await std::move(aw46);
      auto aw47 = abort_stream(in, std::move(result), session, stream, tid);
      result = co_await std::move(aw47);
    }
  } else if (const auto* cancel = m.get<msg::TransferCancel>()) {
    const auto key = stream_key(session, stream);
    const auto tid = cancel->transfer_id;
    const auto code = cancel->reason;
    auto aw48 =
        with_sender(in, [now, peer, key, tid, code](Sender& s) { return s.on_cancel(now, peer, key, tid, code); });
    auto first = co_await std::move(aw48);
    auto aw49 = with_receiver(
        in, [peer, key, c = msg::TransferCancel(*cancel)](Receiver& r) { return r.on_cancel(peer, key, c); });
    auto second = co_await std::move(aw49);
    result = merge(std::move(first), std::move(second));
  } else if (const auto* report = m.get<msg::TransferReport>()) {
    if (!report->detail) {
      auto aw50 = status_answer(in, peer, report->transfer_id);
      result = co_await std::move(aw50);
    }
  } else if (const auto* ready = m.get<msg::TransferReady>()) {
    const auto tid = ready->transfer_id;
    auto aw51 = with_sender(in, [now, peer, tid](Sender& s) { return s.on_ready(now, peer, tid); });
    result = co_await std::move(aw51);
    in->submit(Kick{});
  } else if (const auto* pause = m.get<msg::TransferPause>()) {
    const auto key = stream_key(session, stream);
    const auto tid = pause->transfer_id;
    auto aw52 = with_sender(in, [now, peer, key, tid](Sender& s) { return s.on_pause(now, peer, key, tid); });
    auto first = co_await std::move(aw52);
    auto aw53 = with_receiver(in, [peer, key, tid](Receiver& r) { return r.on_pause(peer, key, tid); });
    auto second = co_await std::move(aw53);
    result = merge(std::move(first), std::move(second));
  }
  if (result) in->submit(std::move(*result));
}

// Received chunks that were waiting together, in one blocking task, one after another as
// `on_message` takes them one at a time: each is written and handed on before the next, a failed
// one aborts its stream and the rest go on. One trip to the pool and back for the lot, where
// one each woke a pool thread and then this task again.
boost::asio::awaitable<void> receive_chunks(InnerPtr in, std::vector<hub::event::Inbound> chunks) {
  auto pool = in->blocking;
  auto aw = weftline_async::spawn_blocking(pool, [in = std::move(in), c = std::move(chunks)]() mutable {
    for (auto& ev : c) {
      auto* data = ev.message.get<msg::TransferData>();
      // A late chunk on a closed stream is nobody's.
      if (data == nullptr || ev.note == weftline_protocol::stream::Received::Stale) continue;
      const auto session = ev.session;
      const auto stream = ev.stream;
      TResult<Out> r = std::unexpected(join_failed());
      try {
        r = take_chunk(*in, in->clock->now(), session, stream, std::move(*data));
      } catch (...) {  // as a failed blocking task: the side is poisoned, the stream aborted
      }
      if (!r) {
        auto abort = [&](Receiver& rc) { return lift(rc.abort_stream(session, stream, std::nullopt)); };
        try {
          r = run_locked(in->receiver, "receiver", abort);
        } catch (...) {
          continue;
        }
      }
      if (r) in->submit(std::move(*r));
    }
  });
  (void)co_await std::move(aw);
}

}  // namespace

std::size_t hash_threads(const Limits& limits, std::size_t cores, std::size_t hashing_now) {
  if (limits.hash_threads != 0) return limits.hash_threads;
  return std::clamp<std::size_t>(cores / std::max<std::size_t>(hashing_now, 1), 1, 4);
}

// ---- the hub's resynchronisation seam ----

boost::asio::awaitable<std::optional<hub::ResyncPlan>> Inner::resync_plan(std::string peer,
                                                                          std::set<hub::TransferId> open,
                                                                          hub::Now now) {
  auto in = self.lock();
  if (!in) co_return std::nullopt;
  {
    std::lock_guard lock(busy_mutex);
    busy[peer] = open;
  }
  auto aw54 = with_sender(in, [now = now.mono, peer, open](Sender& s) { return s.resync_plan(now, peer, open); });
  auto plan = co_await std::move(aw54);
  if (!plan) co_return hub::ResyncPlan{};
  co_return hub::ResyncPlan{std::move(plan->offers), std::move(plan->cancels), {}};
}

boost::asio::awaitable<void> Inner::submit_pending() {
  auto in = self.lock();
  if (!in) co_return;
  auto aw55 = with_sender(in, [](Sender& s) -> TResult<Out> { return s.take_pending(); });
  auto pending = co_await std::move(aw55);
  if (pending) submit(std::move(*pending));
}

boost::asio::awaitable<std::optional<std::vector<hub::TransferId>>> Inner::ready_for_resync(std::string peer) {
  auto in = self.lock();
  if (!in) co_return std::nullopt;
  std::set<TransferIdBytes> leave_out;
  {
    std::lock_guard lock(busy_mutex);
    if (auto it = busy.find(peer); it != busy.end()) {
      leave_out = std::move(it->second);
      busy.erase(it);
    }
  }
  auto aw56 = with_receiver(in, [peer, leave_out](Receiver& r) { return r.ready_for_resync(peer, leave_out); });
  auto ids = co_await std::move(aw56);
  if (!ids) co_return std::vector<hub::TransferId>{};
  co_return std::move(*ids);
}

// ---- TransferEngine ----

TResult<Out> merge(TResult<Out> first, TResult<Out> second) {
  if (!first) return first;
  if (!second) return second;
  first->merge(std::move(*second));
  return first;
}

std::pair<TransferEngine, TransferEngine::Events> TransferEngine::start_with(StartParams p) {
  auto [work_tx, work_rx] = weftline_async::unbounded_channel<Work>();
  auto [event_tx, event_rx] = weftline_async::unbounded_channel<model::TransferEvent>();
  Receiver rc(p.shared, p.receiver_rules, p.free_space, p.receiver_limits);
  rc.owns_received_files = p.owns_received_files;
  Sender sd = Sender::with_rules(Sender(p.shared, p.sender_limits), sender::Rules{p.outgoing_dir, p.volatile_sources});
  auto inner = std::make_shared<Inner>(p, std::move(rc), std::move(sd), std::move(work_tx), std::move(event_tx));
  inner->self = inner;
  auto stirred = std::make_shared<weftline_async::Notify>();
  inner->receiver.stirred = stirred;
  inner->sender.stirred = stirred;
  auto changed = std::make_shared<weftline_async::Notify>();
  inner->receiver.changed = changed;
  inner->sender.changed = changed;
  inner->receiver.durability = p.shared.durability;
  inner->sender.durability = p.shared.durability;
  std::weak_ptr<Inner> weak = inner;
  weftline_async::spawn(p.executor, work_loop(std::move(work_rx), weak));
  weftline_async::spawn(p.executor, tick_loop(weak, p.clock, p.limits, stirred));
  return {TransferEngine(std::move(inner)), std::move(event_rx)};
}

std::weak_ptr<hub::ResyncSource> TransferEngine::resync_source() const {
  return std::weak_ptr<hub::ResyncSource>(std::static_pointer_cast<hub::ResyncSource>(inner_));
}

void TransferEngine::submit(Work w) const { inner_->submit(std::move(w)); }

boost::asio::awaitable<TResult<void>> TransferEngine::with_receiver_for_testing(
    std::function<void(Receiver&)> f) const {
  auto aw57 = with_receiver(inner_, [f = std::move(f)](Receiver& r) -> TResult<void> {
    f(r);
    return {};
  });
  co_return co_await std::move(aw57);
}

std::uint64_t TransferEngine::revision() const { return inner_->revision ? inner_->revision->load() : 0; }

std::shared_ptr<weftline_async::Notify> TransferEngine::row_changes() const { return inner_->sender.changed; }

boost::asio::awaitable<void> TransferEngine::on_hub_event(hub::AppEvent event) const {
  auto in = inner_;
  if (auto* up = std::get_if<hub::event::SessionUp>(&event)) {
    const Instant now = in->clock->now();
    const auto limits = limits_of(up->info.limits);
    const auto session = up->session;
    const std::string peer = up->peer;
    auto aw58 = with_receiver(in, [session, limits](Receiver& r) -> TResult<void> {
      r.on_session_up(session, limits);
      return {};
    });
    (void)co_await std::move(aw58);
    auto aw59 = with_sender(in, [now, peer, session, limits](Sender& s) {
      s.on_session_up(peer, session, limits);
      return s.on_resynced(now, peer);
    });
    auto r = co_await std::move(aw59);
    if (r) in->submit(std::move(*r));
  } else if (auto* down = std::get_if<hub::event::SessionDown>(&event)) {
    const auto session = down->session;
    auto aw60 = with_receiver(in, [session](Receiver& rc) { return rc.on_session_down(session); });
    auto r = co_await std::move(aw60);
    if (r) in->submit(std::move(*r));
    auto aw61 = with_sender(in, [peer = down->peer, session, open = down->open_transfers](Sender& s) {
      return s.on_session_down(peer, session, open);
    });
    (void)co_await std::move(aw61);
  } else if (auto* inbound = std::get_if<hub::event::Inbound>(&event)) {
    auto aw62 = on_message(in, std::move(*inbound));
    co_await std::move(aw62);
  }
}

boost::asio::awaitable<void> TransferEngine::on_chunks(std::vector<hub::event::Inbound> chunks) const {
  auto aw = receive_chunks(inner_, std::move(chunks));
  co_await std::move(aw);
}

boost::asio::awaitable<TResult<TransferIdBytes>> TransferEngine::add_file(std::string peer,
                                                                          std::filesystem::path p) const {
  auto in = inner_;
  auto pool = in->blocking;
  auto aw63 = weftline_async::spawn_blocking(
      pool, [in = std::move(in), peer = std::move(peer), p = std::move(p)]() mutable -> TResult<TransferIdBytes> {
        auto op = [&](Sender& s) { return s.add_file(peer, p); };
        auto r = run_locked(in->sender, "sender", op);
        if (!r) return std::unexpected(std::move(r.error()));
        in->submit(std::move(r->second));
        return r->first;
      });
  auto joined = co_await std::move(aw63);
  if (!joined) co_return std::unexpected(join_failed());
  co_return std::move(*joined);
}

boost::asio::awaitable<TResult<void>> TransferEngine::accept(std::string peer, TransferIdBytes tid,
                                                             std::optional<std::filesystem::path> destination) const {
  auto aw64 = step_submit(inner_, &Inner::receiver, "receiver",
                          [peer = std::move(peer), tid, d = std::move(destination)](Receiver& r) mutable {
                            return r.accept(peer, tid, std::move(d));
                          });
  co_return co_await std::move(aw64);
}

boost::asio::awaitable<TResult<void>> TransferEngine::pause(Direction d, std::string peer, TransferIdBytes tid) const {
  if (d == Direction::Incoming) {
    auto aw65 = step_submit(inner_, &Inner::receiver, "receiver",
                            [peer = std::move(peer), tid](Receiver& r) { return r.user_pause(peer, tid); });
    co_return co_await std::move(aw65);
  }
  const Instant now = inner_->clock->now();
  auto aw66 = step_submit(inner_, &Inner::sender, "sender", [now, tid](Sender& s) { return s.user_pause(now, tid); });
  co_return co_await std::move(aw66);
}

boost::asio::awaitable<TResult<void>> TransferEngine::resume(Direction d, std::string peer, TransferIdBytes tid) const {
  const Instant now = inner_->clock->now();
  if (d == Direction::Incoming) {
    auto aw67 = step_submit(inner_, &Inner::receiver, "receiver",
                            [peer = std::move(peer), tid](Receiver& r) { return r.user_resume(peer, tid); });
    co_return co_await std::move(aw67);
  }
  auto aw68 = step_submit(inner_, &Inner::sender, "sender", [now, tid](Sender& s) { return s.user_resume(now, tid); });
  co_return co_await std::move(aw68);
}

boost::asio::awaitable<TResult<void>> TransferEngine::cancel(Direction d, std::string peer, TransferIdBytes tid) const {
  const Instant now = inner_->clock->now();
  if (d == Direction::Incoming) {
    auto aw69 = step_submit(inner_, &Inner::receiver, "receiver",
                            [peer = std::move(peer), tid](Receiver& r) { return r.user_cancel(peer, tid); });
    co_return co_await std::move(aw69);
  }
  auto aw70 = step_submit(inner_, &Inner::sender, "sender", [now, tid](Sender& s) { return s.user_cancel(now, tid); });
  co_return co_await std::move(aw70);
}

boost::asio::awaitable<TResult<void>> TransferEngine::set_receiver_rules(receiver::Rules rules) const {
  auto aw71 = with_receiver(inner_, [rules = std::move(rules)](Receiver& r) mutable -> TResult<void> {
    r.set_rules(std::move(rules));
    return {};
  });
  co_return co_await std::move(aw71);
}

boost::asio::awaitable<TResult<std::optional<model::Incoming>>> TransferEngine::incoming(std::string peer,
                                                                                         TransferIdBytes tid) const {
  auto aw72 = with_receiver(inner_, [peer = std::move(peer), tid](Receiver& r) { return r.get(peer, tid); });
  co_return co_await std::move(aw72);
}

boost::asio::awaitable<TResult<std::optional<model::Outgoing>>> TransferEngine::outgoing(TransferIdBytes tid) const {
  auto aw73 = with_sender(inner_, [tid](Sender& s) { return s.row(tid); });
  co_return co_await std::move(aw73);
}

boost::asio::awaitable<TResult<std::vector<model::Incoming>>> TransferEngine::incoming_page(rows::PageQuery q) const {
  q.side = static_cast<std::uint8_t>(Direction::Incoming);
  auto aw74 = with_receiver(inner_, [q = std::move(q)](Receiver& r) { return r.page(q); });
  co_return co_await std::move(aw74);
}

boost::asio::awaitable<TResult<std::vector<model::Outgoing>>> TransferEngine::outgoing_page(rows::PageQuery q) const {
  q.side = static_cast<std::uint8_t>(Direction::Outgoing);
  auto aw75 = with_sender(inner_, [q = std::move(q)](Sender& s) { return s.page(q); });
  co_return co_await std::move(aw75);
}

namespace {
rows::PageQuery everything() {
  rows::PageQuery q;
  q.limit = std::numeric_limits<std::uint64_t>::max();
  q.all = true;
  return q;
}
}  // namespace

boost::asio::awaitable<TResult<std::vector<model::Incoming>>> TransferEngine::all_incoming() const {
  auto aw76 = incoming_page(everything());
  co_return co_await std::move(aw76);
}

boost::asio::awaitable<TResult<std::vector<model::Outgoing>>> TransferEngine::all_outgoing() const {
  auto aw77 = outgoing_page(everything());
  co_return co_await std::move(aw77);
}

boost::asio::awaitable<TResult<std::vector<model::Incoming>>> TransferEngine::active_incoming() const {
  auto aw78 = with_receiver(inner_, [](Receiver& r) { return r.list_active(); });
  co_return co_await std::move(aw78);
}

boost::asio::awaitable<TResult<std::vector<model::Outgoing>>> TransferEngine::active_outgoing() const {
  auto aw79 = with_sender(inner_, [](Sender& s) { return s.list_active(); });
  co_return co_await std::move(aw79);
}

TResult<std::uint64_t> TransferEngine::count_active_here() const {
  try {
    auto count_in = [](Receiver& r) { return r.count_active(); };
    auto incoming = run_locked(inner_->receiver, "receiver", count_in);
    if (!incoming) return incoming;
    auto count_out = [](Sender& s) { return s.count_active(); };
    auto outgoing = run_locked(inner_->sender, "sender", count_out);
    if (!outgoing) return outgoing;
    return *incoming + *outgoing;
  } catch (...) {
    return std::unexpected(join_failed());
  }
}

boost::asio::awaitable<TResult<TransferEngine::Pages>> TransferEngine::pages(
    std::optional<rows::PageQuery> incoming, std::optional<rows::PageQuery> outgoing) const {
  if (incoming) incoming->side = static_cast<std::uint8_t>(Direction::Incoming);
  if (outgoing) outgoing->side = static_cast<std::uint8_t>(Direction::Outgoing);
  auto pool = inner_->blocking;
  auto aw = weftline_async::spawn_blocking(
      pool, [in = inner_, qi = std::move(incoming), qo = std::move(outgoing)]() -> TResult<Pages> {
        Pages out;
        if (qi) {
          auto read_in = [&qi](Receiver& r) { return r.page(*qi); };
          auto rows = run_locked(in->receiver, "receiver", read_in);
          if (!rows) return std::unexpected(std::move(rows.error()));
          out.incoming = std::move(*rows);
        }
        if (qo) {
          auto read_out = [&qo](Sender& s) { return s.page(*qo); };
          auto rows = run_locked(in->sender, "sender", read_out);
          if (!rows) return std::unexpected(std::move(rows.error()));
          out.outgoing = std::move(*rows);
        }
        return out;
      });
  auto joined = co_await std::move(aw);
  if (!joined) co_return std::unexpected(join_failed());
  co_return std::move(*joined);
}

boost::asio::awaitable<TResult<void>> TransferEngine::recover() const {
  auto in = inner_;
  auto aw80 = with_receiver(in, [](Receiver& rc) { return rc.recover(); });
  auto r = co_await std::move(aw80);
  if (!r) co_return std::unexpected(std::move(r.error()));
  in->submit(std::move(*r));
  auto aw81 = with_sender(in, [](Sender& sd) { return sd.recover(); });
  auto s = co_await std::move(aw81);
  if (!s) co_return std::unexpected(std::move(s.error()));
  in->submit(std::move(*s));
  auto aw82 = with_receiver(in, [](Receiver& rc) { return rc.retention(); });
  if (auto rr = co_await std::move(aw82); !rr) {
    co_return std::unexpected(std::move(rr.error()));
  }
  auto aw83 = with_sender(in, [](Sender& sd) { return sd.retention(); });
  co_return co_await std::move(aw83);
}

boost::asio::awaitable<hub::ResyncPlan> TransferEngine::resync(std::string peer, std::set<TransferIdBytes> busy) const {
  auto aw84 = inner_->resync_plan(peer, std::move(busy), hub::Now{.mono = inner_->clock->now()});
  auto plan = co_await std::move(aw84);
  auto aw85 = inner_->submit_pending();
  co_await std::move(aw85);
  auto aw86 = inner_->ready_for_resync(peer);
  auto ready = co_await std::move(aw86);
  hub::ResyncPlan out = plan ? std::move(*plan) : hub::ResyncPlan{};
  if (ready) out.ids = std::move(*ready);
  co_return out;
}

}  // namespace weftline_core::transfer::engine
