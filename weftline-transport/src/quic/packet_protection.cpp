#include "quic/packet_protection.hpp"

#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <atomic>
#include <cstring>
#include <new>

#include "quic/aes_gcm.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_transport::quic::detail::packet_protection {

namespace {

// A context this side made holds its object's address with the lowest bit set, which no
// context GnuTLS makes has (its handles are allocated, so aligned): a callback tells the two
// apart from the handle alone, and the address is the object that does the work.
constexpr std::uintptr_t kOwnMark = 1;

template <typename T>
void* own_handle(T* object) {
  return reinterpret_cast<void*>(reinterpret_cast<std::uintptr_t>(object) | kOwnMark);
}

template <typename T>
T* own(void* handle) {
  const auto bits = reinterpret_cast<std::uintptr_t>(handle);
  return (bits & kOwnMark) != 0 ? reinterpret_cast<T*>(bits & ~kOwnMark) : nullptr;
}

std::atomic<std::size_t> g_by_secret{0};
std::atomic<std::size_t> g_by_update{0};

constexpr std::size_t kMaxSecret = 64;

// The connection's 1-RTT keys go on the vector path: AES-128-GCM, QUIC v1 (whose labels
// `derive_v1` knows), on a processor that has the instructions. Known once the Handshake keys
// are installed, which set the connection's suite.
bool on_vector_path(ngtcp2_conn* conn) {
  if (!AesGcm128::available() || ngtcp2_conn_get_negotiated_version(conn) != NGTCP2_PROTO_VER_V1) return false;
  const ngtcp2_crypto_ctx* ctx = ngtcp2_conn_get_crypto_ctx(conn);
  return ctx && reinterpret_cast<std::intptr_t>(ctx->aead.native_handle) == GNUTLS_CIPHER_AES_128_GCM &&
         ngtcp2_crypto_aead_keylen(&ctx->aead) == AesGcm128::kKeySize &&
         ngtcp2_crypto_packet_protection_ivlen(&ctx->aead) == AesGcm128::kNonceSize && ctx->md.native_handle &&
         ngtcp2_crypto_md_hashlen(&ctx->md) <= kMaxSecret;
}

bool expand(const ngtcp2_crypto_md& md, std::uint8_t* dest, std::size_t destlen, const std::uint8_t* secret,
            std::size_t secretlen, const char* label) {
  return ngtcp2_crypto_hkdf_expand_label(dest, destlen, &md, secret, secretlen,
                                         reinterpret_cast<const std::uint8_t*>(label), std::strlen(label)) == 0;
}

// Derives one direction's 1-RTT key from its traffic secret and installs it with contexts of
// this side's own. -1 on failure, with nothing left allocated.
int install_own(ngtcp2_conn* conn, bool rx, const std::uint8_t* secret, std::size_t secretlen) {
  PacketKeys keys;
  if (!derive_v1(ngtcp2_conn_get_crypto_ctx(conn)->md, secret, secretlen, keys)) return -1;
  auto* aead = new (std::nothrow) AesGcm128(keys.key);
  auto* hp = new (std::nothrow) Aes128(keys.hp);
  const ngtcp2_crypto_aead_ctx aead_ctx{own_handle(aead)};
  const ngtcp2_crypto_cipher_ctx hp_ctx{own_handle(hp)};
  int rv = -1;
  if (aead && hp) {
    rv = rx ? ngtcp2_conn_install_rx_key(conn, secret, secretlen, &aead_ctx, keys.iv, sizeof keys.iv, &hp_ctx)
            : ngtcp2_conn_install_tx_key(conn, secret, secretlen, &aead_ctx, keys.iv, sizeof keys.iv, &hp_ctx);
  }
  if (rv != 0) {  // not taken by the connection
    delete aead;
    delete hp;
    return -1;
  }
  g_by_secret.fetch_add(1, std::memory_order_relaxed);
  return 0;
}

// In place of ngtcp2's handler of each level's secrets, which it calls for everything but the
// vector path's 1-RTT keys. A GnuTLS callback: nothing may be thrown through it, and nothing is.
int on_secret(gnutls_session_t session, gnutls_record_encryption_level_t gtls_level, const void* rx_secret,
              const void* tx_secret, std::size_t secretlen) noexcept {
  auto* ref = static_cast<ngtcp2_crypto_conn_ref*>(gnutls_session_get_ptr(session));
  ngtcp2_conn* conn = ref->get_conn(ref);
  const ngtcp2_crypto_level level = ngtcp2_crypto_gnutls_from_gnutls_record_encryption_level(gtls_level);
  const auto* rx = static_cast<const std::uint8_t*>(rx_secret);
  const auto* tx = static_cast<const std::uint8_t*>(tx_secret);
  // For the 1-RTT keys ngtcp2's handler does nothing beyond deriving and installing them (the
  // transport parameters reach the connection through the TLS extension's own callbacks).
  if (level == NGTCP2_CRYPTO_LEVEL_APPLICATION && on_vector_path(conn)) {
    if (rx && install_own(conn, true, rx, secretlen) != 0) return -1;
    if (tx && install_own(conn, false, tx, secretlen) != 0) return -1;
    return 0;
  }
  if (rx && ngtcp2_crypto_derive_and_install_rx_key(conn, nullptr, nullptr, nullptr, level, rx, secretlen) != 0)
    return -1;
  if (tx && ngtcp2_crypto_derive_and_install_tx_key(conn, nullptr, nullptr, nullptr, level, tx, secretlen) != 0)
    return -1;
  return 0;
}

int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen) noexcept {
  if (const auto* cipher = own<const AesGcm128>(aead_ctx->native_handle)) {
    if (noncelen != AesGcm128::kNonceSize) return NGTCP2_ERR_CALLBACK_FAILURE;
    cipher->seal(dest, plaintext, plaintextlen, nonce, aad, aadlen);
    return 0;
  }
  return ngtcp2_crypto_encrypt_cb(dest, aead, aead_ctx, plaintext, plaintextlen, nonce, noncelen, aad, aadlen);
}

