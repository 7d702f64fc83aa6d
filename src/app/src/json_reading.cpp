/*
 * Reads a named choice out of JSON and words the errors for values that do not fit.
 * read_unit_variant accepts the name as a string or as an object's only key, and returns its index
 * in the caller's list; describe supplies the type part of its message.
 */
#include "quillmar_desktop/json_reading.hpp"

#include <fmt/format.h>

namespace quillmar_desktop::json_reading {

std::string describe(const nlohmann::json& value) {
  switch (value.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return fmt::format("boolean `{}`", value.get<bool>());
    // The library's parser keeps non-negative integers as unsigned and negative ones as signed, so
    // each is read in its own type and none overflows.
    case nlohmann::json::value_t::number_unsigned:
      return fmt::format("integer `{}`", value.get<std::uint64_t>());
    case nlohmann::json::value_t::number_integer:
      return fmt::format("integer `{}`", value.get<std::int64_t>());
    case nlohmann::json::value_t::number_float:
      return fmt::format("floating point `{}`", value.get<double>());
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::array:
      return "a sequence";
    default:
      break;
  }
  return "a map";
}

std::expected<std::size_t, std::string> read_unit_variant(const nlohmann::json& value,
                                                          std::span<const std::string_view> names,
                                                          std::string_view expected) {
  const std::string* name = nullptr;
  if (value.is_string()) {
    name = &value.get_ref<const std::string&>();
  } else if (value.is_object()) {
    // {"name": null} is accepted; a second key or any other value is refused.
    if (value.size() != 1 || !value.begin().value().is_null())
      return std::unexpected(std::string("invalid type: map, expected map with a single key"));
    // Points into `value`, so nothing is copied.
    name = &value.begin().key();
  } else {
    return std::unexpected(fmt::format("invalid type: {}, expected string or map", describe(value)));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (*name == names[i]) return i;
  }
  return std::unexpected(fmt::format("unknown variant `{}`, expected {}", *name, expected));
}

}  // namespace quillmar_desktop::json_reading
