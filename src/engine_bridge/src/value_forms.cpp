/*
 * Gives enum values their JSON names and reads the accept mode and the size limit from JSON
 * arguments. Both readers start with read_variant(), which reduces the two accepted forms to a
 * name and a pointer to the carried value, then match the name and check whether a value may come
 * with it. Failures come back as an ArgError whose kind separates a wrong shape, an unknown name
 * and an unsuitable value.
 */
#include "quillmar_desktop/engine_bridge/value_forms.hpp"

#include <array>
#include <optional>

#include <fmt/format.h>

namespace quillmar_desktop::engine_bridge::model {

namespace {

using weftline_protocol::ipc::AcceptMode;
using weftline_protocol::ipc::ByteLimit;

// A value in the variant form: a bare name, or an object with that name as its only key and
// the carried value beside it (null carries nothing).
struct Variant {
  std::string name;
  // Points into the JSON passed to read_variant(), which must therefore outlive the Variant.
  const nlohmann::json* carried = nullptr;  // none for the bare name
};

std::expected<Variant, ArgError> read_variant(const nlohmann::json& value) {
  if (value.is_string()) return Variant{value.get<std::string>(), nullptr};
  if (value.is_object()) {
    // An empty object fails here as well as one with two keys, so begin() below always has an
    // entry to point to.
    if (value.size() != 1) return std::unexpected(ArgError{ArgError::Kind::InvalidType, "expected a map with a single key"});
    const auto it = value.begin();
    return Variant{it.key(), &it.value()};
  }
  return std::unexpected(ArgError{ArgError::Kind::InvalidType, "invalid type: expected string or map"});
}

// An explicit null counts as no value, so {"ask": null} reads the same as "ask", while {"ask": 1}
// carries one.
bool carries_value(const Variant& v) { return v.carried && !v.carried->is_null(); }

ArgError unknown_variant(const std::string& got, std::string_view expected) {
  return ArgError{ArgError::Kind::UnknownVariant, fmt::format("unknown variant `{}`, expected {}", got, expected)};
}

ArgError unexpected_value(const std::string& variant) {
  return ArgError{ArgError::Kind::UnexpectedValue, fmt::format("unexpected value: `{}` takes no value", variant)};
}

}  // namespace

std::string_view name(ResetForm v) noexcept { return v == ResetForm::Full ? "full" : "keepIdentity"; }

std::string_view name(PreviewPeerStatus v) noexcept {
  static constexpr std::array<std::string_view, 4> kNames{"trusted", "revoked", "needsRepair", "other"};
  // The table follows the numeric order of the enumerators, and the remainder keeps the index
  // inside it: 2 gives "needsRepair", and a value of 5 would wrap round to "revoked". The two
  // tables below work the same way.
  return kNames[static_cast<std::size_t>(v) % kNames.size()];
}

std::string_view name(ResetRefusal v) noexcept {
  static constexpr std::array<std::string_view, 5> kNames{"keyStoreUnreachable", "foreignDatabase",
                                                          "identityNotUsable", "keyFileNextToOsStore",
                                                          "osEntriesWithoutState"};
  return kNames[static_cast<std::size_t>(v) % kNames.size()];
}

std::string_view name(KeyCheck v) noexcept {
  static constexpr std::array<std::string_view, 3> kNames{"verifies", "doesNotVerify", "unknown"};
  return kNames[static_cast<std::size_t>(v) % kNames.size()];
}

std::string_view name(weftline_protocol::ipc::ReceiverPauseReason v) noexcept {
  return v == weftline_protocol::ipc::ReceiverPauseReason::User ? "user" : "space";
}

std::expected<AcceptMode, ArgError> read_accept_mode(const nlohmann::json& value) {
  auto v = read_variant(value);
  if (!v) return std::unexpected(std::move(v.error()));
  static constexpr std::array<std::pair<std::string_view, AcceptMode>, 3> kModes{
      {{"ask", AcceptMode::Ask}, {"auto", AcceptMode::Auto}, {"deny", AcceptMode::Deny}}};
  for (const auto& [text, mode] : kModes) {
    if (v->name != text) continue;
    // Checked only after the name has matched, so {"maybe": 1} is reported as an unknown variant
    // and not as an unexpected value.
    if (carries_value(*v)) return std::unexpected(unexpected_value(v->name));
    return mode;
  }
  return std::unexpected(unknown_variant(v->name, "one of `ask`, `auto`, `deny`"));
}

std::expected<ByteLimit, ArgError> read_size_limit(const nlohmann::json& value) {
  auto v = read_variant(value);
  if (!v) return std::unexpected(std::move(v.error()));
  if (v->name == "unlimited") {
    if (carries_value(*v)) return std::unexpected(unexpected_value(v->name));
    // A default-constructed ByteLimit stands for no limit, as distinct from ByteLimit{0}, which
    // {"bytes": 0} gives.
    return ByteLimit{};
  }
  if (v->name == "bytes") {
    // Null for the bare name "bytes", which then falls through to the type error at the end.
    const auto* n = v->carried;
    if (n && n->is_number_unsigned()) return ByteLimit{n->get<std::uint64_t>()};
    // The library counts unsigned numbers as integers too, so the unsigned test has to come first.
    // From parsed text only negative numbers get this far: {"bytes": -1} is an invalid value,
    // while {"bytes": 1.5} is an invalid type.
    if (n && n->is_number_integer())
      return std::unexpected(ArgError{ArgError::Kind::InvalidValue,
                                      fmt::format("invalid value: integer `{}`, expected a byte count of 0 or more",
                                                  n->get<std::int64_t>())});
    return std::unexpected(
        ArgError{ArgError::Kind::InvalidType, "invalid type: expected a byte count (an unsigned integer)"});
  }
  return std::unexpected(unknown_variant(v->name, "`unlimited` or `bytes`"));
}

}  // namespace quillmar_desktop::engine_bridge::model
