// Opening the maker's web pages and showing received files, without ever opening a received
// file itself.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>

#include "quillmar_desktop/engine_bridge/requests.hpp"

namespace quillmar_desktop::opener {

// Blocking. Starts `xdg-open <url>` from PATH (stdio on /dev/null, reaped in the background).
// False when it cannot be started.
bool open_url(std::string_view url);

}  // namespace quillmar_desktop::opener

namespace quillmar_desktop::transfer_ui {

// Blocking. Shows the file in the file manager (org.freedesktop.FileManager1.ShowItems on the
// session bus), else opens its parent folder with xdg-open. A file that cannot be stat'ed is
// refused E_NOT_FOUND and nothing starts; a program that cannot be started is `Local`.
std::expected<void, engine_bridge::TransferCommandError> reveal(const std::filesystem::path& file);

}  // namespace quillmar_desktop::transfer_ui
