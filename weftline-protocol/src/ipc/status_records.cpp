#include "weftline_protocol/ipc/status_records.hpp"

#include "ipc/record_fields.hpp"

namespace weftline_protocol::ipc {

using namespace detail;
using namespace fields;

namespace {

constexpr std::size_t kSasLength = 6;
// The minor at which a provisioned relay is written in full.
constexpr IpcMinor kProvisionRelayMinor = 5;

}  // namespace

Value HelloResult::to_value() const {
  MapBuilder m;
  m.add_uint(1, ipc_major).add_uint(2, ipc_minor).add_text(3, engine_version).add_text(4, peer_id.text);
  m.add_text(5, display_name).add_bool(6, daemon);
  return std::move(m).build();
}

std::expected<HelloResult, DecodeError> HelloResult::from_value(Value value) {
  IPC_TRY(auto r, MapReader::from_value(std::move(value)));
  HelloResult h;
  IPC_TRY(h.ipc_major, take_u16(r, 1));
  IPC_TRY(h.ipc_minor, take_u16(r, 2));
  IPC_TRY(h.engine_version, take_text(r, 3));
  IPC_TRY(h.peer_id, take_peer_id(r, 4));
  IPC_TRY(h.display_name, take_text(r, 5));
  IPC_TRY(h.daemon, take_bool(r, 6));
  return h;
}

Value ClipboardStatus::to_value() const {
  MapBuilder m;
  m.add_uint(1, code(mode)).add_bool(2, apply);
  if (reason) m.add_uint(3, plus_one(*reason));
  m.add_opt_bool(4, concealed);
  return std::move(m).build();
}

std::expected<ClipboardStatus, DecodeError> ClipboardStatus::from_value(Value value, std::uint64_t key) {
  IPC_TRY(auto r, nested_record(std::move(value), key));
  ClipboardStatus c;
  IPC_TRY(c.mode, take_as_is<ClipboardMode>(r, 1, 3));
  IPC_TRY(c.apply, take_bool(r, 2));
  IPC_TRY(c.reason, take_opt_plus_one<ClipboardReason>(r, 3, 4));
  IPC_TRY(c.concealed, take_opt_bool(r, 4));
  return c;
}

Value StatusResult::to_value_at(IpcMinor minor) const {
  MapBuilder m;
  m.add_text(1, peer_id.text).add_text(2, display_name).add_uint(3, connected_peers).add_uint(4, code(relay));
  m.add_uint(5, active_transfers);
  if (minor >= 1) {
    m.add_opt_text(6, fingerprint);
    if (conditions) {
      std::vector<Value> items;
      items.reserve(conditions->size());
      for (auto c : *conditions) items.push_back(Value::uint(plus_one(c)));
      m.add(7, Value::array(std::move(items)));
    }
    if (clipboard) m.add(8, clipboard->to_value());
  }
  return std::move(m).build();
}

std::expected<StatusResult, DecodeError> StatusResult::from_value(Value value) {
  IPC_TRY(auto r, MapReader::from_value(std::move(value)));
  StatusResult s;
  IPC_TRY(s.peer_id, take_peer_id(r, 1));
  IPC_TRY(s.display_name, take_text(r, 2));
  IPC_TRY(s.connected_peers, take_u32(r, 3));
  IPC_TRY(s.relay, take_as_is<RelayLinkStatus>(r, 4, 3));
  IPC_TRY(s.active_transfers, take_u32(r, 5));
  IPC_TRY(s.fingerprint, take_opt_text(r, 6));
  IPC_TRY(auto codes, take_opt_enum_list(r, 7, 1, 3));
  if (codes) {
    s.conditions.emplace();
    for (auto n : *codes) s.conditions->push_back(static_cast<Condition>(n - 1));
  }
  IPC_TRY(s.clipboard, detail::take_opt_record<ClipboardStatus>(r, 8));
  return s;
}

Value RelayInfo::to_value_at(IpcMinor minor) const {
  MapBuilder m;
  m.add_text(1, url).add_bool(2, shared).add_uint(3, code(status));
  if (supplied_by) m.add_text(4, supplied_by->text);
  if (minor >= 1 && reason) m.add_uint(5, plus_one(*reason));
  if (minor >= 2 && provision) m.add_uint(6, code(*provision));
  return std::move(m).build();
}

std::expected<RelayInfo, DecodeError> RelayInfo::from_value(Value value, std::uint64_t key) {
  IPC_TRY(auto r, nested_record(std::move(value), key));
  RelayInfo info;
  IPC_TRY(info.url, take_text(r, 1));
  IPC_TRY(info.shared, take_bool(r, 2));
  IPC_TRY(info.status, take_as_is<RelayLinkStatus>(r, 3, 3));
  IPC_TRY(info.supplied_by, take_opt_peer_id(r, 4));
  IPC_TRY(info.reason, take_opt_plus_one<RelayFailReason>(r, 5, 4));
  IPC_TRY(info.provision, take_opt_as_is<ProvisionState>(r, 6, 6));
  return info;
}

Value RelayProvisionResult::to_value() const {
  MapBuilder m;
  m.add_uint(1, code(outcome));
  if (outcome == ProvisionOutcome::Registered && relay) m.add(2, relay->to_value_at(kProvisionRelayMinor));
  return std::move(m).build();
}

std::expected<RelayProvisionResult, DecodeError> RelayProvisionResult::from_value(Value value) {
  IPC_TRY(auto r, MapReader::from_value(std::move(value)));
  RelayProvisionResult result;
  IPC_TRY(result.outcome, take_as_is<ProvisionOutcome>(r, 1, 8));
  IPC_TRY(result.relay, detail::take_opt_record<RelayInfo>(r, 2));
  if (result.relay.has_value() != (result.outcome == ProvisionOutcome::Registered))
    return std::unexpected(DecodeError::inconsistent("relay.provision: info iff registered"));
  return result;
}

Value ClipSendCurrentResult::to_value() const {
  MapBuilder m;
  m.add_uint(1, code(outcome)).add_opt_uint(2, size);
  if (sent_to) m.add(3, peer_list_value(*sent_to));
  if (not_sent_to) m.add(4, peer_list_value(*not_sent_to));
  return std::move(m).build();
}

std::expected<ClipSendCurrentResult, DecodeError> ClipSendCurrentResult::from_value(Value value) {
  IPC_TRY(auto r, MapReader::from_value(std::move(value)));
  ClipSendCurrentResult c;
  IPC_TRY(c.outcome, take_as_is<ClipSendOutcome>(r, 1, 4));
  IPC_TRY(c.size, take_opt_u32(r, 2));
  IPC_TRY(c.sent_to, take_opt_peer_list(r, 3));
  IPC_TRY(c.not_sent_to, take_opt_peer_list(r, 4));
  const bool with_figures = c.outcome == ClipSendOutcome::Sent || c.outcome == ClipSendOutcome::TooLarge;
  const bool all = c.size && c.sent_to && c.not_sent_to;
  const bool none = !c.size && !c.sent_to && !c.not_sent_to;
  if (with_figures ? !all : !none)
    return std::unexpected(DecodeError::inconsistent("clip.send_current: keys 2 to 4 iff sent or too-large"));
  return c;
}

Value PairingInfo::to_value_at(IpcMinor minor) const {
  MapBuilder m;
  m.add_bytes(1, handle.bytes).add_uint(2, plus_one(role)).add_uint(3, plus_one(state));
  m.add_opt_uint(4, expires_at).add_opt_uint(5, decision_deadline).add_opt_text(6, sas);
  m.add_opt_text(7, remote_fingerprint).add_opt_text(8, remote_name);
  if (minor >= 3 && relay_class) m.add_uint(9, plus_one(*relay_class));
  return std::move(m).build();
}

std::expected<PairingInfo, DecodeError> PairingInfo::from_value(Value value, std::uint64_t key) {
  IPC_TRY(auto r, nested_record(std::move(value), key));
  PairingInfo p;
  IPC_TRY(p.handle.bytes, take_id16(r, 1));
  IPC_TRY(p.role, take_plus_one<PairingRole>(r, 2, 2));
  IPC_TRY(p.state, take_plus_one<PairingState>(r, 3, 5));
  IPC_TRY(p.expires_at, take_opt_u64(r, 4));
  IPC_TRY(p.decision_deadline, take_opt_u64(r, 5));
  IPC_TRY(p.sas, take_opt_text_range(r, 6, kSasLength, kSasLength));
  IPC_TRY(p.remote_fingerprint, take_opt_text(r, 7));
  IPC_TRY(p.remote_name, take_opt_text(r, 8));
  IPC_TRY(p.relay_class, take_lenient_plus_one<PairRelayClass>(r, 9, kPairRelayClassCount));
  return p;
}

}  // namespace weftline_protocol::ipc
