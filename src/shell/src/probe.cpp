/*
 * Lets a test drive and inspect the running shell over a Unix socket. Each connection sends one
 * JSON line naming an op; on_line carries it out on the main loop, and answer writes one JSON line
 * back and closes the connection. The folder picker, script evaluation and lateness measurement
 * reply from a later callback, and the heap-allocated Request travels with them until then. Builds
 * without the test seams get an empty start_probe, so callers need no condition of their own.
 */
#include "probe.hpp"

#ifdef QUILLMAR_TEST_SEAMS

// Before Xlib's macros (Bool, None), which clash with names in the bridge's headers.
#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "weftline_async/channel.hpp"

#include <gdk/gdkx.h>
#include <gio/gunixsocketaddress.h>
#include <libsoup/soup.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "gtk_shell.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::shell {

namespace {

using Json = nlohmann::json;

// Holds one reference each to the connection and its line reader, both released in answer. The
// shell is borrowed.
struct Request {
  GtkShell* shell;
  GSocketConnection* connection;
  GDataInputStream* in;
};

// Takes ownership of r and frees it, so every path must end in one call and leave r alone
// afterwards.
void answer(Request* r, const Json& j) {
  std::unique_ptr<Request> owned(r);
  // A dump without indentation escapes line breaks inside strings, so the newline added here is
  // the only one and marks the end of the reply.
  const std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(r->connection));
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
  g_io_stream_close(G_IO_STREAM(r->connection), nullptr, nullptr);
  g_object_unref(r->in);
  g_object_unref(r->connection);
}

Json main_response(GtkShell& shell) {
  Json j = Json::object();
  WebKitWebResource* resource = shell.view() ? webkit_web_view_get_main_resource(shell.view()) : nullptr;
  WebKitURIResponse* response = resource ? webkit_web_resource_get_response(resource) : nullptr;
  // Before there is a view, a resource or a response, the reply is an empty object.
  if (!response) return j;
  j["uri"] = webkit_uri_response_get_uri(response);
  j["status"] = webkit_uri_response_get_status_code(response);
  if (SoupMessageHeaders* h = webkit_uri_response_get_http_headers(response)) {
    const char* type = soup_message_headers_get_one(h, "Content-Type");
    const char* csp = soup_message_headers_get_one(h, "Content-Security-Policy");
    j["contentType"] = type ? Json(type) : Json(nullptr);
    j["csp"] = csp ? Json(csp) : Json(nullptr);
  }
  return j;
}

// How late a 10-ms main-loop timer runs while a thread of the run time's kind pushes progress
// events into the page at the given rate (as the bridge's sink does).
void measure_lateness(Request* r, int per_second, int duration_ms) {
  // Times are monotonic microseconds. The struct is on the heap because the timer goes on after
  // measure_lateness has returned; the last tick deletes it.
  struct Run {
    Request* request;
    gint64 start;
    gint64 next;
    gint64 end;
    gint64 worst = 0;
    int ticks = 0;
    std::thread pusher;
  };
  auto* run = new Run{r, g_get_monotonic_time(), 0, 0, 0, 0, {}};
  run->next = run->start + 10'000;
  run->end = run->start + gint64{duration_ms} * 1000;
  GtkShell* shell = r->shell;
  // The thread works on copies and does not touch Run, whose fields the timer changes on the main
  // thread.
  run->pusher = std::thread([shell, per_second, end = run->end] {
    // A rate of zero measures the loop without pushed events, and leaving here also avoids the
    // division by zero below.
    if (per_second <= 0) return;
    const gint64 step = 1'000'000 / per_second;
    std::uint64_t durable = 0;
    // At 200 events a second step is 5,000. t moves on by that much however long emit took, so a
    // late push is followed by the next without a wait and the rate is made up.
    for (gint64 t = g_get_monotonic_time(); t < end; t += step) {
      durable += 65536;
      shell->emit("engine-transfer-progress", R"({"incoming":true,"peerId":"p","transferId":"t","durable":)" +
                                                  std::to_string(durable) + R"(,"rate":1000000})");
      const gint64 wait = t + step - g_get_monotonic_time();
      if (wait > 0) g_usleep(static_cast<gulong>(wait));
    }
  });
  g_timeout_add(
      10,
      +[](gpointer data) -> gboolean {
        auto* m = static_cast<Run*>(data);
        const gint64 now = g_get_monotonic_time();
        // A tick due at 10,000 that runs at 14,000 is 4,000 late, reported as 4 ms. The next is
        // due at 24,000, counted from now, so one stall is not charged to the ticks after it.
        m->worst = std::max(m->worst, now - m->next);
        m->next = now + 10'000;
        ++m->ticks;
        if (now < m->end) return G_SOURCE_CONTINUE;
        // The thread must be joined before the delete: destroying a joinable std::thread ends the
        // process.
        m->pusher.join();
        answer(m->request,
               Json::object({{"maxLateMs", static_cast<double>(m->worst) / 1000.0}, {"ticks", m->ticks}}));
        delete m;
        return G_SOURCE_REMOVE;
      },
      run);
}

