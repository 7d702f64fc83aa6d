// The hub task: commands, pump input and timers, one at a time; sessions, attempts, the
// duplicate arbiters and the session-start work all live here and are touched by this task
// alone.
#include "weftline_core/session/hub.hpp"

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <deque>
#include <map>
#include <unordered_map>
#include <unordered_set>

#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_core/session/attempts.hpp"
#include "weftline_core/session/duplicates.hpp"
#include "weftline_log/log.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::session::hub {

namespace asio = boost::asio;
namespace msg = weftline_protocol::message;
using channel::PumpCmd;
using channel::PumpEvent;
using machine::Machine;
using machine::Outputs;
using weftline_async::Receiver;
using weftline_async::Sender;

// Takes both clocks at once: the monotonic one drives deadlines, the wall clock gives milliseconds
// since the epoch for storing. A wall time at or before the epoch leaves wall_ms at its default.
// For 1.5 s after the epoch, secs is 1 and the rest 500,000,000 ns, so ms is 500 and the result
// 1500.
Now tick(const weftline_async::Clock& clock, const WallClock& wall) {
  Now n;
  n.mono = clock.now();
  const auto since = wall().time_since_epoch();
  if (since.count() > 0) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    const auto s = static_cast<std::uint64_t>(secs.count());
    const auto ms = static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
    // Compared before multiplying, because s * 1000 + ms could wrap around; the bound is exact,
    // and anything above it is held at UINT64_MAX.
    n.wall_ms = s > (UINT64_MAX - ms) / 1000 ? UINT64_MAX : s * 1000 + ms;
  }
  return n;
}

namespace {

constexpr std::uint32_t kLimitExceeded = 6;
// Used in both directions: the hub closes with this code when it does not accept a peer, and
// remove_session looks for it in the end cause to learn that the peer refused this device.
constexpr std::uint32_t kPeerNotTrusted = 101;
constexpr std::uint32_t kStorageFailure = 302;

template <typename T>
void answer(std::optional<weftline_async::OneshotSender<T>>& r, T v) {
  // An empty sender means that nobody asked for an answer. The result of send is dropped, as a
  // caller that stopped waiting is no concern of the hub.
  if (r) (void)r->send(std::move(v));
}

// An entry per attached channel.
struct Entry {
  std::uint64_t key = 0;
  // Set for a dialed channel until on_established finishes the attempt and clears it. If the
  // session ends earlier, remove_session finishes it instead, so the peer does not stay claimed by
  // a dead attempt.
  std::optional<std::uint64_t> attempt;
  Machine machine;
  std::string peer;
  weftline_protocol::frame::FrameDecoder decoder{65'536};
  // The first reason recorded normally stands: close_entry and handle_input fill it just when it
  // is empty. The exception is queue_frame, which overwrites it when a frame cannot be sent. Empty
  // at removal, it is read as the peer having closed.
  std::optional<EndCause> cause;
  Sender<PumpCmd> pump;
  Key remote_static{};
  bool initiator = false;
  bool relayed = false;
  // Called once when the session is established and then cleared. A session that ends before that
  // drops it uncalled.
  channel::Guard guard;
  // Turns true after the store has confirmed the peer, not when the channel is attached. It
  // decides whether the end is reported as SessionDown or AttemptFailed.
  bool established = false;
};

// One handler runs to its end before the next begins, so state changes between two awaits come
// from the handler's own calls. Closing a session marks its machine and instructs its pump; the
// entry itself stays in sessions_ until the pump's Finished event brings it to remove_session.
// Code that walks sessions_ therefore meets closing sessions too.
class Hub {
 public:
  Hub(HubConfig config, Receiver<Cmd> commands, Receiver<PumpEvent> input, Sender<PumpEvent> input_tx,
      Sender<AppEvent> events)
      : cfg_(std::move(config)),
        commands_(std::move(commands)),
        input_(std::move(input)),
        input_tx_(std::move(input_tx)),
        events_(std::move(events)) {}

  asio::awaitable<void> run();

 private:
  // main loop pieces
  std::optional<Instant> next_deadline() const;
  asio::awaitable<bool> handle_command(Cmd c);
  asio::awaitable<void> handle_input(PumpEvent ev);
  asio::awaitable<void> frame_loop(std::uint64_t key, std::vector<weftline_protocol::secret::SecretBytes> pieces);
  // Hands on every whole frame buffered for the session; false once it is gone or closed, or
  // after a frame error.
  asio::awaitable<bool> take_frames(std::uint64_t key);
  asio::awaitable<void> remove_session(std::uint64_t key);
  asio::awaitable<void> timer_pass();
  asio::awaitable<void> drain_evaluations();

  // state operations
  Entry* find(std::uint64_t key) {
    auto it = sessions_.find(key);
    return it == sessions_.end() ? nullptr : &it->second;
  }
  Now now() const { return tick(*cfg_.clock, cfg_.wall); }
  // Orderly close with an error report to the peer. A session that is already closed is left
  // alone, so no second report goes out.
  void begin_close(std::uint64_t key, std::uint32_t code);
  void drop_dead(std::uint64_t key);
  std::uint8_t send_on(std::uint64_t key, std::uint32_t stream, Message m);
  void send_on_stream(std::uint64_t key, std::uint32_t stream, std::uint8_t flag, Message m, ByteReply reply);
  std::uint8_t queue_frame(std::uint64_t key, machine::Send s, std::optional<ByteReply> reply);
  void close_entry(std::uint64_t key, const machine::Closed& c);
  void refuse_channel(std::uint64_t key, ByteStream stream, Channel ch, std::uint32_t code);
  void drop_cancel_senders(const std::vector<std::uint64_t>& ids);
  std::optional<std::uint64_t> session_for(const std::string& peer) const;
  std::set<TransferId> open_transfer_ids(const std::string& peer) const;
  std::expected<std::pair<std::uint64_t, std::uint32_t>, HubError> open_transfer(const std::string& peer,
                                                                                 TransferOpen offer);
  asio::awaitable<void> emit(AppEvent ev);

  // outputs and bookkeeping
  asio::awaitable<void> process_outputs(std::uint64_t key, Outputs outputs);
  asio::awaitable<void> on_established(std::uint64_t key, SessionInfo info);
  asio::awaitable<void> on_deliver(std::uint64_t key, machine::Deliver d);

  // attempts and attaching
  asio::awaitable<void> begin_attempt(cmd::BeginAttempt c);
  asio::awaitable<void> attach(cmd::Attach c);
  void attempt_ended(const cmd::AttemptEnded& c);
  bool busy(const std::string& peer) const;

