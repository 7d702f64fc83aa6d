// The SAS decision, the end of every pairing, and one inviter session on one stream.
#include <atomic>
#include <limits>

#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_log/log.hpp"

namespace weftline_core::engine::pairing_mgr {

namespace asio = boost::asio;
using pairing::PairingError;
using weftline_protocol::error::ErrorCode;

namespace {

constexpr std::uint32_t wire(ErrorCode c) { return static_cast<std::uint32_t>(c); }

// Drops the result, because Inner::spawn accepts only handles of tasks that return nothing.
asio::awaitable<void> discard(asio::awaitable<bool> serving) { (void)co_await std::move(serving); }

// Comparing with max - b avoids overflowing in the test itself. A huge decision time thus caps the
// deadline instead of wrapping it into the past.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

}  // namespace

// Reduces a pairing error to the numeric code reported in its outcome; several kinds share one
// code, so the mapping cannot be reversed.
std::uint32_t code_of(const PairingError& error) {
  using K = PairingError::Kind;
  switch (error.kind()) {
    case K::NoAuthenticatedAnswer:
      return wire(ErrorCode::PairingExpired);
    case K::CodeAlreadyUsed:
    case K::CapabilityConsumed:
      return wire(ErrorCode::PairingConsumed);
    case K::Interrupted:
    case K::TimedOut:
      return wire(ErrorCode::Timeout);
    case K::PeerEnded: {
      // The peer may have ended with a code that is not known here, which is then reported as a
      // timeout.
      const auto known = error.code();
      return known ? wire(*known) : wire(ErrorCode::Timeout);
    }
    case K::Aborted:
      // Requires an Aborted error to carry its code, as the result is dereferenced directly; State
      // below relies on the same for its state error.
      return wire(*error.aborted_code());
    case K::SasRejectedLocally:
    case K::SasRejectedByPeer:
      return wire(ErrorCode::SasRejected);
    case K::CapabilityExpired:
      return wire(ErrorCode::PairingExpired);
    case K::Cancelled:
      return wire(ErrorCode::Cancelled);
    case K::TooManySessions:
    case K::TooManyInvalidProofs:
      return wire(ErrorCode::PolicyDenied);
    case K::State:
      return wire(pairing::state_error_code(*error.state_error()));
  }
  return wire(ErrorCode::Timeout);
}

// Shows the code to the user and suspends until a decision arrives. The sending half goes to
// show_sas, so the answer comes through the pairing manager.
asio::awaitable<bool> ask_sas(std::shared_ptr<Inner> inner, HandleId id, pairing::SasDetails info) {
  auto [tx, rx] = weftline_async::make_oneshot<bool>();
  SasDetails details;
  details.sas_text = info.sas;
  details.fingerprint = weftline_crypto::identity::fingerprint(info.remote_key);
  details.peer_name = remote_name(info.remote_name, info.remote_key);
  details.decision_deadline_ms = saturating_add(now_ms(), inner->pairings->limits().decision_ms);
  inner->pairings->show_sas(id, std::move(details), std::move(tx));
  auto decided = co_await rx.recv();
  // No answer counts as a rejection, so a pairing is not confirmed by default.
  co_return decided.value_or(false);
}

asio::awaitable<void> complete(std::shared_ptr<Inner> inner, HandleId id,
                               std::expected<pairing::PairingOutcome, PairingError> result, std::uint8_t relay_class) {
  if (result) {
    const std::string peer = result->peer_id;
    // The order matters: the dialer, relays, discovery and the peer event are dealt with before
    // finish, so whoever reacts to the successful outcome finds that work already done.
    inner->services->ensure_dialer(inner, peer);
    inner->relays->wake();
    auto refresh = Inner::refresh_discovery(inner);
    co_await std::move(refresh);
    auto publish = Inner::publish_peer(inner, peer);
    co_await std::move(publish);
    inner->pairings->finish(id, PairingOutcome::success(peer));
    co_return;
  }
  weftline_log::info(kTarget, "pairing failed: " + result.error().message());
  // A failure touches none of the peer machinery; it only records the code and the relay class.
  inner->pairings->finish(id, PairingOutcome::failure(code_of(result.error()), relay_class));
}

// Runs one session and returns true if it ended the pairing, false if the invitation remains open
// to another session.
asio::awaitable<bool> serve_session(std::shared_ptr<Inner> inner, std::shared_ptr<pairing::Inviter> inviter,
                                    HandleId id, weftline_transport::ByteStream stream,
                                    std::optional<pairing::IpAddress> source, Instant start,
                                    std::optional<weftline_async::SemaphorePermit> permit) {
  auto consumed = std::make_shared<std::atomic<bool>>(false);
  auto sas_asked = std::make_shared<std::atomic<bool>>(false);
  pairing::inviter::SessionHooks hooks;
  // The session gets a raw pointer, so the shared flag in this coroutine's frame must outlive the
  // await on serving.
  hooks.consumed_here = consumed.get();
  hooks.progress = [inner, id] { inner->pairings->advance(id, ProgressStep::Bound); };
  hooks.sas = [inner, id, sas_asked](pairing::SasDetails details) -> asio::awaitable<bool> {
    // Set before asking, so a session that reached the comparison counts even if it then fails
    // without an answer.
    sas_asked->store(true);
    return ask_sas(inner, id, std::move(details));
  };
  auto serving =
      pairing::inviter::serve(std::move(inviter), std::move(stream), std::nullopt, start, source, std::move(hooks));
  auto outcome = co_await std::move(serving);
  // The admission slot went back inside the session; the permit goes now.
  permit.reset();
  // A stream that fails before either point must not end the pairing, or a stray connection could
  // use up the user's invitation.
  if (consumed->load() || sas_asked->load()) {
    auto ending = complete(inner, id, std::move(outcome), kNoClass);
    co_await std::move(ending);
    co_return true;
  }
  weftline_log::debug(kTarget, "a pairing session ended without consuming the invitation");
  co_return false;
}

void PairingManager::serve_pairing(weftline_transport::ByteStream stream, Instant started,
                                   weftline_async::SemaphorePermit permit, boost::asio::ip::address remote) {
  // The manager holds the engine weakly. If it is gone, returning releases the stream and the
  // permit.
  auto inner = inner_.lock();
  if (!inner) return;
  auto open = open_invite();
  if (!open) return;  // nobody to serve: the stream goes unanswered
  // The session holds its own shared pointer to the engine, so the state lives until it ends, and
  // takes over the permit, which it gives back after serving.
  auto serving =
      serve_session(inner, std::move(open->second), open->first, std::move(stream), remote, started, std::move(permit));
  inner->spawn("pairing session", weftline_async::spawn(inner->runtime, discard(std::move(serving))));
}

}  // namespace weftline_core::engine::pairing_mgr
