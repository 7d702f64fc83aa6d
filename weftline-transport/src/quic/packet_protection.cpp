#include "quic/packet_protection.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <vector>

#include "quic/aes_gcm.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_transport::quic::detail::packet_protection {

namespace {

constexpr std::size_t kMaxKey = 64;

struct Unbound {
  const ngtcp2_conn* owner;
  std::unique_ptr<AesGcm128> cipher;
};

// Shared by every endpoint of the process: the packet callbacks are told only the context.
struct Registry {
  std::shared_mutex mutex;
  std::unordered_map<const void*, std::unique_ptr<AesGcm128>> bound;  // by GnuTLS context
  std::vector<Unbound> unbound;
  std::atomic<bool> any_unbound{false};
  // Moves on whenever a binding comes or goes, so that no thread's cache outlives its cipher.
  std::atomic<std::uint64_t> epoch{0};
  Bindings made;  // under `mutex`
};

Registry& registry() {
  static Registry r;
  return r;
}

// The last contexts this thread looked up (a connection's network thread seals with one and
// opens with another) and what it found, checked against the registry's epoch instead of
// taking its lock per packet.
struct CacheEntry {
  const void* context = nullptr;
  const AesGcm128* cipher = nullptr;
  std::uint64_t epoch = 0;
};
thread_local std::array<CacheEntry, 4> t_cache;
thread_local std::size_t t_cache_next = 0;

const AesGcm128* find(const void* context) {
  if (!AesGcm128::available()) return nullptr;
  auto& r = registry();
  const std::uint64_t epoch = r.epoch.load(std::memory_order_acquire);
  for (const auto& e : t_cache) {
    if (e.context == context && e.epoch == epoch) return e.cipher;
  }
  const AesGcm128* cipher = nullptr;
  {
    std::shared_lock lock(r.mutex);
    if (auto it = r.bound.find(context); it != r.bound.end()) cipher = it->second.get();
  }
  // Misses are kept too: a context of another suite would otherwise take the lock per packet.
  t_cache[t_cache_next++ % t_cache.size()] = {context, cipher, epoch};
  return cipher;
}

bool vector_suite(ngtcp2_conn* conn, ngtcp2_crypto_level level) {
  if (!AesGcm128::available() || level == NGTCP2_CRYPTO_LEVEL_EARLY) return false;
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  return ctx && reinterpret_cast<std::intptr_t>(ctx->aead.native_handle) == GNUTLS_CIPHER_AES_128_GCM &&
         ngtcp2_crypto_aead_keylen(&ctx->aead) == AesGcm128::kKeySize;
}

void remember(const ngtcp2_conn* owner, const std::uint8_t* key) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.unbound.push_back({owner, std::make_unique<AesGcm128>(key)});
  r.any_unbound.store(true, std::memory_order_release);
}

void bind(const void* context, const std::uint8_t* key) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  r.bound[context] = std::make_unique<AesGcm128>(key);
  r.epoch.fetch_add(1, std::memory_order_acq_rel);
  ++r.made.by_update;
}

// Binds `context` to the unbound key that opens `sealed` (ciphertext and tag), if one does.
// A wrong key passes the tag check with probability 2^-128. `out` receives the plaintext.
bool bind_by_opening(const void* context, std::uint8_t* out, const std::uint8_t* sealed, std::size_t len,
                     const std::uint8_t* nonce, const std::uint8_t* aad, std::size_t aadlen) {
  auto& r = registry();
  if (!r.any_unbound.load(std::memory_order_acquire)) return false;
  std::unique_lock lock(r.mutex);
  for (auto it = r.unbound.begin(); it != r.unbound.end(); ++it) {
    if (!it->cipher->open(out, sealed, len, nonce, aad, aadlen)) continue;
    r.bound[context] = std::move(it->cipher);
    r.epoch.fetch_add(1, std::memory_order_acq_rel);
    r.unbound.erase(it);
    ++r.made.by_packet;
    r.any_unbound.store(!r.unbound.empty(), std::memory_order_release);
    return true;
  }
  return false;
}

std::vector<std::uint8_t>& scratch(std::size_t n) {
  thread_local std::vector<std::uint8_t> buffer;
  if (buffer.size() < n) buffer.resize(n);
  return buffer;
}

