/*
 * Turns raw clipboard bytes into a classified result: nothing, oversize with a byte count, or
 * UTF-8 text held as a secret. The raw size is checked before decoding and the decoded size after
 * it, since conversion can lengthen the text. Malformed input counts as nothing.
 */
#include "weftline_clipboard/text.hpp"

#include <string>

#include "weftline_protocol/utf8.hpp"

namespace weftline_clipboard::text {

namespace {

using weftline_protocol::secret::wipe;

std::optional<std::string> decode(const std::vector<std::uint8_t>& b, TextEncoding enc) {
  std::string out;
  switch (enc) {
    case TextEncoding::Utf8:
      if (!weftline_protocol::utf8::valid(b.data(), b.size())) return std::nullopt;
      out.assign(b.begin(), b.end());
      return out;
    case TextEncoding::Utf16: {
      if (b.size() % 2 != 0) return std::nullopt;
      // Two input bytes yield at most three of UTF-8, so the string never reallocates and leaves
      // partial text in a freed buffer.
      out.reserve(b.size() * 3 / 2);
      for (std::size_t i = 0; i < b.size(); i += 2) {
        std::uint32_t u = static_cast<std::uint32_t>(b[i]) | (static_cast<std::uint32_t>(b[i + 1]) << 8);
        if (u >= 0xDC00 && u <= 0xDFFF) {
          wipe(out);
          return std::nullopt;
        }
        if (u >= 0xD800 && u <= 0xDBFF) {
          if (i + 3 >= b.size()) {
            wipe(out);
            return std::nullopt;
          }
          const std::uint32_t low = static_cast<std::uint32_t>(b[i + 2]) | (static_cast<std::uint32_t>(b[i + 3]) << 8);
          if (low < 0xDC00 || low > 0xDFFF) {
            wipe(out);
            return std::nullopt;
          }
          // Units D83D and DE00 give 0x10000 + 0xF400 + 0x200 = 0x1F600.
          u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
        weftline_protocol::utf8::append(out, u);
      }
      return out;
    }
    case TextEncoding::Latin1:
      out.reserve(b.size() * 2);
      for (const std::uint8_t c : b) {
        if (c < 0x80) {
          out.push_back(static_cast<char>(c));
        } else {
          out.push_back(static_cast<char>(0xC0 | (c >> 6)));
          // Clearing bit 6 leaves a continuation byte: 0xE9 becomes C3 A9.
          out.push_back(static_cast<char>(c & 0xBF));
        }
      }
      return out;
  }
  return std::nullopt;
}

}  // namespace

Classified classify(std::optional<RawText> raw, bool skip) {
  if (!raw) return Classified::nothing();
  // Declared ahead of the skip check so that every later return, skipped and oversize ones
  // included, wipes the raw bytes.
  struct WipeInput {
    std::vector<std::uint8_t>& b;
    ~WipeInput() { wipe(b); }
  } wipe_input{raw->bytes};
  if (skip) return Classified::nothing();
  if (raw->too_large || raw->bytes.size() > kRawLimit) return Classified::oversize(kRawLimit);
  auto decoded = decode(raw->bytes, raw->encoding);
  if (!decoded || decoded->empty()) return Classified::nothing();
  if (decoded->size() > kTextLimit) {
    // Read before the wipe, so the reported size doesn't depend on what that leaves.
    const auto size = decoded->size();
    wipe(*decoded);
    return Classified::oversize(size);
  }
  return Classified::text(SecretString(std::move(*decoded)));
}

}  // namespace weftline_clipboard::text
