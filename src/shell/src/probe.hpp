// Test builds only: a Unix socket, named by QUILLMAR_TEST_PROBE, through which a test drives
// the page. One JSON request per connection, one JSON line back:
//   {"op":"eval","body":<function body, may await>}  -> {"value":<JSON>} or {"error":<text>}
//   {"op":"events"}                                  -> [[name, payload], ...] the page took
//   {"op":"response"}                                -> the page's own response: status and headers
//   {"op":"window"}                                  -> {"exists","visible","xid"}
//   {"op":"emit","name":…,"payload":<JSON text>}     -> {"admitted": bool}, pushed as the engine's events are
//   {"op":"loop-lateness","eventsPerSecond":n,"ms":n} -> {"maxLateMs","ticks"} of a 10-ms timer under a
//                                                       thread pushing progress events at that rate
//   {"op":"pick-folder"}                             -> {"folder": path or null} once the dialog closes
//   {"op":"close"}                                   -> asks to close the window, as its close button does
#pragma once

namespace quillmar_desktop::shell {
class GtkShell;
// Starts the probe when the variable is set; does nothing in other builds.
void start_probe(GtkShell& shell);
}  // namespace quillmar_desktop::shell
