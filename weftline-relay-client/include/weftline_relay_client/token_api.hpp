// The client of a relay's token service: one HTTP/1.1 exchange per call over a fresh TLS
// connection ("/relay/v1/token"), a registration (POST of an empty CBOR map) or a check (GET
// with the bearer token), and the outcomes the relay manager acts on.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "weftline_protocol/secret.hpp"
#include "weftline_protocol/token_api.hpp"
#include "weftline_relay_client/connect.hpp"

namespace weftline_relay_client::token_api {

struct Limits {
  static constexpr std::size_t kHead = 8'192;
  static constexpr std::size_t kBody = 1'024;
  static constexpr std::size_t kReadPiece = 512;
  static constexpr std::size_t kRequestStart = 1'024;
  static constexpr std::chrono::seconds kExchange{10};
};

inline constexpr std::string_view kTokenPath = "/relay/v1/token";

enum class UrlError : std::uint8_t { InvalidUrl, PathNotSupported };

// Where the token service of a "wss://" relay URL is.
struct ApiTarget {
  std::string host;         // to resolve and to name in TLS; IPv6 without brackets
  std::string host_header;  // the Host header's value
  std::uint16_t port = 443;

  static std::expected<ApiTarget, UrlError> from_relay_url(std::string_view url);
};

struct ResponseHead {
  std::uint16_t status = 0;
  std::optional<std::uint64_t> content_length;
  std::optional<std::uint64_t> retry_after;
  bool cbor_body = false;
  bool transfer_encoding = false;
};

struct TokenApiResponse {
  std::uint16_t status = 0;  // 0 when the head was unusable
  bool cbor_body = false;
  std::optional<std::uint64_t> retry_after;
  weftline_protocol::secret::SecretBytes body;  // at most 1,024 bytes
  bool complete = false;
};

// A transport failure: no answer at all.
enum class ExchangeError : std::uint8_t { Unreachable, TlsFailure };

using ExchangeResult = std::expected<TokenApiResponse, ExchangeError>;

namespace host {

// The whole request: a registration without a token, a check with one.
weftline_protocol::secret::SecretBytes encode_request(const ApiTarget& target,
                                                      const weftline_protocol::secret::SecretBytes* token);

struct Malformed {};
// The head without its blank line.
std::expected<ResponseHead, Malformed> parse_head(std::span<const std::uint8_t> head);

}  // namespace host

// One exchange under a 10-s deadline on the client's clock, with the client's TLS settings.
boost::asio::awaitable<ExchangeResult> send_request(const connect::RelayClient& client, const ApiTarget& target,
                                                    const weftline_protocol::secret::SecretBytes* token);

struct RegistrationOutcome {
  enum class Kind : std::uint8_t {
    Registered,
    RateLimited,
    Busy,
    IssuanceOff,
    Overloaded,
    Unexpected,
    Unreachable,
    TlsFailure,
  };
  Kind kind = Kind::Unexpected;
  std::optional<weftline_protocol::token_api::TokenResponse> token;  // Registered
  std::uint64_t retry = 0;                                           // the four refusals
  bool not_found = false;                                            // Unexpected
};

struct CheckOutcome {
  enum class Kind : std::uint8_t { Valid, Refused, RateLimited, Unreachable, Unexpected };
  Kind kind = Kind::Unexpected;
  std::uint64_t expires_at = 0;  // Valid
  std::uint64_t retry = 0;       // RateLimited
  bool not_found = false;        // Unexpected
};

// Both consume the result and wipe its body.
RegistrationOutcome classify_registration(ExchangeResult result);
CheckOutcome classify_check(ExchangeResult result);

// A registration: send_request without a token, then classify_registration. (`register` is
// a keyword.)
boost::asio::awaitable<RegistrationOutcome> register_token(const connect::RelayClient& client,
                                                           const ApiTarget& target);

}  // namespace weftline_relay_client::token_api
