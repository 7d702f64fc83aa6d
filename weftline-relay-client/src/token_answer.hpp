// Reading one answer of the token service from the pieces a connection delivers: the head up
// to its blank line (at most 8,192 bytes), then a body of at most 1,024 bytes.
#pragma once

#include <optional>
#include <span>

#include "weftline_relay_client/token_api.hpp"

namespace weftline_relay_client::token_api::detail {

class AnswerReader {
 public:
  enum class Step : std::uint8_t { more, done, unreachable };

  // One piece read from the connection.
  Step feed(std::span<const std::uint8_t> piece);
  // The connection ended.
  Step end();
  // The answer once `done`: complete, or unusable with the status known so far.
  TokenApiResponse take() { return std::move(response_); }

 private:
  Step finish_unusable(std::uint16_t status);
  Step check_body();

  weftline_protocol::secret::SecretBytes received_;
  std::optional<ResponseHead> head_;
  TokenApiResponse response_;
};

}  // namespace weftline_relay_client::token_api::detail
