#pragma once

#include <cstddef>
#include <cstdint>

namespace weftline_transport::quic::detail {

// AES-128-GCM with a 12-byte nonce and a 16-byte tag, on the vector AES and carry-less
// multiply instructions (VAES, VPCLMULQDQ on 256-bit registers). QUIC seals and opens every
// packet with it: GnuTLS's implementation takes about three times as long per 1,420-byte packet
// on such processors, and was a third of each side's network thread in a bulk transfer. The
// output is GnuTLS's, byte for byte; where the processor lacks the instructions, `available()`
// is false and GnuTLS does the work.
class AesGcm128 {
 public:
  static constexpr std::size_t kKeySize = 16;
  static constexpr std::size_t kNonceSize = 12;
  static constexpr std::size_t kTagSize = 16;

  static bool available();

  // Only where `available()`.
  explicit AesGcm128(const std::uint8_t* key);
  ~AesGcm128();  // wipes the key schedule
  AesGcm128(const AesGcm128&) = delete;
  AesGcm128& operator=(const AesGcm128&) = delete;

  // `out` receives `len` bytes of ciphertext and the tag; it may be `in` itself.
  void seal(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint8_t* nonce,
            const std::uint8_t* aad, std::size_t aad_len) const;
  // `in` is ciphertext and tag (`len` counts both). False, with `out` zeroed, when the tag does
  // not match; `out` receives `len - kTagSize` bytes and may be `in` itself.
  bool open(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint8_t* nonce,
            const std::uint8_t* aad, std::size_t aad_len) const;

 private:
  alignas(32) std::uint8_t round_keys_[11][16];
  // H^16, ..., H^1 (the hash key's powers), each divided by x, in the bit-reflected form the
  // multiplication works in.
  alignas(32) std::uint8_t h_powers_[16][16];
};

// AES-128 on single blocks, for QUIC's header protection (a mask from one block of ciphertext).
// Only where `AesGcm128::available()`.
class Aes128 {
 public:
  static constexpr std::size_t kKeySize = 16;
  static constexpr std::size_t kBlockSize = 16;

  explicit Aes128(const std::uint8_t* key);
  ~Aes128();  // wipes the key schedule
  Aes128(const Aes128&) = delete;
  Aes128& operator=(const Aes128&) = delete;

  void encrypt(std::uint8_t* out, const std::uint8_t* in) const;

 private:
  alignas(16) std::uint8_t round_keys_[11][16];
};

}  // namespace weftline_transport::quic::detail
