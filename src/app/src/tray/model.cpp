/*
 * Turns an engine snapshot into what the tray shows: status text, icon state, tooltip and menu.
 * The functions keep no state, so equal inputs give equal results, and Tray::rebuild_menu relies
 * on that when it compares new entries with its cache to skip needless host calls. Data moves in
 * two stages: menu_entries lays out a tree of MenuEntry values, then build_menu turns it into
 * shell items, cutting free texts and checking their UTF-8. Attention items are computed
 * separately by the caller and passed to both icon_state and menu_entries, so they should come
 * from the same snapshot.
 */
#include "quillmar_desktop/tray/model.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <tuple>

#include "quillmar_desktop/notify.hpp"
#include "quillmar_desktop/send_flow/flow.hpp"
#include "weftline_protocol/utf8.hpp"

namespace quillmar_desktop::tray {

namespace {

namespace model = engine_bridge::model;
using weftline_protocol::ipc::ClipboardMode;
using weftline_protocol::ipc::Condition;
using weftline_protocol::ipc::LinkState;
using weftline_protocol::ipc::PairingState;
using weftline_protocol::ipc::PeerStatus;

// Three bytes in UTF-8 but one character to the reader, which is why the limits below count
// characters and not bytes.
constexpr std::string_view kEllipsis = "\u2026";
constexpr std::string_view kDot = " \u00b7 ";
// A cut name has 24 characters plus the ellipsis, 25 in all. The longest wording put around a name
// here, "Send clipboard now to ", adds 22, so such an entry stays below kTextChars and is not cut
// a second time.
constexpr std::size_t kNameChars = 24;
constexpr std::size_t kTextChars = 60;

// Only exactly 1 takes the singular: 0 gives "0 devices", 1 gives "1 device".
std::string counted(std::uint32_t n, std::string_view one, std::string_view many) {
  return std::to_string(n) + " " + std::string(n == 1 ? one : many);
}

// A link alone is not enough: a peer that is connected but no longer Trusted counts as offline in
// the status line, the icon and the menu.
bool online(const model::PeerView& p) {
  return p.state == PeerStatus::Trusted && (p.link == LinkState::Direct || p.link == LinkState::Relay);
}

// The pointer leads into `s.peers`, so it must not outlive the snapshot or a change to that list.
// Null when no peer has the id.
const model::PeerView* find_peer(const model::EngineSnapshot& s, std::string_view peer_id) {
  auto it = std::ranges::find(s.peers, peer_id, &model::PeerView::peer_id);
  return it == s.peers.end() ? nullptr : &*it;
}

// While this holds, the device and transfer figures are not shown, and status_parts and icon_state
// return before they look at them.
bool waiting_for_service(const model::EngineSnapshot& s) {
  return s.mode == model::Mode::Attached && s.connection == model::Connection::Reconnecting;
}

// A condition the user has to act on; a failed clipboard backend only limits clipboard sync.
bool needs_attention(const model::EngineSnapshot& s) {
  return std::ranges::any_of(s.conditions, [](Condition c) { return c != Condition::ClipboardBackendFailed; });
}

// One unit of a text: a whole UTF-8 character, or a single byte that does not start one.
struct Unit {
  std::size_t length;
  std::optional<char32_t> code;  // none for a stray byte
};

// Needs `i < s.size()`, since the first byte is read unchecked. The length returned is at least 1,
// so a loop that steps by it always ends.
Unit next_unit(std::string_view s, std::size_t i) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(s.data()) + i;
  const std::size_t rest = s.size() - i;
  const std::uint8_t c = p[0];
  if (c < 0x80) return {1, c};
  std::size_t len = 0;
  // 0x80 to 0xc1 and 0xf5 to 0xff cannot start a valid multi-byte character, so `len` stays 0 for
  // them.
  if (c >= 0xc2 && c <= 0xdf) len = 2;
  else if (c >= 0xe0 && c <= 0xef) len = 3;
  else if (c >= 0xf0 && c <= 0xf4) len = 4;
  // The test against `rest` has to come before the validation, which would otherwise read past the
  // end of a text cut off in mid-character.
  if (len == 0 || len > rest || !weftline_protocol::utf8::valid(p, len)) return {1, std::nullopt};
  // The mask keeps the payload bits of the lead byte: 0x1f, 0x0f or 0x07 for two, three or four
  // bytes. For e2 80 a6 the code goes 0x2, 0x80, 0x2026.
  char32_t code = c & (0x7f >> len);
  for (std::size_t k = 1; k < len; ++k) code = (code << 6) | (p[k] & 0x3fu);
  return {len, code};
}

// Control, formatting, private-use and other invisible characters that a name must not carry
// into the menu.
// Keeps up to `limit` characters that are not dropped; "…" when a further one follows.
std::string clean_and_cut(std::string_view text, std::size_t limit) {
  std::string out;
  // A UTF-8 character has at most four bytes, so this bounds the kept text; an added ellipsis may
  // still make the string grow.
  out.reserve(std::min(text.size(), limit * 4));
  std::size_t kept = 0;
  for (std::size_t i = 0; i < text.size();) {
    const Unit u = next_unit(text, i);
    // A stray byte is kept and counts as one character. It is not repaired here, so build_item
    // later finds the label invalid.
    if (!u.code || !notify::hidden_character(*u.code)) {
      // Tested only when another visible character turns up, so a name of exactly `limit`
      // characters, even with hidden ones after it, gets no ellipsis.
      if (kept == limit) {
        out += kEllipsis;
        break;
      }
      out.append(text.substr(i, u.length));
      ++kept;
    }
    i += u.length;
  }
  return out;
}

// Only the name is cleaned and shortened; the words around it stay whole, so a long name cannot
// push out a suffix such as " (offline)".
std::string with_name(std::string_view before, std::string_view name, std::string_view after = {}) {
  std::string out(before);
  out += short_name(name);
  out += after;
  return out;
}

bool valid_utf8(std::string_view s) {
  return weftline_protocol::utf8::valid(reinterpret_cast<const std::uint8_t*>(s.data()), s.size());
}

std::vector<MenuEntry> send_section(const model::EngineSnapshot& s, const send_flow::SendTrayView& view) {
  using Kind = MenuAction::Kind;
  std::vector<MenuEntry> out;
  // A pending send replaces the whole section: until it is over, the menu offers nothing but to
  // cancel it.
  if (view.pending_name) {
    out.push_back(MenuEntry::item(EntryText::text(with_name("Cancel sending to ", *view.pending_name)),
                                  {Kind::CancelSend, {}}));
    out.push_back(MenuEntry::separator());
    return out;
  }

  const model::PeerView* target = nullptr;
  // Without a target, or with one that is not in the peer list, the entry stays usable and just
  // loses the name.
  if (auto id = send_flow::effective_target(s, view.default_peer)) target = find_peer(s, *id);
  out.push_back(MenuEntry::item(target ? EntryText::text(with_name("Send file to ", target->name, kEllipsis))
                                       : EntryText::parts({{Label::Kind::SendFile}}),
                                {Kind::SendFile, {}}));

  const model::PeerView* clip_peer = nullptr;
  // Unlike the file entry, this one is greyed out without a target. It keeps the same action, so
  // its id does not change between the two forms.
  if (auto id = clipboard_target(s, view.default_peer)) clip_peer = find_peer(s, *id);
  if (clip_peer) {
    out.push_back(MenuEntry::item(EntryText::text(with_name("Send clipboard now to ", clip_peer->name)),
                                  {Kind::SendClipboard, {}}));
  } else {
    out.push_back(MenuEntry::disabled(EntryText::parts({{Label::Kind::SendClipboardNow}}), {Kind::SendClipboard, {}}));
  }

  // Trusted peers: the default first, then the last used, then those online; otherwise as
  // the engine lists them.
  std::vector<const model::PeerView*> peers;
  for (const auto& p : s.peers)
    if (p.state == PeerStatus::Trusted) peers.push_back(&p);
  auto is = [](const std::optional<std::string>& id, const model::PeerView* p) { return id && *id == p->peer_id; };
  // false sorts before true, hence the negations. With A last used but offline, B online and C the
  // default but offline, the order is C, A, B. The sort must be stable to keep the engine's order
  // among equal keys.
  std::ranges::stable_sort(peers, std::less{}, [&](const model::PeerView* p) {
    return std::tuple(!is(view.default_peer, p), !is(view.last_used, p), !online(*p));
  });

  std::vector<MenuEntry> send_to;
  std::vector<MenuEntry> default_target;
  for (const auto* p : peers) {
    const bool up = online(*p);
    const bool is_default = is(view.default_peer, p);
    std::string_view suffix = is_default ? (up ? " (default)" : " (default, offline)") : (up ? "" : " (offline)");
    auto text = EntryText::text(with_name("", p->name, suffix));
    MenuAction action{Kind::SendTo, p->peer_id};
    // An offline peer cannot be picked for sending, yet below it can still be made the default
    // target.
    send_to.push_back(up ? MenuEntry::item(std::move(text), std::move(action))
                         : MenuEntry::disabled(std::move(text), std::move(action)));
    default_target.push_back(
        MenuEntry::check(EntryText::text(short_name(p->name)), {Kind::DefaultTarget, p->peer_id}, is_default));
  }
  out.push_back(MenuEntry::submenu(EntryText::parts({{Label::Kind::SendTo}}), std::move(send_to)));
  out.push_back(MenuEntry::submenu(EntryText::parts({{Label::Kind::DefaultTarget}}), std::move(default_target)));
  out.push_back(MenuEntry::separator());
  return out;
}

// Works together with build_menu: a submenu calls back into it for its children, so an error at
// any depth comes up to the top and gives up the whole menu.
std::expected<ShellItem, MenuBuildError> build_item(const MenuEntry& entry) {
  ShellItem item;
  // Returns before the label step, as a separator has no text to cut or check.
  if (entry.kind == MenuEntry::Kind::Separator) {
    item.kind = ShellItem::Kind::Separator;
    return item;
  }
  item.label = truncate_label(entry.text);
  // Checked after the cut, since a stray byte beyond the cut is already gone and does no harm. The
  // error carries the offending label.
  if (!valid_utf8(item.label)) return std::unexpected(MenuBuildError{item.label});
  switch (entry.kind) {
    case MenuEntry::Kind::Item:
    case MenuEntry::Kind::Disabled:
      item.kind = ShellItem::Kind::Item;
      item.id = entry.action.id();
      item.enabled = entry.kind == MenuEntry::Kind::Item;
      break;
    case MenuEntry::Kind::Check:
      item.kind = ShellItem::Kind::Check;
      item.id = entry.action.id();
      item.checked = entry.checked;
      break;
    case MenuEntry::Kind::Submenu: {
      item.kind = ShellItem::Kind::Submenu;
      auto children = build_menu(entry.entries);
      if (!children) return std::unexpected(std::move(children.error()));
      item.children = std::move(*children);
      break;
    }
    case MenuEntry::Kind::Separator:
      break;
  }
  return item;
}

}  // namespace

