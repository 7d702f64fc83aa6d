/*
 * Builds the application's window and web view and carries the traffic between GTK, WebKit and the
 * App. A page command enters through on_ipc, passes dispatch and is answered through a responder;
 * an event goes the other way through emit, counted by the push gate until the page's script call
 * is over. Window operations, pickers and answers are posted to the main thread, where window_ and
 * view_ are set, read and finally cleared by on_destroy. Handlers that need the App check app_
 * first, because create_window runs before it is attached.
 */
#include "gtk_shell.hpp"

#include <libsoup/soup.h>

#include <boost/asio/post.hpp>

#include "log_targets.hpp"
#include "quillmar_desktop/commands/dispatcher.hpp"
#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/seams.hpp"
#include "quillmar_desktop/shell/asset_response.hpp"
#include "quillmar_desktop/shell/main_thread.hpp"
#include "quillmar_desktop/shell/page_responder.hpp"
#include "quillmar_desktop/shell/paths.hpp"
#include "quillmar_desktop/shell/tray_indicator.hpp"
#include "quillmar_desktop/transfer_ui/staging.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::shell {

namespace {

#ifdef QUILLMAR_TEST_SEAMS
// Turns on WebKit's developer extras and the record of delivered events kept by emit.
constexpr bool kTestBuild = true;
#else
constexpr bool kTestBuild = false;
#endif

// Events go in as arguments of a fixed function body; no script text is ever assembled.
constexpr const char* kEmitBody = "window.__quillmar?.emit(n, JSON.parse(p))";

// GVariant strings must be valid UTF-8, so emit sends each payload through here. Valid text is
// returned unchanged; in other text the invalid parts are replaced by U+FFFD.
std::string valid_utf8(std::string text) {
  if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
  gchar* fixed = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
  std::string out(fixed);
  g_free(fixed);
  return out;
}

// Takes ownership of a string allocated by GLib and frees it; null becomes an empty string.
std::string take_string(gchar* s) {
  std::string out = s ? s : "";
  g_free(s);
  return out;
}

}  // namespace

// Called once from the start-up handler. The scheme, the "ipc" handler and the policy signals are
// in place before the page load starts, so the first request already meets them. The signals carry
// `this` as a plain pointer, so the shell must outlive the window and the bus subscription.
void GtkShell::create_window() {
  QUILLMAR_ASSERT_MAIN_THREAD();
  const auto& window = context::main_window;

  // No page data is kept between runs: the page holds nothing of its own.
  WebKitWebContext* web_context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(web_context, std::string(kScheme).c_str(), on_scheme_request, nullptr,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kScheme).c_str());
  g_signal_connect(
      web_context, "download-started",
      G_CALLBACK(+[](WebKitWebContext*, WebKitDownload* download, gpointer) { webkit_download_cancel(download); }),
      nullptr);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page reaches this handler under the name "ipc", which must equal the detail in the signal
  // name below. The variant with a reply gives the page a promise that on_ipc may settle after it
  // has returned.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "ipc", nullptr);
  g_signal_connect(content, "script-message-with-reply-received::ipc", G_CALLBACK(on_ipc), this);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager", content, nullptr));
  // The view holds its own references to both objects, so the ones from their creation are given
  // up.
  g_object_unref(web_context);
  g_object_unref(content);

  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_enable_developer_extras(settings, kTestBuild);
  webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
  webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);

  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  // Returning null refuses the new web view that a script or link asked for.
  g_signal_connect(view_, "create",
                   G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
                   nullptr);
  // TRUE keeps WebKit's context menu from being shown.
  g_signal_connect(view_, "context-menu",
                   G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*,
                                  gpointer) -> gboolean { return TRUE; }),
                   nullptr);
  g_signal_connect(view_, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);

  // The page load starts before the rest of the set-up.
  webkit_web_view_load_uri(view_, std::string(kStartUri).c_str());

  window_ = GTK_WINDOW(gtk_application_window_new(application_));
  gtk_window_set_title(window_, std::string(window.title).c_str());
  gtk_window_set_default_size(window_, window.width, window.height);
  GdkGeometry hints{};
  hints.min_width = window.min_width;
  hints.min_height = window.min_height;
  gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  const auto& icon = context::window_icon();
  // The row stride is the width times 4: one byte each for red, green, blue and alpha, without
  // padding. The pixels are not copied and no release function is given, so the icon data must
  // live as long as the pixbuf.
  GdkPixbuf* pixbuf =
      gdk_pixbuf_new_from_data(icon.data(), GDK_COLORSPACE_RGB, TRUE, 8, context::window_icon_size,
                               context::window_icon_size, context::window_icon_size * 4, nullptr, nullptr);
  gtk_window_set_icon(window_, pixbuf);
  g_object_unref(pixbuf);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  // Only the view is shown here; the window itself stays hidden until present shows it.
  gtk_widget_show(GTK_WIDGET(view_));

  // Files dropped on the window: the web view is no drop target of its own, so it never
  // navigates to a dropped file, and the drop reaches the window.
  gtk_drag_dest_unset(GTK_WIDGET(view_));
  static GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  // With GTK_DEST_DEFAULT_ALL GTK does the highlighting, accepts the drop and requests the data
  // itself, so on_drop only has to handle what arrives.
  gtk_drag_dest_set(GTK_WIDGET(window_), GTK_DEST_DEFAULT_ALL, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(window_, "drag-data-received", G_CALLBACK(on_drop), this);
  g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
  g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
  // Whether the user looks at the window, kept where any thread can read it without waiting.
  g_signal_connect(window_, "notify::is-active", G_CALLBACK(on_focus_changed), this);
  g_signal_connect(window_, "notify::visible", G_CALLBACK(on_focus_changed), this);
  // Minimising need not change the visible property, so state changes are watched as well.
  g_signal_connect(window_, "window-state-event", G_CALLBACK(on_window_state), this);
  watch_theme();
}

