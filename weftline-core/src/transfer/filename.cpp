/*
 * Turns a file name offered by a peer into one fit for storing, and derives collision and staging
 * names. sanitize works in a fixed order: repair and normalise the text, replace unwanted
 * characters, trim, step around the staging prefix and device names, then shorten. Its helpers
 * expect valid UTF-8, which the first step supplies.
 */
#include "weftline_core/transfer/filename.hpp"

#include <fmt/format.h>

#include <array>
#include <cctype>

#include "detail/text_util.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::transfer::filename {
namespace {

// Does no validation: len must match the lead byte and stay inside s. For the bytes C3 A9 and len
// 2 the result is (0x03 << 6) | 0x29 = 0xE9.
char32_t decode_at(std::string_view s, std::size_t i, std::size_t len) {
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

bool replaced(char32_t c) {
  if (c <= 0x1f || (c >= 0x7f && c <= 0x9f)) return true;
  switch (c) {
    case U'"': case U'*': case U'/': case U':': case U'<': case U'>': case U'?': case U'\\': case U'|':
    case 0x061c: case 0x2060: case 0xfeff:
      return true;
    default: break;
  }
  // Zero-width characters, line separators and direction controls are invisible, yet can make a
  // name display as something else.
  return (c >= 0x200b && c <= 0x200f) || (c >= 0x2028 && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

void trim_trailing(std::string& s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.pop_back();
}

// The position of the last "." when it is not the first character.
std::size_t ext_dot(std::string_view s) {
  const auto d = s.rfind('.');
  return d == std::string_view::npos || d == 0 ? std::string_view::npos : d;
}

// Compares only the part before the first dot, in upper case and without trailing spaces, so "nul
// .txt" and "con.tar.gz" both count.
bool reserved(std::string_view name) {
  const auto d = ext_dot(name);
  std::string_view stem = d == std::string_view::npos ? name : name.substr(0, d);
  std::string base(stem.substr(0, stem.find('.')));
  trim_trailing(base);
  for (auto& ch : base) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  for (std::string_view r : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
    if (base == r) return true;
  }
  if (base.size() < 4 || (!base.starts_with("COM") && !base.starts_with("LPT"))) return false;
  const std::string_view tail = std::string_view(base).substr(3);
  if (tail.size() == 1) return tail[0] >= '1' && tail[0] <= '9';
  // These superscript digits take two bytes each in UTF-8, so the one-byte test above misses them.
  return tail == "\u00b9" || tail == "\u00b2" || tail == "\u00b3";
}

// The longest prefix of at most `budget` bytes that ends on a character boundary.
std::string_view cut(std::string_view s, std::size_t budget) {
  if (s.size() <= budget) return s;
  std::size_t end = budget;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xc0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

std::string sanitize(std::string_view offered) {
  // A peer's name may hold bytes that are not UTF-8; they become U+FFFD before anything else, so
  // every stored and reported name is valid text.
  const std::string text = weftline_protocol::text::nfc(detail::lossy_utf8(offered));
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t len = detail::utf8_sequence_length(text, i);
    if (len == 0) len = 1;  // cannot happen after the lossy pass
    if (replaced(decode_at(text, i, len))) {
      out.push_back('_');
    } else {
      out.append(text, i, len);
    }
    i += len;
  }
  // Only spaces go from the front, so ".bashrc" keeps its dot. A name of nothing but dots and
  // spaces ends up empty and becomes "file".
  const auto first = out.find_first_not_of(' ');
  out.erase(0, first == std::string::npos ? out.size() : first);
  trim_trailing(out);
  if (out.empty()) out = "file";
  // Names from staging_name start with this prefix, so an offered name must not.
  if (out.starts_with(fsops::kTempPrefix)) out.insert(out.begin(), '_');
  if (reserved(out)) out.insert(out.begin(), '_');
  // Runs last because the inserted underscores add bytes. The extension keeps up to 32 bytes, dot
  // included, and the stem gets the rest. A cut can expose a trailing space or dot, hence the
  // second trim.
  if (out.size() > kMaxNameBytes) {
    const auto d = ext_dot(out);
    std::string_view ext = d == std::string::npos ? std::string_view{} : std::string_view(out).substr(d);
    ext = cut(ext, 32);
    const std::string_view stem = std::string_view(out).substr(0, d == std::string::npos ? out.size() : d);
    std::string next(cut(stem, kMaxNameBytes - ext.size()));
    next.append(ext);
    trim_trailing(next);
    out = next.empty() ? "file" : std::move(next);
  }
  return out;
}

// Index 0 leaves the name as it is. "a.tar.gz" with 2 becomes "a.tar (2).gz", and ".bashrc" with 1
// becomes ".bashrc (1)".
std::string with_collision_suffix(std::string_view name, std::uint32_t index) {
  if (index == 0) return std::string(name);
  const auto d = ext_dot(name);
  const std::string_view stem = d == std::string_view::npos ? name : name.substr(0, d);
  const std::string_view ext = d == std::string_view::npos ? std::string_view{} : name.substr(d);
  return fmt::format("{} ({}){}", stem, index, ext);
}

// Depends only on the part id and the kind, so the same part maps to the same staging name each
// time.
std::string staging_name(const model::PartIdBytes& part_id, fsops::TempKind kind) {
  std::string out(fsops::kTempPrefix);
  for (const auto b : part_id) out += fmt::format("{:02x}", b);
  out += kind == fsops::TempKind::Partial ? ".part" : ".copy";
  return out;
}

}  // namespace weftline_core::transfer::filename
