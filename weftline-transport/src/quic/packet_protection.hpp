#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <cstddef>
#include <cstdint>

// QUIC packet protection on the processor's vector AES where it has it (`AesGcm128`), GnuTLS's
// everywhere else.
//
// ngtcp2 passes the packet callbacks only a key's context, never its connection, so each key is
// put into its context where it is made: the 1-RTT keys of an AES-128-GCM connection on QUIC v1
// are derived here, in the TLS secret callback and at each key update, and their contexts (the
// AEAD's and the header protection's) are this side's own objects, installed with the
// connection's keys. A callback then finds its cipher in the context itself: no table, no lock,
// no trial of one key against another. Everything else (Initial, Handshake and 0-RTT packets,
// other suites and versions, processors without the instructions) is ngtcp2's derivation with
// GnuTLS's contexts, as before. The output is GnuTLS's, byte for byte.
//
// A context's cipher is fixed when it is made and only read after, and ngtcp2 frees it through
// `delete_*_ctx` when its connection no longer uses it: the callbacks share nothing between
// connections or threads.
namespace weftline_transport::quic::detail::packet_protection {

// After `ngtcp2_crypto_gnutls_configure_*_session`: takes over the TLS secret callback.
void watch_secrets(gnutls_session_t session);

// Sets the callbacks that seal, open, mask, update and delete keys (`encrypt`, `decrypt`,
// `hp_mask`, `update_key`, `delete_crypto_aead_ctx`, `delete_crypto_cipher_ctx`). A connection
// whose session goes through `watch_secrets` must use all of them.
void set_callbacks(ngtcp2_callbacks& cb);

// HKDF-Expand-Label of QUIC v1's packet protection ("quic key", "quic iv", "quic hp") from a
// traffic secret; false when the hash fails. Exposed for the published vectors.
struct PacketKeys {
  std::uint8_t key[16];
  std::uint8_t iv[12];
  std::uint8_t hp[16];
  ~PacketKeys();  // wipes
};
bool derive_v1(const ngtcp2_crypto_md& md, const std::uint8_t* secret, std::size_t secretlen, PacketKeys& out);

// How many key contexts were put on the vector path so far (tests): at the end of a handshake and by
// key updates.
struct VectorContexts {
  std::size_t by_secret = 0;
  std::size_t by_update = 0;
};
VectorContexts vector_contexts_for_testing();

}  // namespace weftline_transport::quic::detail::packet_protection