// A bridge that never answers: commands sent to it wait on a channel nobody reads. Turned off,
// the real application is attached again and the channel closed, so every waiting command gets
// the answer of a dropped request.
struct Silence {
  // Set while the silent copy is attached and null otherwise, so it also serves as the on/off
  // state.
  std::shared_ptr<const App> real;
  std::optional<weftline_async::Receiver<engine_bridge::BridgeRequest>> rx;
  // Every silent copy stays: a waiting command refers to the application it was started on.
  std::vector<std::shared_ptr<const App>> kept;
};

bool silence_bridge(GtkShell& shell, bool on) {
  static Silence s;
  // A second "on" is ignored; otherwise the silent copy would be saved as the real application.
  if (on && !s.real && shell.app()) {
    s.real = shell.app();
    auto [tx, rx] = weftline_async::unbounded_channel<engine_bridge::BridgeRequest>();
    // Copies the application and replaces just its bridge. The new bridge keeps the real one's
    // activity and clock but starts from an empty snapshot object.
    auto silent = std::make_shared<App>(*s.real);
    silent->bridge = std::make_shared<engine_bridge::EngineBridge>(
        std::make_shared<engine_bridge::model::SharedSnapshot>(), s.real->bridge ? s.real->bridge->activity() : nullptr,
        std::move(tx), s.real->clock);
    s.rx.emplace(std::move(rx));
    s.kept.push_back(silent);
    shell.attach(std::move(silent));
  } else if (!on && s.real) {
    // The real application goes back before the receiver is destroyed, so a new command cannot
    // land on the closed channel.
    shell.attach(std::move(s.real));
    s.real.reset();
    s.rx.reset();
  }
  return s.real != nullptr;
}

