// Test builds only: a Unix socket, named by QUILLMAR_TEST_PROBE, through which a test drives
// the page. One JSON request per connection, one JSON line back:
//   {"op":"eval","body":<function body, may await>}  -> {"value":<JSON>} or {"error":<text>}
//   {"op":"events","forget":bool}                    -> [[name, payload], ...] the page took (then
//                                                       forgotten when asked)
//   {"op":"response"}                                -> the page's own response: status and headers
//   {"op":"window"}                                  -> {"exists","visible","xid"}
//   {"op":"emit","name":…,"payload":<JSON text>,"count":n}
//                                                    -> {"admitted": all were, "pushed": n (with a count)},
//                                                       pushed as the engine's events are
//   {"op":"silence-bridge","on":bool}                -> {"silent": bool}: while on, commands wait on a
//                                                       bridge that never answers; off brings the
//                                                       real one back and drops what waited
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
