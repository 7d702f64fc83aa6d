#include "weftline_crypto/hash.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <memory>

// Subtrees of the BLAKE3 tree (blake3_tree.c).
extern "C" {
void weftline_blake3_subtree_cv(const std::uint8_t* input, std::size_t chunks, std::uint64_t counter,
                                std::uint8_t* out);
int weftline_blake3_push_subtree(blake3_hasher* self, const std::uint8_t* cv, std::uint64_t chunks);
}

namespace weftline_crypto::hash {
namespace {

// Fetched once; OpenSSL's fetched algorithms are safe to share between threads.
const EVP_MD* blake2s_md() {
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "BLAKE2S-256", nullptr);
    if (m == nullptr) std::abort();  // the crypto library lacks a primitive the engine needs
    return m;
  }();
  return md;
}

EVP_MAC* blake2s_mac_alg() {
  static EVP_MAC* mac = [] {
    EVP_MAC* m = EVP_MAC_fetch(nullptr, "BLAKE2SMAC", nullptr);
    if (m == nullptr) std::abort();
    return m;
  }();
  return mac;
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const noexcept { EVP_MD_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const noexcept { EVP_MAC_CTX_free(c); }
};

}  // namespace

Digest blake2s(std::initializer_list<Bytes> parts) {
  return blake2s(std::span<const Bytes>(parts.begin(), parts.size()));
}

Digest blake2s(std::span<const Bytes> parts) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Digest out{};
  unsigned int len = 0;
  bool ok = ctx && EVP_DigestInit_ex2(ctx.get(), blake2s_md(), nullptr) == 1;
  for (const Bytes& p : parts) ok = ok && EVP_DigestUpdate(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_DigestFinal_ex(ctx.get(), out.data(), &len) == 1 && len == out.size();
  if (!ok) std::abort();  // only allocation failure gets here
  return out;
}

std::expected<Digest, CryptoError> blake2s_mac(Bytes key, std::initializer_list<Bytes> parts) {
  return blake2s_mac(key, std::span<const Bytes>(parts.begin(), parts.size()));
}

std::expected<Digest, CryptoError> blake2s_mac(Bytes key, std::span<const Bytes> parts) {
  if (key.size() < min_mac_key || key.size() > max_mac_key) return std::unexpected(CryptoError::KeyLength);
  std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(blake2s_mac_alg()));
  Digest out{};
  std::size_t len = 0;
  bool ok = ctx && EVP_MAC_init(ctx.get(), key.data(), key.size(), nullptr) == 1;
  for (const Bytes& p : parts) ok = ok && EVP_MAC_update(ctx.get(), p.data(), p.size()) == 1;
  ok = ok && EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) == 1 && len == out.size();
  if (!ok) std::abort();
  return out;
}

Digest Blake3Hasher::subtree_cv(Bytes data, std::uint64_t first_chunk) noexcept {
  Digest out{};
  weftline_blake3_subtree_cv(data.data(), data.size() / kChunkLen, first_chunk, out.data());
  return out;
}

bool Blake3Hasher::push_subtree(const Digest& cv, std::uint64_t chunks) noexcept {
  return weftline_blake3_push_subtree(&state_, cv.data(), chunks) != 0;
}

Digest blake3_256(Bytes data) noexcept {
  Blake3Hasher h;
  h.update(data);
  return h.finalize();
}

}  // namespace weftline_crypto::hash
