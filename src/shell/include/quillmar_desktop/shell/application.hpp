// The desktop program after its version answer and logging: the asset check, the display,
// one instance per login through GtkApplication, set-up, and the event loop.
#pragma once

#include <string>
#include <vector>

namespace quillmar_desktop::shell {

// Returns only when the program cannot start: 101 when the embedded assets fail their check,
// 1 when there is no display (with "the app could not start: <reason>" on standard error).
// Otherwise the process ends inside, after the event loop.
int run(int argc, char** argv);

// Whether a start counts as a start at login: "--autostart" anywhere after the program path.
bool autostart_requested(const std::vector<std::string>& args);

}  // namespace quillmar_desktop::shell
