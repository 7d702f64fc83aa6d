/*
 * Sets up an encrypted channel over a byte stream with the two-message Noise IK handshake. The
 * dialing side sends a plain purpose byte and its first message; the answering side checks the
 * byte, reads that message and replies. Both then hand the completed handshake to finish, which
 * builds the Channel. Handshake messages travel as frames with their length in front, and the two
 * sides must keep this order or they wait for each other.
 */
#include "weftline_core/session/channel.hpp"

#include <fmt/format.h>

namespace weftline_core::session::channel {

namespace noise = weftline_crypto::noise;
using weftline_crypto::CryptoError;
using weftline_transport::IoErrorKind;

namespace {

std::span<const std::byte> as_bytes(std::span<const std::uint8_t> s) { return std::as_bytes(s); }

}  // namespace

std::string ChannelError::display() const {
  switch (kind) {
    case Kind::UnexpectedPurpose:
      return fmt::format("unexpected purpose byte {}", purpose);
    case Kind::Crypto:
      return fmt::format("crypto error: {}", weftline_crypto::error_name(crypto));
    case Kind::Io:
      return io.display();
  }
  return "channel error";
}

boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, IoError>> read_frame(ByteStream& stream) {
  std::array<std::byte, 2> len{};
  if (auto r = co_await weftline_transport::read_exact(stream, len); !r) co_return std::unexpected(r.error());
  // Big-endian length: bytes 0x01 0x2c give 1 << 8 | 44 = 300. Two bytes cannot announce more than
  // 65535, which bounds the allocation below.
  const std::size_t n = (std::to_integer<std::size_t>(len[0]) << 8) | std::to_integer<std::size_t>(len[1]);
  std::vector<std::uint8_t> out(n, 0);
  // A zero length is a valid frame with an empty body, returned without a second read.
  if (n == 0) co_return out;
  if (auto r = co_await weftline_transport::read_exact(stream, std::as_writable_bytes(std::span(out))); !r) {
    co_return std::unexpected(r.error());
  }
  co_return out;
}

boost::asio::awaitable<std::expected<void, ChannelError>> write_frame(ByteStream& stream,
                                                                      std::span<const std::uint8_t> bytes) {
  // Checked before anything is written, so an oversized message leaves the stream untouched.
  if (bytes.size() > kMaxFrame) co_return std::unexpected(ChannelError::of(CryptoError::TooLarge));
  std::vector<std::uint8_t> buf;
  buf.reserve(bytes.size() + 2);
  buf.push_back(static_cast<std::uint8_t>(bytes.size() >> 8));
  buf.push_back(static_cast<std::uint8_t>(bytes.size() & 0xff));
  buf.insert(buf.end(), bytes.begin(), bytes.end());
  if (auto r = co_await weftline_transport::write_all(stream, as_bytes(buf)); !r) {
    co_return std::unexpected(ChannelError::of(r.error()));
  }
  // The peer answers after it has the whole frame, so bytes held back in a buffering stream would
  // stall the handshake.
  if (auto r = co_await stream.flush(); !r) co_return std::unexpected(ChannelError::of(r.error()));
  co_return std::expected<void, ChannelError>{};
}

// Reads the remote key and the pattern first, because the move into the handshake's own finish()
// consumes it. A missing remote key or fewer than two messages gives Incomplete. The last field,
// relayed, starts false and is set by the hub's handshake tasks.
std::expected<Channel, CryptoError> finish(noise::Handshake handshake, std::uint8_t initiator) {
  auto remote = handshake.remote_static();
  if (!remote || handshake.messages_done() < 2) return std::unexpected(CryptoError::Incomplete);
  const std::uint8_t pattern = handshake.pattern();
  auto done = std::move(handshake).finish();
  if (!done) return std::unexpected(done.error());
  return Channel{*remote, {}, std::move(done->first), pattern, initiator, false};
}

boost::asio::awaitable<std::expected<Channel, ChannelError>> initiate(
    ByteStream& stream, const weftline_crypto::identity::StaticKeypair& own, const Key& expected_remote) {
  // IK needs the responder's static key up front, so a peer that does not hold the private half of
  // expected_remote cannot complete this handshake.
  auto hs = noise::Handshake::create(noise::pattern_ik, true, own.private_key().bytes(), expected_remote);
  if (!hs) co_return std::unexpected(ChannelError::of(hs.error()));
  const std::array<std::uint8_t, 1> purpose{kPurposeSession};
  if (auto r = co_await weftline_transport::write_all(stream, as_bytes(purpose)); !r) {
    co_return std::unexpected(ChannelError::of(r.error()));
  }
  auto m1 = hs->write_message({});
  if (!m1) co_return std::unexpected(ChannelError::of(m1.error()));
  if (auto r = co_await write_frame(stream, *m1); !r) co_return std::unexpected(r.error());
  auto m2 = co_await read_frame(stream);
  if (!m2) co_return std::unexpected(ChannelError::of(m2.error()));
  auto payload = hs->read_message(*m2);
  if (!payload) co_return std::unexpected(ChannelError::of(payload.error()));
  // Nothing here reads the payload; it is moved into SecretBytes rather than left in an ordinary
  // vector.
  weftline_protocol::secret::SecretBytes wiped(std::move(*payload));
  auto ch = finish(std::move(*hs), 1);
  if (!ch) co_return std::unexpected(ChannelError::of(ch.error()));
  co_return std::move(*ch);
}

boost::asio::awaitable<std::expected<Channel, ChannelError>> respond(
    ByteStream& stream, const weftline_crypto::identity::StaticKeypair& own) {
  std::array<std::byte, 1> purpose{};
  if (auto r = co_await weftline_transport::read_exact(stream, purpose); !r) {
    co_return std::unexpected(ChannelError::of(r.error()));
  }
  const auto b = std::to_integer<std::uint8_t>(purpose[0]);
  // Judged before any key work: a stream opened for another purpose ends here, and the error
  // carries the byte received.
  if (b != kPurposeSession) co_return std::unexpected(ChannelError::unexpected_purpose(b));
  auto hs = noise::Handshake::create(noise::pattern_ik, false, own.private_key().bytes(), std::nullopt);
  if (!hs) co_return std::unexpected(ChannelError::of(hs.error()));
  auto m1 = co_await read_frame(stream);
  if (!m1) co_return std::unexpected(ChannelError::of(m1.error()));
  auto payload = hs->read_message(*m1);
  if (!payload) co_return std::unexpected(ChannelError::of(payload.error()));
  weftline_protocol::secret::SecretBytes wiped(std::move(*payload));
  auto m2 = hs->write_message({});
  if (!m2) co_return std::unexpected(ChannelError::of(m2.error()));
  if (auto r = co_await write_frame(stream, *m2); !r) co_return std::unexpected(r.error());
  // Comes after the second message is written, since finish demands two messages done; the 0
  // records this side as the responder.
  auto ch = finish(std::move(*hs), 0);
  if (!ch) co_return std::unexpected(ChannelError::of(ch.error()));
  co_return std::move(*ch);
}

}  // namespace weftline_core::session::channel
