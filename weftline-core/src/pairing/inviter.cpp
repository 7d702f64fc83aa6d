/*
 * Runs the inviter's side of a pairing for each incoming connection. `serve` admits the
 * connection, completes the handshake through `respond`, then runs `exchange` under a second time
 * bound; `exchange` waits for proof of the capability, consumes the invitation, reveals the nonce,
 * runs the confirmation course and saves the peer. The invitation's state, the session count and
 * the invalid proofs sit behind one mutex shared by the `Inviter` and its slots. A watch cell
 * wakes exchanges still waiting for a proof when the invitation is consumed or cancelled. Since
 * `consume` is the one step out of Open that lets an exchange go on, concurrent sessions cannot
 * both reveal a nonce.
 */
#include "weftline_core/pairing/inviter.hpp"

#include <boost/asio/this_coro.hpp>

#include "pairing/bounded.hpp"
#include "weftline_async/task.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::pairing {

namespace asio = boost::asio;
namespace msg = weftline_protocol::message;
using R = std::expected<PairingOutcome, PairingError>;

namespace inviter {

std::unique_lock<std::mutex> lock(Guarded& g) { return std::unique_lock<std::mutex>(g.mutex); }

// May be called repeatedly: `counted_` is cleared on the first call, so `exchange` can give the
// slot back early and `serve` can release it again without lowering the count twice. A slot made
// for a connection without a source was never counted and does nothing here.
void Slot::release() {
  if (!counted_) return;
  counted_ = false;
  auto held = lock(*shared_);
  if (shared_->shared.running > 0) --shared_->shared.running;
}

}  // namespace inviter

// `capability_key_` is derived from `config_`, so `config_` has to be declared before it in the
// class. Only the sending half of the watch is kept; receivers come from `subscribe` in `admit`.
Inviter::Inviter(InviterConfig config)
    : config_(std::move(config)),
      capability_key_(weftline_crypto::derive::capability_key(config_.capability.bytes())),
      shared_(std::make_shared<inviter::Guarded>()),
      closed_(weftline_async::make_watch<bool>(false).first) {}

// A connection without a source skips both limits and is not counted. A consumed invitation still
// admits and is merely flagged, so that `serve` can tell the peer why it is refused. With
// `lim.sessions` at 3, a connection arriving while `running` is 2 gets in and raises it to 3, and
// the next one is refused.
std::expected<inviter::Admission, PairingError> Inviter::admit(std::optional<IpAddress> source) {
  const auto now = this->now();
  auto held = inviter::lock(*shared_);
  auto& s = shared_->shared;
  // The expiry instant itself is already too late, here as in `consume` and `is_open`.
  if (now >= config_.expiry) return std::unexpected(PairingError::capability_expired());
  if (s.state == inviter::InviteState::Cancelled) return std::unexpected(PairingError::cancelled());
  const auto& lim = config_.admission_limits;
  if (source) {
    if (auto it = s.invalid_proofs.find(*source); it != s.invalid_proofs.end()) {
      auto& q = it->second;
      // A record exactly as old as the window is stale; one from the future counts as recent.
      while (!q.empty() && q.front() <= now && now - q.front() >= lim.invalid_proof_window) q.pop_front();
      if (q.size() >= lim.invalid_proofs) return std::unexpected(PairingError::too_many_invalid_proofs());
    }
    if (s.running >= lim.sessions) return std::unexpected(PairingError::too_many_sessions());
    // Raised under the same lock as the check above, so two connections cannot both take the last
    // place. The returned slot owes the matching decrement.
    ++s.running;
  }
  // Subscribing and reading the state happen under one lock, and `consume` and `cancel` send under
  // it too. A change is therefore either visible in the flag or sent after this receiver exists.
  return inviter::Admission{inviter::Slot(shared_, source.has_value()), closed_.subscribe(),
                            s.state == inviter::InviteState::Consumed};
}

