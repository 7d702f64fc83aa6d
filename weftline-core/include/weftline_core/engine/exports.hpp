// The browser engine's export registry: the files its host may read back, each behind a token
// that the engine's API hands out as "web:" and the token's text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <string>
#include <utility>

namespace weftline_core::engine::browser {

using ExportToken = std::array<std::uint8_t, 16>;

// What a token stands for: the file of one transfer.
struct ExportTarget {
  std::string peer_id;
  std::array<std::uint8_t, 16> transfer_id{};
  bool incoming = true;
  std::filesystem::path path;
  friend bool operator==(const ExportTarget&, const ExportTarget&) = default;
};

inline constexpr std::size_t kMaxExports = 64;

// Oldest first, at most kMaxExports entries. Its owner locks it.
class Exports {
 public:
  using Entry = std::pair<ExportToken, ExportTarget>;
  // Drops the oldest entry when full, then appends this one.
  void issue(const ExportToken& token, ExportTarget target);
  const std::deque<Entry>& entries() const noexcept { return entries_; }

 private:
  std::deque<Entry> entries_;
};

// "web:" and the token as 32 lower-case hexadecimal digits.
std::string reference_of(const ExportToken& token);

}  // namespace weftline_core::engine::browser
