// The tray indicator on a private session bus and display: a test StatusNotifierWatcher
// stands in for the panel, and the test reads the item and its dbusmenu the way a host does.
#include <cairo.h>
#include <gio/gio.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dbus_client.hpp"
#include "desktop_harness.hpp"
#include "quillmar_desktop/shell/main_thread.hpp"
#include "quillmar_desktop/shell/tray_indicator.hpp"
#include "tray_icon_files.hpp"
#include "tray_indicator.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::tray {
// Failures show the menu readably.
void PrintTo(const ShellItem& i, std::ostream* os) {
  // Indexed by the numeric value of Kind, so the order must follow that enum.
  static constexpr const char* kinds[] = {"item", "check", "submenu", "separator"};
  *os << "{" << kinds[static_cast<int>(i.kind)] << " '" << i.label << "'" << (i.enabled ? "" : " off")
      << (i.checked ? " [x]" : "");
  // GoogleTest finds this PrintTo again for each child through the namespace of ShellItem, so
  // nested menus print recursively.
  if (!i.children.empty()) ::testing::internal::UniversalPrint(i.children, os);
  *os << "}";
}
}  // namespace quillmar_desktop::tray

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace quillmar_desktop;
using tray::IconState;
using tray::ShellItem;
using tray::ShellMenu;
using tray::Tint;
using Kind = ShellItem::Kind;
using desktop_dbus::Client;
using desktop_dbus::Exported;
using desktop_dbus::pump_idle;
using desktop_dbus::pump_until;

// One display and one bus for the process: GTK and GDBus take them once, at their start.
desktop_test::Session* session = nullptr;

// The order in SetUp matters: the session starts first, its addresses go into this process's
// environment next, and GTK is initialised last, because it reads the display from there.
class TrayEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    session = new desktop_test::Session();
    for (const auto& entry : session->env()) {
      const auto eq = entry.find('=');
      const std::string key = entry.substr(0, eq);
      // Only the variables that lead GTK and GDBus to the private session are copied; the rest of
      // this process's environment stays as it was.
      if (key == "DISPLAY" || key == "DBUS_SESSION_BUS_ADDRESS" || key == "XDG_RUNTIME_DIR" || key == "GDK_BACKEND" ||
          key == "NO_AT_BRIDGE")
        ::setenv(key.c_str(), entry.substr(eq + 1).c_str(), 1);
    }
    ::unsetenv("XDG_CURRENT_DESKTOP");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
    // The tests run on this same thread, so it is the one that counts as the main thread for the
    // shell code.
    shell::mark_main_thread();
  }
  void TearDown() override { delete session; }
};
const auto* const environment = ::testing::AddGlobalTestEnvironment(new TrayEnvironment);

