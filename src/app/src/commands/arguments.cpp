/*
 * Turns JSON values and short texts into typed command parameters, refusing whatever does not fit
 * instead of converting it. The JSON readers answer with a value or the text of the reason; the
 * two struct readers apply the scalar readers to one key after another through member and stop at
 * the first failure. The text parsers answer only with a value or nullopt and share one
 * hexadecimal decoder, while the token decoder first trims white space by code point. No state is
 * kept between calls.
 */
#include "commands/arguments.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "quillmar_desktop/engine_bridge/value_forms.hpp"
#include "quillmar_desktop/json_reading.hpp"
#include "weftline_protocol/base64url.hpp"

namespace quillmar_desktop::commands {

namespace {

using json_reading::describe;

Why wrong_type(const nlohmann::json& v, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(v), expected);
}

// Gives 0 to 15, or -1 for any other character, so callers must test the sign before they combine
// digits. Upper-case letters count only when upper_too is set.
int hex_digit(char c, bool upper_too) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (upper_too && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Each pair gives one byte, high digit first: "1f" becomes 1 << 4 | 15 = 31. An odd length or one
// bad digit refuses the whole text, while an empty text succeeds with an empty vector.
std::optional<std::vector<std::uint8_t>> read_hex_pairs(std::string_view text, bool upper_too) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_digit(text[i], upper_too);
    const int lo = hex_digit(text[i + 1], upper_too);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

template <class T>
std::optional<T> read_16(std::string_view text, bool upper_too) {
  // 32 digits make exactly 16 bytes. The copy below checks no bounds of its own, so this test is
  // what keeps it within a 16-byte id.
  if (text.size() != 32) return std::nullopt;
  auto bytes = read_hex_pairs(text, upper_too);
  if (!bytes) return std::nullopt;
  T out;
  std::copy(bytes->begin(), bytes->end(), out.bytes.begin());
  return out;
}

// A member of an argument object that may be absent or null (no change) or hold a value.
template <class T, class Read>
std::expected<void, Why> member(const nlohmann::json& object, std::string_view key, std::optional<T>& out, Read read) {
  // An absent key and an explicit null both succeed and leave out untouched, so a fresh optional
  // stays empty. A failed read leaves it untouched too.
  const auto it = object.find(key);
  if (it == object.end() || it->is_null()) return {};
  auto value = read(*it);
  if (!value) return std::unexpected(std::move(value.error()));
  out = std::move(*value);
  return {};
}

// The bridge's readers give an ArgError; here only its text counts.
template <class T>
std::expected<T, Why> with_text(std::expected<T, engine_bridge::model::ArgError> r) {
  if (!r) return std::unexpected(std::move(r.error().message));
  return std::move(*r);
}

// The code point at `i` and its length; a byte that starts no well-formed sequence reads as
// U+FFFD of length 1 (never as white space).
std::pair<char32_t, std::size_t> code_point_at(std::string_view s, std::size_t i) noexcept {
  // The caller must pass an i inside the text, as this byte is read unchecked.
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {b, 1};
  // The first byte decides the length. 0xc0 and 0xc1 could only begin overlong two-byte forms, and
  // 0xf5 and above would pass U+10FFFF, so they get 0 here and read as U+FFFD, as does a stray
  // continuation byte.
  const std::size_t len = b >= 0xc2 && b < 0xe0 ? 2 : b >= 0xe0 && b < 0xf0 ? 3 : b >= 0xf0 && b < 0xf5 ? 4 : 0;
  if (len == 0 || i + len > s.size()) return {0xfffd, 1};
  // The first byte gives its low bits and each later byte adds six. For e2 80 89 the value goes
  // 0x2, 0x80, 0x2009, with length 3, and is_white_space accepts it.
  char32_t cp = len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(s[i + k]);
    if ((c & 0xc0) != 0x80) return {0xfffd, 1};
    cp = cp << 6 | (c & 0x3f);
  }
  return {cp, len};
}

// U+FFFD is not in the set, so trimming stops at a malformed byte. Zero-width characters such as
// U+200B and U+FEFF are not in it either and stay in the text.
bool is_white_space(char32_t c) noexcept {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

}  // namespace

// Nothing is coerced: 0, 1 and "true" are refused with the type that was found.
std::expected<bool, Why> read_bool(const nlohmann::json& v) {
  if (!v.is_boolean()) return std::unexpected(wrong_type(v, "a boolean"));
  return v.get<bool>();
}

std::expected<std::string, Why> read_text(const nlohmann::json& v) {
  if (!v.is_string()) return std::unexpected(wrong_type(v, "a string"));
  return v.get<std::string>();
}

// The first item that is not a string fails the whole list, and the reason describes that item
// without its position. An empty array gives an empty vector.
std::expected<std::vector<std::string>, Why> read_texts(const nlohmann::json& v) {
  if (!v.is_array()) return std::unexpected(wrong_type(v, "a sequence of strings"));
  std::vector<std::string> out;
  for (const auto& item : v) {
    auto text = read_text(item);
    if (!text) return std::unexpected(std::move(text.error()));
    out.push_back(std::move(*text));
  }
  return out;
}

std::expected<std::uint64_t, Why> read_u64(const nlohmann::json& v) {
  // The unsigned test must come first, because is_number_integer is also true for unsigned values.
  // What reaches the second test is a signed integer, such as -1, and is reported by value; a
  // fraction such as 1.5 is reported by type.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  if (v.is_number_integer())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u64", v.get<std::int64_t>()));
  return std::unexpected(wrong_type(v, "u64"));
}

std::expected<std::uint32_t, Why> read_u32(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    // 4294967295 is the last number accepted; 4294967296 is refused with its value in the text
    // instead of being cut down to 0.
    if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", n));
  }
  if (v.is_number_integer())
    return std::unexpected(fmt::format("invalid value: integer `{}`, expected u32", v.get<std::int64_t>()));
  return std::unexpected(wrong_type(v, "u32"));
}

