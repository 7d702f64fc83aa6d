// Placeholders so the library links before its pieces land; each is replaced by its module.
#include "quillmar_desktop/autostart.hpp"
#include "quillmar_desktop/opener.hpp"

namespace quillmar_desktop::autostart {
bool get(const weftline_core::state::EnvLookup&) { return false; }
Outcome set(bool, const weftline_core::state::EnvLookup&, const std::filesystem::path&) { return Outcome::Failed; }
}  // namespace quillmar_desktop::autostart
namespace quillmar_desktop::opener {
bool open_url(std::string_view) { return false; }
}  // namespace quillmar_desktop::opener
namespace quillmar_desktop::transfer_ui {
std::expected<void, engine_bridge::TransferCommandError> reveal(const std::filesystem::path&) {
  return std::unexpected(engine_bridge::TransferCommandError{engine_bridge::TransferCommandError::Kind::Local, {}});
}
}  // namespace quillmar_desktop::transfer_ui
