// Any text: parse must not crash; a link it accepts must write back to a link that parses to
// the same value (the platform code survives only when it is 7).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "weftline_protocol/pairing_link.hpp"

using weftline_protocol::uri::PairingUri;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = PairingUri::parse(text);
  if (!parsed) return 0;
  if (!parsed->validate()) std::abort();
  auto written = parsed->to_uri();
  if (!written) std::abort();
  auto again = PairingUri::parse(written->view());
  if (!again) std::abort();
  if (parsed->platform != 7) parsed->platform.reset();
  if (!(*again == *parsed)) std::abort();
  return 0;
}
