#include "quic/aes_gcm.hpp"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

#include "weftline_protocol/secret.hpp"

// Every function that touches a vector register is compiled for the instructions it uses and
// reached only after `available()` said they are there.
#define WL_VECTOR __attribute__((target("aes,pclmul,ssse3,sse4.1,avx,avx2,vaes,vpclmulqdq")))

namespace weftline_transport::quic::detail {

namespace {

// GHASH works on blocks read as 128-bit integers whose top bit is the coefficient of x^0 (bit
// i is that of x^(127-i)): each block's bytes reversed. In that form the product of two
// elements is a carry-less multiply shifted by one bit, which the hash key's powers absorb by
// being stored divided by x; a product's upper half is then its low-degree part and its lower
// half the part at x^128 and above, folded back with x^128 = x^7 + x^2 + x + 1.

WL_VECTOR inline __m128i reverse_bytes(__m128i v) {
  return _mm_shuffle_epi8(v, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

WL_VECTOR inline __m256i reverse_bytes(__m256i v) {
  const __m256i m = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9,
                                    10, 11, 12, 13, 14, 15);
  return _mm256_shuffle_epi8(v, m);
}

// The 128-bit logical right shift by `n` (0 < n < 64).
template <int n>
WL_VECTOR inline __m128i shift_right(__m128i v) {
  return _mm_or_si128(_mm_srli_epi64(v, n), _mm_slli_epi64(_mm_srli_si128(v, 8), 64 - n));
}

// Folds a product (low 128 bits `lo`, middle 64-bit-offset terms `mid`, high 128 bits `hi`)
// back into the field.
WL_VECTOR inline __m128i reduce(__m128i lo, __m128i mid, __m128i hi) {
  lo = _mm_xor_si128(lo, _mm_slli_si128(mid, 8));
  hi = _mm_xor_si128(hi, _mm_srli_si128(mid, 8));
  // The bits of `lo` that x, x^2 and x^7 push past x^127 come round once more.
  const __m128i up = _mm_slli_si128(lo, 8);
  const __m128i wrap =
      _mm_xor_si128(_mm_xor_si128(_mm_slli_epi64(up, 63), _mm_slli_epi64(up, 62)), _mm_slli_epi64(up, 57));
  const __m128i m = _mm_xor_si128(lo, wrap);
  const __m128i folded =
      _mm_xor_si128(_mm_xor_si128(m, shift_right<1>(m)), _mm_xor_si128(shift_right<2>(m), shift_right<7>(m)));
  return _mm_xor_si128(hi, folded);
}

WL_VECTOR inline __m128i multiply(__m128i a, __m128i b) {
  const __m128i lo = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i hi = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x01), _mm_clmulepi64_si128(a, b, 0x10));
  return reduce(lo, mid, hi);
}

// Adds one block (already byte-reversed) to the hash.
WL_VECTOR inline __m128i hash_block(__m128i y, __m128i block, __m128i h1) {
  return multiply(_mm_xor_si128(y, block), h1);
}

// Adds the four partial products of two block pairs with two powers each.
WL_VECTOR inline void accumulate(__m256i& lo, __m256i& mid, __m256i& hi, __m256i b, const std::uint8_t* p) {
  const __m256i h = _mm256_load_si256(reinterpret_cast<const __m256i*>(p));
  lo = _mm256_xor_si256(lo, _mm256_clmulepi64_epi128(b, h, 0x00));
  hi = _mm256_xor_si256(hi, _mm256_clmulepi64_epi128(b, h, 0x11));
  mid = _mm256_xor_si256(mid,
                         _mm256_xor_si256(_mm256_clmulepi64_epi128(b, h, 0x01), _mm256_clmulepi64_epi128(b, h, 0x10)));
}

WL_VECTOR inline __m128i fold(__m256i v) {
  return _mm_xor_si128(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
}

// Adds 2n blocks (byte-reversed, two to a register) with one reduction: y' = (y + b1)H^2n +
// b2 H^(2n-1) + ... + b2n H. `powers` holds H^2n, ..., H^1.
template <int n>
WL_VECTOR inline __m128i hash_blocks(__m128i y, const __m256i* b, const std::uint8_t (*powers)[16]) {
  __m256i lo = _mm256_setzero_si256(), mid = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
  accumulate(lo, mid, hi, _mm256_xor_si256(b[0], _mm256_set_m128i(_mm_setzero_si128(), y)), powers[0]);
#pragma GCC unroll 8
  for (int j = 1; j < n; ++j) accumulate(lo, mid, hi, b[j], powers[2 * j]);
  return reduce(fold(lo), fold(mid), fold(hi));
}

template <int rcon>
WL_VECTOR inline __m128i expand_key(__m128i key) {
  const __m128i gen = _mm_shuffle_epi32(_mm_aeskeygenassist_si128(key, rcon), 0xff);
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  key = _mm_xor_si128(key, _mm_slli_si128(key, 4));
  return _mm_xor_si128(key, gen);
}

struct Keys {
  __m128i rk[11];
};

WL_VECTOR inline Keys load_keys(const std::uint8_t (*round_keys)[16]) {
  Keys k;
  for (int r = 0; r < 11; ++r) k.rk[r] = _mm_load_si128(reinterpret_cast<const __m128i*>(round_keys[r]));
  return k;
}

WL_VECTOR inline __m128i encrypt_block(const Keys& k, __m128i b) {
  b = _mm_xor_si128(b, k.rk[0]);
#pragma GCC unroll 9
  for (int r = 1; r < 10; ++r) b = _mm_aesenc_si128(b, k.rk[r]);
  return _mm_aesenclast_si128(b, k.rk[10]);
}

WL_VECTOR inline __m128i load_partial(const std::uint8_t* p, std::size_t n) {
  alignas(16) std::uint8_t b[16] = {};
  std::memcpy(b, p, n);
  return _mm_load_si128(reinterpret_cast<const __m128i*>(b));
}

WL_VECTOR inline void store_partial(std::uint8_t* p, __m128i v, std::size_t n) {
  alignas(16) std::uint8_t b[16];
  _mm_store_si128(reinterpret_cast<__m128i*>(b), v);
  std::memcpy(p, b, n);
}

WL_VECTOR inline __m128i loadu(const std::uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
WL_VECTOR inline __m256i loadu32(const std::uint8_t* p) {
  return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

WL_VECTOR __m128i hash_aad(__m128i y, const std::uint8_t* aad, std::size_t n, __m128i h1) {
  std::size_t i = 0;
  for (; i + 16 <= n; i += 16) y = hash_block(y, reverse_bytes(loadu(aad + i)), h1);
  if (i < n) y = hash_block(y, reverse_bytes(load_partial(aad + i, n - i)), h1);
  return y;
}

WL_VECTOR inline __m128i counter_block(__m128i base, std::uint32_t n) {
  return _mm_insert_epi32(base, static_cast<int>(__builtin_bswap32(n)), 3);
}

// The counter blocks and round keys of the wide loop, two blocks to a register.
struct Wide {
  __m256i base, to_big_endian, counter;
  __m256i rk[11];
};

// `n` registers of two blocks (eight, or four for 128 bytes that fill them) go through the
// rounds side by side, so that each round's latency is hidden behind the others'; the hash
// takes them with one reduction.
template <bool sealing, int n>
WL_VECTOR inline __m128i wide_step(Wide& w, const std::uint8_t (*powers)[16], __m128i y, std::uint8_t* out,
                                   const std::uint8_t* in) {
  const __m256i two = _mm256_set_epi32(2, 0, 0, 0, 2, 0, 0, 0);
  __m256i c[n], d[n];
#pragma GCC unroll 8
  for (int j = 0; j < n; ++j) {
    c[j] = _mm256_xor_si256(_mm256_or_si256(w.base, _mm256_shuffle_epi8(w.counter, w.to_big_endian)), w.rk[0]);
    w.counter = _mm256_add_epi32(w.counter, two);
  }
  __m128i hashed_in{};
  if constexpr (!sealing) {
#pragma GCC unroll 8
    for (int j = 0; j < n; ++j) d[j] = reverse_bytes(loadu32(in + 32 * j));
    hashed_in = hash_blocks<n>(y, d, powers + (8 - n) * 2);
  }
#pragma GCC unroll 9
  for (int r = 1; r < 10; ++r) {
#pragma GCC unroll 8
    for (int j = 0; j < n; ++j) c[j] = _mm256_aesenc_epi128(c[j], w.rk[r]);
  }
#pragma GCC unroll 8
  for (int j = 0; j < n; ++j) {
    d[j] = _mm256_xor_si256(loadu32(in + 32 * j), _mm256_aesenclast_epi128(c[j], w.rk[10]));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * j), d[j]);
  }
  if constexpr (!sealing) return hashed_in;
#pragma GCC unroll 8
  for (int j = 0; j < n; ++j) d[j] = reverse_bytes(d[j]);
  return hash_blocks<n>(y, d, powers + (8 - n) * 2);
}

// Counter mode over `len` bytes from `in` to `out` with the hash taken of the ciphertext: of
// the output when sealing, of the input when opening. Returns the hash state.
template <bool sealing>
WL_VECTOR __m128i crypt(const Keys& k, const std::uint8_t (*powers)[16], __m128i y, std::uint8_t* out,
                        const std::uint8_t* in, std::size_t len, const std::uint8_t* nonce) {
  const __m128i h1 = _mm_load_si128(reinterpret_cast<const __m128i*>(powers[15]));

  alignas(16) std::uint8_t nb[16] = {};
  std::memcpy(nb, nonce, AesGcm128::kNonceSize);
  const __m128i base = _mm_load_si128(reinterpret_cast<const __m128i*>(nb));
  // The block counter runs in the last four bytes, big-endian; it is kept as a little-endian
  // number in the last lane and moved into place for each block. Data blocks count from 2.
  const __m128i to_big_endian = _mm_set_epi8(12, 13, 14, 15, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1, -1);
  std::uint32_t counter = 2;

  std::size_t i = 0;
  if (len >= 128) {
    Wide w;
    w.base = _mm256_broadcastsi128_si256(base);
    w.to_big_endian = _mm256_broadcastsi128_si256(to_big_endian);
    w.counter = _mm256_set_epi32(static_cast<int>(counter + 1), 0, 0, 0, static_cast<int>(counter), 0, 0, 0);
    for (int r = 0; r < 11; ++r) w.rk[r] = _mm256_broadcastsi128_si256(k.rk[r]);
    for (; i + 256 <= len; i += 256) y = wide_step<sealing, 8>(w, powers, y, out + i, in + i);
    if (i + 128 <= len) {
      y = wide_step<sealing, 4>(w, powers, y, out + i, in + i);
      i += 128;
    }
    counter += static_cast<std::uint32_t>(i / 16);
  }

  for (; i + 16 <= len; i += 16) {
    const __m128i in_block = loadu(in + i);
    const __m128i o = _mm_xor_si128(in_block, encrypt_block(k, counter_block(base, counter++)));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), o);
    y = hash_block(y, reverse_bytes(sealing ? o : in_block), h1);
  }
  if (i < len) {
    const std::size_t n = len - i;
    const __m128i in_block = load_partial(in + i, n);
    const __m128i o = _mm_xor_si128(in_block, encrypt_block(k, counter_block(base, counter)));
    store_partial(out + i, o, n);
    // The hash takes the ciphertext padded with zeros.
    y = hash_block(y, reverse_bytes(sealing ? load_partial(out + i, n) : in_block), h1);
  }
  return y;
}

