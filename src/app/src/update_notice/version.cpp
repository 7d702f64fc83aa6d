/*
 * Reads a strict "major.minor.patch" text into numbers and writes it back. parse_version cuts the
 * text at its dots and hands each piece to parse_part, so one bad piece refuses the whole text;
 * installed_version falls back to Version{} then.
 */
#include "quillmar_desktop/update_notice/version.hpp"

#include <fmt/format.h>

#include <array>

namespace quillmar_desktop::update_notice {

namespace {

std::optional<std::uint32_t> parse_part(std::string_view part) {
  // At most six digits, so a value stays below 1000000 and the 32-bit sum cannot overflow.
  if (part.empty() || part.size() > 6) return std::nullopt;
  if (part.size() > 1 && part[0] == '0') return std::nullopt;
  std::uint32_t value = 0;
  for (char c : part) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
  }
  return value;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
  std::array<std::uint32_t, 3> parts{};
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto dot = text.find('.');
    const bool last = i + 1 == parts.size();
    if (last != (dot == std::string_view::npos)) return std::nullopt;
    auto part = parse_part(text.substr(0, dot));
    if (!part) return std::nullopt;
    parts[i] = *part;
    if (!last) text.remove_prefix(dot + 1);
  }
  return Version{parts[0], parts[1], parts[2]};
}

std::string to_string(const Version& v) { return fmt::format("{}.{}.{}", v.major, v.minor, v.patch); }

Version installed_version(std::string_view version_text) {
  // A suffix is cut off first, so "1.2.3-rc1" reads as 1.2.3; without a '-' find gives npos and
  // substr keeps the whole text.
  return parse_version(version_text.substr(0, version_text.find('-'))).value_or(Version{});
}

}  // namespace quillmar_desktop::update_notice
