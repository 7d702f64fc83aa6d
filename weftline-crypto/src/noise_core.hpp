// A small Noise Protocol Framework core (revision 34) for the patterns XX and IK over
// 25519, ChaChaPoly and BLAKE2s. It follows the framework exactly: any message may carry a
// payload and the ephemeral key can be injected, so public vectors run through it unchanged.
// The engine's own rules (turns, payload rule, limits, poisoning) live in the wrapper above it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "weftline_protocol/secret.hpp"

struct evp_cipher_ctx_st;

namespace weftline_crypto::noise::core {

inline constexpr std::size_t dh_len = 32;
inline constexpr std::size_t hash_len = 32;
inline constexpr std::size_t tag_len = 16;
inline constexpr std::size_t max_message = 65535;

using Key = std::array<std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;

// ChaChaPoly through OpenSSL's EVP interface. Each state keeps one cipher context, keyed once
// and given only a fresh nonce per message, so the hot record paths allocate nothing; the key
// lives only inside that context, which OpenSSL wipes when it is freed.
class CipherState {
 public:
  CipherState() = default;
  CipherState(CipherState&&) noexcept = default;
  CipherState& operator=(CipherState&&) noexcept = default;
  ~CipherState();

  void initialize_key(std::span<const std::uint8_t, 32> key) noexcept;
  bool has_key() const noexcept { return has_key_; }
  std::uint64_t nonce() const noexcept { return n_; }
  void set_nonce(std::uint64_t n) noexcept { n_ = n; }

  // ChaCha20-Poly1305 of `len` bytes at `in` into `out` (len + 16 bytes; `out` may equal `in`).
  // False without a key or once the nonce has reached 2^64 - 1; the nonce advances on success.
  bool encrypt(Bytes ad, const std::uint8_t* in, std::size_t len, std::uint8_t* out) noexcept;
  // The same over the concatenation of `pieces` (at most 65535 bytes in all), written to `out`
  // as one message: the message is the same as for one buffer holding them all.
  bool encrypt(Bytes ad, std::span<const Bytes> pieces, std::uint8_t* out) noexcept;
  // Opens `len` bytes (tag included) at `in` into `out` (len - 16 bytes). False on any
  // failure, with `out` wiped (it never keeps unauthenticated plaintext); the nonce advances
  // only on success.
  bool decrypt(Bytes ad, const std::uint8_t* in, std::size_t len, std::uint8_t* out) noexcept;

 private:
  struct ContextFree {
    void operator()(evp_cipher_ctx_st* ctx) const noexcept;
  };
  bool run(bool seal, Bytes ad, std::span<const Bytes> pieces, std::uint8_t* out, std::uint8_t* tag) noexcept;

  // Null when no key was set, after a move, or when OpenSSL could not set the key: every
  // encrypt and decrypt then fails (a keyed state never passes plaintext through).
  std::unique_ptr<evp_cipher_ctx_st, ContextFree> ctx_;
  bool has_key_ = false;
  std::uint64_t n_ = 0;
};

class SymmetricState {
 public:
  explicit SymmetricState(std::string_view protocol_name);
  ~SymmetricState();
  SymmetricState(const SymmetricState&) = delete;
  SymmetricState& operator=(const SymmetricState&) = delete;

  void mix_key(Bytes input_key_material);
  void mix_hash(Bytes data);
  // Appends the result to `out`. Without a key the plaintext passes unchanged.
  bool encrypt_and_hash(Bytes plaintext, std::vector<std::uint8_t>& out);
  bool decrypt_and_hash(Bytes ciphertext, std::vector<std::uint8_t>& out);
  std::pair<CipherState, CipherState> split();
  bool has_key() const noexcept { return cs_.has_key(); }
  const std::array<std::uint8_t, hash_len>& handshake_hash() const noexcept { return h_; }

 private:
  std::array<std::uint8_t, hash_len> ck_{};
  std::array<std::uint8_t, hash_len> h_{};
  CipherState cs_;
};

enum class Pattern : std::uint8_t { XX, IK };

std::string_view protocol_name(Pattern pattern) noexcept;

struct Config {
  Pattern pattern = Pattern::XX;
  bool initiator = false;
  Bytes prologue;
  Bytes static_private;                  // 32 bytes
  std::optional<Key> remote_static;      // the IK initiator's knowledge of the responder
  std::optional<Key> ephemeral_private;  // tests only; otherwise drawn fresh when needed
};

class HandshakeState {
 public:
  // Nothing when the configuration does not fit the pattern (an IK initiator without the
  // responder's key, or a remote key where the pattern has none to pre-share).
  static std::optional<HandshakeState> create(const Config& config);

  HandshakeState(HandshakeState&&) noexcept = default;
  HandshakeState& operator=(HandshakeState&&) noexcept = default;

  // Append the message to `out` / the payload to `payload`. False on any failure (randomness,
  // a low-order key, authentication, a malformed or oversized message).
  bool write_message(Bytes payload, std::vector<std::uint8_t>& out);
  bool read_message(Bytes message, std::vector<std::uint8_t>& payload);

  bool complete() const noexcept;
  std::size_t message_index() const noexcept { return index_; }
  std::optional<Key> remote_static() const noexcept { return rs_; }
  const std::array<std::uint8_t, hash_len>& handshake_hash() const noexcept { return ss_->handshake_hash(); }
  // The two cipher states: first for initiator to responder, second for the way back.
  std::pair<CipherState, CipherState> split() { return ss_->split(); }

 private:
  struct KeyPair {
    weftline_protocol::secret::Secret<32> priv;
    Key pub{};
  };
  enum class Token : std::uint8_t { e, s, ee, es, se, ss };

  HandshakeState() = default;
  std::span<const Token> tokens(std::size_t index) const noexcept;
  bool mix_dh(Token token);
  bool read_tokens(Bytes message, std::vector<std::uint8_t>& payload);

  std::unique_ptr<SymmetricState> ss_;
  Pattern pattern_ = Pattern::XX;
  bool initiator_ = false;
  KeyPair s_;
  std::optional<KeyPair> e_;
  std::optional<Key> rs_;
  std::optional<Key> re_;
  std::size_t index_ = 0;
};

}  // namespace weftline_crypto::noise::core
