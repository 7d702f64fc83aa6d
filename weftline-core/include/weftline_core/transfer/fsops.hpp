// File operations of the transfer receiver that other parts of the engine rely on.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>

#include "weftline_core/transfer/fs.hpp"

namespace weftline_core::transfer::fsops {

enum class TempKind : std::uint8_t { Partial, Copy };

// A receiver's temporary file: ".quillmar-<32 hex digits>.part" or "....copy".
struct TempName {
  TempKind kind;
  std::array<std::uint8_t, 16> part_id;
};

inline constexpr std::string_view kTempPrefix = ".quillmar-";

// Recognises the names of the receiver's temporary files; anything else gives nothing.
std::optional<TempName> parse_temp_name(std::string_view name) noexcept;

using std::filesystem::path;

// Fixed texts of the layer (I/O errors of kind Other).
inline constexpr std::string_view kSymlink = "symlink";
inline constexpr std::string_view kNotBelow = "not below the staging directory";
inline constexpr std::string_view kNotRegular = "not a regular file";
inline constexpr std::string_view kBaseUnavailable = "the staging directory is not available";
inline constexpr std::string_view kNotAFileBelow = "not a file below the staging directory";

// The path without its last component when something non-empty remains; otherwise ".".
path parent_of(const path& p);
// Both paths name the same file (links followed); false when either cannot be looked at.
bool same_file(const path& a, const path& b) noexcept;
// Storage full or quota exceeded.
bool is_out_of_space(const fs::IoError& e) noexcept;

// Opens a file without blocking and without following a final link: O_NONBLOCK | O_NOFOLLOW |
// O_CLOEXEC, then fstat; anything but a regular file is refused ("not a regular file"), so a
// FIFO or device can never hang the caller. O_NONBLOCK is cleared afterwards.
fs::IoResult<fs::Opened> open_regular(const path& p, int access_flags);
fs::IoResult<fs::Opened> open_existing(const path& p);
fs::IoResult<fs::Opened> open_read_nofollow(const path& p);
// Opens a regular file below `base` one component at a time, never following a link.
fs::IoResult<fs::Opened> open_below(const path& base, const path& p);
std::expected<path, std::string_view> regular_file_below(const path& base, const path& p);

// A rename after which the file has the destination name and nothing there was replaced.
std::expected<void, fs::PromoteError> rename_no_replace_via(const path& from, const path& to, detail::RenameStrategy s,
                                                            const fs::CrashCheck& check,
                                                            const detail::RenameCalls& calls);
// Claims the destination with an empty file, then renames over the claim.
std::expected<void, fs::PromoteError> claim_and_rename_with(const path& from, const path& to,
                                                            const fs::CrashCheck& check,
                                                            const detail::RenameCalls& calls);

}  // namespace weftline_core::transfer::fsops
