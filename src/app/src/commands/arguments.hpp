// Strict readers of the page's argument values. Each takes one JSON value and gives the
// command's parameter, or the text of why not (the caller adds the key and the command).
// Nothing here reaches the engine.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/seams.hpp"
#include "weftline_protocol/ipc/ids.hpp"
#include "weftline_protocol/secret.hpp"

namespace quillmar_desktop::commands {

using Why = std::string;

std::expected<bool, Why> read_bool(const nlohmann::json& v);
std::expected<std::string, Why> read_text(const nlohmann::json& v);
std::expected<std::vector<std::string>, Why> read_texts(const nlohmann::json& v);
// Integers only: a negative, fractional or too large number is refused.
std::expected<std::uint32_t, Why> read_u32(const nlohmann::json& v);
std::expected<std::uint64_t, Why> read_u64(const nlohmann::json& v);

// Every key optional (absent or null: no change); keys not listed are ignored.
std::expected<engine_bridge::PolicyChange, Why> read_policy_change(const nlohmann::json& v);
// The six run-time settings, each optional; any other key is refused, naming all six.
std::expected<engine_bridge::clipboard::SettingsPatch, Why> read_settings_patch(const nlohmann::json& v);
// "offer" or "notice".
std::expected<update_notice::DismissKind, Why> read_dismiss_kind(const nlohmann::json& v);

// Pairs of lower-case hexadecimal digits, at most `max` bytes; the empty text gives none.
std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text, std::size_t max);
// 32 hexadecimal digits of either case, first pair first.
std::optional<weftline_protocol::ipc::PairingHandle> parse_pairing_handle(std::string_view text);
// A transfer id text: exactly 32 lower-case hexadecimal digits.
std::optional<weftline_protocol::ipc::TransferId> parse_transfer_id(std::string_view text);

// The text without the Unicode white space at both ends.
std::string_view trim_white_space(std::string_view text) noexcept;
// A relay access token as the user typed it: white space around it and trailing "=" are
// allowed; the rest must be the exact base64url spelling (RFC 4648 section 5) of its bytes.
std::optional<weftline_protocol::secret::SecretBytes> decode_token(std::string_view text);

}  // namespace quillmar_desktop::commands
