/*
 * Builds a TLS client context that trusts the built-in roots plus the caller's extra ones, and
 * sets the identity each connection's peer is checked against. Creating a client only validates
 * and copies the extra roots; reading the root directory and filling the context wait for the
 * first use of context() or anchor_count(), which both go through built(). prepare_client_ssl()
 * has to run on a connection before its handshake, because verification happens there.
 */
#include "weftline_transport/tls_client.hpp"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace weftline_transport::tls {

namespace {

// Reports the oldest queued error and drops the rest, so a later call cannot pick up stale ones.
std::string openssl_text(const char* fallback) {
  const unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return fallback;
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

std::vector<std::vector<std::uint8_t>> load_roots(const std::filesystem::path& dir) {
  std::vector<std::vector<std::uint8_t>> out;
  std::error_code ec;
  std::vector<std::filesystem::path> files;
  // With ec passed, a directory that cannot be opened gives an empty loop instead of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(dir, ec)) {
    if (entry.path().extension() == ".crt") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting makes the load order repeatable.
  std::sort(files.begin(), files.end());
  for (const auto& path : files) {
    FILE* f = std::fopen(path.c_str(), "rbe");
    if (f == nullptr) continue;
    // One file may hold several certificates. Reading stops at the end or at the first block that
    // fails to parse, and either way leaves an error queued, hence the clear below.
    while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
      unsigned char* der = nullptr;
      const int n = i2d_X509(cert, &der);
      if (n > 0) out.emplace_back(der, der + n);
      OPENSSL_free(der);
      X509_free(cert);
    }
    ERR_clear_error();
    std::fclose(f);
  }
  return out;
}

bool add_der(X509_STORE* store, const std::vector<std::uint8_t>& der) {
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) return false;
  // d2i_X509 moves p past what it parsed, so trailing bytes after the certificate are refused.
  if (p != der.data() + der.size()) {
    X509_free(cert);
    return false;
  }
  const int ok = X509_STORE_add_cert(store, cert);
  // The store holds its own reference, so this one is released whether or not the add succeeded.
  X509_free(cert);
  return ok == 1;
}

}  // namespace

const std::vector<std::vector<std::uint8_t>>& builtin_roots() {
  // Loaded once per process, on the first call; later changes to the directory are not seen.
  static const std::vector<std::vector<std::uint8_t>> roots = load_roots(kBuiltinRootsDir);
  return roots;
}

std::expected<ClientTls, std::string> ClientTls::create(std::span<const std::vector<std::uint8_t>> extra_roots) {
  // The extra roots are checked in a store of their own now, so a bad one still fails here.
  if (!extra_roots.empty()) {
    std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> check(X509_STORE_new(), &X509_STORE_free);
    if (!check) return std::unexpected(openssl_text("the certificate was refused"));
    for (const auto& der : extra_roots) {
      if (!add_der(check.get(), der)) return std::unexpected(openssl_text("the certificate was refused"));
    }
  }
  auto lazy = std::make_shared<Lazy>();
  lazy->extra_roots.assign(extra_roots.begin(), extra_roots.end());
  return ClientTls(std::move(lazy));
}

const ClientTls::Lazy& ClientTls::built() const {
  // Concurrent first callers wait for one build. If it throws, the flag stays unset and the next
  // call tries again.
  std::call_once(lazy_->once, [l = lazy_.get()] {
    auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_client);
    SSL_CTX* native = ctx->native_handle();
    SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
    SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
    X509_STORE* store = SSL_CTX_get_cert_store(native);
    std::size_t count = 0;
    for (const auto& der : builtin_roots()) {
      // A root that cannot be added is skipped, and the count covers successful adds only.
      if (add_der(store, der)) ++count;
    }
    for (const auto& der : l->extra_roots) {
      if (add_der(store, der)) ++count;
    }
    // Skipped roots may leave errors on this thread's queue, where a later TLS call could mistake
    // them for its own.
    ERR_clear_error();
    l->context = std::move(ctx);
    l->anchors = count;
  });
  return *lazy_;
}

boost::asio::ssl::context& ClientTls::context() const { return *built().context; }

std::size_t ClientTls::anchor_count() const { return built().anchors; }

bool prepare_client_ssl(void* ssl_ptr, const std::string& host) {
  SSL* ssl = static_cast<SSL*>(ssl_ptr);
  boost::system::error_code ec;
  auto addr = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    // An address is checked as an address and gets no server name indication.
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    return X509_VERIFY_PARAM_set1_ip_asc(param, addr.to_string().c_str()) == 1;
  }
  if (SSL_set1_host(ssl, host.c_str()) != 1) return false;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1;
}

bool is_tls_library_error(const boost::system::error_code& ec) {
  // Errors raised by OpenSSL (handshake, verification) carry its category; a stream cut
  // during the handshake (stream_truncated) is the network's.
  return ec.category() == boost::asio::error::get_ssl_category();
}

}  // namespace weftline_transport::tls
