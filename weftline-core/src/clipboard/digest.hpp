// The digest that names a clipboard text: BLAKE3-256 of its UTF-8 bytes.
#pragma once

#include <string_view>

#include "weftline_core/clipboard/core.hpp"
#include "weftline_crypto/hash.hpp"

namespace weftline_core::clipboard {

inline Digest digest_of(std::string_view text) {
  return weftline_crypto::hash::blake3_256(
      {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
}

}  // namespace weftline_core::clipboard
