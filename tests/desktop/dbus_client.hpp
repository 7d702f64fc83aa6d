// A session-bus client as a panel has one: calls, properties, the status notifier watcher's
// items, and a dbusmenu read back into the shell's menu form. Calls run while the default main
// context turns, since the other side may answer from this process's main loop.
#pragma once

#include <gio/gio.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "quillmar_desktop/tray/host.hpp"

namespace desktop_dbus {

using namespace std::chrono_literals;
using quillmar_desktop::tray::ShellItem;
using quillmar_desktop::tray::ShellMenu;

// Runs the main loop until `done` holds or the (real-time) deadline passes: the other side is
// another process.
inline bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 30s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(5ms);
  }
  return true;
}

inline void pump_idle() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

// A connection of its own, as a panel has; calls run while the main loop turns, since the
// indicator answers from it.
struct Client {
  GDBusConnection* bus = nullptr;
  Client() {
    bus = g_dbus_connection_new_for_address_sync(
        std::getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }
  ~Client() { g_object_unref(bus); }

  // The reply, or null on an error.
  GVariant* call(const std::string& name, const std::string& path, const char* iface, const char* method,
                 GVariant* args) {
    struct Result {
      bool done = false;
      GVariant* reply = nullptr;
    } result;
    g_dbus_connection_call(
        bus, name.c_str(), path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer data) {
          auto* r = static_cast<Result*>(data);
          r->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), res, nullptr);
          r->done = true;
        },
        &result);
    pump_until([&] { return result.done; });
    return result.reply;
  }

  GVariant* property(const std::string& name, const std::string& path, const char* iface, const char* prop) {
    GVariant* reply = call(name, path, "org.freedesktop.DBus.Properties", "Get", g_variant_new("(ss)", iface, prop));
    if (!reply) return nullptr;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    g_variant_unref(reply);
    return value;
  }

  std::string string_property(const std::string& name, const std::string& path, const char* prop) {
    GVariant* v = property(name, path, "org.kde.StatusNotifierItem", prop);
    if (!v) return "<none>";
    std::string s = g_variant_get_string(v, nullptr);
    g_variant_unref(v);
    return s;
  }

  bool has_owner(const char* name) {
    GVariant* r = call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
                       g_variant_new("(s)", name));
    if (!r) return false;
    gboolean owned = FALSE;
    g_variant_get(r, "(b)", &owned);
    g_variant_unref(r);
    return owned;
  }

  std::vector<std::string> registered_items() {
    std::vector<std::string> out;
    GVariant* v = property("org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.kde.StatusNotifierWatcher",
                           "RegisteredStatusNotifierItems");
    if (!v) return out;
    GVariantIter it;
    g_variant_iter_init(&it, v);
    const gchar* s = nullptr;
    while (g_variant_iter_next(&it, "&s", &s)) out.emplace_back(s);
    g_variant_unref(v);
    return out;
  }
};


// The exported menu read back into the shell's form (without ids), with each item's dbusmenu
// id beside it by label.
struct Exported {
  ShellMenu menu;
  std::map<std::string, std::int32_t> ids;
};

inline void read_layout(GVariant* node, ShellMenu& into, std::map<std::string, std::int32_t>& ids) {
  std::int32_t id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  ShellItem out;
  const gchar* s = nullptr;
  gboolean b = TRUE;
  std::int32_t state = 0;
  if (g_variant_lookup(props, "label", "&s", &s)) out.label = s;
  if (g_variant_lookup(props, "enabled", "b", &b)) out.enabled = b;
  if (g_variant_lookup(props, "type", "&s", &s) && std::string_view(s) == "separator") out.kind = ShellItem::Kind::Separator;
  if (g_variant_lookup(props, "toggle-type", "&s", &s) && std::string_view(s) == "checkmark") {
    out.kind = ShellItem::Kind::Check;
    if (g_variant_lookup(props, "toggle-state", "i", &state)) out.checked = state == 1;
  }
  if (g_variant_lookup(props, "children-display", "&s", &s) && std::string_view(s) == "submenu")
    out.kind = ShellItem::Kind::Submenu;
  GVariantIter it;
  g_variant_iter_init(&it, children);
  while (GVariant* child = g_variant_iter_next_value(&it)) {
    GVariant* inner = g_variant_get_variant(child);
    read_layout(inner, out.children, ids);
    g_variant_unref(inner);
    g_variant_unref(child);
  }
  g_variant_unref(props);
  g_variant_unref(children);
  ids[out.label] = id;
  into.push_back(std::move(out));
}


inline Exported layout(Client& client, const std::string& bus_name, const std::string& menu_path) {
  Exported out;
  GVariant* reply = client.call(bus_name, menu_path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return out;
  GVariant* root = nullptr;
  std::uint32_t revision = 0;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  ShellMenu top;
  read_layout(root, top, out.ids);
  out.menu = std::move(top[0].children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

// Sends the "clicked" event a panel sends for the item; false when the call failed.
inline bool click(Client& client, const std::string& bus_name, const std::string& menu_path, std::int32_t id) {
  GVariant* r = client.call(bus_name, menu_path, "com.canonical.dbusmenu", "Event",
                            g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u));
  if (!r) return false;
  g_variant_unref(r);
  return true;
}

}  // namespace desktop_dbus
