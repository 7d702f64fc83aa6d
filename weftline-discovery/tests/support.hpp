// Shared by this library's tests.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "weftline_crypto/derive.hpp"
#include "weftline_discovery/matcher.hpp"

namespace weftline_discovery::test {

// A discovery secret of 32 equal bytes, and its tag for an hour.
inline matcher::DiscoverySecret secret_of(std::uint8_t b) {
  std::array<std::uint8_t, 32> s;
  s.fill(b);
  return matcher::DiscoverySecret(s);
}

inline std::string tag(std::uint8_t b, std::uint64_t hour) {
  return weftline_crypto::derive::discovery_tag(secret_of(b).bytes(), hour).value();
}

}  // namespace weftline_discovery::test