// The test watcher, with or without a host; gone from the bus when this ends.
class Watcher {
 public:
  explicit Watcher(bool host) {
    std::vector<std::string> argv{QUILLMAR_STATUS_WATCHER_PATH};
    if (!host) argv.emplace_back("--no-host");
    static int count = 0;
    // The counter gives each watcher its own log, so printed() never returns lines of an earlier
    // test.
    log_ = session->home() / ("watcher-" + std::to_string(++count) + ".log");
    pid_ = desktop_test::spawn(argv, session->env(), log_);
    // Waits until the name is owned; an indicator created earlier could find no watcher and fail.
    EXPECT_TRUE(pump_until([&] { return client_.has_owner("org.kde.StatusNotifierWatcher"); }));
  }
  // What it printed: one line per registered item.
  std::string printed() const {
    // Reads the whole log afresh on each call, which works while the watcher runs because it
    // flushes after each line.
    std::ifstream in(log_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  // Waits for the name to go away as well. The watcher does not queue for its name, so the next
  // one would quit if it started while the name was still held.
  ~Watcher() {
    desktop_test::stop(pid_);
    EXPECT_TRUE(pump_until([&] { return !client_.has_owner("org.kde.StatusNotifierWatcher"); }));
  }

 private:
  Client client_;
  fs::path log_;
  pid_t pid_ = -1;
};

// An image that shows every alpha value (the first four rows) and a disc whose size and ramp
// differ by state. R, G and B stay 0, as the tray draws them.
std::vector<std::uint8_t> synthetic_icon(IconState state) {
  std::vector<std::uint8_t> rgba(tray::kIconBytes, 0);
  const int s = static_cast<int>(state);
  for (int y = 0; y < tray::kIconSize; ++y) {
    for (int x = 0; x < tray::kIconSize; ++x) {
      const int i = y * tray::kIconSize + x;
      // The disc is centred on (32, 36) and its radius grows by 5 per state: 12 for state value 0,
      // 27 for 3.
      const int dx = x - 32, dy = y - 36, r = 12 + 5 * s;
      int a = 0;
      // The first rows count through alpha as i % 256 and take precedence over the disc. Inside
      // the disc alpha falls from 255 - 10s at the centre to 55 - 10s at the rim, so for s = 3 it
      // runs from 225 to 25 and never wraps in the cast to a byte. Other pixels stay transparent.
      if (y < 4)
        a = i % 256;
      else if (dx * dx + dy * dy <= r * r)
        a = 255 - (dx * dx + dy * dy) * 200 / (r * r) - 10 * s;
      rgba[static_cast<std::size_t>(i) * 4 + 3] = static_cast<std::uint8_t>(a);
    }
  }
  return rgba;
}

// The two lists differ in length: alpha has an entry for each pixel, rgb only for the visible
// ones, so their indexes do not correspond.
struct Png {
  std::vector<std::uint8_t> alpha;
  std::vector<std::array<std::uint8_t, 3>> rgb;  // unpremultiplied, of pixels with alpha > 0
};

// Returns nothing for a file that cannot be read or has the wrong size. Cairo reports a failed
// load through the surface's status, not a null pointer, so the surface is destroyed on that path
// too.
std::optional<Png> read_png(const fs::path& file) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(file.c_str());
  if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS || cairo_image_surface_get_width(s) != tray::kIconSize ||
      cairo_image_surface_get_height(s) != tray::kIconSize) {
    cairo_surface_destroy(s);
    return std::nullopt;
  }
  Png png;
  const unsigned char* data = cairo_image_surface_get_data(s);
  // Rows may be padded, so the row offset uses the stride and not the width times four.
  const int stride = cairo_image_surface_get_stride(s);
  for (int y = 0; y < tray::kIconSize; ++y) {
    for (int x = 0; x < tray::kIconSize; ++x) {
      std::uint32_t p;
      // Cairo stores a pixel as one 32-bit word in native byte order with alpha in the top byte.
      // Copying the word and shifting gives the same channels on either endianness.
      std::memcpy(&p, data + y * stride + x * 4, 4);
      const std::uint32_t a = p >> 24;
      png.alpha.push_back(static_cast<std::uint8_t>(a));
      // A transparent pixel has no colour to recover, and the division below would be by zero.
      if (a == 0) continue;
      // Undoes cairo's premultiplication, rounded to nearest. White at alpha 128 is stored as 128,
      // and (128 * 255 + 64) / 128 gives 255 again.
      auto un = [&](int shift) { return static_cast<std::uint8_t>((((p >> shift) & 0xff) * 255 + a / 2) / a); };
      png.rgb.push_back({un(16), un(8), un(0)});
    }
  }
  cairo_surface_destroy(s);
  return png;
}

// Alpha is the fourth byte of each RGBA pixel, hence the start at 3 and the step of 4.
std::vector<std::uint8_t> alpha_of(const std::vector<std::uint8_t>& rgba) {
  std::vector<std::uint8_t> out;
  for (std::size_t i = 3; i < rgba.size(); i += 4) out.push_back(rgba[i]);
  return out;
}

