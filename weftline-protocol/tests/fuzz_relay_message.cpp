// Any bytes: decoding must not crash; a message it accepts must encode back to bytes that
// decode to the same message.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "weftline_protocol/relay.hpp"

using weftline_protocol::relay::RelayMessage;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto message = RelayMessage::decode(std::span<const std::uint8_t>(data, size));
  if (!message) return 0;
  auto bytes = message->encode_zeroizing();
  auto again = RelayMessage::decode(bytes);
  if (!again || !(*again == *message)) std::abort();
  return 0;
}
