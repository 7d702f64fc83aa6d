#include "weftline_clipboard/text.hpp"

#include <string>

namespace weftline_clipboard::text {

namespace {

using weftline_protocol::secret::wipe;

// Appends the UTF-8 form of one scalar value.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const std::vector<std::uint8_t>& b) {
  std::size_t i = 0;
  const std::size_t n = b.size();
  while (i < n) {
    const std::uint8_t c = b[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    if (n - i < len) return false;
    if (b[i + 1] < lo || b[i + 1] > hi) return false;
    for (std::size_t k = 2; k < len; ++k) {
      if ((b[i + k] & 0xC0) != 0x80) return false;
    }
    i += len;
  }
  return true;
}

std::optional<std::string> decode(const std::vector<std::uint8_t>& b, TextEncoding enc) {
  std::string out;
  switch (enc) {
    case TextEncoding::Utf8:
      if (!valid_utf8(b)) return std::nullopt;
      out.assign(b.begin(), b.end());
      return out;
    case TextEncoding::Utf16: {
      if (b.size() % 2 != 0) return std::nullopt;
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
          u = 0x10000 + ((u - 0xD800) << 10) + (low - 0xDC00);
          i += 2;
        }
        put_utf8(out, u);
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
  struct WipeInput {
    std::vector<std::uint8_t>& b;
    ~WipeInput() { wipe(b); }
  } wipe_input{raw->bytes};
  if (skip) return Classified::nothing();
  if (raw->too_large || raw->bytes.size() > kRawLimit) return Classified::oversize(kRawLimit);
  auto decoded = decode(raw->bytes, raw->encoding);
  if (!decoded || decoded->empty()) return Classified::nothing();
  if (decoded->size() > kTextLimit) {
    const auto size = decoded->size();
    wipe(*decoded);
    return Classified::oversize(size);
  }
  return Classified::text(SecretString(std::move(*decoded)));
}

}  // namespace weftline_clipboard::text
