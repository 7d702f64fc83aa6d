// libFuzzer target: the token service answer's head parser.
#include <cstddef>
#include <cstdint>

#include "weftline_relay_client/token_api.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto head = weftline_relay_client::token_api::host::parse_head({data, size});
  if (head && head->content_length) (void)*head->content_length;
  return 0;
}
