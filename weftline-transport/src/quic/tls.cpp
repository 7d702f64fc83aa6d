#include "quic/tls.hpp"

#include <gnutls/crypto.h>
#include <gnutls/x509.h>

#include <array>
#include <ctime>

namespace weftline_transport::quic::detail {

std::string gnutls_text(int code) { return gnutls_strerror(code); }

namespace {

template <typename T, void (*Free)(T)>
struct Holder {
  T value{};
  Holder() = default;
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
  ~Holder() {
    if (value) Free(value);
  }
};

// Accepts every server certificate: the peer's identity is proven later, in the Noise
// handshake on the stream.
int accept_any_certificate(gnutls_session_t) { return 0; }

}  // namespace

std::expected<ServerIdentity, std::string> make_server_identity() {
  Holder<gnutls_x509_privkey_t, gnutls_x509_privkey_deinit> key;
  Holder<gnutls_x509_crt_t, gnutls_x509_crt_deinit> crt;
  int rv = gnutls_x509_privkey_init(&key.value);
  if (rv < 0) return std::unexpected(gnutls_text(rv));
  rv = gnutls_x509_privkey_generate(key.value, GNUTLS_PK_ECDSA, GNUTLS_CURVE_TO_BITS(GNUTLS_ECC_CURVE_SECP256R1), 0);
  if (rv < 0) return std::unexpected(gnutls_text(rv));
  if ((rv = gnutls_x509_crt_init(&crt.value)) < 0) return std::unexpected(gnutls_text(rv));

  std::array<unsigned char, 16> serial{};
  if ((rv = gnutls_rnd(GNUTLS_RND_NONCE, serial.data(), serial.size())) < 0) return std::unexpected(gnutls_text(rv));
  serial[0] &= 0x7f;  // a positive serial number
  const std::time_t now = std::time(nullptr);
  static constexpr const char kName[] = "weftline";
  if ((rv = gnutls_x509_crt_set_version(crt.value, 3)) < 0 ||
      (rv = gnutls_x509_crt_set_serial(crt.value, serial.data(), serial.size())) < 0 ||
      (rv = gnutls_x509_crt_set_activation_time(crt.value, now - 3600)) < 0 ||
      (rv = gnutls_x509_crt_set_expiration_time(crt.value, now + 10 * 365 * 86400)) < 0 ||
      (rv = gnutls_x509_crt_set_dn_by_oid(crt.value, GNUTLS_OID_X520_COMMON_NAME, 0, kName, sizeof kName - 1)) < 0 ||
      (rv = gnutls_x509_crt_set_subject_alt_name(crt.value, GNUTLS_SAN_DNSNAME, kName, sizeof kName - 1,
                                                 GNUTLS_FSAN_SET)) < 0 ||
      (rv = gnutls_x509_crt_set_key(crt.value, key.value)) < 0 ||
      (rv = gnutls_x509_crt_sign2(crt.value, crt.value, key.value, GNUTLS_DIG_SHA256, 0)) < 0) {
    return std::unexpected(gnutls_text(rv));
  }

  gnutls_datum_t der{};
  if ((rv = gnutls_x509_crt_export2(crt.value, GNUTLS_X509_FMT_DER, &der)) < 0) return std::unexpected(gnutls_text(rv));
  ServerIdentity out;
  out.certificate_der.assign(der.data, der.data + der.size);
  gnutls_free(der.data);

  gnutls_certificate_credentials_t cred = nullptr;
  if ((rv = gnutls_certificate_allocate_credentials(&cred)) < 0) return std::unexpected(gnutls_text(rv));
  out.credentials = CertificateCredentials(cred, gnutls_certificate_free_credentials);
  if ((rv = gnutls_certificate_set_x509_key(cred, &crt.value, 1, key.value)) < 0) {
    return std::unexpected(gnutls_text(rv));
  }
  return out;
}

std::expected<CertificateCredentials, std::string> make_client_credentials() {
  gnutls_certificate_credentials_t cred = nullptr;
  int rv = gnutls_certificate_allocate_credentials(&cred);
  if (rv < 0) return std::unexpected(gnutls_text(rv));
  CertificateCredentials out(cred, gnutls_certificate_free_credentials);
  gnutls_certificate_set_verify_function(cred, accept_any_certificate);
  return out;
}

}  // namespace weftline_transport::quic::detail
