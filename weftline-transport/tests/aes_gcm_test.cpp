#include "quic/aes_gcm.hpp"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace weftline_transport::quic::detail {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes hex(const std::string& s) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return out;
}

Bytes random_bytes(std::mt19937& rng, std::size_t n) {
  Bytes b(n);
  for (auto& x : b) x = static_cast<std::uint8_t>(rng());
  return b;
}

// What the QUIC peer computes: GnuTLS's AES-128-GCM.
Bytes gnutls_seal(const Bytes& key, const Bytes& nonce, const Bytes& aad, const Bytes& plaintext) {
  gnutls_aead_cipher_hd_t h = nullptr;
  gnutls_datum_t k{const_cast<std::uint8_t*>(key.data()), static_cast<unsigned>(key.size())};
  EXPECT_EQ(gnutls_aead_cipher_init(&h, GNUTLS_CIPHER_AES_128_GCM, &k), 0);
  Bytes out(plaintext.size() + AesGcm128::kTagSize);
  std::size_t n = out.size();
  EXPECT_EQ(gnutls_aead_cipher_encrypt(h, nonce.data(), nonce.size(), aad.data(), aad.size(), AesGcm128::kTagSize,
                                       plaintext.data(), plaintext.size(), out.data(), &n),
            0);
  gnutls_aead_cipher_deinit(h);
  return out;
}

#define SKIP_WITHOUT_VECTOR_AES() \
  if (!AesGcm128::available()) GTEST_SKIP() << "this processor has no VAES and VPCLMULQDQ"

TEST(AesGcm128, PublishedVectors) {
  SKIP_WITHOUT_VECTOR_AES();
  struct Case {
    const char *key, *nonce, *aad, *plaintext, *sealed;
  };
  const Case cases[] = {
      {"00000000000000000000000000000000", "000000000000000000000000", "", "", "58e2fccefa7e3061367f1d57a4e7455a"},
      {"00000000000000000000000000000000", "000000000000000000000000", "", "00000000000000000000000000000000",
       "0388dace60b6a392f328c2b971b2fe78ab6e47d42cec13bdf53a67b21257bddf"},
      {"feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888", "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0"
       "de657ba637b39",
       "42831ec2217774244b7221b784d0d49ce3aa212f2c02a4e035c17e2329aca12e21d514b25466931c7d8f6a5aac84aa051ba30b396a0"
       "aac973d58e0915bc94fbc3221a5db94fae95ae7121a47"},
  };
  for (const auto& c : cases) {
    const Bytes key = hex(c.key), nonce = hex(c.nonce), aad = hex(c.aad), plaintext = hex(c.plaintext);
    const AesGcm128 cipher(key.data());
    Bytes out(plaintext.size() + AesGcm128::kTagSize);
    cipher.seal(out.data(), plaintext.data(), plaintext.size(), nonce.data(), aad.data(), aad.size());
    EXPECT_EQ(out, hex(c.sealed)) << c.plaintext;
  }
}

// Every length class the vector loops split at (none, part of a block, whole blocks, 128 and
// 256 bytes and either side of them, packet sizes), with headers of several lengths: the output
// is GnuTLS's, it opens to the plaintext in place and out of place, and any flipped bit of
// ciphertext, tag or header is refused.
TEST(AesGcm128, MatchesGnuTlsAtEveryLengthAndRefusesAnyChange) {
  SKIP_WITHOUT_VECTOR_AES();
  std::mt19937 rng(42);
  const std::size_t lengths[] = {0,   1,   15,  16,  17,  31,  112, 127,  128,  129,  143,  255,
                                 256, 257, 383, 384, 385, 511, 512, 1200, 1420, 1452, 4099, 65'487};
  const std::size_t aad_lengths[] = {0, 1, 16, 25, 33};
  for (const std::size_t len : lengths) {
    for (const std::size_t aad_len : aad_lengths) {
      SCOPED_TRACE("length " + std::to_string(len) + ", header " + std::to_string(aad_len));
      const Bytes key = random_bytes(rng, 16), nonce = random_bytes(rng, 12), aad = random_bytes(rng, aad_len);
      const Bytes plaintext = random_bytes(rng, len);
      const Bytes expected = gnutls_seal(key, nonce, aad, plaintext);
      const AesGcm128 cipher(key.data());

      Bytes sealed(len + AesGcm128::kTagSize);
      cipher.seal(sealed.data(), plaintext.data(), len, nonce.data(), aad.data(), aad_len);
      ASSERT_EQ(sealed, expected);
      Bytes in_place = plaintext;
      in_place.resize(len + AesGcm128::kTagSize);
      cipher.seal(in_place.data(), in_place.data(), len, nonce.data(), aad.data(), aad_len);
      ASSERT_EQ(in_place, expected);

      Bytes opened(len);
      ASSERT_TRUE(cipher.open(opened.data(), expected.data(), expected.size(), nonce.data(), aad.data(), aad_len));
      EXPECT_EQ(opened, plaintext);
      ASSERT_TRUE(cipher.open(in_place.data(), in_place.data(), in_place.size(), nonce.data(), aad.data(), aad_len));
      in_place.resize(len);
      EXPECT_EQ(in_place, plaintext);

      Bytes tampered = expected;
      tampered[rng() % tampered.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
      EXPECT_FALSE(cipher.open(opened.data(), tampered.data(), tampered.size(), nonce.data(), aad.data(), aad_len));
      if (aad_len > 0) {
        Bytes other_aad = aad;
        other_aad[rng() % aad_len] ^= 0x80;
        EXPECT_FALSE(
            cipher.open(opened.data(), expected.data(), expected.size(), nonce.data(), other_aad.data(), aad_len));
      }
    }
  }
  // Shorter than a tag: nothing to open.
  const Bytes key(16), nonce(12), short_input(15);
  Bytes out(16);
  EXPECT_FALSE(
      AesGcm128(key.data()).open(out.data(), short_input.data(), short_input.size(), nonce.data(), nullptr, 0));
}

}  // namespace
}  // namespace weftline_transport::quic::detail
