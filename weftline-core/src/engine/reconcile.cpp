#include "weftline_core/engine/reconcile.hpp"

#include <algorithm>

#include "text_util.hpp"

namespace weftline_core::engine::reconcile {

namespace ipc = weftline_protocol::ipc;
using transfer::model::InState;
using transfer::model::OutState;

namespace {

std::uint64_t non_negative(std::int64_t t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

// The fields both directions fill alike.
template <class Row>
TransferInfo common(const Row& row, ipc::Direction direction) {
  TransferInfo info;
  info.transfer_id = ipc::TransferId{row.transfer_id};
  info.direction = direction;
  info.peer_id = ipc::PeerId{detail::lossy_utf8(row.peer_id)};
  info.file_name = detail::lossy_utf8(row.file_name);
  info.file_size = row.file_size;
  info.reason = row.reason_code;
  info.created_at = non_negative(row.created_at);
  info.updated_at = non_negative(row.updated_at);
  info.expires_at = non_negative(row.expires_at);
  return info;
}

// The shown path of a received file outside the native kind: below the incoming folder, or
// only its last component.
std::string shown_path(const std::filesystem::path& final_path, const std::filesystem::path& incoming_dir) {
  const auto rel = final_path.lexically_relative(incoming_dir);
  if (!rel.empty() && *rel.begin() != ".." && !rel.is_absolute() && rel != ".") return detail::lossy_path(rel);
  return detail::lossy_path(final_path.filename());
}

}  // namespace

TransferState state_code(InState s) noexcept {
  switch (s) {
    case InState::PendingAccept: return TransferState::PendingAccept;
    case InState::Receiving: return TransferState::Receiving;
    case InState::Paused: return TransferState::Paused;
    case InState::Verifying: return TransferState::Verifying;
    case InState::Completed: return TransferState::Completed;
    case InState::Cancelled: return TransferState::Cancelled;
    case InState::Failed: return TransferState::Failed;
  }
  return TransferState::Unknown;
}

TransferState state_code(OutState s) noexcept {
  switch (s) {
    case OutState::Hashing: return TransferState::Hashing;
    case OutState::Queued: return TransferState::Queued;
    case OutState::Offered: return TransferState::Offered;
    case OutState::PendingAccept: return TransferState::PendingAccept;
    case OutState::Sending: return TransferState::Sending;
    case OutState::Paused: return TransferState::Paused;
    case OutState::AwaitingVerify: return TransferState::AwaitingVerify;
    case OutState::Completed: return TransferState::Completed;
    case OutState::Cancelled: return TransferState::Cancelled;
    case OutState::Failed: return TransferState::Failed;
  }
  return TransferState::Unknown;
}

TransferInfo incoming_info_of(const transfer::model::Incoming& row, const IncomingView& view) {
  TransferInfo info = common(row, ipc::Direction::Incoming);
  info.offset = row.received_offset;
  info.state = state_code(row.state);
  if (row.state == InState::Completed && row.final_path) {
    info.path = view.kind == EngineKind::Native ? detail::lossy_path(*row.final_path)
                                                : shown_path(*row.final_path, view.incoming_dir);
  }
  info.sender_paused = row.sender_paused;
  info.receiver_paused = row.receiver_pause.has_value();
  if (row.receiver_pause)
    info.receiver_pause_reason = *row.receiver_pause == transfer::model::PauseReason::User
                                     ? ipc::ReceiverPauseReason::User
                                     : ipc::ReceiverPauseReason::Space;
  return info;
}

TransferInfo outgoing_info_of(const transfer::model::Outgoing& row, const OutgoingView& view) {
  TransferInfo info = common(row, ipc::Direction::Outgoing);
  info.offset = row.acked_offset;
  info.state = state_code(row.state);
  info.path = detail::lossy_path(row.source_path);
  info.sender_paused = row.sender_paused;
  info.receiver_paused = row.receiver_paused;
  if (view.kind == EngineKind::Browser) {
    if (row.sender_paused) info.sender_pause_reason = ipc::SenderPauseReason::User;
    if (!transfer::model::is_terminal(row.state) && view.source_available && !view.source_available(row.source_path)) {
      info.sender_paused = true;
      info.sender_pause_reason = ipc::SenderPauseReason::SourceUnavailable;
    }
  }
  return info;
}

bool list_order(const TransferInfo& a, const TransferInfo& b) noexcept {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  if (a.direction != b.direction) return a.direction == ipc::Direction::Incoming;
  return a.transfer_id.bytes < b.transfer_id.bytes;
}

std::vector<TransferInfo> infos(const std::vector<transfer::model::Incoming>& incoming,
                                const std::vector<transfer::model::Outgoing>& outgoing, const IncomingView& in_view,
                                const OutgoingView& out_view) {
  std::vector<TransferInfo> out;
  out.reserve(incoming.size() + outgoing.size());
  for (const auto& row : incoming) out.push_back(incoming_info_of(row, in_view));
  for (const auto& row : outgoing) out.push_back(outgoing_info_of(row, out_view));
  std::stable_sort(out.begin(), out.end(), list_order);
  return out;
}

}  // namespace weftline_core::engine::reconcile
