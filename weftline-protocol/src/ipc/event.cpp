#include "weftline_protocol/ipc/event.hpp"

#include <tuple>

#include "ipc/record_fields.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"

namespace weftline_protocol::ipc {

using namespace detail;
using namespace fields;

namespace {

constexpr std::size_t kSasLength = 6;
constexpr std::uint64_t kConditionCount = 3;

// The payload of each kind as a receiver at `minor` gets it.
struct Encoder {
  IpcMinor minor;
  MapBuilder m;

  void operator()(const events::Peer& e) { m.add(1, e.peer.to_value_at(minor)); }
  void operator()(const events::SasShown& e) {
    m.add_bytes(1, e.handle.bytes).add_text(2, e.sas).add_text(3, e.remote_fingerprint).add_text(4, e.remote_name);
    if (minor >= 1) m.add_opt_uint(5, e.decision_deadline);
  }
  void operator()(const events::PairingDone& e) {
    m.add_bytes(1, e.handle.bytes).add_bool(2, e.success);
    if (e.peer_id) m.add_text(3, e.peer_id->text);
    m.add_opt_uint(4, e.error_code);
    if (minor >= 3 && e.relay_class) m.add_uint(5, plus_one(*e.relay_class));
  }
  void operator()(const events::TransferOffer& e) { m.add(1, e.transfer.to_value_at(minor)); }
  void operator()(const events::TransferChanged& e) { m.add(1, e.transfer.to_value_at(minor)); }
  void operator()(const events::TransferProgress& e) {
    m.add_bytes(1, e.transfer_id.bytes).add_text(2, e.peer_id.text).add_uint(3, plus_one(e.direction));
    m.add_uint(4, e.transferred).add_uint(5, e.durable).add_uint(6, e.rate);
  }
  void operator()(const events::ClipboardReceived& e) {
    m.add_text(1, e.from.text).add_uint(2, e.length).add_bool(3, e.applied);
    if (minor >= 1) {
      if (e.item_id) m.add_bytes(4, e.item_id->bytes);
      m.add_opt_uint(5, e.received_at);
    }
  }
  void operator()(const events::PairingChanged& e) { m.add(1, e.pairing.to_value_at(minor)); }
  void operator()(const events::RelayChanged& e) {
    m.add(1, e.relay.to_value_at(minor));
    if (e.removed) m.add_bool(2, true);
  }
  void operator()(const events::SettingsChanged& e) {
    m.add(1, settings_map_to_value(settings_visible_at(e.settings, minor)));
  }
  void operator()(const events::ConditionChanged& e) { m.add_uint(1, plus_one(e.condition)).add_bool(2, e.active); }
  void operator()(const events::ClipboardSent& e) {
    m.add_uint(1, e.length).add(2, peer_list_value(e.sent_to)).add(3, peer_list_value(e.not_sent_to));
  }
};

using Decoded = Result<IpcEvent::Variant>;

void wipe_field(std::string& s) noexcept { secret::wipe(s); }
void wipe_field(PeerId& p) noexcept { secret::wipe(p.text); }
void wipe_field(std::optional<PeerId>& p) noexcept {
  if (p) wipe_field(*p);
}
void wipe_field(std::vector<PeerId>& list) noexcept {
  for (auto& p : list) wipe_field(p);
}
template <std::size_t N>
void wipe_field(std::array<std::uint8_t, N>& a) noexcept {
  secret::wipe_memory(a.data(), N);
}

// Wipes the texts and identifiers a decoder has read when it gives up part-way.
template <class... T>
class WipeUnlessKept {
 public:
  explicit WipeUnlessKept(T&... fields) : fields_(fields...) {}
  ~WipeUnlessKept() {
    if (!kept_) std::apply([](auto&... f) { (wipe_field(f), ...); }, fields_);
  }
  WipeUnlessKept(const WipeUnlessKept&) = delete;
  WipeUnlessKept& operator=(const WipeUnlessKept&) = delete;
  void keep() noexcept { kept_ = true; }