// colour is the grey level expected in all three channels: 255 for the white tint, 0 for the black
// one. The source image has R, G and B at 0, so a white result shows that the tint was applied
// when the file was written.
void expect_png(const fs::path& file, const std::vector<std::uint8_t>& rgba, std::uint8_t colour) {
  const auto png = read_png(file);
  ASSERT_TRUE(png) << file;
  EXPECT_EQ(png->alpha, alpha_of(rgba)) << file;
  // With no visible pixel the loop below would pass without checking anything.
  ASSERT_FALSE(png->rgb.empty());
  for (const auto& c : png->rgb) ASSERT_EQ(c, (std::array<std::uint8_t, 3>{colour, colour, colour})) << file;
}

ShellItem make(Kind kind, std::string id, std::string label, bool enabled = true, bool checked = false,
               ShellMenu children = {}) {
  ShellItem i;
  i.kind = kind;
  i.id = std::move(id);
  i.label = std::move(label);
  i.enabled = enabled;
  i.checked = checked;
  i.children = std::move(children);
  return i;
}
ShellItem item(std::string id, std::string label, bool enabled = true) {
  return make(Kind::Item, std::move(id), std::move(label), enabled);
}
ShellItem check(std::string id, std::string label, bool checked) {
  return make(Kind::Check, std::move(id), std::move(label), true, checked);
}
// A submenu gets an empty id, as only its children are meant to be chosen.
ShellItem submenu(std::string label, ShellMenu children) {
  return make(Kind::Submenu, "", std::move(label), true, false, std::move(children));
}
ShellItem separator() { return make(Kind::Separator, "", ""); }

// The indicator under test, created against the watcher, and where its item lives.
struct Indicator {
  std::shared_ptr<shell::TrayIndicator> host = std::make_shared<shell::TrayIndicator>();
  // Ids passed to the handler, in the order they came. Tests clear it between clicks.
  std::vector<std::string> events;
  std::string bus_name, path, menu_path;
  Client client;

  // Creates the indicator, then learns its address from the watcher, as a host would. It takes the
  // first registered item, so it needs a fresh watcher without items from elsewhere.
  bool create(IconState state, Tint tint, const std::string& tooltip, const ShellMenu& menu) {
    // The handler keeps a pointer to this struct, so the struct must not be moved or copied while
    // the host exists.
    if (!host->create(state, tint, synthetic_icon(state), tooltip, menu,
                      [this](std::string_view id) { events.emplace_back(id); }))
      return false;
    std::vector<std::string> items;
    EXPECT_TRUE(pump_until([&] { return !(items = client.registered_items()).empty(); }));
    if (items.empty()) return false;
    // A bus name contains no slash, so the first one starts the path: ":1.5/a/b" splits into
    // ":1.5" and "/a/b".
    const auto slash = items[0].find('/');
    bus_name = items[0].substr(0, slash);
    path = items[0].substr(slash);
    GVariant* m = client.property(bus_name, path, "org.kde.StatusNotifierItem", "Menu");
    if (m) {
      menu_path = g_variant_get_string(m, nullptr);
      g_variant_unref(m);
    }
    return true;
  }

  ~Indicator() {
    // host is the first member and would otherwise be destroyed last, after the events its handler
    // writes to. Releasing it here and pumping lets pending work finish while the other members
    // still exist.
    host.reset();
    pump_idle();
  }

  std::string prop(const char* name) { return client.string_property(bus_name, path, name); }

  Exported layout() { return desktop_dbus::layout(client, bus_name, menu_path); }

  void click(std::int32_t id) { ASSERT_TRUE(desktop_dbus::click(client, bus_name, menu_path, id)); }


  // Joins the two properties the way a host looks up an icon: the theme folder, then the name with
  // its extension.
  fs::path icon_file() { return fs::path(prop("IconThemePath")) / (prop("IconName") + ".png"); }
};

// What a host reads: ids stay on this side, and the labels carry dbusmenu's "_" escape.
ShellMenu as_exported(ShellMenu menu) {
  // Works on its own copy, so the caller's menu keeps its ids and labels. "a_b & c" becomes "a__b
  // & c", and children are treated the same way at each depth.
  for (auto& i : menu) {
    i.id.clear();
    std::string label;
    for (char c : i.label) label += c == '_' ? std::string("__") : std::string(1, c);
    i.label = label;
    i.children = as_exported(i.children);
  }
  return menu;
}

