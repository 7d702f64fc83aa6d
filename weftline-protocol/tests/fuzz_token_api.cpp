// Any bytes through the three token-service body decoders: none may crash, hang or leak.
#include <cstdint>
#include <span>

#include "weftline_protocol/token_api.hpp"

namespace token_api = weftline_protocol::token_api;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> body(data, size);
  (void)token_api::TokenResponse::decode(body);
  (void)token_api::TokenError::decode(body);
  (void)token_api::decode_token_status(body);
  return 0;
}