// One open per packet, with the key of the packet's own context. A packet that fails leaves
// nothing of itself in `dest`.
int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen) noexcept {
  if (const auto* cipher = own<const AesGcm128>(aead_ctx->native_handle)) {
    if (noncelen == AesGcm128::kNonceSize && cipher->open(dest, ciphertext, ciphertextlen, nonce, aad, aadlen))
      return 0;
    return NGTCP2_ERR_DECRYPT;  // `open` zeroed what it wrote
  }
  const int rv =
      ngtcp2_crypto_decrypt_cb(dest, aead, aead_ctx, ciphertext, ciphertextlen, nonce, noncelen, aad, aadlen);
  if (rv != 0 && ciphertextlen > aead->max_overhead) {
    weftline_protocol::secret::wipe_memory(dest, ciphertextlen - aead->max_overhead);
  }
  return rv;
}

int hp_mask(std::uint8_t* dest, const ngtcp2_crypto_cipher* hp, const ngtcp2_crypto_cipher_ctx* hp_ctx,
            const std::uint8_t* sample) noexcept {
  if (const auto* cipher = own<const Aes128>(hp_ctx->native_handle)) {
    // `dest` has room for a whole block (NGTCP2_HP_SAMPLELEN); ngtcp2 uses the first five bytes.
    cipher->encrypt(dest, sample);
    return 0;
  }
  return ngtcp2_crypto_hp_mask_cb(dest, hp, hp_ctx, sample);
}

// Each direction's next secret ("quic ku") and its key and IV; the header protection key stays.
bool next_own(const ngtcp2_crypto_md& md, std::uint8_t* next_secret, const std::uint8_t* current_secret,
              std::size_t secretlen, ngtcp2_crypto_aead_ctx* aead_ctx, std::uint8_t* iv) {
  if (!expand(md, next_secret, secretlen, current_secret, secretlen, "quic ku")) return false;
  PacketKeys keys;
  if (!derive_v1(md, next_secret, secretlen, keys)) return false;
  auto* cipher = new (std::nothrow) AesGcm128(keys.key);
  if (!cipher) return false;
  aead_ctx->native_handle = own_handle(cipher);
  std::memcpy(iv, keys.iv, sizeof keys.iv);
  return true;
}

