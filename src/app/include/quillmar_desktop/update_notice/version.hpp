// Release versions as the update notice compares them: three numbers, major first.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar_desktop::update_notice {

struct Version {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;
  friend auto operator<=>(const Version&, const Version&) = default;
};

// "1.2.3": exactly three parts of 1 to 6 ASCII digits, no leading zero except "0" itself.
std::optional<Version> parse_version(std::string_view text);
std::string to_string(const Version& v);

// The application's own version: its text cut at the first "-", or 0.0.0 when unreadable.
Version installed_version(std::string_view version_text);

}  // namespace quillmar_desktop::update_notice