// Succeeds once, for the caller that finds the state Open; later callers learn whether it was
// consumed or cancelled. Expiry is checked again because time has passed since admission.
std::expected<void, PairingError> Inviter::consume() {
  const auto now = this->now();
  auto held = inviter::lock(*shared_);
  auto& s = shared_->shared;
  if (now >= config_.expiry) return std::unexpected(PairingError::capability_expired());
  switch (s.state) {
    case inviter::InviteState::Open:
      s.state = inviter::InviteState::Consumed;
      closed_.send(true);
      return {};
    case inviter::InviteState::Consumed: return std::unexpected(PairingError::capability_consumed());
    case inviter::InviteState::Cancelled: break;
  }
  return std::unexpected(PairingError::cancelled());
}

// The entry counts towards `invalid_proofs` in `admit` until it is as old as the window. Without a
// source there is nothing to count against.
void Inviter::note_invalid_proof(std::optional<IpAddress> source) {
  if (!source) return;
  const auto now = this->now();
  auto held = inviter::lock(*shared_);
  shared_->shared.invalid_proofs[*source].push_back(now);
}

// Returns false once the invitation was consumed or already cancelled, so a pairing in progress is
// not called off from here. Expiry is not looked at: an expired invitation that is still Open can
// be cancelled.
bool Inviter::cancel() {
  auto held = inviter::lock(*shared_);
  if (shared_->shared.state != inviter::InviteState::Open) return false;
  shared_->shared.state = inviter::InviteState::Cancelled;
  closed_.send(true);
  return true;
}

bool Inviter::is_consumed() {
  auto held = inviter::lock(*shared_);
  return shared_->shared.state == inviter::InviteState::Consumed;
}

// A consumed invitation still counts as open until it expires, in line with `admit`, which keeps
// accepting connections in that state.
bool Inviter::is_open() {
  if (now() >= config_.expiry) return false;
  auto held = inviter::lock(*shared_);
  return shared_->shared.state != inviter::InviteState::Cancelled;
}

