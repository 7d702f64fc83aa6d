// A notification service for tests: owns org.freedesktop.Notifications on a session bus and
// prints one JSON line per Notify call, after a first line {"owned": <name>} once it owns it.
//   quillmar-notification-server [--bus ADDRESS] [--markup] [--fail]
//     --bus     the bus to join (default: the session bus of the environment)
//     --markup  GetCapabilities lists "body-markup" beside "body"
//     --fail    Notify answers with the D-Bus error org.freedesktop.DBus.Error.Failed
// Each Notify line: {"app_name", "app_icon", "summary", "body", "actions": [...],
// "hints": [keys, sorted], "expire_timeout"}.
#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
// GDBus checks incoming calls against this description before on_call runs, so a Notify with other
// argument types never reaches the g_variant_get in notify. A method added to on_call has to be
// declared here too.
constexpr const char* kInterface = R"(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <method name="GetServerInformation">
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
      <arg type="s" direction="out"/><arg type="s" direction="out"/>
    </method>
    <signal name="NotificationClosed"><arg type="u"/><arg type="u"/></signal>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// Set from the command line before the bus is joined and only read afterwards. A null bus selects
// the session bus of the environment; otherwise the pointer refers into argv.
struct Options {
  const char* bus = nullptr;
  bool markup = false;
  bool fail = false;
};

// Lives in main's frame and is passed by pointer to the D-Bus callbacks, so it has to stay in
// place while the loop runs.
struct Server {
  Options options;
  guint32 next_id = 1;
  GMainLoop* loop = nullptr;
};

// "&s" lends a pointer into the variant; emplace_back copies the text, so the result stays valid
// after the array is released.
std::vector<std::string> strings_of(GVariant* array) {
  std::vector<std::string> out;
  GVariantIter it;
  const gchar* s = nullptr;
  g_variant_iter_init(&it, array);
  while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
  return out;
}

// Writes the JSON line before it answers, so a call refused under --fail is still recorded and a
// caller that has its reply can count on the line being out.
void notify(Server& server, GVariant* params, GDBusMethodInvocation* invocation) {
  const gchar *app_name, *app_icon, *summary, *body;
  guint32 replaces = 0;
  gint32 timeout = 0;
  GVariant *actions = nullptr, *hints = nullptr;
  // The "&s" strings are borrowed from params, while "@as" and "@a{sv}" return new references that
  // are released below, once the line is printed.
  g_variant_get(params, "(&su&s&s&s@as@a{sv}i)", &app_name, &replaces, &app_icon, &summary, &body, &actions, &hints,
                &timeout);
  std::vector<std::string> keys;
  GVariantIter it;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  g_variant_iter_init(&it, hints);
  // Each round lends the key but gives a new reference to the value, which is dropped at once
  // because only the keys are reported.
  while (g_variant_iter_next(&it, "{&sv}", &key, &value)) {
    keys.emplace_back(key);
    g_variant_unref(value);
  }
  // The sender decides the order of the hints; sorting gives the same line for the same set of
  // keys.
  std::sort(keys.begin(), keys.end());
  // Pairs that start with a string make this a JSON object. The dump escapes line breaks inside
  // the texts, so one call stays one line of output.
  const nlohmann::json line{{"app_name", app_name}, {"app_icon", app_icon},       {"summary", summary},
                            {"body", body},         {"actions", strings_of(actions)}, {"hints", keys},
                            {"expire_timeout", timeout}};
  std::printf("%s\n", line.dump().c_str());
  // Standard output to a pipe is buffered in blocks; without the flush a reader would wait for a
  // line already printed.
  std::fflush(stdout);
  g_variant_unref(actions);
  g_variant_unref(hints);
  if (server.options.fail) {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed",
                                               "notifications are refused");
    return;
  }
  // The first accepted call is answered with 1, the next with 2. Refused calls return earlier and
  // use up no id.
  g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", server.next_id++));
}

// Each branch answers the invocation exactly once; a branch that did not would leave its caller
// waiting until the call times out.
void on_call(GDBusConnection* connection, const gchar*, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  auto& server = *static_cast<Server*>(data);
  if (std::strcmp(method, "GetCapabilities") == 0) {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&caps, "s", "body");
    if (server.options.markup) g_variant_builder_add(&caps, "s", "body-markup");
    // Building the "as" value from the builder's address also ends the builder, so it needs no
    // clearing.
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &caps));
  } else if (std::strcmp(method, "GetServerInformation") == 0) {
    g_dbus_method_invocation_return_value(invocation,
                                          g_variant_new("(ssss)", "quillmar-notification-server", "quillmar", "1", "1.2"));
  } else if (std::strcmp(method, "Notify") == 0) {
    notify(server, params, invocation);
  } else if (std::strcmp(method, "CloseNotification") == 0) {
    guint32 id = 0;
    // No record of issued ids is kept: the signal goes out for whatever id the caller names, and
    // before the reply.
    g_variant_get(params, "(u)", &id);
    // Reason 3: closed by a call to CloseNotification.
    g_dbus_connection_emit_signal(connection, nullptr, kPath, kName, "NotificationClosed", g_variant_new("(uu)", id, 3u),
                                  nullptr);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  } else {
    g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.UnknownMethod", method);
  }
}

// The object is registered before the name is requested, so a client that waits for this line can
// call Notify straight away.
void on_acquired(GDBusConnection*, const gchar* name, gpointer) {
  std::printf("%s\n", nlohmann::json{{"owned", name}}.dump().c_str());
  std::fflush(stdout);
}

// A server that has just stopped may still hold the name for a moment: this one waits in the
// queue and takes the name over. Only a lost bus ends it.
void on_lost(GDBusConnection* connection, const gchar* name, gpointer data) {
  // Goes to stderr so that stdout carries nothing but JSON lines.
  std::fprintf(stderr, "waiting for %s\n", name);
  if (!connection) g_main_loop_quit(static_cast<Server*>(data)->loop);
}

}  // namespace

int main(int argc, char** argv) {
  Server server;
  for (int i = 1; i < argc; ++i) {
    // With "--bus" as the last argument there is no address to take; the test fails and the
    // argument falls through to the usage text and exit status 2.
    if (std::strcmp(argv[i], "--bus") == 0 && i + 1 < argc) {
      server.options.bus = argv[++i];
    } else if (std::strcmp(argv[i], "--markup") == 0) {
      server.options.markup = true;
    } else if (std::strcmp(argv[i], "--fail") == 0) {
      server.options.fail = true;
    } else {
      std::fprintf(stderr, "usage: %s [--bus ADDRESS] [--markup] [--fail]\n", argv[0]);
      return 2;
    }
  }
  GError* error = nullptr;
  // For a given address the message-bus flag makes GDBus say Hello and get a unique name, without
  // which no well-known name can be owned.
  GDBusConnection* connection =
      server.options.bus
          ? g_dbus_connection_new_for_address_sync(
                server.options.bus,
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error)
          : g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!connection) {
    std::fprintf(stderr, "no bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
  // Done before the name is requested; in the other order a client could see the name and find no
  // object at the path.
  if (!g_dbus_connection_register_object(connection, kPath, node->interfaces[0], &vtable, &server, nullptr, &error)) {
    std::fprintf(stderr, "cannot register: %s\n", error->message);
    return 1;
  }
  server.loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(connection, kName, G_BUS_NAME_OWNER_FLAGS_NONE, on_acquired, on_lost, &server,
                               nullptr);
  g_main_loop_run(server.loop);
  // Reached only after on_lost has quit the loop, so losing the bus ends the program with status
  // 1.
  return 1;
}