std::expected<engine_bridge::PolicyChange, Why> read_policy_change(const nlohmann::json& v) {
  if (!v.is_object()) return std::unexpected(wrong_type(v, "struct PolicyChange"));
  const auto accept_mode = [](const nlohmann::json& x) { return with_text(engine_bridge::model::read_accept_mode(x)); };
  const auto limit = [](const nlohmann::json& x) { return with_text(engine_bridge::model::read_size_limit(x)); };
  engine_bridge::PolicyChange change;
  // A default std::expected<void> counts as success, so the first member is read. After a failure
  // the remaining reads are skipped, and the reason given is that of the first bad key in this
  // order.
  std::expected<void, Why> ok;
  if (ok) ok = member(v, "acceptMode", change.accept_mode, accept_mode);
  if (ok) ok = member(v, "clipSend", change.clip_send, read_bool);
  if (ok) ok = member(v, "clipReceive", change.clip_receive, read_bool);
  if (ok) ok = member(v, "maxFileSize", change.max_file_size, limit);
  if (ok) ok = member(v, "maxIncompleteBytes", change.max_incomplete_bytes, limit);
  if (ok) ok = member(v, "maxPendingTransfers", change.max_pending_transfers, read_u32);
  if (!ok) return std::unexpected(std::move(ok.error()));
  return change;
}