// Works the flag out afresh from the window's present state instead of from the signal that came,
// so all three signals can share it and their order does not matter. A window that is visible and
// active but iconified counts as not focused.
void GtkShell::focus_changed() {
  QUILLMAR_ASSERT_MAIN_THREAD();
  // Null until the window is realized; it then counts as not iconified.
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
  const bool iconified = gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_ICONIFIED);
  focused_.store(gtk_widget_get_visible(GTK_WIDGET(window_)) && !iconified && gtk_window_is_active(window_),
                 std::memory_order_release);
}

void GtkShell::on_focus_changed(GObject*, GParamSpec*, gpointer self) { static_cast<GtkShell*>(self)->focus_changed(); }

gboolean GtkShell::on_window_state(GtkWidget*, GdkEventWindowState*, gpointer self) {
  static_cast<GtkShell*>(self)->focus_changed();
  // FALSE lets GTK go on with its own handling of the event.
  return FALSE;
}

// The command bridge -------------------------------------------------------------------------

gboolean GtkShell::on_ipc(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                          gpointer self) {
  QUILLMAR_ASSERT_MAIN_THREAD();
  // The answer may come long after this handler has returned, so the reply and the script context
  // its string is made in are both kept by a reference. The posted half of `deliver` gives them
  // back, which is why it must run once and only once: never would leak them, twice would release
  // them too often.
  webkit_script_message_reply_ref(reply);
  JSCContext* js = JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)));
  // Answered exactly once (the responder sees to that), always on the main thread.
  auto deliver = [reply, js](std::string envelope) {
    post_to_main([reply, js, envelope = std::move(envelope)] {
      JSCValue* value = jsc_value_new_string(js, envelope.c_str());
      webkit_script_message_reply_return_value(reply, value);
      g_object_unref(value);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };

  // A message that is no object, or whose cmd is no string, leaves the command empty, and dispatch
  // treats that like any other name. Args that are undefined or have no JSON form stay the text
  // null. For {cmd: "x", args: {a: 1}} dispatch gets x and {"a":1}.
  std::string command;
  std::string args = "null";
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    if (jsc_value_is_string(cmd)) command = take_string(jsc_value_to_string(cmd));
    g_object_unref(cmd);
    JSCValue* arg = jsc_value_object_get_property(message, "args");
    if (!jsc_value_is_undefined(arg)) {
      if (gchar* json = jsc_value_to_json(arg, 0)) args = take_string(json);
    }
    g_object_unref(arg);
  }
  static_cast<GtkShell*>(self)->dispatch(std::move(command), std::move(args), std::move(deliver));
  // TRUE tells WebKit that the message is taken and that the reply will follow.
  return TRUE;
}