// Covers the four kinds, enabled and disabled entries, checked and unchecked ones, and labels with
// "_", "&" and a non-ASCII character. The tests look entries up by label, so a changed label must
// be changed there too.
const ShellMenu kMenu{
    item("open", "Open quillmar"),
    separator(),
    item("send-file:p1", "Send file to a_b & c…"),
    item("status", "1 device online", false),
    submenu("Send to", {item("send-to:p1", "a_b & c (default)"), item("send-to:p2", "Laptop (offline)", false)}),
    submenu("Default target", {check("default-target:p1", "a_b & c", true), check("default-target:p2", "Laptop", false)}),
    separator(),
    check("clipboard-sync", "Clipboard sync", true),
    item("quit", "Quit quillmar"),
};

TEST(TrayIndicator, ExportsTheTooltipIconAndMenuAsAHostReadsThem) {
  Watcher watcher(true);
  Indicator tray;
  ASSERT_TRUE(tray.create(IconState::Idle, Tint::White, "quillmar · Starting…", kMenu));
  EXPECT_EQ(tray.prop("Title"), "quillmar · Starting…");
  EXPECT_EQ(tray.prop("Status"), "Active");
  EXPECT_EQ(tray.prop("Id"), "main");
  // Comparing the whole output also proves that the item was registered exactly once.
  EXPECT_EQ(watcher.printed(), tray.bus_name + tray.path + "\n");

  // The icon: a file of the state's own name in the item's theme folder, white, exact alpha.
  const auto folder = tray.host->icon_folder();
  ASSERT_TRUE(folder);
  EXPECT_EQ(fs::path(tray.prop("IconThemePath")), *folder);
  EXPECT_EQ(*folder, session->home() / "run" / "app.quillmar.desktop" / "tray");
  struct stat st {};
  ASSERT_EQ(::stat(folder->c_str(), &st), 0);
  // The mask keeps the setuid, setgid and sticky bits in the comparison, so the mode must be
  // exactly owner-only.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  const fs::path idle_white = tray.icon_file();
  expect_png(idle_white, synthetic_icon(IconState::Idle), 255);

  // The menu: labels as typed ("_" escaped by the export itself, "&" as it is), sensitivity,
  // toggles, submenus, separators; building the checked entries chose nothing.
  Exported exported;
  // The result is ignored on purpose: if the menu never matches, the comparison below prints both
  // menus instead of a bare false.
  pump_until([&] { return (exported = tray.layout()).menu == as_exported(kMenu); });
  EXPECT_EQ(exported.menu, as_exported(kMenu));
  EXPECT_TRUE(tray.events.empty());

  // Each setter reaches the item from another thread; the icon has a new name per state and
  // tint, and going back names the first file again without writing it anew.
  std::thread([&] {
    // The main thread is blocked in join() meanwhile, so a setter that waited for it would hang
    // the test. The checks afterwards pump the loop until the changes show.
    tray.host->set_tooltip("quillmar · 2 devices online · 1 transfer");
    tray.host->set_icon(IconState::Transferring, Tint::Black, synthetic_icon(IconState::Transferring));
    tray.host->set_menu({item("open", "Open quillmar"), separator(), check("clipboard-sync", "Clipboard sync", false)});
  }).join();
  EXPECT_TRUE(pump_until([&] { return tray.prop("Title") == "quillmar · 2 devices online · 1 transfer"; }));
  // Must hold before the file is read, or the old white icon could be compared with the black one.
  ASSERT_TRUE(pump_until([&] { return tray.icon_file() != idle_white; }));
  expect_png(tray.icon_file(), synthetic_icon(IconState::Transferring), 0);
  EXPECT_TRUE(pump_until([&] {
    return tray.layout().menu == as_exported({item("", "Open quillmar"), separator(), check("", "Clipboard sync", false)});
  }));

  // The first icon's file must still be there after the switch. Its inode is remembered because a
  // file written anew and renamed into place would get a different one.
  ASSERT_EQ(::stat(idle_white.c_str(), &st), 0);
  const auto inode = st.st_ino;
  tray.host->set_icon(IconState::Idle, Tint::White, synthetic_icon(IconState::Idle));
  ASSERT_TRUE(pump_until([&] { return tray.icon_file() == idle_white; }));
  ASSERT_EQ(::stat(idle_white.c_str(), &st), 0);
  EXPECT_EQ(st.st_ino, inode);
  EXPECT_TRUE(tray.events.empty());
}

