// UTF-8 validation (RFC 3629: no overlong forms, no surrogates, nothing above U+10FFFF), and
// the decoding and encoding of single scalar values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace weftline_protocol::utf8 {

// The length of the well-formed sequence at the start of `p` (`n` bytes left, at least 1), or
// 0 when it is not one.
inline std::size_t sequence_length(const std::uint8_t* p, std::size_t n) noexcept {
  const std::uint8_t c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  std::uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (c >= 0xc2 && c <= 0xdf) {
    len = 2;
  } else if (c >= 0xe0 && c <= 0xef) {
    len = 3;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    len = 4;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  if (n < len) return 0;
  if (p[1] < lo || p[1] > hi) return 0;
  for (std::size_t k = 2; k < len; ++k) {
    if ((p[k] & 0xc0) != 0x80) return 0;
  }
  return len;
}

inline bool valid(const std::uint8_t* p, std::size_t n) noexcept {
  std::size_t i = 0;
  while (i < n) {
    // Eight ASCII bytes at a time.
    if (i + 8 <= n) {
      std::uint64_t block;
      std::memcpy(&block, p + i, 8);
      if ((block & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    const std::size_t len = sequence_length(p + i, n - i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

inline constexpr char32_t kReplacement = 0xFFFD;

// The scalar value at `i` in `s` (not at its end), `i` moved past it; a byte that does not
// start a well-formed sequence gives U+FFFD and `i` moves by that one byte.
inline char32_t decode_lossy(std::string_view s, std::size_t& i) noexcept {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
  const std::size_t len = sequence_length(p, s.size() - i);
  if (len == 0) {
    ++i;
    return kReplacement;
  }
  static constexpr std::uint8_t kLeadMask[5] = {0, 0x7f, 0x1f, 0x0f, 0x07};
  char32_t cp = p[0] & kLeadMask[len];
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3f);
  i += len;
  return cp;
}

// Appends the UTF-8 form of one scalar value.
inline void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xc0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xe0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  } else {
    out.push_back(static_cast<char>(0xf0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3f)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3f)));
  }
}

}  // namespace weftline_protocol::utf8
