// The native file and folder pickers as awaitable steps of a command; the shell drives the
// dialogs on its main thread and settles their parent window.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <vector>

#include "quillmar_desktop/app.hpp"

namespace quillmar_desktop::transfer_ui {

// The chosen files in the dialog's order; empty when cancelled (or the shell is gone).
boost::asio::awaitable<std::vector<std::filesystem::path>> pick_files(const App& app);
// The chosen folder; none when cancelled (or the shell is gone).
boost::asio::awaitable<std::optional<std::filesystem::path>> pick_folder(const App& app);

}  // namespace quillmar_desktop::transfer_ui
