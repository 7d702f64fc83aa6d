// The engine's Noise layer: XX while two devices pair, IK between paired devices. It fixes the
// protocol names and the prologue, keeps turns, allows payloads only in XX messages 2 and 3,
// bounds every message and record, and poisons a handshake or transport at its first failure
// that may have changed its state; the owner then drops it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "weftline_crypto/error.hpp"

namespace weftline_crypto::noise {

namespace core {
class HandshakeState;
class CipherState;
}  // namespace core

inline constexpr std::uint8_t pattern_xx = 0;
inline constexpr std::uint8_t pattern_ik = 1;
inline constexpr std::uint8_t default_major = 1;

inline constexpr std::size_t max_message = 65535;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t max_record = 65535;
inline constexpr std::size_t max_plaintext = max_record - tag_size;  // 65519

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;

// The 13-byte prologue: the family word, 0x00, the protocol major, the pattern code + 1.
std::array<std::uint8_t, 13> prologue(std::uint8_t major, std::uint8_t pattern);

struct HandshakeOptions {
  std::optional<std::uint8_t> protocol_major;  // absent: 1
};

class Transport;

class Handshake {
 public:
  // NoiseSetup for an unknown pattern, an IK initiator without the responder's key, or a
  // remote key given where the pattern does not pre-share one.
  static std::expected<Handshake, CryptoError> create(std::uint8_t pattern, bool initiator,
                                                      std::span<const std::uint8_t, 32> local_private,
                                                      std::optional<Key> remote_static, HandshakeOptions options = {});

  Handshake(Handshake&&) noexcept;
  Handshake& operator=(Handshake&&) noexcept;
  ~Handshake();

  std::expected<std::vector<std::uint8_t>, CryptoError> write_message(Bytes payload);
  std::expected<std::vector<std::uint8_t>, CryptoError> read_message(Bytes message);
  // The peer's static key once the handshake has received it (or was given it).
  std::optional<Key> remote_static() const;
  // Consumes the handshake: the transport and the 32-byte handshake hash.
  std::expected<std::pair<Transport, std::array<std::uint8_t, 32>>, CryptoError> finish() &&;

  std::uint8_t pattern() const noexcept { return pattern_; }
  bool initiator() const noexcept { return initiator_; }
  bool poisoned() const noexcept { return poisoned_; }
  std::uint8_t messages_done() const noexcept { return messages_done_; }

 private:
  Handshake(std::unique_ptr<core::HandshakeState> state, std::uint8_t pattern, bool initiator) noexcept;
  std::uint8_t message_count() const noexcept;
  bool my_turn_to_write() const noexcept;
  bool payload_allowed() const noexcept;  // for the message now due
  void advance() noexcept;

  std::unique_ptr<core::HandshakeState> state_;
  std::uint8_t pattern_ = pattern_xx;
  bool initiator_ = false;
  bool poisoned_ = false;
  std::uint8_t messages_done_ = 0;
};

class Transport {
 public:
  Transport(Transport&&) noexcept;
  Transport& operator=(Transport&&) noexcept;
  ~Transport();

  // One record: plaintext of at most 65519 bytes plus the 16-byte tag.
  std::expected<std::vector<std::uint8_t>, CryptoError> seal_record(Bytes plaintext);
  // Records of at most 65519 plaintext bytes each, in order; nothing for an empty plaintext.
  std::expected<std::vector<std::vector<std::uint8_t>>, CryptoError> seal_stream(Bytes plaintext);
  // Appends every record of the plaintext, each behind its 2-byte big-endian length, sealed in
  // place in `out` after one reservation; on failure `out` is back at its old length.
  std::expected<void, CryptoError> seal_stream_enveloped_into(Bytes plaintext, std::vector<std::uint8_t>& out);
  // The bytes the envelopes of `plaintext_len` bytes take.
  static std::size_t enveloped_size(std::size_t plaintext_len) noexcept;
  // The envelopes of the concatenation of `pieces`, cut into records exactly as one buffer
  // holding them all would be, written to `out`, which is enveloped_size of their total long.
  // A frame's head and its chunk are sealed this way without first being joined. On failure
  // `out` holds nothing meaningful.
  std::expected<void, CryptoError> seal_stream_enveloped_to(std::span<const Bytes> pieces, std::span<std::uint8_t> out);
  std::expected<std::vector<std::uint8_t>, CryptoError> open_record(Bytes record);
  // Appends the plaintext to `out`, decrypted in place; on failure `out` is back at its old
  // length and no decrypted byte is left in its storage.
  std::expected<void, CryptoError> open_record_into(Bytes record, std::vector<std::uint8_t>& out);
  // Writes the plaintext to `out`, which is exactly its length (the record's less the tag), so
  // a caller can open records into a buffer it sized once; on failure `out` is wiped.
  std::expected<void, CryptoError> open_record_to(Bytes record, std::span<std::uint8_t> out);

  bool poisoned() const noexcept { return poisoned_; }

  // Tests move the nonce counters to their end.
  void set_nonces_for_testing(std::uint64_t send, std::uint64_t receive) noexcept;

 private:
  friend class Handshake;
  Transport(core::CipherState&& send, core::CipherState&& receive);

  std::unique_ptr<core::CipherState> send_;
  std::unique_ptr<core::CipherState> receive_;
  bool poisoned_ = false;
};

}  // namespace weftline_crypto::noise
