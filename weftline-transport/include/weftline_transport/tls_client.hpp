// The TLS client configuration of connections to relays and their token service: the
// built-in web-PKI roots plus a caller's extra roots, TLS 1.2 at least, no ALPN, no client
// certificate. Immutable once made and shared by reference count. The context itself (the
// TLS library's start-up and every root parsed) is built on first use: an engine without
// relays never pays for it.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <vector>

namespace boost::asio::ssl {
class context;
}

namespace weftline_transport::tls {

// Where the built-in trust anchors come from: the Mozilla roots as Debian ships them.
inline constexpr const char* kBuiltinRootsDir = "/usr/share/ca-certificates/mozilla";

// The built-in roots as DER certificates, read once from `kBuiltinRootsDir` (PEM files) and
// kept. Environment variables and locally added roots do not count. Empty when the folder is
// missing.
const std::vector<std::vector<std::uint8_t>>& builtin_roots();

class ClientTls {
 public:
  // The built-in roots followed by `extra_roots` (DER). Fails with the TLS library's text for
  // the first extra root it refuses (they are checked here; the context is built later).
  static std::expected<ClientTls, std::string> create(std::span<const std::vector<std::uint8_t>> extra_roots);

  // Built on the first call, from any thread.
  boost::asio::ssl::context& context() const;
  std::size_t anchor_count() const;

 private:
  struct Lazy {
    std::vector<std::vector<std::uint8_t>> extra_roots;
    std::once_flag once;
    std::shared_ptr<boost::asio::ssl::context> context;
    std::size_t anchors = 0;
  };
  explicit ClientTls(std::shared_ptr<Lazy> lazy) : lazy_(std::move(lazy)) {}
  const Lazy& built() const;
  std::shared_ptr<Lazy> lazy_;
};

// Prepares a client-side SSL object for `host`: verification of the peer's certificate
// against `host` (a name, or an IP literal checked as an address), and SNI for a name only.
// False when OpenSSL refuses the settings.
bool prepare_client_ssl(void* ssl /* SSL* */, const std::string& host);

// Whether a failure came from the TLS library itself (a handshake or certificate failure),
// as opposed to the network under it.
bool is_tls_library_error(const boost::system::error_code& ec);

}  // namespace weftline_transport::tls
