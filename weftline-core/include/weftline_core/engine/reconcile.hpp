// The transfer records the engine reports to local clients, and the one order of every
// transfer list it reports.
#pragma once

#include <filesystem>
#include <functional>
#include <vector>

#include "weftline_core/engine/kind.hpp"
#include "weftline_core/transfer/model.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"

namespace weftline_core::engine::reconcile {

using weftline_protocol::ipc::TransferInfo;
using weftline_protocol::ipc::TransferState;

// The record's state code of a row state.
TransferState state_code(transfer::model::InState s) noexcept;
TransferState state_code(transfer::model::OutState s) noexcept;

// What the incoming record depends on besides its row.
struct IncomingView {
  EngineKind kind = EngineKind::Native;
  std::filesystem::path incoming_dir;  // Settings::incoming_dir: paths of other kinds are shown below it
};

// The browser host's file-system check: false when the source of an outgoing transfer is gone.
using SourceCheck = std::function<bool(const std::filesystem::path& source)>;

struct OutgoingView {
  EngineKind kind = EngineKind::Native;
  SourceCheck source_available;  // asked in the browser kind only, when set
};

TransferInfo incoming_info_of(const transfer::model::Incoming& row, const IncomingView& view);
TransferInfo outgoing_info_of(const transfer::model::Outgoing& row, const OutgoingView& view);

// Creation time ascending, then incoming before outgoing, then the transfer id byte by byte.
bool list_order(const TransferInfo& a, const TransferInfo& b) noexcept;

// The records of the incoming rows, then the outgoing rows, stably sorted by list_order.
std::vector<TransferInfo> infos(const std::vector<transfer::model::Incoming>& incoming,
                                const std::vector<transfer::model::Outgoing>& outgoing, const IncomingView& in_view,
                                const OutgoingView& out_view);

}  // namespace weftline_core::engine::reconcile
