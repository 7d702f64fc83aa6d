#include "quillmar_desktop/commands/dispatcher.hpp"

namespace quillmar_desktop::commands {

// Placeholder until the command table lands: every name is unknown.
bool invoke_handler(const App&, Invocation) { return false; }

}  // namespace quillmar_desktop::commands
