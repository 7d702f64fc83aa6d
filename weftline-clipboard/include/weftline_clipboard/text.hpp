// The text rules of the clipboard, apart from any clipboard: raw bytes in one of three
// encodings become a UTF-8 text, nothing, or an oversize report.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "weftline_clipboard/clipboard.hpp"

namespace weftline_clipboard::text {

// Raw clipboard data over this is never copied; it is reported as oversize with this size.
inline constexpr std::size_t kRawLimit = 16 * 1024 * 1024;
// The largest UTF-8 text that is passed on.
inline constexpr std::size_t kTextLimit = 1024 * 1024;

enum class TextEncoding : std::uint8_t {
  Utf8 = 0,
  Utf16 = 1,   // 16-bit code units, little-endian
  Latin1 = 2,  // ISO-8859-1, one byte per character
};

struct RawText {
  std::vector<std::uint8_t> bytes;
  bool too_large = false;  // the source was over the raw limit; `bytes` is empty
  TextEncoding encoding = TextEncoding::Utf8;
};

// The input bytes are wiped in every case, as is every intermediate buffer.
Classified classify(std::optional<RawText> raw, bool skip);

}  // namespace weftline_clipboard::text
