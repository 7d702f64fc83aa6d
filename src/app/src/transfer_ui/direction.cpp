/*
 * Turns a JSON value into a transfer direction and passes on the reader's error text if that
 * fails.
 */
#include "quillmar_desktop/transfer_ui/direction.hpp"

#include <array>
#include <string_view>

#include "quillmar_desktop/json_reading.hpp"

namespace quillmar_desktop::transfer_ui {

std::expected<Direction, std::string> read_direction(const nlohmann::json& value) {
  // The order matters: index 0 is returned as incoming, the other as outgoing.
  static constexpr std::array<std::string_view, 2> kNames{"incoming", "outgoing"};
  auto index = json_reading::read_unit_variant(value, kNames, "`incoming` or `outgoing`");
  if (!index) return std::unexpected(std::move(index.error()));
  return *index == 0 ? Direction::Incoming : Direction::Outgoing;
}

}  // namespace quillmar_desktop::transfer_ui