// These texts are used as they are: truncate_label neither cleans nor cuts them, so nothing that
// comes from a peer belongs here.
std::string Label::text() const {
  switch (kind) {
    case Kind::OpenApp: return "Open quillmar";
    case Kind::QuitApp: return "Quit quillmar";
    case Kind::ClipboardSync: return "Clipboard sync";
    case Kind::DevicesOnline: return counted(count, "device", "devices") + " online";
    case Kind::Transfers: return counted(count, "transfer", "transfers");
    case Kind::Starting: return "Starting\u2026";
    case Kind::WaitingForService: return "Waiting for the background service";
    case Kind::EngineUnavailable: return "The engine is not available";
    case Kind::NeedsAttention: return "Needs attention: open quillmar";
    case Kind::ConnectedToService: return "Connected to the background service";
    case Kind::SendFile: return "Send file\u2026";
    case Kind::SendTo: return "Send to";
    case Kind::DefaultTarget: return "Default target";
    case Kind::SendClipboardNow: return "Send clipboard now";
    case Kind::ClipSent: return "Clipboard sent";
    case Kind::ClipEmpty: return "Clipboard is empty";
    case Kind::ClipTooLarge: return "Clipboard text was too large to send";
    case Kind::ClipUnavailable: return "The clipboard is not available";
    case Kind::ClipSyncOff: return "Clipboard sync is off";
    case Kind::ClipNotDelivered: return "Clipboard was not delivered to the device";
    case Kind::ClipNotSent: return "Clipboard could not be sent";
    case Kind::ClipNoAnswer: return "No answer: the clipboard may not have been sent";
  }
  return {};
}