std::expected<engine_bridge::clipboard::SettingsPatch, Why> read_settings_patch(const nlohmann::json& v) {
  static constexpr std::array<std::string_view, 6> kKeys{"clipboardSync",      "maxClipboardSize",
                                                         "showSourceDevice",   "deliverLatestOnReconnect",
                                                         "minFreeSpaceMargin", "incomingDir"};
  if (!v.is_object()) return std::unexpected(wrong_type(v, "struct SettingsPatch"));
  // Runs before any value is read, so an unknown key is reported even when a known key also holds
  // a bad value.
  for (const auto& [key, value] : v.items()) {
    if (std::ranges::find(kKeys, key) == kKeys.end())
      return std::unexpected(fmt::format("unknown field `{}`, expected one of `{}`", key, fmt::join(kKeys, "`, `")));
  }
  engine_bridge::clipboard::SettingsPatch patch;
  std::optional<std::string> incoming_dir;
  std::expected<void, Why> ok;
  if (ok) ok = member(v, "clipboardSync", patch.clipboard_sync, read_bool);
  if (ok) ok = member(v, "maxClipboardSize", patch.max_clipboard_size, read_u64);
  if (ok) ok = member(v, "showSourceDevice", patch.show_source_device, read_bool);
  if (ok) ok = member(v, "deliverLatestOnReconnect", patch.deliver_latest_on_reconnect, read_bool);
  if (ok) ok = member(v, "minFreeSpaceMargin", patch.min_free_space_margin, read_u64);
  if (ok) ok = member(v, "incomingDir", incoming_dir, read_text);
  if (!ok) return std::unexpected(std::move(ok.error()));
  // Converted only when a text was given. An empty string is still a given value and becomes an
  // empty path, unlike null, which means no change.
  if (incoming_dir) patch.incoming_dir = std::filesystem::path(std::move(*incoming_dir));
  return patch;
}

std::expected<update_notice::DismissKind, Why> read_dismiss_kind(const nlohmann::json& v) {
  static constexpr std::array<std::string_view, 2> kNames{"offer", "notice"};
  auto index = json_reading::read_unit_variant(v, kNames, "`offer` or `notice`");
  if (!index) return std::unexpected(std::move(index.error()));
  // The index is a position in kNames, so the order of the names there and this choice must change
  // together.
  return *index == 0 ? update_notice::DismissKind::Offer : update_notice::DismissKind::Notice;
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text, std::size_t max) {
  // Checked before decoding, so an overlong text costs no allocation. With max 4, eight digits
  // pass and ten are refused.
  if (text.size() > 2 * max) return std::nullopt;
  return read_hex_pairs(text, false);
}

std::optional<weftline_protocol::ipc::PairingHandle> parse_pairing_handle(std::string_view text) {
  return read_16<weftline_protocol::ipc::PairingHandle>(text, true);
}

std::optional<weftline_protocol::ipc::TransferId> parse_transfer_id(std::string_view text) {
  return read_16<weftline_protocol::ipc::TransferId>(text, false);
}

// Returns a view into the caller's bytes, which must stay alive; nothing is copied. A text of
// nothing but white space comes back empty.
std::string_view trim_white_space(std::string_view text) noexcept {
  while (!text.empty()) {
    const auto [cp, len] = code_point_at(text, 0);
    if (!is_white_space(cp)) break;
    text.remove_prefix(len);
  }
  while (!text.empty()) {
    // Steps back over continuation bytes to find where the last code point starts, since UTF-8 can
    // only be decoded forwards.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
    const auto [cp, len] = code_point_at(text, start);
    // The decoded code point must reach the very end. For a space followed by a stray 0x80, start
    // lands on the space with length 1, which leaves one byte over, so the loop stops and keeps
    // both bytes.
    if (!is_white_space(cp) || start + len != text.size()) break;
    text.remove_suffix(len);
  }
  return text;
}

std::optional<weftline_protocol::secret::SecretBytes> decode_token(std::string_view text) {
  text = trim_white_space(text);
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // Four characters carry three bytes; a last group of one character carries none.
  if (text.size() % 4 == 1) return std::nullopt;
  // Whole groups give three bytes each, and a last group of two or three characters gives one or
  // two. 43 characters give 10 * 3 + 2 = 32 bytes.
  const std::size_t n = text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1);
  weftline_protocol::secret::SecretBytes out;
  out.resize(n);
  if (!weftline_protocol::base64url::decode_exact(text, std::span<std::uint8_t>(out.mutable_data(), n)))
    return std::nullopt;
  return out;
}

}  // namespace quillmar_desktop::commands