 private:
  std::tuple<T&...> fields_;
  bool kept_ = false;
};

Decoded decode_sas_shown(MapReader& r) {
  events::SasShown e;
  WipeUnlessKept guard(e.handle.bytes, e.sas, e.remote_fingerprint, e.remote_name);
  IPC_TRY(e.handle.bytes, take_id16(r, 1));
  IPC_TRY(e.sas, take_text_range(r, 2, kSasLength, kSasLength));
  IPC_TRY(e.remote_fingerprint, take_text(r, 3));
  IPC_TRY(e.remote_name, take_text(r, 4));
  IPC_TRY(e.decision_deadline, take_opt_u64(r, 5));
  guard.keep();
  return e;
}

Decoded decode_pairing_done(MapReader& r) {
  events::PairingDone e;
  WipeUnlessKept guard(e.handle.bytes, e.peer_id);
  IPC_TRY(e.handle.bytes, take_id16(r, 1));
  IPC_TRY(e.success, take_bool(r, 2));
  IPC_TRY(e.peer_id, take_opt_peer_id(r, 3));
  IPC_TRY(e.error_code, take_opt_u32(r, 4));
  IPC_TRY(e.relay_class, take_lenient_plus_one<PairRelayClass>(r, 5, kPairRelayClassCount));
  guard.keep();
  return e;
}

Decoded decode_progress(MapReader& r) {
  events::TransferProgress e;
  WipeUnlessKept guard(e.transfer_id.bytes, e.peer_id);
  IPC_TRY(e.transfer_id.bytes, take_id16(r, 1));
  IPC_TRY(e.peer_id, take_peer_id(r, 2));
  IPC_TRY(e.direction, take_plus_one<Direction>(r, 3, 2));
  IPC_TRY(e.transferred, take_u64(r, 4));
  IPC_TRY(e.durable, take_u64(r, 5));
  IPC_TRY(e.rate, take_u64(r, 6));
  guard.keep();
  return e;
}

Decoded decode_clipboard_received(MapReader& r) {
  events::ClipboardReceived e;
  WipeUnlessKept guard(e.from);
  IPC_TRY(e.from, take_peer_id(r, 1));
  IPC_TRY(e.length, take_u32(r, 2));
  IPC_TRY(e.applied, take_bool(r, 3));
  IPC_TRY(auto item, take_opt_id16(r, 4));
  if (item) e.item_id = TransferId{*item};
  IPC_TRY(e.received_at, take_opt_u64(r, 5));
  guard.keep();
  return e;
}

Decoded decode_relay_changed(MapReader& r) {
  events::RelayChanged e;
  IPC_TRY(e.relay, detail::take_record<RelayInfo>(r, 1));
  IPC_TRY(auto removed, take_opt_bool(r, 2));
  e.removed = removed.value_or(false);
  return e;
}

Decoded decode_settings_changed(MapReader& r) {
  events::SettingsChanged e;
  auto v = r.take(1);
  if (!v) return std::unexpected(DecodeError::missing_field(1));
  IPC_TRY(e.settings, settings_map_from_value(std::move(*v), 1));
  return e;
}

Decoded decode_condition_changed(MapReader& r) {
  events::ConditionChanged e;
  IPC_TRY(e.condition, take_plus_one<Condition>(r, 1, kConditionCount));
  IPC_TRY(e.active, take_bool(r, 2));
  return e;
}

Decoded decode_clipboard_sent(MapReader& r) {
  events::ClipboardSent e;
  WipeUnlessKept guard(e.sent_to);
  IPC_TRY(e.length, take_u32(r, 1));
  IPC_TRY(e.sent_to, take_peer_list(r, 2));
  IPC_TRY(e.not_sent_to, take_peer_list(r, 3));
  guard.keep();
  return e;
}

// A kind whose payload is one record under key 1.
template <class Event, class Record>
Decoded decode_record(MapReader& r) {
  IPC_TRY(auto record, detail::take_record<Record>(r, 1));
  return Event{std::move(record)};
}

Decoded decode_kind(std::uint16_t kind, MapReader& r) {
  switch (kind) {
    case 1:
      return decode_record<events::Peer, PeerInfo>(r);
    case 2:
      return decode_sas_shown(r);
    case 3:
      return decode_pairing_done(r);
    case 4:
      return decode_record<events::TransferOffer, TransferInfo>(r);
    case 5:
      return decode_record<events::TransferChanged, TransferInfo>(r);
    case 6:
      return decode_progress(r);
    case 7:
      return decode_clipboard_received(r);
    case 8:
      return decode_record<events::PairingChanged, PairingInfo>(r);
    case 9:
      return decode_relay_changed(r);
    case 10:
      return decode_settings_changed(r);
    case 11:
      return decode_condition_changed(r);
    default:
      return decode_clipboard_sent(r);
  }
}

}  // namespace

std::pair<std::uint16_t, MapEntries> IpcEvent::to_event_at(IpcMinor minor) const {
  Encoder enc{minor, MapBuilder(6)};
  std::visit(enc, event);
  return {kind(), std::move(enc.m).entries()};
}

std::expected<std::optional<IpcEvent>, DecodeError> IpcEvent::from_event(std::uint16_t kind, MapEntries payload) {
  MapReader r(std::move(payload));  // wipes every entry left unread, on every path
  if (kind < 1 || kind > kKindCount) return std::optional<IpcEvent>();
  IPC_TRY(auto variant, decode_kind(kind, r));
  return std::optional<IpcEvent>(IpcEvent{std::move(variant)});
}

}  // namespace weftline_protocol::ipc