// The id is what the host hands back on a click. The argument goes in uncut and may hold a colon
// itself, as in "attention:offer:" followed by the transfer's hex id. The prefixes keep apart the
// two entries each trusted peer has, one per submenu.
std::string MenuAction::id() const {
  switch (kind) {
    case Kind::Open: return "open";
    case Kind::Status: return "status";
    case Kind::Attached: return "attached";
    case Kind::ClipboardSync: return "clipboard-sync";
    case Kind::Attention: return "attention:" + arg;
    case Kind::SendFile: return "send-file";
    case Kind::SendTo: return "send-to:" + arg;
    case Kind::DefaultTarget: return "default-target:" + arg;
    case Kind::CancelSend: return "cancel-send";
    case Kind::SendClipboard: return "send-clipboard";
    case Kind::Quit: return "quit";
  }
  return {};
}

// Gives a peer only if sync is on, the engine reports a clipboard mode other than None, and the
// default peer can be sent to. There is no fallback to another device when no default is set.
std::optional<std::string> clipboard_target(const model::EngineSnapshot& s,
                                            const std::optional<std::string>& default_peer) {
  if (!s.settings || !s.settings->clipboard_sync) return std::nullopt;
  if (!s.clipboard || s.clipboard->mode == ClipboardMode::None || !default_peer) return std::nullopt;
  auto id = send_flow::sendable_peer(s, *default_peer);  // none unless running
  // With "Send to" off for that device the engine would only answer "not delivered".
  const auto* peer = id ? find_peer(s, *id) : nullptr;
  if (!peer || !peer->policy.clip_send) return std::nullopt;
  return id;
}