// Sees that each command gets an answer: a name that is not allowed, an App not yet attached and
// an unknown command are refused here, and otherwise the handler shares the responder and may
// answer later from another thread. The arguments are passed on as JSON text without being looked
// at.
void GtkShell::dispatch(std::string command, std::string args_json, std::function<void(std::string)> deliver) {
  auto responder = std::make_shared<PageResponder>(command, std::move(deliver));
  // Only listed names reach the dispatcher.
  if (!context::command_allowed(context::main_window.label, command)) {
    responder->reject_text(not_allowed_text(command));
    return;
  }
  if (!app_) {
    responder->reject_text(unanswered_text(command));
    return;
  }
  bool known = false;
  // The caller is a signal handler entered from C code, which an exception must not pass through.
  try {
    known = commands::invoke_handler(*app_, Invocation{command, std::move(args_json), responder});
  } catch (const std::exception& e) {
    weftline_log::error(kShellLog, "a command failed", {{"command", command}, {"error", e.what()}});
    known = true;  // the responder answers as it goes
  }
  // Has to come before the last reference to the responder goes, since a responder released
  // without an answer sends a text of its own.
  if (!known) responder->reject_text(unknown_command_text(command));
}

// Events into the page -------------------------------------------------------------------------

bool GtkShell::emit(std::string_view event, std::string payload_json) {
  // False means that the gate dropped the event. After an admit, each path of the posted work must
  // call done exactly once: a missed call would hold a place for good and bring the limit nearer,
  // a surplus one would make the unsigned count wrap round.
  if (!gate_.admit(event)) return false;
  // The name is copied because the caller's view of it may be gone when the main thread gets to
  // this.
  post_to_main([this, name = std::string(event), payload = valid_utf8(std::move(payload_json))] {
    // The window may have been destroyed between the post and now; the place in the gate is still
    // given back.
    if (!view_) {
      gate_.done();
      return;
    }
    // The keys become the parameters of kEmitBody: n is the event's name, p the payload as text,
    // which the page parses. Event x with payload {"a":1} thus ends in emit("x", {a: 1}).
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "n", g_variant_new_string(name.c_str()));
    g_variant_dict_insert_value(&args, "p", g_variant_new_string(payload.c_str()));
    struct Push {
      GtkShell* shell;
      std::string name;
      std::string payload;
    };
    // Name and payload are needed after the call only for the test record, so other builds carry
    // empty strings.
    auto* push = new Push{this, kTestBuild ? name : std::string(), kTestBuild ? payload : std::string()};
    // The arguments are owned here and released after the call: WebKit does not take the
    // floating reference, and every event would otherwise leave its arguments behind.
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
    webkit_web_view_call_async_javascript_function(
        view_, kEmitBody, -1, arguments, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* result, gpointer data) {
          // Takes back the Push handed over as user data, so it is freed on leaving the callback.
          std::unique_ptr<Push> p(static_cast<Push*>(data));
          GError* error = nullptr;
          JSCValue* value =
              webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
          // The finish call gives either a value or an error, for instance when the script throws
          // or the web process ends. The error is dropped, but the event stops being outstanding
          // in both cases.
          if (value) {
            g_object_unref(value);
            if (kTestBuild) p->shell->delivered_.emplace_back(std::move(p->name), std::move(p->payload));
          } else {
            g_error_free(error);
          }
          p->shell->gate_.done();
        },
        push);
    g_variant_unref(arguments);
  });
  return true;
}

// Window operations -----------------------------------------------------------------------------

void GtkShell::present(const std::optional<std::string>& startup_id) {
  QUILLMAR_ASSERT_MAIN_THREAD();
  // After on_destroy there is nothing left to show.
  if (!window_) return;
  gtk_window_deiconify(window_);
  gtk_widget_show(GTK_WIDGET(window_));
  // The id must be set before the window is presented, so that the window manager can tie the
  // activation to the launch that caused it. An empty id counts as none.
  if (startup_id && !startup_id->empty()) gtk_window_set_startup_id(window_, startup_id->c_str());
  gtk_window_present(window_);
}

// May be called from any thread; present looks at window_ only once it runs on the main thread.
void GtkShell::show_main_window() {
  post_to_main([this] { present(std::nullopt); });
}

void GtkShell::hide_main_window() {
  post_to_main([this] {
    // Checked inside the posted work, since the window may go away while the work is waiting.
    if (window_) gtk_widget_hide(GTK_WIDGET(window_));
  });
}

// Without an App the bridge is null, and ExitControl then quits without a final request.
void GtkShell::request_exit() { exit_->request(app_ ? app_->bridge : nullptr); }

// TRUE stops GTK from destroying the window, which is only hidden. FALSE lets the destruction go
// ahead, and on_destroy then asks for the exit.
gboolean GtkShell::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // With a tray the application lives on there; without one, closing the window ends it.
  if (shell->app_ && shell->app_->tray && shell->app_->tray->available()) {
    gtk_widget_hide(GTK_WIDGET(shell->window_));
    return TRUE;
  }
  return FALSE;
}