// In place of ngtcp2's handler of each level's secrets: derives and installs the keys as that
// one does, and remembers the AES-128-GCM ones.
int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level, const void* rx_secret,
              const void* tx_secret, std::size_t secretlen) {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ngtcp2_conn* conn = ref->get_conn(ref);
  const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtls_level);
  std::uint8_t key[kMaxKey];
  int rv = 0;
  if (rx_secret) {
    if (ngtcp2_crypto_derive_and_install_rx_key(conn, key, nullptr, nullptr, level,
                                                static_cast<const std::uint8_t*>(rx_secret), secretlen) != 0) {
      rv = -1;
    } else if (vector_suite(conn, level)) {
      remember(conn, key);
    }
  }
  if (rv == 0 && tx_secret) {
    if (ngtcp2_crypto_derive_and_install_tx_key(conn, key, nullptr, nullptr, level,
                                                static_cast<const std::uint8_t*>(tx_secret), secretlen) != 0) {
      rv = -1;
    } else if (vector_suite(conn, level)) {
      remember(conn, key);
    }
  }
  weftline_protocol::secret::wipe_memory(key, sizeof key);
  return rv;
}

}  // namespace

void watch_secrets(gnutls_session_t session) { gnutls_handshake_set_secret_function(session, on_secret); }

int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen) {
  if (const AesGcm128* cipher = find(aead_ctx->native_handle); cipher && noncelen == AesGcm128::kNonceSize) {
    cipher->seal(dest, plaintext, plaintextlen, nonce, aad, aadlen);
    return 0;
  }
  const int rv = ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
  if (rv == 0 && noncelen == AesGcm128::kNonceSize && registry().any_unbound.load(std::memory_order_acquire)) {
    const std::size_t sealed = plaintextlen + AesGcm128::kTagSize;
    (void)bind_by_opening(aead_ctx->native_handle, scratch(sealed).data(), dest, sealed, nonce, aad, aadlen);
  }
  return rv;
}

int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen) {
  if (noncelen == AesGcm128::kNonceSize && ciphertextlen >= AesGcm128::kTagSize) {
    if (const AesGcm128* cipher = find(aead_ctx->native_handle)) {
      return cipher->open(dest, ciphertext, ciphertextlen, nonce, aad, aadlen) ? 0 : NGTCP2_ERR_DECRYPT;
    }
    // Opened into scratch first: a failed try must not touch `dest`, which may be the input.
    auto& out = scratch(ciphertextlen);
    if (bind_by_opening(aead_ctx->native_handle, out.data(), ciphertext, ciphertextlen, nonce, aad, aadlen)) {
      std::memmove(dest, out.data(), ciphertextlen - AesGcm128::kTagSize);
      return 0;
    }
  }
  return ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
}

int update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
               std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
               const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret, std::size_t secretlen,
               void*) {
  std::uint8_t rx_key[kMaxKey], tx_key[kMaxKey];
  int rv = ngtcp2_crypto_update_key(conn, rx_secret, tx_secret, rx_aead_ctx, rx_key, rx_iv, tx_aead_ctx, tx_key, tx_iv,
                                    current_rx_secret, current_tx_secret, secretlen);
  if (rv != 0) {
    rv = NGTCP2_ERR_CALLBACK_FAILURE;
  } else if (vector_suite(conn, NGTCP2_CRYPTO_LEVEL_APPLICATION)) {
    // Here the contexts are known at once.
    bind(rx_aead_ctx->native_handle, rx_key);
    bind(tx_aead_ctx->native_handle, tx_key);
  }
  weftline_protocol::secret::wipe_memory(rx_key, sizeof rx_key);
  weftline_protocol::secret::wipe_memory(tx_key, sizeof tx_key);
  return rv;
}

void delete_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data) {
  if (aead_ctx->native_handle) {
    auto& r = registry();
    std::unique_lock lock(r.mutex);
    if (r.bound.erase(aead_ctx->native_handle) != 0) r.epoch.fetch_add(1, std::memory_order_acq_rel);
  }
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, aead_ctx, user_data);
}

void forget(const ngtcp2_conn* conn) {
  auto& r = registry();
  std::unique_lock lock(r.mutex);
  std::erase_if(r.unbound, [conn](const Unbound& u) { return u.owner == conn; });
  r.any_unbound.store(!r.unbound.empty(), std::memory_order_release);
}

Bindings bindings_for_testing() {
  auto& r = registry();
  std::shared_lock lock(r.mutex);
  return r.made;
}

}  // namespace weftline_transport::quic::detail::packet_protection
