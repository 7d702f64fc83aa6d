// The tray's menu as plain data: what each entry says, its id, whether it is enabled or
// checked, and the tooltip and icon state that go with it. Computed from an engine snapshot and
// the send flow's view, compared with what was shown last, and turned into the shell's menu.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "quillmar_desktop/engine_bridge/model.hpp"
#include "quillmar_desktop/seams.hpp"
#include "quillmar_desktop/tray/host.hpp"
#include "quillmar_desktop/tray/icon.hpp"

namespace quillmar_desktop::tray {

// One fixed text of the tray; `count` is used by the two counting kinds only.
struct Label {
  enum class Kind : std::uint8_t {
    OpenApp,
    QuitApp,
    ClipboardSync,
    DevicesOnline,
    Transfers,
    Starting,
    WaitingForService,
    EngineUnavailable,
    NeedsAttention,
    ConnectedToService,
    SendFile,
    SendTo,
    DefaultTarget,
    SendClipboardNow,
    ClipSent,
    ClipEmpty,
    ClipTooLarge,
    ClipUnavailable,
    ClipSyncOff,
    ClipNotDelivered,
    ClipNotSent,
    ClipNoAnswer,
  };
  Kind kind = Kind::OpenApp;
  std::uint32_t count = 0;

  std::string text() const;
  friend bool operator==(const Label&, const Label&) = default;
};

// Fixed labels shown joined, or a free text (device names, composed texts) shown cut.
struct EntryText {
  std::variant<std::vector<Label>, std::string> value;

  static EntryText parts(std::vector<Label> labels) { return {std::move(labels)}; }
  static EntryText text(std::string text) { return {std::move(text)}; }
  friend bool operator==(const EntryText&, const EntryText&) = default;
};

// What choosing an item does; `id()` is the whole identity the menu handler sees.
struct MenuAction {
  enum class Kind : std::uint8_t {
    Open,
    Status,
    Attached,
    ClipboardSync,
    Attention,  // arg: the attention key
    SendFile,
    SendTo,         // arg: the peer id
    DefaultTarget,  // arg: the peer id
    CancelSend,
    SendClipboard,
    Quit,
  };
  Kind kind = Kind::Open;
  std::string arg;

  std::string id() const;
  friend bool operator==(const MenuAction&, const MenuAction&) = default;
};

struct MenuEntry {
  enum class Kind : std::uint8_t { Item, Disabled, Check, Submenu, Separator };
  Kind kind = Kind::Separator;
  EntryText text;
  MenuAction action;               // Item, Disabled and Check
  bool checked = false;            // Check
  std::vector<MenuEntry> entries{};  // Submenu

  static MenuEntry item(EntryText text, MenuAction action) { return {Kind::Item, std::move(text), std::move(action)}; }
  static MenuEntry disabled(EntryText text, MenuAction action) {
    return {Kind::Disabled, std::move(text), std::move(action)};
  }
  static MenuEntry check(EntryText text, MenuAction action, bool checked) {
    return {Kind::Check, std::move(text), std::move(action), checked};
  }
  static MenuEntry submenu(EntryText text, std::vector<MenuEntry> entries) {
    return {Kind::Submenu, std::move(text), {}, false, std::move(entries)};
  }
  static MenuEntry separator() { return {}; }
  friend bool operator==(const MenuEntry&, const MenuEntry&) = default;
};

// One thing that waits for the user: its key ("offer:…", "pairing:…", "repair:…") and text.
struct AttentionItem {
  std::string key;
  std::string label;
  friend bool operator==(const AttentionItem&, const AttentionItem&) = default;
};

// The peer the clipboard item sends to: the default peer while it can take a send, clipboard
// sync is on and the engine watches the clipboard; otherwise none.
std::optional<std::string> clipboard_target(const engine_bridge::model::EngineSnapshot& snapshot,
                                            const std::optional<std::string>& default_peer);

std::vector<AttentionItem> attention_items(const engine_bridge::model::EngineSnapshot& snapshot);
std::vector<Label> status_parts(const engine_bridge::model::EngineSnapshot& snapshot);
// "quillmar · " and the status parts.
std::string tooltip(const engine_bridge::model::EngineSnapshot& snapshot);
IconState icon_state(const engine_bridge::model::EngineSnapshot& snapshot, const std::vector<AttentionItem>& attention);
std::vector<MenuEntry> menu_entries(const engine_bridge::model::EngineSnapshot& snapshot,
                                    const std::vector<AttentionItem>& attention,
                                    const send_flow::SendTrayView& view);

// The labels' texts joined with " · ".
std::string join_parts(const std::vector<Label>& labels);
// A device name for the menu: invisible and control characters dropped, cut after 24
// characters with "…". Bytes that are not UTF-8 are kept as they are (the menu then fails to
// build rather than showing a guess).
std::string short_name(std::string_view name);
// The text the shell shows for an entry: joined labels, or the free text cleaned like a name
// and cut after 60 characters.
std::string truncate_label(const EntryText& text);

struct MenuBuildError {
  std::string label;  // the text that could not be shown
};
// The shell menu of a model; fails on the first label that is not valid UTF-8.
std::expected<ShellMenu, MenuBuildError> build_menu(const std::vector<MenuEntry>& entries);

}  // namespace quillmar_desktop::tray