namespace inviter {

namespace {

constexpr std::uint32_t code_of(ErrorCode c) { return static_cast<std::uint32_t>(c); }

// Turns the next change of the invitation's closed cell into a notification.
asio::awaitable<void> watch_closed(weftline_async::WatchReceiver<bool> closed, std::shared_ptr<weftline_async::Notify> out) {
  const bool changed = co_await closed.changed();
  if (changed) out->notify_one();
}

// Task handles are copies of one shared state: a copy of this guard going away would abort the
// task it still watches, so it is neither copied nor moved.
struct AbortOnExit {
  explicit AbortOnExit(weftline_async::TaskHandle<void> t) : task(std::move(t)) {}
  AbortOnExit(const AbortOnExit&) = delete;
  AbortOnExit& operator=(const AbortOnExit&) = delete;
  ~AbortOnExit() {
    if (task.valid()) task.abort();
  }
  weftline_async::TaskHandle<void> task;
};

// Works on a copy, since the base configuration is shared by all sessions of the invitation.
// `start` is when the connection began, not the present moment.
MachineConfig config_at(const MachineConfig& base, Instant start, bool responder) {
  MachineConfig c = base;
  c.opened_at = start;
  c.responder = responder;
  c.pairing = true;
  return c;
}

}  // namespace

// The references and `saving` must outlive this coroutine; `serve` keeps them in its own frame
// while it waits.
asio::awaitable<R> exchange(ByteStream stream, Instant start, InviterHandshake handshake, Inviter& invitation,
                            Slot& slot, weftline_async::WatchReceiver<bool> closed, const SessionHooks& hooks,
                            std::optional<IpAddress> source, weftline_async::Notify* saving) {
  if (!handshake.inviter_nonce) co_return R(std::unexpected(PairingError::interrupted()));
  const auto& cfg = invitation.config();
  auto& clock = *cfg.clocks.clock;
  auto link = co_await Link::open(std::move(stream), std::move(handshake.transport),
                                  config_at(cfg.local_info, start, true), cfg.clocks, cfg.link_limits);

  auto closed_ready = std::make_shared<weftline_async::Notify>();
  auto ex = co_await asio::this_coro::executor;
  std::optional<AbortOnExit> watching;
  // The watch is turned into a notification by a separate task because `next_event` takes a
  // `Notify` as its stop signal.
  watching.emplace(weftline_async::spawn(ex, watch_closed(std::move(closed), closed_ready)));

  // The proof: within 5 s of the HELLO exchange, while the invitation stays open.
  std::optional<Instant> deadline;
  std::optional<msg::PairingProof> proof;
  // Normally runs twice: once for Established, which sets the deadline, and once for the proof.
  // Until then the deadline is empty and the wait is limited by the machine's own deadlines and
  // the bound in `serve`.
  while (!proof) {
    auto step = co_await link.next_event(deadline, closed_ready.get());
    // An empty step means the stop signal fired: another session consumed the invitation, or it
    // was cancelled.
    if (!step) {
      bool consumed = false;
      {
        // The lock lives in its own block so that it is not held across the awaits below.
        auto held = lock(invitation.guarded());
        consumed = invitation.guarded().shared.state == InviteState::Consumed;
      }
      if (consumed) {
        // The peer is told that the code was consumed, whereas a cancellation just closes the
        // link.
        co_await link.abort(code_of(ErrorCode::PairingConsumed));
        co_return R(std::unexpected(PairingError::capability_consumed()));
      }
      co_await link.close();
      co_return R(std::unexpected(PairingError::cancelled()));
    }
    if (step->kind == Step::Kind::Established) {
      deadline = clock.now() + cfg.exchange_limits.proof;
      continue;
    }
    if (step->kind != Step::Kind::Message) {
      auto error = co_await pairing::exchange::fail(link, std::move(*step));
      co_return R(std::unexpected(std::move(error)));
    }
    auto* p = step->message->get<msg::PairingProof>();
    if (!p) {
      co_await link.abort(code_of(ErrorCode::ProtocolViolation));
      co_return R(std::unexpected(PairingError::aborted(ErrorCode::ProtocolViolation)));
    }
    proof = std::move(*p);
  }
  // From here `consume` settles the race under the lock, so the notification is no longer needed.
  watching.reset();

  // The proof covers the handshake hash, so one made for a different handshake does not verify
  // here.
  const bool valid = weftline_crypto::derive::verify_cap_proof(invitation.capability_key(), handshake.handshake_hash,
                                                               proof->proof);
  weftline_protocol::secret::wipe_memory(proof->proof.data(), proof->proof.size());
  if (!valid) {
    invitation.note_invalid_proof(source);
    co_await link.abort(code_of(ErrorCode::PairingProofInvalid));
    co_return R(std::unexpected(PairingError::aborted(ErrorCode::PairingProofInvalid)));
  }
  // Follows the proof check so that a wrong proof cannot use up the invitation. If two sessions
  // hold valid proofs, the second fails here with `CapabilityConsumed`.
  if (auto spent = invitation.consume(); !spent) {
    if (spent.error().kind() == PairingError::Kind::CapabilityConsumed) {
      co_await link.abort(code_of(ErrorCode::PairingConsumed));
    } else {
      co_await link.close();
    }
    co_return R(std::unexpected(std::move(spent.error())));
  }
  if (hooks.consumed_here) hooks.consumed_here->exchange(true);
  if (hooks.progress) hooks.progress();
  // The session no longer takes a place among those competing for the invitation; the release in
  // `serve` then has no effect.
  slot.release();

  // The nonce is revealed only after the invitation is consumed. The joiner checks it against the
  // commitment from message 2.
  msg::NonceReveal reveal;
  std::copy(handshake.inviter_nonce->bytes().begin(), handshake.inviter_nonce->bytes().end(), reveal.nonce.begin());
  const auto sent = co_await link.send(Message(reveal));
  weftline_protocol::secret::wipe_memory(reveal.nonce.data(), reveal.nonce.size());
  // `kSent` says that the machine accepted the message. A failed write shows up later, as a broken
  // link inside the course.
  if (sent != session::machine::kSent) {
    co_await link.close();
    co_return R(std::unexpected(PairingError::interrupted()));
  }

  pairing::exchange::Course course;
  course.t = clock.now();
  // Both sides feed the same hash, contribution and nonce in the same order, so their results
  // agree when the handshake was the same one.
  course.sas = weftline_crypto::derive::sas(handshake.handshake_hash, handshake.joiner_contribution.bytes(),
                                            handshake.inviter_nonce->bytes());
  course.peer_name = proof->device_name;
  course.peer_key = handshake.remote_static;
  course.joining = false;
  course.own_name = weftline_protocol::text::nfc(cfg.local_info.name);
  auto secrets = co_await pairing::exchange::run(link, std::move(course), hooks.sas, cfg.store, cfg.exchange_limits);
  if (!secrets) co_return R(std::unexpected(std::move(secrets.error())));

  PairedPeer peer;
  peer.display_name = proof->device_name;
  peer.static_public = handshake.remote_static;
  peer.discovery_secret = std::move(secrets->discovery_secret);
  peer.relay_rendezvous_key = std::move(secrets->relay_rendezvous_key);
  peer.paired_at = wall_ms(cfg.clocks.wall);
  // Announces to the bounded wait in `serve` that the save is starting, the step that may outlast
  // the deadline.
  if (saving) saving->notify_one();
  auto saved = co_await cfg.store.save_trusted_peer(std::move(peer));
  if (!saved) {
    // The link is still open at this point, so the peer can be told that this side stored nothing.
    co_await link.abort(code_of(ErrorCode::StorageFailure));
    co_return R(std::unexpected(PairingError(std::move(saved.error()))));
  }
  co_await link.close();
  co_return R(PairingOutcome{std::move(*saved), weftline_protocol::text::nfc(proof->device_name), handshake.remote_static});
}

// The handshake and the exchange have separate budgets: the first counts from `start`, the second
// from the end of the handshake. Holding the invitation by shared pointer keeps it alive for the
// whole session.
asio::awaitable<R> serve(std::shared_ptr<Inviter> invitation, ByteStream stream, std::optional<std::uint8_t> first_byte,
                         Instant start, std::optional<IpAddress> source, SessionHooks hooks) {
  auto admitted = invitation->admit(source);
  if (!admitted) co_return R(std::unexpected(std::move(admitted.error())));
  const auto& cfg = invitation->config();
  auto shaken = co_await respond(stream, cfg.identity, first_byte, start, cfg.clocks, cfg.handshake_limits);
  if (!shaken) co_return R(std::unexpected(std::move(shaken.error())));
  // The handshake is completed even for a consumed invitation because the refusal is sent through
  // the encrypted transport it produces.
  if (admitted->consumed_at_admission) {
    co_await Link::refuse(std::move(stream), std::move(shaken->transport), config_at(cfg.local_info, start, true),
                          code_of(ErrorCode::PairingConsumed), cfg.clocks, cfg.link_limits);
    co_return R(std::unexpected(PairingError::capability_consumed()));
  }
  auto& clock = *cfg.clocks.clock;
  const auto until = clock.now() + cfg.exchange_limits.bound;
  weftline_async::Notify saving;
  auto body = exchange(std::move(stream), start, std::move(*shaken), *invitation, admitted->slot,
                       std::move(admitted->closed), hooks, source, &saving);
  auto result = co_await detail::bounded<R>(std::move(body), until, clock, saving);
  // Covers the paths on which `exchange` stopped before giving the slot back, a timeout included.
  admitted->slot.release();
  if (!result) co_return R(std::unexpected(PairingError::timed_out()));
  co_return std::move(*result);
}

}  // namespace inviter
}  // namespace weftline_core::pairing