WL_VECTOR Keys expand_keys(const std::uint8_t* key, std::uint8_t (*round_keys)[16]) {
  Keys k;
  auto& rk = k.rk;
  rk[0] = loadu(key);
  rk[1] = expand_key<0x01>(rk[0]);
  rk[2] = expand_key<0x02>(rk[1]);
  rk[3] = expand_key<0x04>(rk[2]);
  rk[4] = expand_key<0x08>(rk[3]);
  rk[5] = expand_key<0x10>(rk[4]);
  rk[6] = expand_key<0x20>(rk[5]);
  rk[7] = expand_key<0x40>(rk[6]);
  rk[8] = expand_key<0x80>(rk[7]);
  rk[9] = expand_key<0x1b>(rk[8]);
  rk[10] = expand_key<0x36>(rk[9]);
  for (int r = 0; r < 11; ++r) _mm_store_si128(reinterpret_cast<__m128i*>(round_keys[r]), rk[r]);
  return k;
}

WL_VECTOR void make_keys(const std::uint8_t* key, std::uint8_t (*round_keys)[16], std::uint8_t (*powers)[16]) {
  const Keys k = expand_keys(key, round_keys);

  // H = E(K, 0), divided by x: a shift towards x^0 by one bit, with x^0 itself becoming
  // x^-1 = x^127 + x^6 + x + 1.
  alignas(16) std::uint64_t h[2];
  _mm_store_si128(reinterpret_cast<__m128i*>(h), reverse_bytes(encrypt_block(k, _mm_setzero_si128())));
  const std::uint64_t carry = h[1] >> 63;
  h[1] = (h[1] << 1) | (h[0] >> 63);
  h[0] <<= 1;
  if (carry) {
    h[1] ^= 0xC200000000000000ULL;
    h[0] ^= 1;
  }
  const __m128i h1 = _mm_load_si128(reinterpret_cast<const __m128i*>(h));
  __m128i p = h1;
  for (int n = 15; n >= 0; --n) {
    _mm_store_si128(reinterpret_cast<__m128i*>(powers[n]), p);
    p = multiply(p, h1);
  }
}

