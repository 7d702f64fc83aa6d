// The page's 52 commands: exact name matching, strict argument reading, nine synchronous
// bodies and one task per asynchronous invocation.
#pragma once

#include <string_view>
#include <vector>

#include "quillmar_desktop/app.hpp"

namespace quillmar_desktop::commands {

// True for every command name (after answering, or after starting its task); false for any
// other name, with the invocation dropped unanswered so the shell rejects it itself.
bool invoke_handler(const App& app, Invocation invocation);

// Whether the name is exactly one of the commands (byte for byte, nothing trimmed).
bool known_command(std::string_view name) noexcept;
// Every command name, in the table's order.
std::vector<std::string_view> command_names();

}  // namespace quillmar_desktop::commands
