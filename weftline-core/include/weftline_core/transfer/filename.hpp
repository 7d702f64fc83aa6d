// Names of received files: the cleaning of an offered name, the names tried when the final
// name is taken, and the hidden staging names of partial files and copies.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "weftline_core/transfer/fsops.hpp"
#include "weftline_core/transfer/model.hpp"

namespace weftline_core::transfer::filename {

inline constexpr std::size_t kMaxNameBytes = 240;

// A safe, bounded name (never empty, at most 240 bytes, valid UTF-8 in NFC).
std::string sanitize(std::string_view offered);
// The name itself for index 0, else "stem (n).ext".
std::string with_collision_suffix(std::string_view name, std::uint32_t index);
// ".quillmar-" + 32 lower-case hex digits + ".part" or ".copy".
std::string staging_name(const model::PartIdBytes& part_id, fsops::TempKind kind);

}  // namespace weftline_core::transfer::filename