TEST(TrayIndicator, AClickedItemReachesTheHandlerWithItsId) {
  Watcher watcher(true);
  Indicator tray;
  ASSERT_TRUE(tray.create(IconState::Online, Tint::White, "quillmar · 1 device online", kMenu));
  Exported exported;
  // Waits for the complete menu, since the ids used for the clicks come from this last layout.
  ASSERT_TRUE(pump_until([&] { return (exported = tray.layout()).menu == as_exported(kMenu); }));
  // The left side is the exported label, with "_" doubled, and the right side the id the
  // application gave. The three cases are a plain item, one inside a submenu and a check entry.
  const std::vector<std::pair<std::string, std::string>> clicks{
      {"Open quillmar", "open"}, {"a__b & c (default)", "send-to:p1"}, {"Clipboard sync", "clipboard-sync"}};
  for (const auto& [label, id] : clicks) {
    // Clearing first means the comparison sees only this click, and would also catch an id
    // delivered twice in the same batch.
    tray.events.clear();
    tray.click(exported.ids.at(label));
    EXPECT_TRUE(pump_until([&] { return !tray.events.empty(); })) << label;
    EXPECT_EQ(tray.events, std::vector<std::string>{id});
  }
}

// The first round has no watcher on the bus at all; the second has one that reports no host. Both
// must fail with a single log record.
TEST(TrayIndicator, WithoutAWatcherOrWithoutAHostThereIsNoTray) {
  for (const bool watcher_runs : {false, true}) {
    std::optional<Watcher> watcher;
    if (watcher_runs) watcher.emplace(false);
    weftline_log::CaptureSink logs;
    auto host = shell::make_tray_indicator();
    EXPECT_FALSE(host->create(IconState::Idle, Tint::White, synthetic_icon(IconState::Idle), "quillmar", kMenu,
                              [](std::string_view) {}))
        << "watcher without host: " << watcher_runs;
    EXPECT_EQ(logs.find("the tray icon could not be created").size(), 1u);
    if (watcher_runs) {
      // The failed attempt must not leave an item registered with the watcher.
      EXPECT_TRUE(Client().registered_items().empty());
    }
  }
}

