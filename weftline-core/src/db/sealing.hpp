// The sealed-column operations as the state layer uses them, in one place.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "weftline_protocol/secret.hpp"

namespace weftline_core::db::sealing {

using StateKey = weftline_protocol::secret::Secret<32>;

enum class SealFailure : std::uint8_t { RandomUnavailable, Other };

std::expected<std::vector<std::uint8_t>, SealFailure> seal_with_nonce(const StateKey& key,
                                                                      std::span<const std::uint8_t, 24> nonce,
                                                                      std::string_view table, std::string_view column,
                                                                      std::string_view row_key,
                                                                      std::span<const std::uint8_t> plaintext);

// The plaintext, or nothing when the value does not open under this key and place.
std::optional<weftline_protocol::secret::SecretBytes> open(const StateKey& key, std::string_view table,
                                                          std::string_view column, std::string_view row_key,
                                                          std::span<const std::uint8_t> sealed);

}  // namespace weftline_core::db::sealing
