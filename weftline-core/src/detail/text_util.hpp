// Small text helpers of the state layer: UTF-8 checks, lossy conversion of file names and the
// names of I/O error kinds shown in messages.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

namespace weftline_core::detail {

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes) noexcept;

// The text with every invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
inline std::string lossy_path(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

// The length of the UTF-8 sequence that starts at bytes[i], or 0 when it is not a valid one.
std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) noexcept;

// The upper-camel-case name of the kind of a system error ("PermissionDenied", "NotFound",
// "IsADirectory", ...); "Other" for errors without a kind of their own.
std::string_view io_kind_name(int errno_value) noexcept;

}  // namespace weftline_core::detail
