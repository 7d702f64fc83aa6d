// Small pieces for reading the page's JSON arguments strictly: what a value is, for the
// failure texts, and names given as a bare text or as a one-key object with null.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

namespace quillmar_desktop::json_reading {

// "null", "boolean `true`", "integer `-1`", "floating point `1.5`", "a string", "a sequence",
// "a map": never the text of a string, which may be a secret.
std::string describe(const nlohmann::json& value);

// The index of `names` that the value spells: "name" or {"name": null}. The failure text
// says why; `expected` lists the accepted names for it ("`a` or `b`").
std::expected<std::size_t, std::string> read_unit_variant(const nlohmann::json& value,
                                                          std::span<const std::string_view> names,
                                                          std::string_view expected);

}  // namespace quillmar_desktop::json_reading
