#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

// QUIC packet protection on the processor's vector AES where it has it (`AesGcm128`), GnuTLS's
// everywhere else. ngtcp2 creates each key's GnuTLS context itself and passes only that context
// to the packet callbacks; the keys are learnt where they are derived (the TLS secret callback,
// key updates) and each is bound to its context the first time a packet shows which context it
// is: the packet GnuTLS sealed or opened with the context opens with that key. Contexts this
// side has no key for (Initial packets, other suites) stay with GnuTLS.
namespace weftline_transport::quic::detail::packet_protection {

// After `ngtcp2_crypto_gnutls_configure_*_session`: keys are derived and installed as before,
// and remembered.
void watch_secrets(gnutls_session_t session);

// The ngtcp2 callbacks.
int encrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const std::uint8_t* plaintext, std::size_t plaintextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen);
int decrypt(std::uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
            const std::uint8_t* ciphertext, std::size_t ciphertextlen, const std::uint8_t* nonce, std::size_t noncelen,
            const std::uint8_t* aad, std::size_t aadlen);
int update_key(ngtcp2_conn* conn, std::uint8_t* rx_secret, std::uint8_t* tx_secret, ngtcp2_crypto_aead_ctx* rx_aead_ctx,
               std::uint8_t* rx_iv, ngtcp2_crypto_aead_ctx* tx_aead_ctx, std::uint8_t* tx_iv,
               const std::uint8_t* current_rx_secret, const std::uint8_t* current_tx_secret, std::size_t secretlen,
               void* user_data);
void delete_aead_ctx(ngtcp2_conn* conn, ngtcp2_crypto_aead_ctx* aead_ctx, void* user_data);

// Drops the keys of `conn` not yet bound to a context (before `ngtcp2_conn_del`).
void forget(const ngtcp2_conn* conn);

// How many key contexts were put on the vector path so far, by a packet that showed which key
// they hold and by a key update that made them (tests).
struct Bindings {
  std::size_t by_packet = 0;
  std::size_t by_update = 0;
};
Bindings bindings_for_testing();

}  // namespace weftline_transport::quic::detail::packet_protection
