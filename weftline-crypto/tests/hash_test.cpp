#include "weftline_crypto/hash.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <array>
#include <nlohmann/json.hpp>

#include "test_util.hpp"
#include "weftline_crypto/identity.hpp"
#include "x25519.hpp"

namespace {

using namespace weftline_crypto;
using test_util::hex;
using test_util::unhex;

// A plain reference BLAKE2s with any digest length, only to run the RFC 7693 self-test over the
// digest lengths the library interface does not offer; the library is then checked against it.
std::vector<std::uint8_t> ref_blake2s(std::size_t outlen, std::span<const std::uint8_t> key,
                                      std::span<const std::uint8_t> in) {
  static constexpr std::uint32_t iv[8] = {0x6A09E667, 0xBB67AE85, 0x3C6EF372, 0xA54FF53A,
                                          0x510E527F, 0x9B05688C, 0x1F83D9AB, 0x5BE0CD19};
  static constexpr std::uint8_t sigma[10][16] = {
      {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}, {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
      {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4}, {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
      {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13}, {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
      {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11}, {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
      {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5}, {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0}};
  std::uint32_t h[8];
  for (int i = 0; i < 8; ++i) h[i] = iv[i];
  h[0] ^= 0x01010000u ^ static_cast<std::uint32_t>(key.size() << 8) ^ static_cast<std::uint32_t>(outlen);
  std::vector<std::uint8_t> data;
  if (!key.empty()) {
    data.assign(key.begin(), key.end());
    data.resize(64, 0);
  }
  data.insert(data.end(), in.begin(), in.end());
  const std::size_t blocks = data.empty() ? 1 : (data.size() + 63) / 64;
  data.resize(blocks * 64, 0);
  const std::size_t total = key.empty() ? in.size() : 64 + in.size();
  auto rotr = [](std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); };
  for (std::size_t b = 0; b < blocks; ++b) {
    std::uint32_t m[16], v[16];
    for (int i = 0; i < 16; ++i) {
      const std::uint8_t* p = &data[b * 64 + static_cast<std::size_t>(i) * 4];
      m[i] = p[0] | p[1] << 8 | p[2] << 16 | static_cast<std::uint32_t>(p[3]) << 24;
    }
    const bool last = b + 1 == blocks;
    const std::uint64_t t = last ? total : (b + 1) * 64;
    for (int i = 0; i < 8; ++i) v[i] = h[i], v[i + 8] = iv[i];
    v[12] ^= static_cast<std::uint32_t>(t);
    v[13] ^= static_cast<std::uint32_t>(t >> 32);
    if (last) v[14] = ~v[14];
    auto g = [&](int a, int bb, int c, int d, std::uint32_t x, std::uint32_t y) {
      v[a] = v[a] + v[bb] + x, v[d] = rotr(v[d] ^ v[a], 16), v[c] = v[c] + v[d], v[bb] = rotr(v[bb] ^ v[c], 12);
      v[a] = v[a] + v[bb] + y, v[d] = rotr(v[d] ^ v[a], 8), v[c] = v[c] + v[d], v[bb] = rotr(v[bb] ^ v[c], 7);
    };
    for (const auto& s : sigma) {
      g(0, 4, 8, 12, m[s[0]], m[s[1]]), g(1, 5, 9, 13, m[s[2]], m[s[3]]);
      g(2, 6, 10, 14, m[s[4]], m[s[5]]), g(3, 7, 11, 15, m[s[6]], m[s[7]]);
      g(0, 5, 10, 15, m[s[8]], m[s[9]]), g(1, 6, 11, 12, m[s[10]], m[s[11]]);
      g(2, 7, 8, 13, m[s[12]], m[s[13]]), g(3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; ++i) h[i] ^= v[i] ^ v[i + 8];
  }
  std::vector<std::uint8_t> out(outlen);
  for (std::size_t i = 0; i < outlen; ++i) out[i] = static_cast<std::uint8_t>(h[i / 4] >> (8 * (i % 4)));
  return out;
}

// RFC 7693 Appendix E: the deterministic input generator.
std::vector<std::uint8_t> selftest_seq(std::size_t len, std::uint32_t seed) {
  std::uint32_t a = 0xDEAD4BAD * seed, b = 1;
  std::vector<std::uint8_t> out(len);
  for (std::size_t i = 0; i < len; ++i) {
    const std::uint32_t t = a + b;
    a = b;
    b = t;
    out[i] = static_cast<std::uint8_t>(t >> 24);
  }
  return out;
}

TEST(Blake2s, Rfc7693AppendixB) {
  EXPECT_EQ(hex(hash::blake2s({test_util::bytes("abc")})),
            "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
}

TEST(Blake2s, Rfc7693AppendixESelfTestAndLibraryAgreesOnEveryInput) {
  static constexpr std::size_t outlens[] = {16, 20, 28, 32};
  static constexpr std::size_t inlens[] = {0, 3, 64, 65, 255, 1024};
  std::vector<std::uint8_t> results;
  for (std::size_t outlen : outlens) {
    for (std::size_t inlen : inlens) {
      const auto in = selftest_seq(inlen, static_cast<std::uint32_t>(inlen));
      const auto key = selftest_seq(outlen, static_cast<std::uint32_t>(outlen));
      const auto plain = ref_blake2s(outlen, {}, in);
      const auto keyed = ref_blake2s(outlen, key, in);
      results.insert(results.end(), plain.begin(), plain.end());
      results.insert(results.end(), keyed.begin(), keyed.end());
      if (outlen == 32) {
        EXPECT_EQ(hex(hash::blake2s({in})), hex(plain)) << inlen;
      }
      // The library's keyed hash has a 32-byte digest; the self-test keys are 16 to 32 bytes.
      auto mac = hash::blake2s_mac(key, {in});
      ASSERT_TRUE(mac);
      EXPECT_EQ(hex(*mac), hex(ref_blake2s(32, key, in))) << outlen << "/" << inlen;
    }
  }
  EXPECT_EQ(hex(ref_blake2s(32, {}, results)), "6a411f08ce25adcdfb02aba641451cec53c598b24f4fc787fbdc88797f4c1dfe");
}

TEST(Blake2s, PartsHashAsOneStreamAndMacKeyLengthsAreEnforced) {
  const auto x = test_util::bytes("split ");
  const auto y = test_util::bytes("anywhere");
  EXPECT_EQ(hash::blake2s({x, y}), hash::blake2s({test_util::bytes("split anywhere")}));
  EXPECT_EQ(hex(hash::blake2s({})), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");

  const std::vector<std::uint8_t> long_key(64, 7);
  for (std::size_t len : {0, 1, 15, 33, 64}) {
    EXPECT_EQ(hash::blake2s_mac(std::span(long_key).first(len), {x}).error(), CryptoError::KeyLength) << len;
  }
  for (std::size_t len : {16, 24, 32}) {
    auto a = hash::blake2s_mac(std::span(long_key).first(len), {x, y});
    ASSERT_TRUE(a) << len;
    EXPECT_EQ(*a, *hash::blake2s_mac(std::span(long_key).first(len), {test_util::bytes("split anywhere")}));
  }
}

TEST(Blake3, PublicVectorsInAllModesAndSplitFeeds) {
  const auto doc = nlohmann::json::parse(test_util::read_vector_file("blake3.json"));
  const std::string key = doc["key"];
  const std::string context = doc["context_string"];
  ASSERT_EQ(key.size(), static_cast<std::size_t>(BLAKE3_KEY_LEN));
  int cases = 0;
  for (const auto& c : doc["cases"]) {
    const std::size_t len = c["input_len"];
    std::vector<std::uint8_t> input(len);
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    const std::string want_hash = c["hash"], want_keyed = c["keyed_hash"], want_derive = c["derive_key"];
    const std::size_t xof = want_hash.size() / 2;

    EXPECT_EQ(hex(hash::blake3_256(input)), want_hash.substr(0, 64)) << len;
    for (std::size_t split : {1, 63, 64, 1023, 1024, 1025}) {
      hash::Blake3Hasher h;
      for (std::size_t off = 0; off < len; off += split) {
        h.update(std::span(input).subspan(off, std::min(split, len - off)));
      }
      EXPECT_EQ(hex(h.finalize()), want_hash.substr(0, 64)) << len << " fed in pieces of " << split;
    }

    std::vector<std::uint8_t> out(xof);
    blake3_hasher raw;
    blake3_hasher_init(&raw);
    blake3_hasher_update(&raw, input.data(), len);
    blake3_hasher_finalize(&raw, out.data(), xof);
    EXPECT_EQ(hex(out), want_hash) << len;
    blake3_hasher_init_keyed(&raw, reinterpret_cast<const std::uint8_t*>(key.data()));
    blake3_hasher_update(&raw, input.data(), len);
    blake3_hasher_finalize(&raw, out.data(), xof);
    EXPECT_EQ(hex(out), want_keyed) << len;
    blake3_hasher_init_derive_key(&raw, context.c_str());
    blake3_hasher_update(&raw, input.data(), len);
    blake3_hasher_finalize(&raw, out.data(), xof);
    EXPECT_EQ(hex(out), want_derive) << len;
    ++cases;
  }
  EXPECT_GT(cases, 30);
}

// Pushes every whole aligned subtree of `chunks` chunks that more input follows, then feeds the rest.
hash::Digest by_subtrees(std::span<const std::uint8_t> input, std::uint64_t chunks) {
  const std::size_t size = chunks * hash::Blake3Hasher::kChunkLen;
  hash::Blake3Hasher h;
  std::size_t off = 0;
  while (input.size() - off > size) {
    const auto cv = hash::Blake3Hasher::subtree_cv(input.subspan(off, size), off / hash::Blake3Hasher::kChunkLen);
    EXPECT_TRUE(h.push_subtree(cv, chunks));
    off += size;
  }
  h.update(input.subspan(off));
  return h.finalize();
}

TEST(Blake3, SubtreesPushedInOrderGiveThePublicVectors) {
  const auto doc = nlohmann::json::parse(test_util::read_vector_file("blake3.json"));
  for (const auto& c : doc["cases"]) {
    const std::size_t len = c["input_len"];
    std::vector<std::uint8_t> input(len);
    for (std::size_t i = 0; i < len; ++i) input[i] = static_cast<std::uint8_t>(i % 251);
    const std::string want = std::string(c["hash"]).substr(0, 64);
    for (std::uint64_t chunks : {1, 2, 4, 8, 16, 32, 64}) EXPECT_EQ(hex(by_subtrees(input, chunks)), want) << len;
  }
}

TEST(Blake3, SubtreesLargerThanOneBatchAndWhatAHasherRefuses) {
  std::vector<std::uint8_t> input((3u << 20) + 1025);
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<std::uint8_t>((i * 7) % 253);
  const auto want = hash::blake3_256(input);
  for (std::uint64_t chunks : {128, 256, 1024}) EXPECT_EQ(by_subtrees(input, chunks), want) << chunks;

  const auto cv = hash::Blake3Hasher::subtree_cv(std::span(input).first(2048), 0);
  hash::Blake3Hasher fed;
  fed.update(std::span(input).first(1000));
  EXPECT_FALSE(fed.push_subtree(cv, 2));  // part of a chunk fed through update
  hash::Blake3Hasher pushed;
  ASSERT_TRUE(pushed.push_subtree(cv, 2));
  EXPECT_FALSE(pushed.push_subtree(cv, 4));  // two chunks in: not a multiple of four
  pushed.update(std::span(input).subspan(2048, 1));
  EXPECT_EQ(pushed.finalize(), hash::blake3_256(std::span(input).first(2049)));
}

TEST(X25519, Rfc7748Vectors) {
  struct Case {
    const char* scalar;
    const char* u;
    const char* out;
  };
  const Case cases[] = {
      {"a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4",
       "e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c",
       "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552"},
      {"4b66e9d4d1b4673c5ad22691957d6af5c11b6421e0ea01d42ca4169e7918ba0d",
       "e5210f12786811d3f4b7959d0538ae2c31dbe7106fc03c3efc4cd549c715a493",
       "95cbde9476e8907d7aade45cb4b873f88b595a68799fa152e6f8f7647aac7957"},
      // Section 6.1: both sides of the Diffie-Hellman exchange reach the same secret.
      {"77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a",
       "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
      {"5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb",
       "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a",
       "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742"},
  };
  for (const auto& c : cases) {
    std::array<std::uint8_t, 32> out{};
    ASSERT_TRUE(detail::x25519(out, std::span<const std::uint8_t, 32>(unhex(c.scalar)),
                               std::span<const std::uint8_t, 32>(unhex(c.u))));
    EXPECT_EQ(hex(out), c.out);
  }
  const auto alice = unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
  EXPECT_EQ(hex(identity::public_from_private(std::span<const std::uint8_t, 32>(alice))),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");

  // Section 5.2, iterated: k = X25519(k, u), u = old k, 1000 times.
  std::array<std::uint8_t, 32> k{}, u{};
  k[0] = u[0] = 9;
  for (int i = 1; i <= 1000; ++i) {
    std::array<std::uint8_t, 32> next{};
    ASSERT_TRUE(detail::x25519(next, k, u));
    u = k;
    k = next;
    if (i == 1) {
      EXPECT_EQ(hex(k), "422c8e7a6227d7bca1350b3e2bb7279f7897b87bb6854b783c60e80311ae3079");
    }
  }
  EXPECT_EQ(hex(k), "684cf59ba83309552800ef566f2f4d3c1c3887c49360e3875f2eb94d99532c51");
}

TEST(X25519, LowOrderPointIsRefused) {
  std::array<std::uint8_t, 32> out{}, zero_point{};
  const auto scalar = test_util::seq(1);
  EXPECT_FALSE(detail::x25519(out, scalar, zero_point));
}

}  // namespace
