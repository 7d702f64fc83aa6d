// Any input either is refused with a profile error or decodes to a value whose encoding is the
// input itself (the profile has one encoding per value).
#include <cstdint>
#include <cstdlib>

#include "weftline_protocol/cbor.hpp"

using namespace weftline_protocol::cbor;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // The first byte picks the limits of one of the system's decoders.
  const bool session = data[0] & 1;
  std::span<const std::uint8_t> input(data + 1, size - 1);
  auto value = decode(input, session ? 4 : 8, session ? 64 : 1024);
  if (!value) return 0;
  auto bytes = encode(*value);
  if (encoded_len(*value) != bytes.size()) std::abort();
  if (bytes.size() != input.size() || !std::equal(bytes.begin(), bytes.end(), input.begin())) std::abort();
  if (!within_entry_limit(*value, session ? 64 : 1024)) std::abort();
  value->wipe();
  if (!value->is_null()) std::abort();
  return 0;
}
