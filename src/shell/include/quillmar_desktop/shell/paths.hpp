// Where the application keeps its files, and which paths a drop on the window names.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "weftline_core/state/state.hpp"

namespace quillmar_desktop::shell {

// $XDG_DATA_HOME/<bundle id> when that variable is an absolute path, else
// $HOME/.local/share/<bundle id> when HOME is absolute, else none.
std::optional<std::filesystem::path> data_dir(const weftline_core::state::EnvLookup& env);

// The local paths of a text/uri-list: only file:// URIs without a host, with "localhost" or
// with this machine's host name count; comments, other schemes and undecodable URIs are left
// out. The order is the list's.
std::vector<std::filesystem::path> paths_from_uri_list(std::string_view uri_list);

}  // namespace quillmar_desktop::shell
