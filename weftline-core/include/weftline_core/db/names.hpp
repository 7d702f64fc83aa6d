// Device names: without control characters, in NFC, cut to a byte limit at a character
// boundary; and the alias a user gives a peer.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "weftline_core/db/state_db.hpp"

namespace weftline_core::db::names {

inline constexpr std::size_t display_name_max_bytes = 64;

class Name {
 public:
  // Drops control characters (below U+0020, U+007F, U+0080 to U+009F), normalises to NFC and
  // cuts the result to at most `max_bytes` bytes at a character boundary. Never fails; the
  // result may be empty.
  static Name new_truncated(std::string_view text, std::size_t max_bytes);

  const std::string& as_str() const noexcept { return text_; }
  std::string into_string() && { return std::move(text_); }
  friend bool operator==(const Name&, const Name&) = default;

 private:
  explicit Name(std::string text) : text_(std::move(text)) {}
  std::string text_;
};

// Sets (or, given none, clears) a peer's alias; true when a row changed. The alias is stored as
// given.
db::StateResult<bool> set_alias(db::StateDb& db, std::string_view peer_id, const std::optional<std::string>& alias);

}  // namespace weftline_core::db::names