// The order here is the menu's order: offers, then pairings, then repairs. Each key joins a kind
// to an id, so items of different kinds stay distinct. Names go in raw, because truncate_label
// cleans and cuts the finished label.
std::vector<AttentionItem> attention_items(const model::EngineSnapshot& s) {
  std::vector<AttentionItem> out;
  for (const auto& offer : s.pending_offers) {
    const auto* peer = find_peer(s, offer.peer_id);
    out.push_back({"offer:" + model::hex(offer.transfer_id.bytes),
                   peer ? "Incoming file from " + peer->name + std::string(kEllipsis)
                        : "Incoming file" + std::string(kEllipsis)});
  }
  for (const auto& p : s.pairings) {
    // Other pairing states have no digits to compare, so they ask nothing of the user.
    if (p.state != PairingState::Sas) continue;
    out.push_back({"pairing:" + p.handle, "Compare digits with " + p.remote_name.value_or("") + std::string(kEllipsis)});
  }
  for (const auto& p : s.peers) {
    if (p.state != PeerStatus::NeedsRepair) continue;
    out.push_back({"repair:" + p.peer_id, p.name + " needs to be paired again" + std::string(kEllipsis)});
  }
  return out;
}

// The result is never empty, so the tooltip and the status entry have text in every phase.
std::vector<Label> status_parts(const model::EngineSnapshot& s) {
  using Kind = Label::Kind;
  switch (s.phase) {
    case model::Phase::Starting: return {{Kind::Starting}};
    case model::Phase::Failed: return {{Kind::EngineUnavailable}};
    case model::Phase::Running: break;
  }
  if (waiting_for_service(s)) return {{Kind::WaitingForService}};
  const auto up = std::ranges::count_if(s.peers, online);
  // The count is clamped before the cast, which would otherwise wrap a value above 32 bits to a
  // small number.
  std::vector<Label> out{{Kind::DevicesOnline, static_cast<std::uint32_t>(std::min<std::ptrdiff_t>(
                                                   up, std::numeric_limits<std::uint32_t>::max()))}};
  if (s.active_transfers != 0) out.push_back({Kind::Transfers, s.active_transfers});
  if (needs_attention(s)) out.push_back({Kind::NeedsAttention});
  return out;
}