int update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
               std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
               const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret, std::size_t secretlen,
               void*) noexcept {
  if (!on_vector_path(conn)) {
    std::uint8_t rx_key[kMaxSecret], tx_key[kMaxSecret];
    const int rv = ngtcp2_crypto_update_key(conn, rx_secret, tx_secret, rx_aead_ctx, rx_key, rx_iv, tx_aead_ctx, tx_key,
                                            tx_iv, current_rx_secret, current_tx_secret, secretlen);
    weftline_protocol::secret::wipe_memory(rx_key, sizeof rx_key);
    weftline_protocol::secret::wipe_memory(tx_key, sizeof tx_key);
    return rv == 0 ? 0 : NGTCP2_ERR_CALLBACK_FAILURE;
  }
  const ngtcp2_crypto_md& md = ngtcp2_conn_get_crypto_ctx(conn)->md;
  rx_aead_ctx->native_handle = nullptr;
  tx_aead_ctx->native_handle = nullptr;
  if (!next_own(md, rx_secret, current_rx_secret, secretlen, rx_aead_ctx, rx_iv) ||
      !next_own(md, tx_secret, current_tx_secret, secretlen, tx_aead_ctx, tx_iv)) {
    delete own<AesGcm128>(rx_aead_ctx->native_handle);
    rx_aead_ctx->native_handle = nullptr;
    return NGTCP2_ERR_CALLBACK_FAILURE;
  }
  g_by_update.fetch_add(2, std::memory_order_relaxed);
  return 0;
}

void delete_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data) noexcept {
  if (auto* cipher = own<AesGcm128>(aead_ctx->native_handle)) {
    delete cipher;
    aead_ctx->native_handle = nullptr;
    return;
  }
  ngtcp2_crypto_delete_crypto_aead_ctx_cb(conn, aead_ctx, user_data);
}

void delete_cipher_ctx(ngtcp2_conn* conn, ngtcp2_crypto_cipher_ctx* cipher_ctx, void* user_data) noexcept {
  if (auto* cipher = own<Aes128>(cipher_ctx->native_handle)) {
    delete cipher;
    cipher_ctx->native_handle = nullptr;
    return;
  }
  ngtcp2_crypto_delete_crypto_cipher_ctx_cb(conn, cipher_ctx, user_data);
}

}  // namespace

PacketKeys::~PacketKeys() {
  weftline_protocol::secret::wipe_memory(key, sizeof key);
  weftline_protocol::secret::wipe_memory(iv, sizeof iv);
  weftline_protocol::secret::wipe_memory(hp, sizeof hp);
}

bool derive_v1(const ngtcp2_crypto_md& md, const std::uint8_t* secret, std::size_t secretlen, PacketKeys& out) {
  return expand(md, out.key, sizeof out.key, secret, secretlen, "quic key") &&
         expand(md, out.iv, sizeof out.iv, secret, secretlen, "quic iv") &&
         expand(md, out.hp, sizeof out.hp, secret, secretlen, "quic hp");
}

void watch_secrets(gnutls_session_t session) { gnutls_handshake_set_secret_function(session, on_secret); }

void set_callbacks(ngtcp2_callbacks& cb) {
  cb.encrypt = encrypt;
  cb.decrypt = decrypt;
  cb.hp_mask = hp_mask;
  cb.update_key = update_key;
  cb.delete_crypto_aead_ctx = delete_aead_ctx;
  cb.delete_crypto_cipher_ctx = delete_cipher_ctx;
}

VectorContexts vector_contexts_for_testing() {
  return {g_by_secret.load(std::memory_order_relaxed), g_by_update.load(std::memory_order_relaxed)};
}

}  // namespace weftline_transport::quic::detail::packet_protection