void GtkShell::on_destroy(GtkWidget*, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  // The view is destroyed together with the window that contains it. Clearing both pointers makes
  // work that is still queued, such as an emit or a present, skip the dead widgets.
  shell->window_ = nullptr;
  shell->view_ = nullptr;
  // The last window is gone.
  shell->request_exit();
}

void GtkShell::on_drop(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer self) {
  auto* shell = static_cast<GtkShell*>(self);
  const guchar* bytes = gtk_selection_data_get_data(data);
  const gint length = gtk_selection_data_get_length(data);
  // A failed transfer shows as missing data or a negative length.
  if (!bytes || length <= 0 || !shell->app_) return;
  // The bytes belong to the selection data and last only for this handler, so they are turned into
  // paths of our own before the job is posted.
  auto paths =
      paths_from_uri_list(std::string_view(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(length)));
  weftline_log::info(kShellLog, "files dropped on the window", {{"paths", paths.size()}});
  // Examining the files may block: each drop is a job of its own on the blocking pool.
  boost::asio::post(shell->app_->blocking,
                    [app = shell->app_, paths = std::move(paths)] { transfer_ui::classify_drop(*app, paths); });
}

// The rebuild runs on the blocking pool to keep the main thread free. The job holds its own copy
// of the tray pointer and so does not depend on the shell's members.
void GtkShell::theme_changed() {
  if (!app_ || !app_->tray) return;
  boost::asio::post(app_->blocking, [tray = app_->tray] { tray->rebuild_menu(); });
}

void GtkShell::on_theme_changed(GObject*, GParamSpec*, gpointer self) { static_cast<GtkShell*>(self)->theme_changed(); }

void GtkShell::on_portal_setting(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                 GVariant* parameters, gpointer self) {
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The two & strings are borrowed from `parameters` and must not be freed, whereas `value` comes
  // with a reference that is released at the end, also when the setting is a different one.
  g_variant_get(parameters, "(&s&sv)", &ns, &key, &value);
  if (ns && key && std::string_view(ns) == "org.freedesktop.appearance" && std::string_view(key) == "color-scheme") {
    // Recorded before the rebuild is asked for, because the tray's tint is answered from it.
    note_portal_color_scheme(value);
    static_cast<GtkShell*>(self)->theme_changed();
  }
  if (value) g_variant_unref(value);
}

// Follows two sources: GTK's own theme settings, and the settings portal when the application has
// a bus connection. Without a bus the first one works alone.
void GtkShell::watch_theme() {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings) {
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme_changed), this);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(on_theme_changed), this);
  }
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application_))) {
    g_dbus_connection_signal_subscribe(bus, "org.freedesktop.portal.Desktop", "org.freedesktop.portal.Settings",
                                       "SettingChanged", "/org/freedesktop/portal/desktop", nullptr,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_portal_setting, this, nullptr);
    // The scheme in force at start: the portal sends only changes.
    g_dbus_connection_call(
        bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
        "Read", g_variant_new("(ss)", "org.freedesktop.appearance", "color-scheme"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer self) {
          // The error is not asked for: with no portal to answer, the reply is null and the scheme
          // stays as it was.
          GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
          if (!reply) return;
          // The reply is a tuple of type (v). Its child is passed on still wrapped in a variant,
          // which note_portal_color_scheme accepts.
          GVariant* value = g_variant_get_child_value(reply, 0);
          note_portal_color_scheme(value);
          g_variant_unref(value);
          g_variant_unref(reply);
          static_cast<GtkShell*>(self)->theme_changed();
        },
        this);
  }
}

// Web view policy ------------------------------------------------------------------------------

gboolean GtkShell::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  // TRUE says that the decision has been made here; FALSE leaves it to WebKit's default handling,
  // which lets the load go on.
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
      WebKitURIRequest* request = webkit_navigation_action_get_request(action);
      const char* uri = webkit_uri_request_get_uri(request);
      if (!uri || !within_origin(uri)) {
        weftline_log::warn(kShellLog, "navigation outside the page refused");
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    // A link that asks for a window of its own ends here, whatever its target.
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
      auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
      // Nothing is ever downloaded.
      if (!webkit_response_policy_decision_is_mime_type_supported(response)) {
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      return FALSE;
    }
    default:
      return FALSE;
  }
}

