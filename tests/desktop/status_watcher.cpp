// A StatusNotifierWatcher for tests: owns org.kde.StatusNotifierWatcher on the session bus
// (DBUS_SESSION_BUS_ADDRESS), takes item registrations and prints each registered item on a
// line as "<bus name><object path>". With --no-host it reports that no host shows the items.
#include <gio/gio.h>
#include <glib-unix.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Serves a small D-Bus object from a GLib main loop: main parses the flags, connects, registers
// the object, asks for the bus name, and then runs the loop until a signal or the loss of the name
// ends it. Method calls arrive in on_call and property reads in on_get. Both work on the one
// global Watcher without a lock, because the loop's thread runs them all. A new item is stored,
// printed and announced before its caller gets the reply, so a client that has its answer can rely
// on the line being out.
constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";
// GDBus checks calls against this description and rejects undeclared methods and wrong argument
// types itself, so on_call can unpack its string unchecked.
constexpr const char* kXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

struct Watcher {
  bool host = true;
  // Holds full item addresses in order of first registration, without duplicates.
  std::vector<std::string> items;
  GMainLoop* loop = nullptr;
};

Watcher watcher;

void emit(GDBusConnection* bus, const char* signal, GVariant* args) {
  // The null destination broadcasts the signal. A floating args value is consumed here; null means
  // no arguments.
  g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, signal, args, nullptr);
}

void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
             GVariant* params, GDBusMethodInvocation* invocation, gpointer) {
  const gchar* service = nullptr;
  // "&s" borrows the text from params, so it must be copied before the call is answered.
  g_variant_get(params, "(&s)", &service);
  if (std::strcmp(method, "RegisterStatusNotifierHost") == 0) {
    // A host that registers overrides --no-host from then on.
    watcher.host = true;
    emit(bus, "StatusNotifierHostRegistered", nullptr);
  } else {
    // An item names either its object path (on the caller's connection) or a bus name whose
    // item sits at the usual path.
    const std::string item =
        service[0] == '/' ? std::string(sender) + service : std::string(service) + "/StatusNotifierItem";
    // With sender ":1.7", "/a/b" becomes ":1.7/a/b", while "x.y" becomes "x.y/StatusNotifierItem".
    // A repeated registration is answered but not printed or announced again.
    if (std::find(watcher.items.begin(), watcher.items.end(), item) == watcher.items.end()) {
      watcher.items.push_back(item);
      std::printf("%s\n", item.c_str());
      // Output to a file is block-buffered, so without the flush a reader would see nothing until
      // exit.
      std::fflush(stdout);
      emit(bus, "StatusNotifierItemRegistered", g_variant_new("(s)", item.c_str()));
    }
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                 gpointer) {
  if (std::strcmp(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(watcher.host);
  if (std::strcmp(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Only the item list is left of the three declared properties. The explicit type keeps an empty
  // list valid.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& item : watcher.items) g_variant_builder_add(&b, "s", item.c_str());
  return g_variant_builder_end(&b);
}

// Also runs when the name is already taken, since the request does not queue.
void on_lost(GDBusConnection*, const gchar*, gpointer) {
  std::fprintf(stderr, "status-watcher: the name %s is not ours\n", kName);
  g_main_loop_quit(watcher.loop);
}

gboolean on_signal(gpointer) {
  g_main_loop_quit(watcher.loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--no-host") == 0) {
      watcher.host = false;
    } else {
      std::fprintf(stderr, "usage: %s [--no-host]\n", argv[0]);
      return 2;
    }
  }
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    std::fprintf(stderr, "status-watcher: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable{on_call, on_get, nullptr, {}};
  // The object is in place before the name is requested, so a client that sees the name finds it
  // ready.
  g_dbus_connection_register_object(bus, kPath, node->interfaces[0], &vtable, nullptr, nullptr, nullptr);
  // Must exist before the name is requested, because on_lost quits it.
  watcher.loop = g_main_loop_new(nullptr, FALSE);
  g_bus_own_name_on_connection(bus, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, on_lost, nullptr, nullptr);
  g_unix_signal_add(SIGTERM, on_signal, nullptr);
  g_unix_signal_add(SIGINT, on_signal, nullptr);
  g_main_loop_run(watcher.loop);
  g_dbus_node_info_unref(node);
  g_object_unref(bus);
  return 0;
}
