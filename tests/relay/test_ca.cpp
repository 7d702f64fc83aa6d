/*
 * Builds an in-memory P-256 certificate authority and server certificates signed by it. The
 * constructor makes the self-signed root and keeps it in DER and PEM; issue() makes a new key and
 * leaf each time and returns both as PEM, so only the root and the serial counter stay behind.
 * Building a certificate follows one order: names, dates and public key, then extensions, then the
 * signature, which covers all of them.
 */
#include "test_ca.hpp"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <stdexcept>

namespace weftline_relay_testing {

namespace {

EVP_PKEY* new_key() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  if (key == nullptr) throw std::runtime_error("key generation failed");
  return key;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

std::string key_pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

// Takes the value in OpenSSL's configuration syntax. The context names issuer and subject, since a
// value such as hash is computed from the subject's public key, which must be set first.
void add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) throw std::runtime_error("bad extension " + value);
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

X509* new_cert(const char* cn, long serial) {
  X509* cert = X509_new();
  // Versions count from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  // Valid from an hour ago, which tolerates a peer whose clock is a little behind.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return cert;
}

}  // namespace

struct TestCa::Keys {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  ~Keys() {
    X509_free(cert);
    EVP_PKEY_free(key);
  }
};

TestCa::TestCa() : keys_(std::make_unique<Keys>()) {
  keys_->key = new_key();
  keys_->cert = new_cert("quillmar test CA", 1);
  X509_set_issuer_name(keys_->cert, X509_get_subject_name(keys_->cert));
  X509_set_pubkey(keys_->cert, keys_->key);
  add_ext(keys_->cert, keys_->cert, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(keys_->cert, keys_->cert, NID_key_usage, "critical,keyCertSign,cRLSign");
  add_ext(keys_->cert, keys_->cert, NID_subject_key_identifier, "hash");
  X509_sign(keys_->cert, keys_->key, EVP_sha256());
  // With a null pointer i2d_X509 allocates the buffer itself, hence the OPENSSL_free below.
  unsigned char* der = nullptr;
  const int n = i2d_X509(keys_->cert, &der);
  der_.assign(der, der + n);
  OPENSSL_free(der);
  pem_ = to_pem(keys_->cert);
}

TestCa::~TestCa() = default;

ServerCert TestCa::issue(const std::vector<std::string>& dns, const std::vector<std::string>& ips) const {
  static long serial = 100;
  EVP_PKEY* key = new_key();
  X509* cert = new_cert(dns.empty() ? "relay" : dns.front().c_str(), ++serial);
  X509_set_issuer_name(cert, X509_get_subject_name(keys_->cert));
  X509_set_pubkey(cert, key);
  std::string san;
  for (const auto& d : dns) san.append(san.empty() ? "" : ",").append("DNS:").append(d);
  for (const auto& i : ips) san.append(san.empty() ? "" : ",").append("IP:").append(i);
  add_ext(cert, keys_->cert, NID_subject_alt_name, san);
  add_ext(cert, keys_->cert, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(cert, keys_->cert, NID_ext_key_usage, "serverAuth");
  X509_sign(cert, keys_->key, EVP_sha256());
  // The PEM texts are copies, so the OpenSSL objects can be freed right after.
  ServerCert out{to_pem(cert) + pem_, key_pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

}  // namespace weftline_relay_testing