// Serves one request for the page's scheme from memory. A URI that cannot be parsed, or that has
// no host, leaves `host` empty, and serve_asset answers that with 404.
void GtkShell::on_scheme_request(WebKitURISchemeRequest* request, gpointer) {
  std::string host;
  if (GUri* uri = g_uri_parse(webkit_uri_scheme_request_get_uri(request), G_URI_FLAGS_NONE, nullptr)) {
    if (const char* h = g_uri_get_host(uri)) host = h;
    g_uri_unref(uri);
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  AssetResponse r = serve_asset(host, path ? path : "");

  const gsize size = r.body.size();
  // Copies the body, so the stream stays valid after `r` is gone, however late WebKit reads it.
  GBytes* bytes = g_bytes_new(r.body.data(), size);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(r.status), r.reason.c_str());
  webkit_uri_scheme_response_set_content_type(response, r.content_type.c_str());
  // The headers go on every answer, 404 and 500 included, so the content security policy is never
  // left out.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_replace(headers, "Content-Type", r.content_type.c_str());
  soup_message_headers_replace(headers, "Content-Security-Policy",
                               std::string(context::content_security_policy).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

void GtkShell::on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
  weftline_log::warn(kShellLog, "the page's web process ended; reloading the page",
                     {{"reason", reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "ended"}});
  // The view outlives its web process, and a new load starts another one. It begins at the start
  // page, so whatever state the page held in memory is lost.
  webkit_web_view_load_uri(view, std::string(kStartUri).c_str());
}

// Pickers ----------------------------------------------------------------------------------------

namespace {
// Shows a native file dialog without blocking and hands the outcome to `finish` when the user
// responds. `finish` is a plain function pointer, so callers pass lambdas without captures, and
// `done` travels beside it in the State. State and dialog stay allocated until the response
// handler frees them.
template <class Done>
void run_chooser(GtkWindow* parent, GtkFileChooserAction action, bool multiple, Done done,
                 void (*finish)(GtkFileChooser*, bool accepted, Done&)) {
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(nullptr, parent, action, nullptr, nullptr);
  gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dialog), multiple);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  struct State {
    Done done;
    void (*finish)(GtkFileChooser*, bool, Done&);
  };
  auto* state = new State{std::move(done), finish};
  g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer data) {
                     std::unique_ptr<State> s(static_cast<State*>(data));
                     // Runs for every response: cancelling or closing the dialog arrives as
                     // accepted == false, so the caller hears of that too.
                     s->finish(GTK_FILE_CHOOSER(d), response == GTK_RESPONSE_ACCEPT, s->done);
                     // A native dialog is not owned by GTK as a window is; this drops the
                     // reference from its creation.
                     g_object_unref(d);
                   }),
                   state);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}
}  // namespace

// `done` is called on the main thread, with an empty list when the dialog was cancelled.
void GtkShell::pick_files(std::function<void(std::vector<std::filesystem::path>)> done) {
  post_to_main([this, done = std::move(done)]() mutable {
    // The file dialog belongs to the window only while that is on screen.
    GtkWindow* parent = window_ && gtk_widget_get_visible(GTK_WIDGET(window_)) ? window_ : nullptr;
    using Done = std::function<void(std::vector<std::filesystem::path>)>;
    run_chooser<Done>(
        parent, GTK_FILE_CHOOSER_ACTION_OPEN, true, std::move(done),
        +[](GtkFileChooser* chooser, bool accepted, Done& d) {
          std::vector<std::filesystem::path> paths;
          if (accepted) {
            GSList* files = gtk_file_chooser_get_filenames(chooser);
            for (GSList* f = files; f; f = f->next) paths.emplace_back(static_cast<char*>(f->data));
            // The list and its names belong to the caller. The paths have copied the names by now,
            // so both can be freed.
            g_slist_free_full(files, g_free);
          }
          d(std::move(paths));
        });
  });
}

// Works like pick_files for a single folder. `done` gets no value when the dialog was cancelled,
// and also when the chosen folder has no local file name.
void GtkShell::pick_folder(std::function<void(std::optional<std::filesystem::path>)> done) {
  post_to_main([this, done = std::move(done)]() mutable {
    using Done = std::function<void(std::optional<std::filesystem::path>)>;
    run_chooser<Done>(
        window_, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, false, std::move(done),
        +[](GtkFileChooser* chooser, bool accepted, Done& d) {
          std::optional<std::filesystem::path> folder;
          if (accepted) {
            if (gchar* name = gtk_file_chooser_get_filename(chooser)) {
              folder.emplace(name);
              g_free(name);
            }
          }
          d(std::move(folder));
        });
  });
}

}  // namespace quillmar_desktop::shell