// For example "quillmar · 2 devices online · 1 transfer".
std::string tooltip(const model::EngineSnapshot& s) { return "quillmar" + std::string(kDot) + join_parts(status_parts(s)); }

// The first match wins, so the order is the priority: something to act on hides a running
// transfer, and a transfer hides the plain online state.
IconState icon_state(const model::EngineSnapshot& s, const std::vector<AttentionItem>& attention) {
  switch (s.phase) {
    case model::Phase::Starting: return IconState::Idle;
    case model::Phase::Failed: return IconState::Attention;
    case model::Phase::Running: break;
  }
  if (waiting_for_service(s)) return IconState::Idle;
  if (needs_attention(s) || !attention.empty()) return IconState::Attention;
  if (s.active_transfers != 0) return IconState::Transferring;
  if (std::ranges::any_of(s.peers, online)) return IconState::Online;
  return IconState::Idle;
}

std::vector<MenuEntry> menu_entries(const model::EngineSnapshot& s, const std::vector<AttentionItem>& attention,
                                    const send_flow::SendTrayView& view) {
  using Kind = MenuAction::Kind;
  std::vector<MenuEntry> out;
  out.push_back(MenuEntry::item(EntryText::parts({{Label::Kind::OpenApp}}), {Kind::Open, {}}));
  out.push_back(MenuEntry::separator());
  const bool running = s.phase == model::Phase::Running;
  // One trusted peer is enough, online or not; without any, even the entry to cancel a pending
  // send is left out.
  if (running && std::ranges::any_of(s.peers, [](const auto& p) { return p.state == PeerStatus::Trusted; })) {
    auto section = send_section(s, view);
    std::ranges::move(section, std::back_inserter(out));
  }
  out.push_back(MenuEntry::disabled(EntryText::parts(status_parts(s)), {Kind::Status, {}}));
  if (s.mode == model::Mode::Attached)
    out.push_back(MenuEntry::disabled(EntryText::parts({{Label::Kind::ConnectedToService}}), {Kind::Attached, {}}));
  // The check mark shows the setting in the snapshot, so it moves when a later snapshot brings the
  // new value.
  if (running && s.settings)
    out.push_back(MenuEntry::check(EntryText::parts({{Label::Kind::ClipboardSync}}), {Kind::ClipboardSync, {}},
                                   s.settings->clipboard_sync));
  if (!attention.empty()) {
    out.push_back(MenuEntry::separator());
    for (const auto& a : attention) out.push_back(MenuEntry::item(EntryText::text(a.label), {Kind::Attention, a.key}));
  }
  out.push_back(MenuEntry::separator());
  out.push_back(MenuEntry::item(EntryText::parts({{Label::Kind::QuitApp}}), {Kind::Quit, {}}));
  return out;
}

std::string join_parts(const std::vector<Label>& labels) {
  std::string out;
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) out += kDot;
    out += labels[i].text();
  }
  return out;
}

std::string short_name(std::string_view name) { return clean_and_cut(name, kNameChars); }

// Expects one of two alternatives, a label list or a string. Names placed by with_name pass
// through the cleaning twice, which changes nothing the second time.
std::string truncate_label(const EntryText& text) {
  if (const auto* labels = std::get_if<std::vector<Label>>(&text.value)) return join_parts(*labels);
  return clean_and_cut(std::get<std::string>(text.value), kTextChars);
}

// All or nothing: the first bad entry drops the items built so far. Tray::install then reports
// failure, while Tray::rebuild_menu leaves the host's present menu in place.
std::expected<ShellMenu, MenuBuildError> build_menu(const std::vector<MenuEntry>& entries) {
  ShellMenu menu;
  menu.reserve(entries.size());
  for (const auto& e : entries) {
    auto item = build_item(e);
    if (!item) return std::unexpected(std::move(item.error()));
    menu.push_back(std::move(*item));
  }
  return menu;
}

}  // namespace quillmar_desktop::tray
