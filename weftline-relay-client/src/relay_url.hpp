// The pieces of a relay URL, and the bearer header text; shared by the connection code.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "weftline_protocol/secret.hpp"
#include "weftline_relay_client/error.hpp"

namespace weftline_relay_client::connect {

struct ParsedUrl {
  std::string scheme;
  std::string host;  // an IPv6 address without its brackets
  bool bracketed = false;
  std::optional<std::uint16_t> port;
  std::string authority;
  std::string path;
  bool has_query = false;
  bool tls = true;

  // Host, bracketed for IPv6, with ":port" when the port is not the scheme's default.
  std::string host_header() const;
};

// Parses and checks a relay URL (without completing its path).
std::expected<ParsedUrl, error::RelayClientError> parse_url(std::string_view url);

// "Bearer " followed by the token in base64url without padding, built in one exact buffer.
weftline_protocol::secret::SecretString bearer_value(std::span<const std::uint8_t> token);

}  // namespace weftline_relay_client::connect