  // duplicates and session-start work
  asio::awaitable<void> refresh_peer(const std::string& peer);
  asio::awaitable<void> session_start(const std::string& peer, std::uint64_t key);
  asio::awaitable<void> send_secrets_update(const std::string& peer, std::uint64_t key);
  void evaluate_later(const std::string& peer) { pending_eval_.push_back(peer); }

  HubConfig cfg_;
  Receiver<Cmd> commands_;
  Receiver<PumpEvent> input_;
  Sender<PumpEvent> input_tx_;
  Sender<AppEvent> events_;
  asio::any_io_executor ex_;

  // Includes sessions that are closing or not yet established. Use peers_ to ask what is live.
  std::map<std::uint64_t, Entry> sessions_;
  // An arbiter is created with the peer's first established session and dropped by refresh_peer
  // once its last session is removed.
  std::unordered_map<std::string, duplicates::Arbiter> peers_;
  attempts::Attempts attempts_;
  // Nothing is sent on these channels. Erasing a sender is the signal: it ends the wait on the
  // ticket's receiver in run_initiator, which then gives up its dial.
  std::unordered_map<std::uint64_t, Sender<std::monostate>> cancel_senders_;
  // The session each peer was last served on. refresh_peer compares it with the arbiter's present
  // choice to see whether the session-start work is due again.
  std::unordered_map<std::string, std::uint64_t> preferred_;
  // Peers whose session-start work must run again even if their preferred session stays the same.
  // refresh_peer consumes the marker.
  std::unordered_set<std::string> resync_markers_;
  // Peers to re-examine once the current handler is done. A name may be queued twice; the second
  // pass then finds the marker gone and the preferred session unchanged, and starts nothing again.
  std::deque<std::string> pending_eval_;
  // Numbers refused channels as well, so keys of entries in sessions_ can have gaps.
  std::uint64_t next_key_ = 0;
  // Set by the first event that could not be delivered. From then on emit returns at once and the
  // hub goes on without a listener.
  bool events_closed_ = false;
};

// ---- main loop ----

asio::awaitable<void> Hub::run() {
  // Pumps run beside the hub, not on its strand: each session's sealing and opening then
  // proceed in parallel with the hub's own work and with other sessions.
  auto own = co_await asio::this_coro::executor;
  ex_ = weftline_async::root_executor(own);
  for (;;) {
    // Worked out afresh on each turn, since any handler may have added a session or moved a time
    // limit.
    const auto deadline = next_deadline();
    bool stop = false;
    if (deadline) {
      auto r = co_await weftline_async::select(weftline_async::on_recv(commands_), weftline_async::on_recv(input_),
                                               weftline_async::on_deadline(*cfg_.clock, *deadline));
      if (r.index() == 0) {
        auto& c = std::get<0>(r);
        // A closed command channel ends the hub in the same way as the shutdown command.
        if (!c) {
          stop = true;
        } else {
          auto w = handle_command(std::move(*c));
          stop = !(co_await std::move(w));
        }
      } else if (r.index() == 1) {
        if (auto& ev = std::get<1>(r)) {
          auto w = handle_input(std::move(*ev));
          co_await std::move(w);
        }
      } else {
        co_await timer_pass();
      }
    } else {
      auto r = co_await weftline_async::select(weftline_async::on_recv(commands_), weftline_async::on_recv(input_));
      if (r.index() == 0) {
        auto& c = std::get<0>(r);
        if (!c) {
          stop = true;
        } else {
          auto w = handle_command(std::move(*c));
          stop = !(co_await std::move(w));
        }
      } else if (auto& ev = std::get<1>(r)) {
        auto w = handle_input(std::move(*ev));
        co_await std::move(w);
      }
    }
    if (stop) break;
    // Runs after the handler has finished rather than inside it, so duplicates are judged and
    // sessions closed when a batch of frames or outputs has been fully worked through.
    co_await drain_evaluations();
  }
  // Shutdown: every pump closes gracefully; no further events.
  for (auto& [key, e] : sessions_) (void)e.pump.try_send(PumpCmd::close());
}

// Earliest limit of all machines and arbiters, or nullopt when none is pending, in which case run
// waits on its channels without a timer.
std::optional<Instant> Hub::next_deadline() const {
  std::optional<Instant> d;
  auto consider = [&](std::optional<Instant> t) {
    if (t && (!d || *t < *d)) d = t;
  };
  for (const auto& [key, e] : sessions_) consider(e.machine.next_deadline());
  for (const auto& [peer, a] : peers_) consider(a.next_deadline());
  return d;
}

asio::awaitable<void> Hub::drain_evaluations() {
  while (!pending_eval_.empty()) {
    // Taken out and popped before the await, so no reference into the queue is held while
    // refresh_peer runs.
    std::string peer = std::move(pending_eval_.front());
    pending_eval_.pop_front();
    co_await refresh_peer(peer);
  }
}

asio::awaitable<bool> Hub::handle_command(Cmd c) {
  // The case numbers follow the order of the alternatives in Cmd. Reordering them there without
  // changing this switch makes std::get throw, as the index and the named type no longer agree.
  // The return value is false for shutdown alone.
  switch (c.index()) {
    case 0: {
      auto w = begin_attempt(std::move(std::get<cmd::BeginAttempt>(c)));
      co_await std::move(w);
      break;
    }
    case 1: {
      auto w = attach(std::move(std::get<cmd::Attach>(c)));
      co_await std::move(w);
      break;
    }
    case 2:
      attempt_ended(std::get<cmd::AttemptEnded>(c));
      break;
    case 3: {
      auto& s = std::get<cmd::Send>(c);
      auto key = session_for(s.peer);
      (void)s.reply.send(key ? send_on(*key, 0, std::move(s.message)) : kNoLiveSession);
      break;
    }
    case 4: {
      auto& s = std::get<cmd::SendOnSession>(c);
      send_on_stream(s.session, s.stream, s.flag, std::move(s.message), std::move(s.reply));
      break;
    }
    case 5: {
      auto& o = std::get<cmd::OpenTransfer>(c);
      (void)o.reply.send(open_transfer(o.peer, std::move(o.offer)));
      break;
    }
    case 6: {
      auto& s = std::get<cmd::SecretsChanged>(c);
      // With no session to send on, nothing is done here: session_start asks the store for the
      // owed update when the peer next gets a preferred session.
      if (auto key = session_for(s.peer)) co_await send_secrets_update(s.peer, *key);
      break;
    }
    case 7: {
      auto& r = std::get<cmd::Resync>(c);
      // A peer without an arbiter has no established session, and its next one gets the
      // session-start work anyway, so the request can be dropped.
      if (peers_.contains(r.peer)) {
        resync_markers_.insert(r.peer);
        evaluate_later(r.peer);
      }
      break;
    }
    case 8: {
      auto& s = std::get<cmd::CloseSession>(c);
      begin_close(s.session, s.code);
      break;
    }
    case 9: {
      auto& p = std::get<cmd::ClosePeer>(c);
      std::vector<std::uint64_t> keys;
      for (const auto& [key, e] : sessions_) {
        if (e.peer == p.peer) keys.push_back(key);
      }
      for (auto key : keys) begin_close(key, p.code);
      // No session has come up here; the call is used because it removes the attempts with an
      // unfinished handshake and returns their ids. Dropping their cancel senders stops those
      // dials as well.
      drop_cancel_senders(attempts_.on_established(p.peer));
      break;
    }
    case 10:
      // Copied into a machine by attach, so the new details reach channels attached from now on
      // and leave running sessions as they are.
      cfg_.own = std::move(*std::get<cmd::SetInfo>(c).own);
      break;
    case 11:
      co_return false;
  }
  co_return true;
}

asio::awaitable<void> Hub::handle_input(PumpEvent ev) {
  // Data goes to the frame loop, PeerClosed and Broken just change the session's state, and
  // Finished removes it. The entry has to outlive the first three, because the pump may still have
  // output to drain.
  switch (ev.kind) {
    case PumpEvent::Kind::Data: {
      auto w = frame_loop(ev.session, std::move(ev.data));
      co_await std::move(w);
      break;
    }
    case PumpEvent::Kind::PeerClosed:
      if (Entry* e = find(ev.session)) {
        e->machine.mark_closed();
        // A cause that is already there, such as a local close, explains the end better than the
        // peer's closing that follows it.
        if (!e->cause) e->cause = EndCause::peer_closed();
        (void)e->pump.try_send(PumpCmd::close());
      }
      break;
    case PumpEvent::Kind::Broken:
      if (Entry* e = find(ev.session)) {
        e->machine.mark_closed();
        if (!e->cause) e->cause = EndCause::broken();
      }
      break;
    case PumpEvent::Kind::Finished:
      co_await remove_session(ev.session);
      break;
  }
}

asio::awaitable<void> Hub::frame_loop(std::uint64_t key, std::vector<weftline_protocol::secret::SecretBytes> pieces) {
  Entry* e = find(key);
  if (e == nullptr) co_return;
  if (e->established && e->machine.state() == machine::State::Closed) {
    // Nothing more is read on a closing session, but what arrives shows its peer is there.
    if (auto a = peers_.find(e->peer); a != peers_.end()) a->second.frame_seen(key, now().mono);
  }
  // Each piece's frames are taken before the next piece goes in, so that a chunk in a buffer
  // of its own finds its frame's head at the front of the decoder and becomes its chunk.
  for (auto& piece : pieces) {
    // Looked up again for each piece, because a frame of the previous one may have closed the
    // session. Pieces after that point are discarded.
    e = find(key);
    if (e == nullptr || e->machine.state() == machine::State::Closed) co_return;
    e->decoder.push_owned(std::move(piece).release());
    auto w = take_frames(key);
    if (!(co_await std::move(w))) co_return;
  }
}

asio::awaitable<bool> Hub::take_frames(std::uint64_t key) {
  for (;;) {
    const Now n = now();
    Entry* e = find(key);
    if (e == nullptr || e->machine.state() == machine::State::Closed) co_return false;
    // Set before each frame, not once per call: handling a frame can change the machine's limit,
    // and the next one must be measured by the new value.
    e->decoder.set_max_payload(e->machine.frame_limit());
    auto next = e->decoder.next_frame();
    // No error and no frame means that the decoder holds an incomplete one. It stays buffered
    // until the next piece arrives, and true tells frame_loop to go on.
    if (next && !*next) co_return true;
    Outputs out;
    const bool failed = !next;
    if (failed) {
      out = e->machine.on_frame_error(next.error());
    } else {
      out = e->machine.on_frame(n, std::move(**next));
      // The frame that establishes the session is not counted here, since the flag is set later,
      // in process_outputs. The arbiter loses nothing by it: on_established adds the session with
      // its last frame at that same moment.
      if (e->established) {
        auto a = peers_.find(e->peer);
        if (a != peers_.end()) {
          a->second.frame_seen(key, n.mono);
          // With two or more live sessions, a frame can settle which one of a crossed pair wins,
          // so the arbiter is asked without waiting for its deadline.
          if (a->second.live() >= 2) evaluate_later(e->peer);
        }
      }
    }
    auto w = process_outputs(key, std::move(out));
    co_await std::move(w);
    // The outputs of a frame error are still carried out, so that the machine's closing steps
    // reach the pump before reading stops.
    if (failed) co_return false;
  }
}

asio::awaitable<void> Hub::remove_session(std::uint64_t key) {
  auto it = sessions_.find(key);
  if (it == sessions_.end()) co_return;
  // Moved out and erased first, so that the store calls and events below see a hub without this
  // session, while its peer, cause and open transfers remain at hand.
  Entry e = std::move(it->second);
  sessions_.erase(it);
  if (e.attempt) attempts_.finish(e.peer, *e.attempt);
  const EndCause cause = e.cause.value_or(EndCause::peer_closed());
  bool other_live = false;
  // remove reports whether another live session with the peer is left, which SessionDown passes on
  // to the application.
  if (auto a = peers_.find(e.peer); a != peers_.end()) other_live = a->second.remove(key);
  if (e.established) {
    {
      auto ew = emit(event::SessionDown{e.peer, e.machine.open_transfers(), cause, key, other_live});
      co_await std::move(ew);
    }
    // The peer said that it no longer trusts this device. The peer is marked as needing repair,
    // and the application hears of the refusal if the store call reports success.
    if (cause == EndCause::peer_fatal(kPeerNotTrusted)) {
      auto w = cfg_.store->mark_needs_repair(e.peer);
      if (co_await std::move(w)) {
        auto ew = emit(event::RefusedByPeer{e.peer});
        co_await std::move(ew);
      }
    }
    // The surviving session may already be the preferred one, in which case refresh_peer would see
    // no change. The marker makes it run the session-start work regardless, now that the transfers
    // of the lost session are no longer open.
    if (other_live) resync_markers_.insert(e.peer);
  } else {
    // Before establishment, a refusal counts just for the side that dialed.
    if (e.initiator && cause == EndCause::refused(kPeerNotTrusted)) {
      auto w = cfg_.store->mark_needs_repair(e.peer);
      if (co_await std::move(w)) {
        auto ew = emit(event::RefusedByPeer{e.peer});
        co_await std::move(ew);
      }
    }
    {
      auto ew = emit(event::AttemptFailed{e.peer, cause});
      co_await std::move(ew);
    }
  }
  // Needed even when no session is left: refresh_peer drops the empty arbiter and the stale
  // preferred entry.
  evaluate_later(e.peer);
}

asio::awaitable<void> Hub::timer_pass() {
  const Now n = now();
  std::vector<std::uint64_t> keys;
  // The keys are copied so that the map is not being iterated while outputs are processed, which
  // can suspend and change entries.
  for (const auto& [key, e] : sessions_) keys.push_back(key);
  for (auto key : keys) {
    if (Entry* e = find(key)) co_await process_outputs(key, e->machine.poll(n));
  }
  // The deadline that woke the hub may belong to an arbiter rather than a machine, so all peers
  // are queued; those with nothing due yield no orders.
  for (const auto& [peer, a] : peers_) evaluate_later(peer);
}

// ---- state operations ----

void Hub::begin_close(std::uint64_t key, std::uint32_t code) {
  Entry* e = find(key);
  if (e == nullptr || e->machine.state() == machine::State::Closed) return;
  // Marked first, then the report, then the close command. The report goes straight to queue_frame
  // and not through the machine's send, and it must be queued ahead of the close so that the pump
  // gets the two in that order.
  e->machine.mark_closed();
  queue_frame(key, machine::Send{msg::ErrorReport{code, true, std::nullopt}, 0, 0}, std::nullopt);
  close_entry(key, machine::Closed{EndCause::local(code), false});
}

// As the dead-peer limit ends a session: nothing more is sent, nothing drained.
void Hub::drop_dead(std::uint64_t key) {
  // No check for a closed machine, unlike begin_close: the arbiter can also declare a closing
  // session dead, and its pump must then be told to abandon the stream instead of draining it.
  Entry* e = find(key);
  if (e == nullptr) return;
  e->machine.mark_closed();
  close_entry(key, machine::Closed{EndCause::dead_peer(), true});
}

// Returns kNoSuchSession, the machine's own refusal code, or the result of queue_frame. kOk means
// handed to the pump, not received by the peer.
std::uint8_t Hub::send_on(std::uint64_t key, std::uint32_t stream, Message m) {
  Entry* e = find(key);
  if (e == nullptr) return kNoSuchSession;
  auto r = e->machine.send(now(), stream, 0, std::move(m));
  if (auto* code = std::get_if<std::uint8_t>(&r)) return *code;
  return queue_frame(key, std::move(std::get<machine::Send>(r)), std::nullopt);
}

void Hub::send_on_stream(std::uint64_t key, std::uint32_t stream, std::uint8_t flag, Message m, ByteReply reply) {
  Entry* e = find(key);
  if (e == nullptr) {
    (void)reply.send(kNoSuchSession);
    return;
  }
  auto r = e->machine.send(now(), stream, flag, std::move(m));
  if (auto* code = std::get_if<std::uint8_t>(&r)) {
    (void)reply.send(*code);
    return;
  }
  // The reply goes along with the frame. For transfer data it ends up in the pump's queue, so the
  // caller's wait lasts beyond this call; for other messages queue_frame answers it directly.
  queue_frame(key, std::move(std::get<machine::Send>(r)), std::move(reply));
}

std::uint8_t Hub::queue_frame(std::uint64_t key, machine::Send s, std::optional<ByteReply> reply) {
  Entry* e = find(key);
  if (e == nullptr) {
    answer(reply, kNoSuchSession);
    return kNoSuchSession;
  }
  // Read here because the next line moves the message into the frame.
  const bool data = s.message.frame_type() == msg::kTransferDataType;
  weftline_protocol::frame::Frame f{std::move(s.message), s.stream, s.flag == 1};
  // A data frame's chunk goes on as its own buffer, never copied behind the frame's head.
  auto bytes = std::move(f).encode_parts();
  // frame_limit counts the payload, so the header is taken off the encoded size first. A failed
  // encoding takes the same path, and the test for it must come first, as there is then no size to
  // ask for.
  if (!bytes || bytes->size() - weftline_protocol::frame::kHeaderLen > e->machine.frame_limit()) {
    // Not sent: the session cannot go on without it.
    if (bytes) weftline_protocol::secret::wipe(bytes->head);
    e->cause = EndCause::local(kLimitExceeded);
    (void)e->pump.try_send(PumpCmd::abandon());
    answer(reply, kNoSuchSession);
    return kNoSuchSession;
  }
  if (data) {
    auto sent =
        e->pump.try_send(PumpCmd::data(std::move(reply), std::move(bytes->head), s.stream, std::move(bytes->body)));
    // A refused send hands the command back with the reply still in it, so the caller gets an
    // answer instead of a dropped reply.
    if (!sent) {
      answer(sent.error().item.reply, kNoSuchSession);
      return kNoSuchSession;
    }
    return kOk;
  }
  (void)e->pump.try_send(PumpCmd::control(std::move(bytes->head), s.stream, s.flag == 1));
  answer(reply, kOk);
  return kOk;
}

void Hub::close_entry(std::uint64_t key, const machine::Closed& c) {
  Entry* e = find(key);
  if (e == nullptr) return;
  if (!e->cause) e->cause = c.cause;
  (void)e->pump.try_send(c.abandon ? PumpCmd::abandon() : PumpCmd::close());
}

void Hub::refuse_channel(std::uint64_t key, ByteStream stream, Channel ch, std::uint32_t code) {
  // Runs a pump without an entry in sessions_, just to carry the encrypted error report and close.
  // Events that it later posts under this key find no session and are ignored.
  auto pump =
      channel::start_pump(ex_, std::move(stream), std::move(ch.transport), key, input_tx_, cfg_.clock, cfg_.pump);
  weftline_protocol::frame::Frame f{msg::ErrorReport{code, true, std::nullopt}, 0, false};
  if (auto bytes = f.encode()) (void)pump.try_send(PumpCmd::control(std::move(*bytes), 0, false));
  (void)pump.try_send(PumpCmd::close());
  // The guard goes uncalled with the channel.
}

void Hub::drop_cancel_senders(const std::vector<std::uint64_t>& ids) {
  for (auto id : ids) cancel_senders_.erase(id);
}

std::optional<std::uint64_t> Hub::session_for(const std::string& peer) const {
  auto a = peers_.find(peer);
  if (a == peers_.end()) return std::nullopt;
  return a->second.send_session();
}

// Gathers from all sessions with the peer, closing ones included. A transfer therefore counts as
// open until the session that carries it is removed, and open_transfer rejects the same id until
// then.
std::set<TransferId> Hub::open_transfer_ids(const std::string& peer) const {
  std::set<TransferId> ids;
  for (const auto& [key, e] : sessions_) {
    if (e.peer != peer) continue;
    for (const auto& id : e.machine.open_transfers()) ids.insert(id);
  }
  return ids;
}

std::expected<std::pair<std::uint64_t, std::uint32_t>, HubError> Hub::open_transfer(const std::string& peer,
                                                                                    TransferOpen offer) {
  if (open_transfer_ids(peer).contains(offer.transfer_id)) return std::unexpected(HubError{kTransferAlreadyOpen});
  auto key = session_for(peer);
  if (!key) return std::unexpected(HubError{kNoLiveSession});
  Entry* e = find(*key);
  if (e == nullptr) return std::unexpected(HubError{kNoSuchSession});
  // The stream number is taken from the session that session_for chose, and the offer goes out on
  // that same session; the returned pair names both, as a stream number means nothing without its
  // session.
  auto stream = e->machine.open_local_stream();
  if (!stream) return std::unexpected(HubError{kNoStreamLeft});
  const std::uint8_t r = send_on(*key, *stream, std::move(offer));
  if (r != kOk) return std::unexpected(HubError{r});
  return std::pair{*key, *stream};
}

asio::awaitable<void> Hub::emit(AppEvent ev) {
  if (events_closed_) co_return;
  auto w = events_.send(std::move(ev));
  // The event channel has a fixed capacity, so a slow application holds up the hub here. A failed
  // send means that the receiver is gone.
  if (!(co_await std::move(w))) events_closed_ = true;
}

// ---- outputs ----

asio::awaitable<void> Hub::process_outputs(std::uint64_t key, Outputs outputs) {
  // Order counts: a Send listed ahead of Closed reaches the pump before its close command. The
  // entry is looked up for each output, because carrying out the previous one may have suspended
  // the hub.
  for (auto& o : outputs) {
    Entry* e = find(key);
    if (e == nullptr) co_return;
    if (auto* s = std::get_if<machine::Send>(&o)) {
      queue_frame(key, std::move(*s), std::nullopt);
    } else if (auto* est = std::get_if<machine::Established>(&o)) {
      auto w = on_established(key, std::move(est->info));
      co_await std::move(w);
    } else if (auto* d = std::get_if<machine::Deliver>(&o)) {
      auto w = on_deliver(key, std::move(*d));
      co_await std::move(w);
    } else if (auto* pe = std::get_if<machine::PeerError>(&o)) {
      {
        auto ew = emit(event::PeerError{e->peer, pe->code});
        co_await std::move(ew);
      }
    } else if (auto* w = std::get_if<machine::Warning>(&o)) {
      {
        auto ew = emit(event::Warning{w->warning, e->peer});
        co_await std::move(ew);
      }
    } else if (auto* c = std::get_if<machine::Closed>(&o)) {
      close_entry(key, *c);
    }
  }
}

asio::awaitable<void> Hub::on_established(std::uint64_t key, SessionInfo info) {
  const Now n = now();
  Entry* e = find(key);
  if (e == nullptr) co_return;
  // Copied out because the code below awaits the store several times and fetches the entry again
  // afterwards.
  const std::string peer = e->peer;
  const Key remote = e->remote_static;
  const bool initiator = e->initiator;
  const bool relayed = e->relayed;
  {
    auto w = cfg_.store->peer_by_static_key(remote);
    auto row = co_await std::move(w);
    if (!row) {
      begin_close(key, kStorageFailure);
      co_return;
    }
    // Trust is checked again here, although attach or begin_attempt looked it up: the peer may
    // have been revoked while the handshake and the opening messages were under way.
    if (!*row || (*row)->second == sqlite_store::PeerStatus::Revoked) {
      begin_close(key, kPeerNotTrusted);
      co_return;
    }
  }
  {
    auto w = cfg_.store->touch_last_seen(peer, n.wall_ms);
    if (!(co_await std::move(w))) {
      begin_close(key, kStorageFailure);
      co_return;
    }
  }
  {
    const std::uint64_t code = info.hello.platform.code;
    // A platform code that does not fit one byte is stored as 0: 255 stays 255, 300 becomes 0. The
    // name is normalized to NFC first. Failing to store either is just logged, as the session
    // works without them.
    auto w = cfg_.store->set_name_and_platform(peer, weftline_protocol::text::nfc(info.hello.device_name),
                                               code < 256 ? static_cast<std::uint8_t>(code) : std::uint8_t{0});
    if (!(co_await std::move(w)))
      weftline_log::debug(kLogTarget, "could not store the display name and platform of a peer");
  }
  e = find(key);
  if (e == nullptr) co_return;
  // Placed after the trust and last-seen checks, so a session that they turn away ends as
  // AttemptFailed and the application gets no SessionDown without a SessionUp.
  e->established = true;
  if (auto g = std::move(e->guard)) g();
  e->guard = nullptr;
  if (e->attempt) {
    // The attempt has served its purpose and the arbiter takes over: from here busy() reports the
    // peer through its live session. Clearing the field keeps remove_session from finishing the
    // attempt a second time.
    attempts_.finish(peer, *e->attempt);
    e->attempt.reset();
  }
  auto a = peers_.find(peer);
  if (a == peers_.end()) {
    a = peers_
            .emplace(peer,
                     duplicates::Arbiter(duplicates::prefer_dialed(cfg_.own_peer_id, peer), cfg_.duplicate_window,
                                         cfg_.duplicate_answer))
            .first;
  }
  // The peer's other sessions are asked for a sign of life now: one that its peer left
  // (restarted, or back on another road) stays silent and goes within the answer time.
  for (const auto& s : a->second.sessions()) {
    Entry* other = s.closing ? nullptr : find(s.session);
    if (other == nullptr) continue;
    for (auto& o : other->machine.probe(n)) {
      if (auto* send = std::get_if<machine::Send>(&o)) queue_frame(s.session, std::move(*send), std::nullopt);
    }
  }
  // Added after the loop above, so the new session is not probed itself. Both times start at
  // n.mono, the moment against which the silence of older sessions is measured.
  a->second.add(duplicates::Sess{n.mono, n.mono, key, initiator, false});
  // Dials to this peer that have not completed their handshake are no longer needed, so they are
  // cancelled. A dial that has completed keeps its place and is left to the arbiter.
  drop_cancel_senders(attempts_.on_established(peer));
  {
    auto ew = emit(event::SessionUp{std::move(info), peer, key, initiator, relayed});
    co_await std::move(ew);
  }
  // Queued behind the SessionUp event, so the application knows of the session before its
  // session-start messages go out.
  evaluate_later(peer);
}

asio::awaitable<void> Hub::on_deliver(std::uint64_t key, machine::Deliver d) {
  Entry* e = find(key);
  if (e == nullptr) co_return;
  const std::string peer = e->peer;
  if (auto* u = d.message.get<msg::SecretsUpdate>()) {
    // The update (its token and secret) is wiped when `d` goes, on every path.
    auto w = cfg_.store->apply_secrets_update(peer, std::move(*u));
    auto r = co_await std::move(w);
    if (!r) {
      begin_close(key, kStorageFailure);
      co_return;
    }
    // Sent after the store has applied the update, with the sequence number that the store
    // reports. On a failure no acknowledgement goes out, so the peer has no ground to count the
    // update as delivered.
    send_on(key, 0, msg::SecretsUpdateAck{r->applied_seq});
    if (r->relay_url_changed) {
      auto ew = emit(event::RelayHostMismatch{peer});
      co_await std::move(ew);
    }
    co_return;
  }
  // The counterpart of the above: this side sent an update, and the peer confirms it up to this
  // sequence.
  if (const auto* ack = d.message.get<msg::SecretsUpdateAck>()) {
    auto w = cfg_.store->record_secrets_ack(peer, ack->sequence);
    if (!(co_await std::move(w))) begin_close(key, kStorageFailure);
    co_return;
  }
  {
    auto ew = emit(event::Inbound{peer, std::move(d.message), d.stream, d.flag, key, d.note});
    co_await std::move(ew);
  }
}

// ---- attempts ----

bool Hub::busy(const std::string& peer) const {
  // Closing sessions do not count, so a new dial may begin while an old session is still draining.
  auto a = peers_.find(peer);
  return a != peers_.end() && a->second.live() > 0;
}

asio::awaitable<void> Hub::begin_attempt(cmd::BeginAttempt c) {
  auto w = cfg_.store->trusted_static_key(c.peer);
  auto key = co_await std::move(w);
  if (!key) {
    (void)c.reply.send(std::unexpected(HubError{kStoreFailure}));
    co_return;
  }
  if (!*key) {
    (void)c.reply.send(std::unexpected(HubError{kNotTrusted}));
    co_return;
  }
  // Several attempts for one peer may run side by side; a live session is what makes begin refuse.
  auto id = attempts_.begin(c.peer, busy(c.peer));
  if (!id) {
    (void)c.reply.send(std::unexpected(HubError{kBusy}));
    co_return;
  }
  auto [tx, rx] = weftline_async::channel<std::monostate>(1);
  // Stored before the ticket is handed over, so a cancel can reach the attempt from the moment its
  // owner learns the id. The ticket carries the key to expect, the id and the receiving end.
  cancel_senders_.emplace(*id, std::move(tx));
  (void)c.reply.send(AttemptTicket{**key, *id, std::move(rx)});
}

void Hub::attempt_ended(const cmd::AttemptEnded& c) {
  // Both calls do nothing for an id that is already gone, so a late report does no harm to a newer
  // attempt.
  attempts_.finish(c.peer, c.attempt);
  cancel_senders_.erase(c.attempt);
}

asio::awaitable<void> Hub::attach(cmd::Attach c) {
  const std::uint64_t key = next_key_++;
  std::string peer;
  // Three ways in. A dial with an attempt must win against its rivals; an incoming channel is
  // identified by its static key in the store; a named peer without an attempt is taken as given
  // here and looked up in on_established like the others.
  if (c.expected_peer && c.attempt) {
    auto others = attempts_.handshake_complete(*c.expected_peer, *c.attempt);
    // Erased whether the attempt wins or loses, since its handshake is over and there is nothing
    // left to cancel.
    cancel_senders_.erase(*c.attempt);
    if (!others) {
      answer(c.reply, false);
      co_return;
    }
    drop_cancel_senders(*others);
    peer = *c.expected_peer;
  } else if (!c.expected_peer) {
    auto w = cfg_.store->peer_by_static_key(c.channel.remote_static);
    auto row = co_await std::move(w);
    if (!row) {
      refuse_channel(key, std::move(c.stream), std::move(c.channel), kStorageFailure);
      co_return;
    }
    // An unknown or revoked initiator gets an error report over the finished channel rather than a
    // bare disconnect, so that its side can tell a refusal from a network failure.
    if (!*row || (*row)->second == sqlite_store::PeerStatus::Revoked) {
      refuse_channel(key, std::move(c.stream), std::move(c.channel), kPeerNotTrusted);
      {
        auto ew = emit(event::UnknownInitiator{});
        co_await std::move(ew);
      }
      co_return;
    }
    peer = (*row)->first;
  } else {
    peer = *c.expected_peer;
  }
  auto guard = std::move(c.channel.guard);
  auto pump = channel::start_pump(ex_, std::move(c.stream), std::move(c.channel.transport), key, input_tx_, cfg_.clock,
                                  cfg_.pump);
  const Now n = now();
  machine::MachineConfig mc;
  mc.platform = cfg_.own.platform;
  mc.name = cfg_.own.name;
  mc.descriptor = cfg_.own.descriptor;
  mc.offer = cfg_.own.offer;
  // Counted from the start of the connection, not from now, so time spent on the handshake is part
  // of the machine's opening period.
  mc.opened_at = c.started;
  mc.responder = c.channel.initiator == 0;
  mc.pairing = false;
  mc.timing = cfg_.timing;
  auto [m, outputs] = Machine::create(std::move(mc), n);
  // Must come before the outputs are sent, as queue_frame finds the pump through this entry.
  sessions_.emplace(key, Entry{key, c.attempt, std::move(m), peer, weftline_protocol::frame::FrameDecoder(65'536),
                               std::nullopt, std::move(pump), c.channel.remote_static, c.channel.initiator == 1,
                               c.channel.relayed, std::move(guard), false});
  answer(c.reply, true);
  for (auto& o : outputs) {
    if (auto* s = std::get_if<machine::Send>(&o)) queue_frame(key, std::move(*s), std::nullopt);
  }
}

// ---- duplicates and session-start work ----

asio::awaitable<void> Hub::refresh_peer(const std::string& peer) {
  const Instant n = cfg_.clock->now();
  auto a = peers_.find(peer);
  if (a == peers_.end()) {
    preferred_.erase(peer);
    co_return;
  }
  auto orders = a->second.evaluate(n);
  // evaluate has already marked the sessions it wants closed, so this choice passes over them
  // although their close orders are carried out below.
  auto send = a->second.send_session();
  for (const auto& o : orders) {
    if (o.dead) {
      drop_dead(o.session);
    } else {
      begin_close(o.session, o.code);
    }
  }
  a = peers_.find(peer);
  // An arbiter whose sessions are closing is not empty yet; it goes on a later pass, after
  // remove_session has taken out the last one.
  if (a != peers_.end() && a->second.empty()) peers_.erase(a);
  const bool marked = resync_markers_.erase(peer) > 0;
  if (!send) {
    preferred_.erase(peer);
    co_return;
  }
  auto before = preferred_.find(peer);
  const bool changed = before == preferred_.end() || before->second != *send;
  preferred_[peer] = *send;
  // If the preferred session was 4 and the arbiter now picks 7, the work runs on 7. If it picks 4
  // again, it runs just when a marker was set.
  if (changed || marked) co_await session_start(peer, *send);
}

asio::awaitable<void> Hub::session_start(const std::string& peer, std::uint64_t key) {
  // Taken once, before anything is offered, so the planner and the filter below work from the same
  // picture of what is already under way.
  const auto open = open_transfer_ids(peer);
  ResyncPlan plan;
  // Without a resync source the plan stays empty, and the secrets update is all that is sent.
  if (auto source = cfg_.resync ? cfg_.resync->get() : nullptr) {
    auto w1 = source->resync_plan(peer, open, now());
    if (auto p = co_await std::move(w1)) plan = std::move(*p);
    auto w2 = source->submit_pending();
    co_await std::move(w2);
    auto w3 = source->ready_for_resync(peer);
    // Asked after submit_pending, and an answer here replaces the ids of the earlier plan. Without
    // one, the plan's own ids stand.
    if (auto ids = co_await std::move(w3)) plan.ids = std::move(*ids);
  }
  for (auto& c : plan.cancels) send_on(key, 0, std::move(c));
  for (const auto& id : plan.ids) {
    // A transfer that is already open on some session with the peer needs no second announcement.
    if (!open.contains(id)) send_on(key, 0, msg::TransferReady{id});
  }
  co_await send_secrets_update(peer, key);
  std::set<TransferId> offered;
  for (auto& offer : plan.offers) {
    // If the plan holds two offers with the same id, the first is sent and the second skipped,
    // before it can use up a stream.
    if (!offered.insert(offer.transfer_id).second) continue;
    Entry* e = find(key);
    if (e == nullptr) break;
    auto stream = e->machine.open_local_stream();
    // Out of streams: the remaining offers are left out of this round.
    if (!stream) break;
    send_on(key, *stream, std::move(offer));
  }
}

asio::awaitable<void> Hub::send_secrets_update(const std::string& peer, std::uint64_t key) {
  auto w = cfg_.store->secrets_to_share(peer);
  auto owed = co_await std::move(w);
  if (!owed) {
    begin_close(key, kStorageFailure);
    co_return;
  }
  // Nothing owed is the normal case once the peer has acknowledged the latest secrets.
  if (!*owed) co_return;
  send_on(key, 0, std::move(**owed));
}

}  // namespace

// ---- the handle ----

namespace {

template <typename T>
asio::awaitable<std::expected<T, weftline_async::RecvError>> await_reply(weftline_async::OneshotReceiver<T> rx) {
  co_return co_await rx.recv();
}

struct HandshakeResult {
  std::expected<Channel, channel::ChannelError> channel;
  ByteStream stream;
};

// One side of the handshake on a stream the caller may release meanwhile; the result goes to
// `out` together with the stream.
asio::awaitable<void> handshake(std::shared_ptr<ByteStream> s,
                                std::shared_ptr<const weftline_crypto::identity::StaticKeypair> id,
                                std::optional<Key> remote, Sender<HandshakeResult> out) {
  // No co_await inside a conditional expression: g++ 12 destroys such temporaries twice.
  std::optional<std::expected<Channel, channel::ChannelError>> res;
  // A known remote key means that this side dials; without one it answers and learns the key from
  // the handshake.
  if (remote) {
    auto w = channel::initiate(*s, *id, *remote);
    auto r = co_await std::move(w);
    res.emplace(std::move(r));
  } else {
    auto w = channel::respond(*s, *id);
    auto r = co_await std::move(w);
    res.emplace(std::move(r));
  }
  // The stream leaves the shared holder here. Once the result is out, resetting the holder no
  // longer touches the stream that the channel will use.
  auto w = out.send(HandshakeResult{std::move(*res), std::move(*s)});
  (void)co_await std::move(w);
}

}  // namespace

void HubHandle::accept_held(ByteStream stream, Instant started, std::shared_ptr<void> permit, channel::Guard guard,
                            bool relayed) const {
  // The lambda captures nothing and takes all it needs as parameters. Parameters are kept in the
  // coroutine's frame, whereas captures would belong to the lambda object, which is gone before
  // the task has finished.
  auto task = [](std::shared_ptr<ByteStream> s, Instant start, Instant deadline, std::shared_ptr<void> p,
                 channel::Guard g, bool r, std::shared_ptr<const weftline_crypto::identity::StaticKeypair> id,
                 std::shared_ptr<weftline_async::Clock> clock, HubHandle hub) -> asio::awaitable<void> {
    auto [tx, rx] = weftline_async::channel<HandshakeResult>(1);
    // On this task's strand, so that releasing the stream below never races the handshake.
    auto ex = co_await asio::this_coro::executor;
    weftline_async::spawn(ex, handshake(s, id, std::nullopt, std::move(tx)));
    auto got =
        co_await weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_deadline(*clock, deadline));
    if (got.index() != 0 || !std::get<0>(got) || !std::get<0>(got)->channel) {
      // Too late or failed: the stream goes, which also ends a handshake still waiting on it.
      *s = ByteStream();
      co_return;
    }
    auto& done = *std::get<0>(got);
    // Handed over with the channel, so that the hub can call it on establishment. On the early
    // return above it is dropped uncalled.
    done.channel->guard = std::move(g);
    done.channel->relayed = r;
    hub.queue(
        cmd::Attach{std::nullopt, std::nullopt, std::nullopt, start, std::move(*done.channel), std::move(done.stream)});
    // The permit covers the handshake alone: it is released once the channel has been passed on,
    // or when the task ends early.
    p.reset();
  };
  // The limit runs from the caller's start time, so waiting before this call uses it up too:
  // started at 100 with a limit of 10, the handshake has until 110.
  weftline_async::spawn(executor_, task(std::make_shared<ByteStream>(std::move(stream)), started,
                                        machine::add_seconds(started, handshake_limit_.count()), std::move(permit),
                                        std::move(guard), relayed, identity_, clock_, *this));
}

asio::awaitable<std::expected<PendingAttempt, HubError>> HubHandle::begin_attempt(std::string peer) const {
  auto [tx, rx] = weftline_async::make_oneshot<std::expected<AttemptTicket, HubError>>();
  // kHubGone covers both a hub that takes no more commands and one that stops before it answers.
  if (!queue(cmd::BeginAttempt{peer, std::move(tx)})) co_return std::unexpected(HubError{kHubGone});
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(HubError{kHubGone});
  if (!*r) co_return std::unexpected(r->error());
  co_return PendingAttempt(std::move(peer), *this, std::move(**r));
}

asio::awaitable<InitiatorOutcome> HubHandle::run_initiator(PendingAttempt attempt, ByteStream stream, Instant started,
                                                           bool relayed) const {
  auto [tx, rx] = weftline_async::channel<HandshakeResult>(1);
  auto ex = co_await asio::this_coro::executor;
  auto held = std::make_shared<ByteStream>(std::move(stream));
  weftline_async::spawn(ex, handshake(held, identity_, attempt.ticket().remote_static, std::move(tx)));
  auto got = co_await weftline_async::select(
      weftline_async::on_recv(rx), weftline_async::on_recv(attempt.ticket().cancel),
      weftline_async::on_deadline(*clock_, machine::add_seconds(started, handshake_limit_.count())));
  // A cancel, a passed deadline and a handshake task that ended without a result share this path
  // and give Failed without an error. A handshake that itself went wrong is told apart below by
  // the error it carries.
  if (got.index() != 0 || !std::get<0>(got)) {
    *held = ByteStream();
    co_return InitiatorOutcome{InitiatorOutcome::Kind::Failed, std::nullopt};
  }
  auto& done = *std::get<0>(got);
  if (!done.channel) co_return InitiatorOutcome{InitiatorOutcome::Kind::Failed, done.channel.error()};
  done.channel->relayed = relayed;
  auto [rtx, rrx] = weftline_async::make_oneshot<bool>();
  // Done before the Attach command is queued, because from then on the hub looks after the attempt
  // and finishes it itself.
  attempt.mark_completed();
  if (!queue(cmd::Attach{attempt.ticket().attempt, std::move(rtx), attempt.peer(), started, std::move(*done.channel),
                         std::move(done.stream)})) {
    co_return InitiatorOutcome{InitiatorOutcome::Kind::NoAnswer, std::nullopt};
  }
  auto yes = co_await rrx.recv();
  if (!yes) co_return InitiatorOutcome{InitiatorOutcome::Kind::NoAnswer, std::nullopt};
  // No means that the handshake worked but the hub turned the channel down, as another attempt for
  // the peer had completed first or this one was already withdrawn.
  co_return InitiatorOutcome{*yes ? InitiatorOutcome::Kind::Yes : InitiatorOutcome::Kind::No, std::nullopt};
}

asio::awaitable<std::uint8_t> HubHandle::send(std::string peer, Message message) const {
  auto [tx, rx] = weftline_async::make_oneshot<std::uint8_t>();
  if (!queue(cmd::Send{std::move(peer), std::move(message), std::move(tx)})) co_return kHubGone;
  auto r = co_await rx.recv();
  co_return r ? *r : kHubGone;
}

asio::awaitable<std::uint8_t> HubHandle::send_on_session(std::uint64_t session, std::uint32_t stream, std::uint8_t flag,
                                                         Message message) const {
  auto [tx, rx] = weftline_async::make_oneshot<std::uint8_t>();
  if (!queue(cmd::SendOnSession{std::move(message), session, std::move(tx), stream, flag})) co_return kHubGone;
  auto r = co_await rx.recv();
  co_return r ? *r : kHubGone;
}

asio::awaitable<std::expected<std::pair<std::uint64_t, std::uint32_t>, HubError>> HubHandle::open_transfer(
    std::string peer, TransferOpen offer) const {
  auto [tx, rx] = weftline_async::make_oneshot<std::expected<std::pair<std::uint64_t, std::uint32_t>, HubError>>();
  if (!queue(cmd::OpenTransfer{std::move(peer), std::move(offer), std::move(tx)})) {
    co_return std::unexpected(HubError{kHubGone});
  }
  auto r = co_await rx.recv();
  if (!r) co_return std::unexpected(HubError{kHubGone});
  co_return std::move(*r);
}

StartedHub start_hub(const asio::any_io_executor& executor, HubConfig config) {
  auto [cmd_tx, cmd_rx] = weftline_async::unbounded_channel<Cmd>();
  auto [in_tx, in_rx] = weftline_async::channel<PumpEvent>(config.input_capacity);
  auto [ev_tx, ev_rx] = weftline_async::channel<AppEvent>(config.event_capacity);
  // Built before config is moved into the hub below, as it copies the identity, clock and
  // handshake limit from it. Commands are unbounded, so a handle can queue one without waiting;
  // pump input and events are limited by their capacities.
  HubHandle handle(std::move(cmd_tx), config.identity, executor, config.clock, config.handshake_limit);
  auto hub =
      std::make_shared<Hub>(std::move(config), std::move(cmd_rx), std::move(in_rx), std::move(in_tx), std::move(ev_tx));
  auto task = weftline_async::spawn(
      executor, [](std::shared_ptr<Hub> h) -> asio::awaitable<void> { co_await h->run(); }(std::move(hub)));
  return StartedHub{std::move(handle), std::move(ev_rx), std::move(task)};
}

}  // namespace weftline_core::session::hub