WL_VECTOR void tag(const Keys& k, const std::uint8_t (*powers)[16], __m128i y, std::size_t aad_len, std::size_t len,
                   const std::uint8_t* nonce, std::uint8_t* out) {
  const __m128i h1 = _mm_load_si128(reinterpret_cast<const __m128i*>(powers[15]));
  const __m128i lengths = _mm_set_epi64x(static_cast<long long>(aad_len * 8), static_cast<long long>(len * 8));
  y = hash_block(y, lengths, h1);
  alignas(16) std::uint8_t j0[16] = {};
  std::memcpy(j0, nonce, AesGcm128::kNonceSize);
  j0[15] = 1;
  const __m128i t =
      _mm_xor_si128(reverse_bytes(y), encrypt_block(k, _mm_load_si128(reinterpret_cast<const __m128i*>(j0))));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), t);
}

WL_VECTOR bool tags_equal(const std::uint8_t* a, const std::uint8_t* b) {
  const __m128i x = _mm_xor_si128(loadu(a), loadu(b));
  return _mm_testz_si128(x, x) != 0;
}

}  // namespace

bool AesGcm128::available() {
  static const bool yes = [] {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    const bool aes = (c >> 25) & 1, pclmul = (c >> 1) & 1, osxsave = (c >> 27) & 1, avx = (c >> 28) & 1;
    if (!aes || !pclmul || !osxsave || !avx) return false;
    // The system saves the vector registers' upper halves across switches.
    unsigned lo = 0, hi = 0;
    __asm__("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
    if ((lo & 0x6) != 0x6) return false;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    const bool avx2 = (b >> 5) & 1, vaes = (c >> 9) & 1, vpclmulqdq = (c >> 10) & 1;
    return avx2 && vaes && vpclmulqdq;
  }();
  return yes;
}

AesGcm128::AesGcm128(const std::uint8_t* key) { make_keys(key, round_keys_, h_powers_); }

AesGcm128::~AesGcm128() {
  weftline_protocol::secret::wipe_memory(round_keys_, sizeof round_keys_);
  weftline_protocol::secret::wipe_memory(h_powers_, sizeof h_powers_);
}

WL_VECTOR void AesGcm128::seal(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint8_t* nonce,
                               const std::uint8_t* aad, std::size_t aad_len) const {
  __m128i y =
      hash_aad(_mm_setzero_si128(), aad, aad_len, _mm_load_si128(reinterpret_cast<const __m128i*>(h_powers_[15])));
  const Keys k = load_keys(round_keys_);
  y = crypt<true>(k, h_powers_, y, out, in, len, nonce);
  tag(k, h_powers_, y, aad_len, len, nonce, out + len);
}

WL_VECTOR bool AesGcm128::open(std::uint8_t* out, const std::uint8_t* in, std::size_t len, const std::uint8_t* nonce,
                               const std::uint8_t* aad, std::size_t aad_len) const {
  if (len < kTagSize) return false;
  const std::size_t n = len - kTagSize;
  alignas(16) std::uint8_t received[kTagSize];
  std::memcpy(received, in + n, kTagSize);  // `out` may overwrite it
  __m128i y =
      hash_aad(_mm_setzero_si128(), aad, aad_len, _mm_load_si128(reinterpret_cast<const __m128i*>(h_powers_[15])));
  const Keys k = load_keys(round_keys_);
  y = crypt<false>(k, h_powers_, y, out, in, n, nonce);
  alignas(16) std::uint8_t expected[kTagSize];
  tag(k, h_powers_, y, aad_len, n, nonce, expected);
  if (tags_equal(expected, received)) return true;
  // Nothing unauthenticated is left for a caller to read by mistake.
  weftline_protocol::secret::wipe_memory(out, n);
  return false;
}

WL_VECTOR Aes128::Aes128(const std::uint8_t* key) { (void)expand_keys(key, round_keys_); }

Aes128::~Aes128() { weftline_protocol::secret::wipe_memory(round_keys_, sizeof round_keys_); }

WL_VECTOR void Aes128::encrypt(std::uint8_t* out, const std::uint8_t* in) const {
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), encrypt_block(load_keys(round_keys_), loadu(in)));
}

}  // namespace weftline_transport::quic::detail
