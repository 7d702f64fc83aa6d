#include "quic/aes_gcm.hpp"

#include <gnutls/crypto.h>
#include <gtest/gtest.h>

#include <algorithm>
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

// Random cases beside the table above: lengths drawn around the loops' splits (16, 128 and 256
// bytes and their multiples) and across packet sizes, headers of 0-64 bytes, buffers at every
// alignment, in place and out of place. Each seal is GnuTLS's, GnuTLS opens it and this opens
// GnuTLS's; one flipped bit anywhere is refused, and the refused open leaves zeros.
TEST(AesGcm128, RandomCasesMatchGnuTls) {
  SKIP_WITHOUT_VECTOR_AES();
  std::mt19937 rng(20261219);
  auto length = [&rng]() -> std::size_t {
    switch (rng() % 4) {
      case 0:
        return rng() % 48;  // the tail loop alone
      case 1:
        return (1 + rng() % 16) * 128 - 3 + rng() % 7;  // either side of a wide step
      case 2:
        return 1100 + rng() % 400;  // packets
      default:
        return rng() % 4200;
    }
  };
  constexpr int kCases = 3000;
  for (int i = 0; i < kCases; ++i) {
    const std::size_t len = length(), aad_len = rng() % 65, shift = rng() % 32;
    const bool in_place = (i & 1) != 0;
    SCOPED_TRACE("case " + std::to_string(i) + ": length " + std::to_string(len) + ", header " +
                 std::to_string(aad_len) + ", offset " + std::to_string(shift) + (in_place ? ", in place" : ""));
    const Bytes key = random_bytes(rng, 16), nonce = random_bytes(rng, 12), aad = random_bytes(rng, aad_len);
    const Bytes plaintext = random_bytes(rng, len);
    const Bytes expected = gnutls_seal(key, nonce, aad, plaintext);
    const AesGcm128 cipher(key.data());

    // Exactly the bytes each call may touch, at an offset from any alignment.
    Bytes area(shift + len + AesGcm128::kTagSize + 32);
    std::uint8_t* out = area.data() + shift;
    Bytes source_area;
    const std::uint8_t* in = out;
    if (in_place) {
      std::copy(plaintext.begin(), plaintext.end(), out);
    } else {
      source_area.assign(shift + len + 1, 0);
      std::copy(plaintext.begin(), plaintext.end(), source_area.begin() + static_cast<std::ptrdiff_t>(shift + 1));
      in = source_area.data() + shift + 1;
    }
    cipher.seal(out, in, len, nonce.data(), aad.data(), aad_len);
    ASSERT_TRUE(std::equal(expected.begin(), expected.end(), out));

    Bytes sealed(out, out + expected.size());
    const std::uint8_t* open_in = in_place ? out : sealed.data();
    ASSERT_TRUE(cipher.open(out, open_in, expected.size(), nonce.data(), aad.data(), aad_len));
    ASSERT_TRUE(std::equal(plaintext.begin(), plaintext.end(), out));

    // One bit of the ciphertext, the tag or the header.
    const std::size_t bit = rng() % ((expected.size() + aad_len) * 8);
    Bytes bad = expected, bad_aad = aad;
    if (bit / 8 < expected.size()) {
      bad[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    } else {
      bad_aad[bit / 8 - expected.size()] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    }
    std::copy(bad.begin(), bad.end(), out);
    const std::uint8_t* bad_in = in_place ? out : bad.data();
    ASSERT_FALSE(cipher.open(out, bad_in, bad.size(), nonce.data(), bad_aad.data(), aad_len));
    EXPECT_TRUE(std::all_of(out, out + len, [](std::uint8_t b) { return b == 0; }));
  }
}

// Header protection's mask: one block of AES-128, as GnuTLS computes it (CBC over one block from
// a zero IV), and the published QUIC v1 masks.
TEST(Aes128, MatchesGnuTlsAndThePublishedMasks) {
  SKIP_WITHOUT_VECTOR_AES();
  std::mt19937 rng(7);
  for (int i = 0; i < 200; ++i) {
    const Bytes key = random_bytes(rng, 16), block = random_bytes(rng, 16);
    gnutls_cipher_hd_t h = nullptr;
    gnutls_datum_t k{const_cast<std::uint8_t*>(key.data()), 16};
    std::uint8_t iv[16] = {};
    gnutls_datum_t v{iv, 16};
    ASSERT_EQ(gnutls_cipher_init(&h, GNUTLS_CIPHER_AES_128_CBC, &k, &v), 0);
    Bytes expected(16), got(16);
    ASSERT_EQ(gnutls_cipher_encrypt2(h, block.data(), 16, expected.data(), 16), 0);
    gnutls_cipher_deinit(h);
    Aes128(key.data()).encrypt(got.data(), block.data());
    ASSERT_EQ(got, expected);
  }
  struct Case {
    const char *hp, *sample, *mask;
  };
  const Case cases[] = {
      {"9f50449e04a0e810283a1e9933adedd2", "d1b1c98dd7689fb8ec11d242b123dc9b", "437b9aec36"},  // client Initial
      {"c206b8d9b9f0f37644430b490eeaa314", "2cd0991cd25b0aac406a5816b6394100", "2ec0d8356a"},  // server Initial
  };
  for (const auto& c : cases) {
    Bytes mask(16);
    Aes128(hex(c.hp).data()).encrypt(mask.data(), hex(c.sample).data());
    mask.resize(5);
    EXPECT_EQ(mask, hex(c.mask)) << c.sample;
  }
}

}  // namespace
}  // namespace weftline_transport::quic::detail
