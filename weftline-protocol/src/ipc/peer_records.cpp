#include "weftline_protocol/ipc/peer_records.hpp"

#include "ipc/record_fields.hpp"

namespace weftline_protocol::ipc {

using namespace detail;
using namespace fields;

namespace {

Value limit_value(const ByteLimit& limit) { return limit ? Value::uint(*limit) : Value::null(); }

// The platform code a receiver at `minor` understands.
std::uint64_t platform_code_at(Platform p, IpcMinor minor) {
  const auto n = code(p);
  if (n > code(Platform::AndroidTv)) return 0;
  if (p == Platform::AndroidTv && minor < 4) return 0;
  return n;
}

constexpr std::uint64_t kTransferStateCount = 13;

}  // namespace

Value PeerPolicy::to_value() const {
  MapBuilder m(6);
  if (accept_mode) m.add_uint(1, plus_one(*accept_mode));
  if (max_file_size) m.add(2, limit_value(*max_file_size));
  if (max_incomplete_bytes) m.add(3, limit_value(*max_incomplete_bytes));
  m.add_opt_uint(4, max_pending_transfers).add_opt_bool(5, clip_send).add_opt_bool(6, clip_receive);
  return std::move(m).build();
}

std::expected<PeerPolicy, DecodeError> PeerPolicy::from_value(Value value, std::uint64_t key) {
  IPC_TRY(auto r, nested_record(std::move(value), key));
  PeerPolicy p;
  IPC_TRY(p.accept_mode, take_opt_plus_one<AcceptMode>(r, 1, 3));
  IPC_TRY(p.max_file_size, take_nullable_u64(r, 2));
  IPC_TRY(p.max_incomplete_bytes, take_nullable_u64(r, 3));
  IPC_TRY(p.max_pending_transfers, take_opt_u32(r, 4));
  IPC_TRY(p.clip_send, take_opt_bool(r, 5));
  IPC_TRY(p.clip_receive, take_opt_bool(r, 6));
  return p;
}

Value PeerInfo::to_value_at(IpcMinor minor) const {
  MapBuilder m(11);
  m.add_text(1, peer_id.text).add_text(2, name).add_uint(3, plus_one(status)).add_text(4, fingerprint);
  m.add_uint(5, paired_at).add_opt_uint(6, last_seen_at).add_uint(7, code(link)).add(8, policy.to_value());
  if (minor >= 1) {
    m.add_opt_text(9, display_name).add_opt_text(10, alias);
    if (platform) m.add_uint(11, platform_code_at(*platform, minor));
  }
  return std::move(m).build();
}

std::expected<PeerInfo, DecodeError> PeerInfo::from_value(Value value, std::uint64_t key) {
  IPC_TRY(auto r, nested_record(std::move(value), key));
  PeerInfo p;
  IPC_TRY(p.peer_id, take_peer_id(r, 1));
  IPC_TRY(p.name, take_text(r, 2));
  IPC_TRY(p.status, take_plus_one<PeerStatus>(r, 3, 3));
  IPC_TRY(p.fingerprint, take_text(r, 4));
  IPC_TRY(p.paired_at, take_u64(r, 5));
  IPC_TRY(p.last_seen_at, take_opt_u64(r, 6));
  IPC_TRY(p.link, take_as_is<LinkState>(r, 7, 4));
  IPC_TRY(p.policy, detail::take_record<PeerPolicy>(r, 8));
  IPC_TRY(p.display_name, take_opt_text(r, 9));
  IPC_TRY(p.alias, take_opt_text(r, 10));
  // Platforms without a code here read as unknown; only a non-integer fails.
  IPC_TRY(auto platform, take_opt_enum_or_zero(r, 11, 1, code(Platform::AndroidTv)));
  if (platform) p.platform = static_cast<Platform>(*platform);
  return p;
}

Value TransferInfo::to_value_at(IpcMinor minor) const {
  MapBuilder m(16);
  m.add_bytes(1, transfer_id.bytes).add_uint(2, plus_one(direction)).add_text(3, peer_id.text);
  m.add_text(4, file_name).add_uint(5, file_size).add_uint(6, offset).add_uint(7, code(state));
  m.add_opt_uint(8, reason).add_opt_text(9, path).add_uint(10, created_at).add_uint(11, updated_at);
  m.add_opt_uint(12, expires_at).add_opt_bool(13, sender_paused).add_opt_bool(14, receiver_paused);
  if (receiver_pause_reason) m.add_uint(15, plus_one(*receiver_pause_reason));
  if (minor >= 1 && sender_pause_reason) m.add_uint(16, plus_one(*sender_pause_reason));
  return std::move(m).build();
}

std::expected<TransferInfo, DecodeError> TransferInfo::from_value(Value value, std::uint64_t key) {
  IPC_TRY(auto r, nested_record(std::move(value), key));
  TransferInfo t;
  IPC_TRY(t.transfer_id.bytes, take_id16(r, 1));
  IPC_TRY(t.direction, take_plus_one<Direction>(r, 2, 2));
  IPC_TRY(t.peer_id, take_peer_id(r, 3));
  IPC_TRY(t.file_name, take_text(r, 4));
  IPC_TRY(t.file_size, take_u64(r, 5));
  IPC_TRY(t.offset, take_u64(r, 6));
  IPC_TRY(t.state, take_as_is<TransferState>(r, 7, kTransferStateCount));
  IPC_TRY(t.reason, take_opt_u32(r, 8));
  IPC_TRY(t.path, take_opt_text(r, 9));
  IPC_TRY(t.created_at, take_u64(r, 10));
  IPC_TRY(t.updated_at, take_u64(r, 11));
  IPC_TRY(t.expires_at, take_opt_u64(r, 12));
  IPC_TRY(t.sender_paused, take_opt_bool(r, 13));
  IPC_TRY(t.receiver_paused, take_opt_bool(r, 14));
  IPC_TRY(t.receiver_pause_reason, take_opt_plus_one<ReceiverPauseReason>(r, 15, 2));
  IPC_TRY(t.sender_pause_reason, take_opt_plus_one<SenderPauseReason>(r, 16, 2));
  return t;
}

}  // namespace weftline_protocol::ipc
