// The update notice's saved choices, "update-notice.json" in the data directory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "quillmar_desktop/update_notice/version.hpp"

namespace quillmar_desktop::update_notice {

enum class OfferState : std::uint8_t { Answered, Pending };

struct Store {
  bool update_check = false;
  std::optional<std::uint64_t> last_attempt;  // seconds since the Unix epoch
  std::optional<Version> last_seen_version;
  std::optional<Version> dismissed_version;
  std::optional<Version> last_run_version;
  OfferState offer_state = OfferState::Pending;
  bool offer_owed = false;  // meaningful only while last_run_version is absent
  friend bool operator==(const Store&, const Store&) = default;
};

inline constexpr const char* kStoreFile = "update-notice.json";
inline constexpr std::size_t kStoreLimit = 4096;

// The file's bytes: one object, keys in byte order, no white space.
std::string encode(const Store& store);
// Member by member: a missing, unreadable, oversized or malformed file gives the defaults,
// a mistyped member its own default. Reads only regular files and never blocks on a FIFO.
Store load_store(const std::optional<std::filesystem::path>& data_dir);
// Through "update-notice.json.tmp", flushed, then renamed over the file. False on any
// failure, leaving the old file in place and no temporary file behind.
bool save_store(const std::optional<std::filesystem::path>& data_dir, const Store& store);

}  // namespace quillmar_desktop::update_notice