TEST(TrayIconFiles, ARuntimeFolderIsUsedWhenPresentAndALinkInPlaceOfTheFolderIsRefused) {
  const fs::path root = session->home() / "icon-files";
  fs::create_directories(root / "run");
  fs::create_directories(root / "elsewhere");
  auto env = [&](std::map<std::string, std::string> vars) {
    // The returned lookup owns a copy of the map, so it stays valid after the argument is gone.
    return [vars](std::string_view name) -> std::optional<std::string> {
      auto it = vars.find(std::string(name));
      if (it == vars.end()) return std::nullopt;
      return it->second;
    };
  };
  const std::string bundle = "app.quillmar.desktop";
  struct Case {
    std::map<std::string, std::string> vars;
    std::optional<fs::path> folder;
  };
  // In order: an existing runtime folder wins over HOME; a missing one falls back to
  // XDG_CACHE_HOME; a relative one is passed over for .cache under HOME; and a relative HOME alone
  // gives no folder.
  const std::vector<Case> cases{
      {{{"XDG_RUNTIME_DIR", (root / "run").string()}, {"HOME", root.string()}}, root / "run" / bundle / "tray"},
      {{{"XDG_RUNTIME_DIR", (root / "missing").string()}, {"XDG_CACHE_HOME", (root / "cache").string()}},
       root / "cache" / bundle / "tray"},
      {{{"XDG_RUNTIME_DIR", "run"}, {"HOME", root.string()}}, root / ".cache" / bundle / "tray"},
      {{{"HOME", "relative"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto files = shell::TrayIconFiles::open(env(c.vars));
    ASSERT_EQ(files.has_value(), c.folder.has_value());
    if (c.folder) {
      EXPECT_EQ(files->folder(), *c.folder);
    }
  }

  fs::create_directories(root / "linked");
  // The link takes the place of the application's own folder, one level above "tray", and points
  // to an existing directory, so following it would succeed.
  fs::create_directory_symlink(root / "elsewhere", root / "linked" / bundle);
  weftline_log::CaptureSink logs;
  EXPECT_FALSE(shell::TrayIconFiles::open(env({{"XDG_RUNTIME_DIR", (root / "linked").string()}})));
  EXPECT_EQ(logs.find("the tray icon folder could not be prepared").size(), 1u);
  // Shows that nothing was created through the link before the refusal.
  EXPECT_TRUE(fs::is_empty(root / "elsewhere"));

  // The four states, as a person sees them, in the build tree.
  const fs::path out = fs::path(QUILLMAR_TEST_OUTPUT_DIR) / "tray-icons";
  fs::create_directories(out);
  auto files = shell::TrayIconFiles::open(env({{"XDG_RUNTIME_DIR", out.string()}}));
  ASSERT_TRUE(files);
  for (const auto state : {IconState::Idle, IconState::Online, IconState::Transferring, IconState::Attention}) {
    const auto name = files->name_for(state, Tint::White, synthetic_icon(state));
    ASSERT_TRUE(name);
    expect_png(files->folder() / (*name + ".png"), synthetic_icon(state), 255);
  }
  // 100 bytes is not a whole icon, so no name is given.
  EXPECT_FALSE(files->name_for(IconState::Idle, Tint::Black, std::vector<std::uint8_t>(100)));
}

TEST(TrayTint, BlackOnlyWhereADesktopOtherThanGnomePrefersLight) {
  struct Case {
    const char* desktop;
    std::uint32_t scheme;
    Tint tint;
  };
  // Black needs both scheme 2 and a desktop list without GNOME. The list is split at colons and
  // whole entries are compared: "ubuntu:GNOME" counts as GNOME, "GNOMEish" does not.
  const std::vector<Case> cases{
      {"KDE", 2, Tint::Black},          {"XFCE", 2, Tint::Black},   {"", 2, Tint::Black},
      {"KDE", 1, Tint::White},          {"KDE", 0, Tint::White},    {"GNOME", 2, Tint::White},
      {"ubuntu:GNOME", 2, Tint::White}, {"GNOME-Flashback:GNOME", 2, Tint::White},
      {"GNOMEish", 2, Tint::Black},
  };
  for (const auto& c : cases) EXPECT_EQ(shell::tray_tint_for(c.desktop, c.scheme), c.tint) << c.desktop << c.scheme;

  // The hook reads the portal's value as sent, wrapped or not, and every indicator answers it.
  auto host = shell::make_tray_indicator();
  ::setenv("XDG_CURRENT_DESKTOP", "KDE", 1);
  shell::note_portal_color_scheme(g_variant_new_variant(g_variant_new_uint32(2)));
  EXPECT_EQ(host->tint(), Tint::Black);
  // A value of the wrong type is ignored, so the tint stays black from the call before.
  shell::note_portal_color_scheme(g_variant_new_string("light"));
  EXPECT_EQ(host->tint(), Tint::Black);
  // An unwrapped number is accepted too, and the existing indicator changes its answer without
  // being created again.
  shell::note_portal_color_scheme(g_variant_new_uint32(1));
  EXPECT_EQ(host->tint(), Tint::White);
  ::unsetenv("XDG_CURRENT_DESKTOP");
}

}  // namespace
