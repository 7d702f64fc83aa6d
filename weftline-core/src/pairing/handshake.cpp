/*
 * Runs the three-message Noise XX handshake that opens a pairing, with `initiate` as the joiner's
 * end and `respond` as the inviter's. Each moves the caller's stream into a shared holder, packs
 * what the handshake needs into a job passed by value, and runs a body coroutine under a deadline
 * counted from `start`. Message 2 carries the inviter's commitment to a nonce and message 3 the
 * joiner's random contribution, so both are fixed before the nonce is revealed in the later
 * exchange. The caller gets its stream back only when the handshake succeeds; after an error or a
 * timeout the held stream is replaced by an empty one.
 */
#include "weftline_core/pairing/handshake.hpp"

#include <limits>

#include "pairing/bounded.hpp"
#include "weftline_core/session/channel.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_protocol/message.hpp"

namespace weftline_core::pairing {

namespace asio = boost::asio;
namespace noise = weftline_crypto::noise;
namespace channel = session::channel;
using weftline_protocol::message::XxPayload;
using weftline_protocol::secret::SecretBytes;

// Clamps to the range 0 to the int64 maximum: a clock before its epoch gives 0 and one too far
// ahead gives the maximum. Splitting off whole seconds first lets the multiplication be checked.
// For example 1.2345 s splits into s = 1 and ns = 234'500'000, which gives 1000 + 234 = 1234.
std::int64_t wall_ms(const session::hub::WallClock& wall) {
  const auto since = wall().time_since_epoch();
  if (since.count() < 0) return 0;
  const auto s = std::chrono::duration_cast<std::chrono::seconds>(since);
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(since - s).count();
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t secs = s.count();
  // Subtracting 999 leaves room for the largest millisecond remainder, so the sum below cannot
  // overflow.
  if (secs > (max - 999) / 1000) return max;
  return secs * 1000 + ns / 1'000'000;
}

namespace {

using JoinResult = std::expected<JoinerHandshake, PairingError>;
using InviteResult = std::expected<InviterHandshake, PairingError>;

// What a handshake body owns; it may outlive its caller (the deadline), so it copies all.
struct JoinJob {
  // Shared with `under_deadline`, which empties the stream through this same pointer when the
  // handshake does not succeed.
  std::shared_ptr<ByteStream> stream;
  Identity own;
  Key32 pk{};
  Key32 cap_hash{};
  std::shared_ptr<joiner::BindingGate> gate;
  SqlitePairingStore store;
  session::hub::WallClock wall;
  // Set once the gate is taken. `initiate` reads it after a timeout, when the body can no longer
  // return its own error.
  std::shared_ptr<bool> bound;
  std::shared_ptr<weftline_async::Clock> clock;
  Instant deadline;
};

// Sends the single unframed byte that precedes message 1; `respond_body` checks it before it reads
// any frame.
asio::awaitable<bool> write_kind_byte(ByteStream& s) {
  const std::array<std::byte, 1> kind{std::byte{channel::kPurposePairing}};
  co_return (co_await weftline_transport::write_all(s, kind)).has_value();
}

// The kind of error depends on how far the attempt got. Until the gate is taken each failure is
// `no_authenticated_answer`, even a failed write; afterwards it is a store error,
// `code_already_used` or `interrupted`.
asio::awaitable<JoinResult> join_body(JoinJob job) {
  auto& s = *job.stream;
  const auto none = [] { return std::unexpected(PairingError::no_authenticated_answer()); };
  const auto interrupted = [] { return std::unexpected(PairingError::interrupted()); };
  auto hs = noise::Handshake::create(noise::pattern_xx, true, job.own->private_key().bytes(), std::nullopt);
  if (!hs) co_return none();
  const bool kind_sent = co_await write_kind_byte(s);
  if (!kind_sent) co_return none();
  auto m1 = hs->write_message({});
  if (!m1) co_return none();
  const auto w1 = co_await channel::write_frame(s, *m1);
  if (!w1) co_return none();
  auto m2 = co_await channel::read_frame(s);
  if (!m2) co_return none();
  auto payload = hs->read_message(*m2);
  if (!payload) co_return none();
  // Kept in a wiping buffer and decoded further down, after the code has been recorded.
  const SecretBytes p2(std::move(*payload));
  const auto remote = hs->remote_static();
  // Message 2 is where the peer's static key becomes known. Comparing it with the key from the
  // link ties the answer to the expected inviter, and a mismatch ends the attempt before the gate
  // or the code is touched.
  if (!remote || !weftline_protocol::secret::constant_time_equal(*remote, job.pk)) co_return none();
  // No claim once the deadline has passed: by then the caller has counted this attempt as one
  // that reached nobody, and a late message 2 must not bind the join to it.
  if (job.clock->now() >= job.deadline || !job.gate->take()) co_return none();
  *job.bound = true;
  const auto now = wall_ms(job.wall);
  // The code is recorded before message 3 is written, so a code the store already knows never gets
  // that far. Nothing below takes the record back: an attempt that fails later still leaves its
  // code used.
  auto recorded = co_await job.store.record_used_code(job.cap_hash, now, used_code_expiry(now));
  if (!recorded) co_return std::unexpected(PairingError(std::move(recorded.error())));
  if (!*recorded) co_return std::unexpected(PairingError::code_already_used());
  auto commitment = XxPayload::decode(p2.bytes());
  if (!commitment) co_return interrupted();
  auto contribution = Secret<32>::random();
  if (!contribution) co_return interrupted();
  // `encode` needs a plain array, so the secret is copied out briefly and the copy wiped as soon
  // as `p3` holds the encoded form.
  std::array<std::uint8_t, 32> plain{};
  std::copy(contribution->bytes().begin(), contribution->bytes().end(), plain.begin());
  const SecretBytes p3(XxPayload::encode(plain));
  weftline_protocol::secret::wipe_memory(plain.data(), plain.size());
  auto m3 = hs->write_message(p3.bytes());
  if (!m3) co_return interrupted();
  const auto w3 = co_await channel::write_frame(s, *m3);
  if (!w3) co_return interrupted();
  // `finish` uses up the handshake, hence the move. It yields the transport and the handshake hash
  // that the later proof and sas are bound to.
  auto done = std::move(*hs).finish();
  if (!done) co_return interrupted();
  co_return JoinerHandshake{std::move(done->first), done->second, *remote, *commitment, std::move(*contribution)};
}

struct RespondJob {
  std::shared_ptr<ByteStream> stream;
  Identity own;
  std::optional<std::uint8_t> first_byte;
};

// Mirrors `join_body` from the other end, but reports each failure as `interrupted`; a timeout is
// told apart in `respond`.
asio::awaitable<InviteResult> respond_body(RespondJob job) {
  auto& s = *job.stream;
  const auto interrupted = [] { return std::unexpected(PairingError::interrupted()); };
  std::uint8_t kind = 0;
  // A caller that has already read the first byte off the stream passes it in; reading again here
  // would swallow the start of message 1.
  if (job.first_byte) {
    kind = *job.first_byte;
  } else {
    std::array<std::byte, 1> b{};
    const auto got = co_await weftline_transport::read_exact(s, b);
    if (!got) co_return interrupted();
    kind = std::to_integer<std::uint8_t>(b[0]);
  }
  if (kind != channel::kPurposePairing) co_return interrupted();
  auto hs = noise::Handshake::create(noise::pattern_xx, false, job.own->private_key().bytes(), std::nullopt);
  if (!hs) co_return interrupted();
  auto m1 = co_await channel::read_frame(s);
  if (!m1) co_return interrupted();
  {
    auto p1 = hs->read_message(*m1);
    if (!p1) co_return interrupted();
    // The payload of message 1 is not used, but it still goes through a wiping buffer that ends
    // with this block.
    const SecretBytes wiped(std::move(*p1));
  }
  auto nonce = Secret<32>::random();
  if (!nonce) co_return interrupted();
  // The commitment goes out before the joiner's contribution arrives, so the inviter cannot pick
  // its nonce to suit that contribution. The nonce itself stays here until `exchange` reveals it.
  const auto commitment = weftline_crypto::derive::sas_commitment(nonce->bytes());
  auto m2 = hs->write_message(XxPayload::encode(commitment));
  if (!m2) co_return interrupted();
  const auto w2 = co_await channel::write_frame(s, *m2);
  if (!w2) co_return interrupted();
  auto m3 = co_await channel::read_frame(s);
  if (!m3) co_return interrupted();
  auto p3 = hs->read_message(*m3);
  if (!p3) co_return interrupted();
  const SecretBytes payload(std::move(*p3));
  auto contribution = XxPayload::decode(payload.bytes());
  if (!contribution) co_return interrupted();
  Secret<32> joiner_contribution(*contribution);
  // The decoded array was copied into the secret above, so this leftover plain copy is cleared.
  weftline_protocol::secret::wipe_memory(contribution->data(), contribution->size());
  // In the XX pattern the initiator's static key travels in message 3, so it cannot be asked for
  // earlier.
  const auto remote = hs->remote_static();
  if (!remote) co_return interrupted();
  auto done = std::move(*hs).finish();
  if (!done) co_return interrupted();
  co_return InviterHandshake{std::move(done->first), done->second, *remote, std::move(joiner_contribution),
                             std::move(*nonce)};
}

// Runs `body` beside the caller until it ends or the deadline passes. A body still running then
// is stopped first (aborted and awaited while it unwinds), and only then loses its stream.
template <typename R>
asio::awaitable<std::optional<R>> under_deadline(std::shared_ptr<ByteStream> stream, asio::awaitable<R> body,
                                                 Instant deadline, weftline_async::Clock& clock) {
  // Also when the caller is dropped while it waits: the body must not keep the stream.
  struct Release {
    std::shared_ptr<ByteStream> stream;
    bool keep = false;
    ~Release() {
      // Assigning through the pointer empties the stream for each holder of it, the body's job
      // included.
      if (!keep) *stream = ByteStream();
    }
  } release{stream};
  weftline_async::Notify no_save;  // a handshake has no step that outlasts its deadline
  auto bounded = detail::bounded<R>(std::move(body), deadline, clock, no_save);
  auto got = co_await std::move(bounded);
  // `got` is empty on a timeout and `*got` is false for an error, so the stream survives a success
  // and nothing else.
  release.keep = got && *got;
  co_return got;
}

}  // namespace

asio::awaitable<JoinResult> initiate(ByteStream& stream, Identity own, const weftline_protocol::uri::PairingUri& link,
                                     std::shared_ptr<joiner::BindingGate> gate, SqlitePairingStore store, Instant start,
                                     LinkClocks clocks, HandshakeLimits limits) {
  auto held = std::make_shared<ByteStream>(std::move(stream));
  auto bound = std::make_shared<bool>(false);
  const auto deadline = start + limits.deadline;
  // The job carries a BLAKE2s hash of the link's capability instead of the capability itself; that
  // hash is the key under which the store records the code.
  JoinJob job{held,
              std::move(own),
              link.pk,
              weftline_crypto::hash::blake2s({link.cap.bytes()}),
              std::move(gate),
              std::move(store),
              clocks.wall,
              bound,
              clocks.clock,
              deadline};
  auto body = join_body(std::move(job));
  auto result = co_await under_deadline<JoinResult>(held, std::move(body), deadline, *clocks.clock);
  if (!result) {
    // The body left no error, so `bound` decides: false means the gate was not taken and the
    // attempt reached nobody, true means it was cut off after the claim.
    co_return std::unexpected(*bound ? PairingError::interrupted() : PairingError::no_authenticated_answer());
  }
  if (*result) stream = std::move(*held);
  co_return std::move(*result);
}

// The deadline counts from `start`, so time spent before this call is part of the budget.
asio::awaitable<InviteResult> respond(ByteStream& stream, Identity own, std::optional<std::uint8_t> first_byte,
                                      Instant start, LinkClocks clocks, HandshakeLimits limits) {
  auto held = std::make_shared<ByteStream>(std::move(stream));
  auto body = respond_body(RespondJob{held, std::move(own), first_byte});
  auto result = co_await under_deadline<InviteResult>(held, std::move(body), start + limits.deadline, *clocks.clock);
  if (!result) co_return std::unexpected(PairingError::timed_out());
  if (*result) stream = std::move(*held);
  co_return std::move(*result);
}

}  // namespace weftline_core::pairing
