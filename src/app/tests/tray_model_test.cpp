/*
 * Checks the tray's texts and states as plain data, with no indicator involved. Most tests build
 * an engine snapshot, often by copying one and changing a field, and pass it with a send view
 * through attention_items, menu_entries and build_menu. The nested menu that comes out is
 * flattened to one string by outline, or to a list of ids by ids, so that a whole menu compares in
 * a single expectation. The later tests call the label, name-shortening and truncation functions
 * directly. The tests share no state.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "quillmar_desktop/tray/model.hpp"
#include "tray_fixture.hpp"

namespace {

namespace qd = quillmar_desktop;
namespace tray = qd::tray;
namespace model = qd::engine_bridge::model;
namespace ipc = weftline_protocol::ipc;
using tray::IconState;
using View = qd::send_flow::SendTrayView;
using enum ipc::LinkState;

using tray_fixture::id_of;
using tray_fixture::peer;
using tray_fixture::running;

// Clipboard sync as the settings say, with a working clipboard backend.
model::EngineSnapshot with_clipboard(model::EngineSnapshot s, bool sync,
                                     ipc::ClipboardMode mode = ipc::ClipboardMode::Polling) {
  // Both members need a value before -> may reach into them. Rows that skip this helper expect a
  // menu without the "Clipboard sync" item.
  s.settings = model::SettingsView{};
  s.settings->clipboard_sync = sync;
  s.clipboard = model::ClipboardView{};
  s.clipboard->mode = mode;
  return s;
}

// The shell menu in short: "—" a separator, "(off)" a disabled item, "[x]"/"[ ]" a check
// item, "name ▸ {…}" a submenu.
std::string outline(const tray::ShellMenu& menu) {
  // The enabled flag shows for plain items alone: a disabled check item or submenu reads the same
  // as an enabled one here. BuildMenuKeepsKindsStatesAndFailsOnTextThatIsNotUtf8 compares those
  // flags in full.
  std::string out;
  for (const auto& item : menu) {
    // The status text can itself contain " · ", so "2 devices online · 2 transfers (off)" in an
    // expected string is one item, not two.
    if (!out.empty()) out += " · ";
    switch (item.kind) {
      case tray::ShellItem::Kind::Separator: out += "—"; break;
      case tray::ShellItem::Kind::Item: out += item.label + (item.enabled ? "" : " (off)"); break;
      case tray::ShellItem::Kind::Check: out += (item.checked ? "[x] " : "[ ] ") + item.label; break;
      // Recurses for the children, so nesting shows as nested braces; a submenu without entries
      // would read "name ▸ {}".
      case tray::ShellItem::Kind::Submenu: out += item.label + " ▸ {" + outline(item.children) + "}"; break;
    }
  }
  return out;
}

// Runs the full path from snapshot to shell menu. ASSERT_TRUE cannot be used in a function that
// returns a value, so a failed build is recorded by EXPECT_TRUE and an empty menu is handed on.
tray::ShellMenu shell_menu(const model::EngineSnapshot& s, const View& view) {
  auto menu = tray::build_menu(tray::menu_entries(s, tray::attention_items(s), view));
  EXPECT_TRUE(menu.has_value());
  return menu.value_or(tray::ShellMenu{});
}

struct Row {
  const char* what;
  model::EngineSnapshot snapshot;
  // In the order the rows fill it: the default target's id, the last used peer's id, and the name
  // of the peer a send is counting down for.
  View view;
  std::string menu;
  std::string tooltip;
  IconState icon;
};

// Each push_back copies the snapshot into its row, so a later row can start from a copy of an
// earlier one and change a single thing.
std::vector<Row> rows() {
  std::vector<Row> r;
  r.push_back({"starting, no peers", model::EngineSnapshot{}, {},
               "Open quillmar · — · Starting… (off) · — · Quit quillmar", "quillmar · Starting…", IconState::Idle});

  auto desk = with_clipboard(running({peer('d', "Desk", Direct)}), true);
  r.push_back({"Desk online and the default", desk, {id_of('d'), {}, {}},
               "Open quillmar · — · Send file to Desk… · Send clipboard now to Desk · Send to ▸ {Desk (default)} · "
               "Default target ▸ {[x] Desk} · — · 1 device online (off) · [x] Clipboard sync · — · Quit quillmar",
               "quillmar · 1 device online", IconState::Online});

  // Turning clip_send off disables the clipboard item alone; the file item still names Desk, and
  // Desk stays a choice in both submenus.
  auto no_send = desk;
  no_send.peers[0].policy.clip_send = false;
  r.push_back({"the default online with \"Send to\" off", no_send, {id_of('d'), {}, {}},
               "Open quillmar · — · Send file to Desk… · Send clipboard now (off) · Send to ▸ {Desk (default)} · "
               "Default target ▸ {[x] Desk} · — · 1 device online (off) · [x] Clipboard sync · — · Quit quillmar",
               "quillmar · 1 device online", IconState::Online});

  // An offline default can still be checked under "Default target", but its "Send to" entry is
  // disabled and the file item no longer names it.
  auto offline = with_clipboard(running({peer('d', "Desk", Offline)}), true);
  r.push_back({"the default offline", offline, {id_of('d'), {}, {}},
               "Open quillmar · — · Send file… · Send clipboard now (off) · "
               "Send to ▸ {Desk (default, offline) (off)} · Default target ▸ {[x] Desk} · — · "
               "0 devices online (off) · [x] Clipboard sync · — · Quit quillmar",
               "quillmar · 0 devices online", IconState::Idle});

  // Sync off keeps the check item in the menu, unchecked. Desk is online and allows clipboard
  // sends, so the disabled clipboard item comes from the settings or the backend, not from the
  // peer.
  r.push_back({"clipboard backend without a mode, sync off",
               with_clipboard(running({peer('d', "Desk", Direct)}), false, ipc::ClipboardMode::None),
               {id_of('d'), {}, {}},
               "Open quillmar · — · Send file to Desk… · Send clipboard now (off) · Send to ▸ {Desk (default)} · "
               "Default target ▸ {[x] Desk} · — · 1 device online (off) · [ ] Clipboard sync · — · Quit quillmar",
               "quillmar · 1 device online", IconState::Online});

  // Without a default the file item falls back to the one trusted peer, while the clipboard item
  // stays off even though this peer allows it and sync is on. A Relay link counts as online just
  // as Direct does.
  r.push_back({"no default, one trusted peer online", with_clipboard(running({peer('l', "Laptop", Relay)}), true), {},
               "Open quillmar · — · Send file to Laptop… · Send clipboard now (off) · Send to ▸ {Laptop} · "
               "Default target ▸ {[ ] Laptop} · — · 1 device online (off) · [x] Clipboard sync · — · Quit quillmar",
               "quillmar · 1 device online", IconState::Online});

  // The countdown replaces both send items and both submenus with the single cancel item; tooltip
  // and icon stay as they were.
  r.push_back({"a send to Laptop counting down", running({peer('l', "Laptop", Direct)}), {{}, {}, "Laptop"},
               "Open quillmar · — · Cancel sending to Laptop · — · 1 device online (off) · — · Quit quillmar",
               "quillmar · 1 device online", IconState::Online});

  // Desk still has a Direct link in the snapshot and can be picked, but while reconnecting the
  // status gives no device count and the icon is Idle.
  auto attached = running({peer('d', "Desk", Direct)});
  attached.mode = model::Mode::Attached;
  attached.connection = model::Connection::Reconnecting;
  r.push_back({"attached, reconnecting", attached, {},
               "Open quillmar · — · Send file to Desk… · Send clipboard now (off) · Send to ▸ {Desk} · "
               "Default target ▸ {[ ] Desk} · — · Waiting for the background service (off) · "
               "Connected to the background service (off) · — · Quit quillmar",
               "quillmar · Waiting for the background service", IconState::Idle});

  // The peer, the default and the clipboard settings are all still there, yet a failed phase hides
  // every entry built from them and sets the Attention icon without an attention item.
  auto failed = with_clipboard(running({peer('d', "Desk", Direct)}), true);
  failed.phase = model::Phase::Failed;
  r.push_back({"failed", failed, {id_of('d'), {}, {}},
               "Open quillmar · — · The engine is not available (off) · — · Quit quillmar",
               "quillmar · The engine is not available", IconState::Attention});

  auto busy = running({peer('a', "peer a", Direct), peer('b', "peer b", Relay)});
  busy.active_transfers = 2;
  r.push_back({"two online, two transfers", busy, {},
               "Open quillmar · — · Send file… · Send clipboard now (off) · Send to ▸ {peer a · peer b} · "
               "Default target ▸ {[ ] peer a · [ ] peer b} · — · 2 devices online · 2 transfers (off) · — · "
               "Quit quillmar",
               "quillmar · 2 devices online · 2 transfers", IconState::Transferring});

  // The peer that needs repair is left out of both submenus and appears as an attention entry
  // instead. Those entries come in the order offer, pairing, repair.
  auto attention = running({peer('d', "Desk", Direct), peer('o', "Old", Offline, ipc::PeerStatus::NeedsRepair)});
  attention.conditions = {ipc::Condition::StorageFailure};
  attention.pending_offers.push_back({id_of('d'), "a.txt", {}, 1});
  model::PairingView pairing;
  pairing.handle = std::string(32, 'f');
  pairing.state = ipc::PairingState::Sas;
  pairing.remote_name = "Phone";
  attention.pairings = {pairing};
  r.push_back({"conditions, offer, pairing, repair", attention, {},
               "Open quillmar · — · Send file to Desk… · Send clipboard now (off) · Send to ▸ {Desk} · "
               "Default target ▸ {[ ] Desk} · — · 1 device online · Needs attention: open quillmar (off) · — · "
               "Incoming file from Desk… · Compare digits with Phone… · Old needs to be paired again… · — · "
               "Quit quillmar",
               "quillmar · 1 device online · Needs attention: open quillmar", IconState::Attention});

  // C and A are both offline, so C leads only because it was used last; B then precedes A for
  // being online. The file item names no one here, although B is the one peer online.
  r.push_back({"sorted: last used, then online", running({peer('a', "A", Offline), peer('b', "B", Direct),
                                                          peer('c', "C", Offline)}),
               {{}, id_of('c'), {}},
               "Open quillmar · — · Send file… · Send clipboard now (off) · "
               "Send to ▸ {C (offline) (off) · B · A (offline) (off)} · Default target ▸ {[ ] C · [ ] B · [ ] A} · — · "
               "1 device online (off) · — · Quit quillmar",
               "quillmar · 1 device online", IconState::Online});
  return r;
}

TEST(TrayModel, MenuTooltipAndIconPerState) {
  for (const auto& row : rows()) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(outline(shell_menu(row.snapshot, row.view)), row.menu);
    EXPECT_EQ(tray::tooltip(row.snapshot), row.tooltip);
    EXPECT_EQ(tray::icon_state(row.snapshot, tray::attention_items(row.snapshot)), row.icon);
  }
}

// Lists ids depth first, a parent's before its children's. Separators and submenus have an empty
// id and are skipped.
std::vector<std::string> ids(const tray::ShellMenu& menu) {
  std::vector<std::string> out;
  for (const auto& item : menu) {
    if (!item.id.empty()) out.push_back(item.id);
    // Outside the check above on purpose: a submenu has no id of its own, but its children's ids
    // must still be collected.
    auto inner = ids(item.children);
    out.insert(out.end(), inner.begin(), inner.end());
  }
  return out;
}

TEST(TrayModel, ItemIdsNameTheActionAndItsPeerOrKey) {
  auto s = with_clipboard(running({peer('d', "Desk", Direct), peer('e', "Old", Offline, ipc::PeerStatus::NeedsRepair)}),
                          true);
  model::PendingOffer offer;
  offer.peer_id = id_of('z');  // not listed: the label names no one
  // 17 is 0x11, so byte i reads as the same hex digit twice: 1 gives "11", 15 gives 255 or "ff".
  // The expected id thus shows byte order, lower case and the leading zero of "00".
  for (std::uint8_t i = 0; i < 16; ++i) offer.transfer_id.bytes[i] = static_cast<std::uint8_t>(i * 17);
  s.pending_offers = {offer};
  model::PairingView pairing;
  pairing.handle = std::string(32, '7');
  pairing.state = ipc::PairingState::Sas;  // no remote name
  // A copy that differs only in its state. It is put first in the list and must yield no item, as
  // there are no digits to compare yet.
  model::PairingView waiting = pairing;
  waiting.state = ipc::PairingState::Bound;
  s.pairings = {waiting, pairing};

  const auto attention = tray::attention_items(s);
  EXPECT_EQ(attention, (std::vector<tray::AttentionItem>{
                           {"offer:00112233445566778899aabbccddeeff", "Incoming file…"},
                           {"pairing:" + std::string(32, '7'), "Compare digits with …"},
                           {"repair:" + id_of('e'), "Old needs to be paired again…"},
                       }));
  const auto d = id_of('d');
  EXPECT_EQ(ids(shell_menu(s, {d, {}, {}})),
            (std::vector<std::string>{"open", "send-file", "send-clipboard", "send-to:" + d, "default-target:" + d,
                                      "status", "clipboard-sync", "attention:offer:00112233445566778899aabbccddeeff",
                                      "attention:pairing:" + std::string(32, '7'), "attention:repair:" + id_of('e'),
                                      "quit"}));
  // Separators are not in the list, so index 1 is the first entry after "open".
  EXPECT_EQ(ids(shell_menu(s, {{}, {}, "Desk"}))[1], "cancel-send");
  auto attached = s;
  attached.mode = model::Mode::Attached;
  // Index 6 follows "status" at 5, the place "clipboard-sync" takes in the full list above.
  EXPECT_EQ(ids(shell_menu(attached, {}))[6], "attached");
}

TEST(TrayModel, OnlyConditionsOtherThanTheClipboardBackendNeedAttention) {
  const auto base = running({peer('d', "Desk", Direct)});
  auto clip = base;
  clip.conditions = {ipc::Condition::ClipboardBackendFailed};
  EXPECT_EQ(tray::menu_entries(clip, {}, {}), tray::menu_entries(base, {}, {}));
  EXPECT_EQ(tray::tooltip(clip), tray::tooltip(base));
  EXPECT_EQ(tray::icon_state(clip, {}), IconState::Online);

  for (auto c : {ipc::Condition::KeyStoreUnreachable, ipc::Condition::StorageFailure}) {
    // The clipboard condition stays in the list, so it must not mask the one added after it. The
    // attention list passed below is empty, which leaves the conditions as the sole cause of the
    // icon.
    auto s = clip;
    s.conditions.push_back(c);
    EXPECT_EQ(tray::tooltip(s), "quillmar · 1 device online · Needs attention: open quillmar");
    EXPECT_EQ(tray::icon_state(s, {}), IconState::Attention);
  }
}

TEST(TrayModel, CountedLabelsTakeTheSingularForOneOnly) {
  using K = tray::Label::Kind;
  const std::vector<std::pair<tray::Label, std::string>> cases{
      {{K::DevicesOnline, 0}, "0 devices online"}, {{K::DevicesOnline, 1}, "1 device online"},
      {{K::DevicesOnline, 2}, "2 devices online"}, {{K::Transfers, 1}, "1 transfer"},
      {{K::Transfers, 2}, "2 transfers"},          {{K::Transfers, 4294967295u}, "4294967295 transfers"},
  };
  // The largest count, 4294967295, is 2^32 - 1; passing through a signed 32-bit type would print
  // it as -1.
  for (const auto& [label, text] : cases) EXPECT_EQ(label.text(), text);
  EXPECT_EQ(tray::join_parts({{K::DevicesOnline, 2}, {K::Transfers, 1}}), "2 devices online · 1 transfer");
}

TEST(TrayModel, NamesDropInvisibleCharactersAndAreCutAt24) {
  const std::string a24(24, 'a');
  // Dropping comes before counting, so 24 letters plus a zero-width space get no ellipsis. "é", 23
  // letters and "ü" are 25 characters, cut after the 24th. The literals are split after \x1f and
  // \x7f because a hex escape would otherwise swallow the "d" or "e" that follows.
  const std::vector<std::pair<std::string, std::string>> cases{
      {a24, a24},
      {a24 + "b", a24 + "…"},
      {a24 + "\u200b", a24},  // what follows is dropped: nothing is cut
      {"\u200b" + a24 + "\u00ad", a24},
      {"é" + std::string(23, 'a') + "ü", "é" + std::string(23, 'a') + "…"},  // characters, not bytes
      {"a\tb\nc\x1f" "d\x7f" "e", "abcde"},
      {"a\u0080\u009f\u00a0b", "a\u00a0b"},
      {"x\u061c\u180e\ufeff\u200b\u200f\u2028\u202e\u2060\u206fy", "xy"},
      {"x\u2010\u2027\u202f\u2070y", "x\u2010\u2027\u202f\u2070y"},  // just outside the ranges
      {"x\ue000\uf8ff\ufff9\ufffb\U000f0000\U0010ffffy", "xy"},
      {"x\ufff8\ufffc\U000effffy", "x\ufff8\ufffc\U000effffy"},
  };
  for (const auto& [name, shown] : cases) EXPECT_EQ(tray::short_name(name), shown) << name;
}

TEST(TrayModel, FreeTextsAreCutAt60AndShownAsTyped) {
  const std::string a60(60, 'a');
  EXPECT_EQ(tray::truncate_label(tray::EntryText::text(a60)), a60);
  EXPECT_EQ(tray::truncate_label(tray::EntryText::text(a60 + "b")), a60 + "…");
  // The right-to-left override U+202E is dropped, while "&" and "_", which menu toolkits may read
  // as mnemonic marks, come through unchanged.
  EXPECT_EQ(tray::truncate_label(tray::EntryText::text("Tom & Jerry_s \u202eevil")), "Tom & Jerry_s evil");
  // Fixed labels are not cut.
  using K = tray::Label::Kind;
  std::vector<tray::Label> many(4, {K::ClipNoAnswer});
  EXPECT_EQ(tray::truncate_label(tray::EntryText::parts(many)), tray::join_parts(many));

  // A device name of 30 letters inside a composed text: the name is cut at 24 first.
  auto s = running({peer('d', std::string(30, 'n'), Direct)});
  // Index 2 follows "open" and a separator. The first ellipsis marks the cut name, the second
  // belongs to the label; at 39 characters the whole text stays below the limit of 60.
  EXPECT_EQ(shell_menu(s, {})[2].label, "Send file to " + std::string(24, 'n') + "……");
}

TEST(TrayModel, BuildMenuKeepsKindsStatesAndFailsOnTextThatIsNotUtf8) {
  using tray::EntryText;
  using tray::MenuEntry;
  using A = tray::MenuAction::Kind;
  const std::vector<MenuEntry> entries{
      MenuEntry::disabled(EntryText::text("off"), {A::Status, {}}),
      MenuEntry::submenu(EntryText::text("sub"), {MenuEntry::check(EntryText::text("on"), {A::DefaultTarget, "p"}, true),
                                                  MenuEntry::separator()}),
  };
  auto menu = tray::build_menu(entries);
  ASSERT_TRUE(menu);
  using Kind = tray::ShellItem::Kind;
  // The fields are kind, id, label, enabled, checked and children. An action without a key gives
  // the bare id "status"; one with a key gives "default-target:p".
  const tray::ShellMenu expected{
      {Kind::Item, "status", "off", false, false, {}},
      {Kind::Submenu, "", "sub", true, false,
       {{Kind::Check, "default-target:p", "on", true, true, {}}, {Kind::Separator, "", "", true, false, {}}}},
  };
  EXPECT_EQ(*menu, expected);

  // A name with a stray byte deep in a submenu fails the whole menu.
  auto bad = entries;
  // The byte 0xff never occurs in UTF-8. The error carries the offending label unchanged, even
  // from inside a submenu.
  bad[1].entries.push_back(MenuEntry::item(EntryText::text("ok\xff"), {A::SendTo, "p"}));
  auto failed = tray::build_menu(bad);
  // Must stop the test here, since the next line reads the error, which exists only if the build
  // failed.
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().label, "ok\xff");
  // The first two bytes of a three-byte sequence: text that breaks off inside a character fails
  // like a stray byte does.
  EXPECT_FALSE(tray::build_menu({MenuEntry::item(EntryText::text("\xe2\x80"), {A::Open, {}})}));
}

}  // namespace
