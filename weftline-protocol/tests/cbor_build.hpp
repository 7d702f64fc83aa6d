// Short builders for the CBOR maps that decoder tests feed in.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "weftline_protocol/cbor.hpp"

namespace cbor_build {

using weftline_protocol::cbor::Entry;
using weftline_protocol::cbor::Value;

// The encoding of a map; the encoder puts the keys in order.
inline std::vector<std::uint8_t> encode_map(std::vector<Entry> entries) {
  return weftline_protocol::cbor::encode(Value::map(std::move(entries)));
}
inline Value b(std::size_t n, std::uint8_t fill = 0xab) { return Value::bytes(std::vector<std::uint8_t>(n, fill)); }
inline Value u(std::uint64_t n) { return Value::uint(n); }

// An array of N equal bytes.
template <std::size_t N>
std::array<std::uint8_t, N> filled(std::uint8_t fill) {
  std::array<std::uint8_t, N> out;
  out.fill(fill);
  return out;
}

}  // namespace cbor_build