void on_line(GObject* source, GAsyncResult* result, gpointer data) {
  auto* r = static_cast<Request*>(data);
  gchar* line = g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, nullptr, nullptr);
  // Parsing without exceptions turns a missing or broken line into a value that is not an object.
  // op is then empty and the last branch replies with an error.
  Json request = Json::parse(line ? line : "", nullptr, false);
  g_free(line);
  const std::string op = request.is_object() ? request.value("op", "") : "";
  if (op == "events") {
    Json list = Json::array();
    // The events are copied into the reply before they may be forgotten, since name and payload
    // refer into the shell's own list.
    for (const auto& [name, payload] : r->shell->delivered_events()) list.push_back(Json::array({name, payload}));
    if (request.value("forget", false)) r->shell->forget_delivered_events();
    answer(r, list);
  } else if (op == "response") {
    answer(r, main_response(*r->shell));
  } else if (op == "window") {
    GtkWindow* w = r->shell->window();
    Json j = Json::object();
    j["exists"] = w != nullptr;
    j["visible"] = w && gtk_widget_get_visible(GTK_WIDGET(w));
    if (w) {
      GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
      // Zero until the widget has its GdkWindow.
      j["xid"] = gw ? static_cast<std::uint64_t>(gdk_x11_window_get_xid(gw)) : 0;
    }
    answer(r, j);
  } else if (op == "close") {
    // What the window manager's close button asks for.
    if (GtkWindow* w = r->shell->window()) gtk_window_close(w);
    // Says that closing was requested, not that the window has gone.
    answer(r, Json::object());
  } else if (op == "emit" && request.contains("name") && request.contains("payload")) {
    const auto name = request["name"].get<std::string>();
    const auto payload = request["payload"].get<std::string>();
    const int count = request.value("count", 1);
    int admitted = 0;
    for (int i = 0; i < count; ++i) admitted += r->shell->emit(name, payload) ? 1 : 0;
    // If 2 of 3 pushes are taken, admitted is false and pushed is 2.
    Json j = Json::object({{"admitted", admitted == count}});
    if (request.contains("count")) j["pushed"] = admitted;
    answer(r, j);
  } else if (op == "silence-bridge") {
    answer(r, Json::object({{"silent", silence_bridge(*r->shell, request.value("on", false))}}));
  } else if (op == "loop-lateness") {
    // The reply comes from the timer's last tick, so nothing is answered here.
    measure_lateness(r, request.value("eventsPerSecond", 0), request.value("ms", 1000));
  } else if (op == "pick-folder") {
    // Answered when the dialog closes.
    r->shell->pick_folder([r](std::optional<std::filesystem::path> folder) {
      answer(r, Json::object({{"folder", folder ? Json(folder->string()) : Json(nullptr)}}));
    });
  } else if (op == "eval" && request.contains("body") && request["body"].is_string() && r->shell->view()) {
    const std::string body = request["body"];
    // The text runs as the body of an async function: it needs a return to give a value and may
    // use await.
    webkit_web_view_call_async_javascript_function(
        r->shell->view(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* view, GAsyncResult* res, gpointer d) {
          GError* error = nullptr;
          JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &error);
          Json j = Json::object();
          if (value) {
            gchar* json = jsc_value_to_json(value, 0);
            // A result with no JSON form, such as undefined, is reported as null.
            j["value"] = json ? Json::parse(json, nullptr, false) : Json(nullptr);
            g_free(json);
            g_object_unref(value);
          } else {
            j["error"] = error ? error->message : "no value";
            if (error) g_error_free(error);
          }
          answer(static_cast<Request*>(d), j);
        },
        r);
  } else {
    answer(r, Json::object({{"error", "bad probe request"}}));
  }
}

gboolean on_incoming(GSocketService*, GSocketConnection* connection, GObject*, gpointer shell) {
  // The extra reference keeps the connection open after this handler returns, while the line is
  // still being read.
  auto* r = new Request{static_cast<GtkShell*>(shell), G_SOCKET_CONNECTION(g_object_ref(connection)), nullptr};
  r->in = g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(connection)));
  g_data_input_stream_read_line_async(r->in, G_PRIORITY_DEFAULT, nullptr, on_line, r);
  return TRUE;
}

}  // namespace

// Without the variable no socket is opened. The old path is unlinked first because binding fails
// on an existing socket file. The service keeps a bare pointer to shell, which must outlive it.
void start_probe(GtkShell& shell) {
  const char* path = std::getenv("QUILLMAR_TEST_PROBE");
  if (!path || !*path) return;
  ::unlink(path);
  GSocketService* service = g_socket_service_new();
  GSocketAddress* address = g_unix_socket_address_new(path);
  GError* error = nullptr;
  if (!g_socket_listener_add_address(G_SOCKET_LISTENER(service), address, G_SOCKET_TYPE_STREAM,
                                     G_SOCKET_PROTOCOL_DEFAULT, nullptr, nullptr, &error)) {
    // A failure to listen is logged and the application carries on without the probe.
    weftline_log::error("quillmar_desktop::shell", "the test probe could not listen", {{"error", error->message}});
    g_error_free(error);
  }
  g_object_unref(address);
  g_signal_connect(service, "incoming", G_CALLBACK(on_incoming), &shell);
  g_socket_service_start(service);
}

}  // namespace quillmar_desktop::shell

#else

namespace quillmar_desktop::shell {
void start_probe(GtkShell&) {}
}  // namespace quillmar_desktop::shell

#endif
