/*
 * Runs the joiner's side of a pairing once the handshake is done. The order is strict: the link
 * must be established first, then the capability proof goes out, then the nonce reveal must come
 * back, and a different message in either place aborts as a protocol violation. The reveal is
 * checked against the handshake's commitment before the sas is derived and the shared confirmation
 * course runs. The saved peer takes its key and addresses from the pairing link and its secrets
 * from the course.
 */
#include "weftline_core/pairing/joiner.hpp"

#include "weftline_crypto/derive.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::pairing::joiner {

namespace asio = boost::asio;
namespace msg = weftline_protocol::message;
using R = std::expected<PairingOutcome, PairingError>;

namespace {
constexpr std::uint32_t code_of(ErrorCode c) { return static_cast<std::uint32_t>(c); }
}  // namespace

// `parts` is held by reference across awaits and must outlive the coroutine; `saving` may be null.
asio::awaitable<R> exchange(ByteStream stream, Instant start, JoinerHandshake handshake, const JoinParts& parts,
                            weftline_async::Notify* saving) {
  const auto& link_uri = parts.link;
  // `join_body` has already compared the key, but these fields are optional, so both are confirmed
  // before they are dereferenced.
  if (!handshake.remote_static || !handshake.commitment ||
      !weftline_protocol::secret::constant_time_equal(*handshake.remote_static, link_uri.pk)) {
    co_return R(std::unexpected(PairingError::interrupted()));
  }
  MachineConfig config = parts.own_info;
  config.opened_at = start;
  config.responder = false;
  auto link = co_await Link::open(std::move(stream), std::move(handshake.transport), std::move(config), parts.clocks,
                                  parts.link_limits);

  // Without a stop signal `next_event` cannot return an empty step, which is why the result is
  // dereferenced unchecked here and below.
  auto first = co_await link.next_event(std::nullopt);
  if (first->kind == Step::Kind::Message) {
    co_await link.abort(code_of(ErrorCode::ProtocolViolation));
    co_return R(std::unexpected(PairingError::aborted(ErrorCode::ProtocolViolation)));
  }
  if (first->kind != Step::Kind::Established) {
    auto error = co_await pairing::exchange::fail(link, std::move(*first));
    co_return R(std::unexpected(std::move(error)));
  }

  msg::PairingProof proof;
  {
    // The block ends the key's life as soon as the proof is computed. The proof covers the
    // handshake hash, which the inviter verifies with the key it derived itself.
    Secret<32> key(weftline_crypto::derive::capability_key(link_uri.cap.bytes()));
    proof.proof = weftline_crypto::derive::capability_proof(key.bytes(), handshake.handshake_hash);
  }
  proof.device_name = weftline_protocol::text::nfc(parts.own_info.name);
  const auto sent = co_await link.send(Message(std::move(proof)));
  // `send` returns `kSent` even if the write then failed, so `broken` is asked as well.
  if (sent != session::machine::kSent || link.broken()) {
    co_await link.close();
    co_return R(std::unexpected(PairingError::interrupted()));
  }

  auto next = co_await link.next_event(std::nullopt);
  if (next->kind != Step::Kind::Message) {
    auto error = co_await pairing::exchange::fail(link, std::move(*next));
    co_return R(std::unexpected(std::move(error)));
  }
  const auto* reveal = next->message->get<msg::NonceReveal>();
  if (!reveal) {
    co_await link.abort(code_of(ErrorCode::ProtocolViolation));
    co_return R(std::unexpected(PairingError::aborted(ErrorCode::ProtocolViolation)));
  }
  // Taken as soon as the reveal is in hand, so the course's time does not depend on the check
  // below.
  const auto t = parts.clocks.clock->now();
  // The commitment arrived before this side sent its contribution. Without this check the inviter
  // could choose a nonce afterwards to steer the sas.
  if (!weftline_crypto::derive::verify_sas_commit(*handshake.commitment, reveal->nonce)) {
    co_await link.abort(code_of(ErrorCode::PairingCommitMismatch));
    co_return R(std::unexpected(PairingError::aborted(ErrorCode::PairingCommitMismatch)));
  }

  pairing::exchange::Course course;
  course.sas = weftline_crypto::derive::sas(handshake.handshake_hash, handshake.joiner_contribution.bytes(), reveal->nonce);
  course.peer_name = link_uri.name;
  course.peer_key = link_uri.pk;
  course.t = t;
  course.joining = true;
  auto secrets = co_await pairing::exchange::run(link, std::move(course), parts.sas, parts.store, parts.exchange_limits);
  if (!secrets) co_return R(std::unexpected(std::move(secrets.error())));

  const std::string peer_id = weftline_crypto::identity::peer_id(link_uri.pk);
  std::string name;
  // The name received during the course wins over the one in the link, and without either the
  // first 8 characters of the peer id serve. An id starting "abcdefghijkl" would be shown as
  // "abcdefgh".
  if (secrets->name) {
    name = weftline_protocol::text::nfc(*secrets->name);
  } else if (link_uri.name) {
    name = weftline_protocol::text::nfc(*link_uri.name);
  } else {
    name = peer_id.substr(0, 8);
  }
  PairedPeer peer;
  peer.display_name = name;
  for (const auto& a : link_uri.addrs) peer.addresses.push_back(a.to_string());
  peer.supplied_relay = std::move(secrets->supplied_relay);
  // Equal to the key seen in the handshake, by the comparison at the top.
  peer.static_public = link_uri.pk;
  peer.discovery_secret = std::move(secrets->discovery_secret);
  peer.relay_rendezvous_key = std::move(secrets->relay_rendezvous_key);
  peer.paired_at = wall_ms(parts.clocks.wall);
  peer.platform = link_uri.platform;
  // Sent before the save starts, so a waiting caller knows that the storing step is under way.
  if (saving) saving->notify_one();
  auto saved = co_await parts.store.save_trusted_peer(std::move(peer));
  if (!saved) {
    co_await link.abort(code_of(ErrorCode::StorageFailure));
    co_return R(std::unexpected(PairingError(std::move(saved.error()))));
  }
  co_await link.close();
  co_return R(PairingOutcome{std::move(*saved), std::move(name), link_uri.pk});
}

}  // namespace weftline_core::pairing::joiner
