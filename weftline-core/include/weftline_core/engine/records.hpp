// The peer and clipboard records the engine reports to local clients, built from what the
// engine holds: a stored peer row with the session registry, and the clipboard backend's
// capabilities with the conditions. Every text in a record is valid UTF-8 (invalid bytes are
// replaced), since one bad byte would make the whole frame undecodable for the client.
#pragma once

#include <optional>

#include "weftline_core/engine/conditions.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/engine/sessions.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace weftline_core::engine {

using weftline_protocol::ipc::ClipboardMode;
using weftline_protocol::ipc::ClipboardReason;
using weftline_protocol::ipc::ClipboardStatus;
using weftline_protocol::ipc::PeerInfo;

// A stored peer as clients see it; the connection state is asked of the registry only for a
// trusted peer (any other reports offline).
PeerInfo peer_info(const db::dbq::PeerRow& row, const sessions::Sessions& sessions);

// What the clipboard backend can do, as it reports it.
struct ClipboardCapabilities {
  bool apply = false;
  ClipboardMode mode = ClipboardMode::None;
  std::optional<bool> concealed;  // none: unknown
  std::optional<ClipboardReason> reason;
};

// The clipboard backend as the records see it; none when it reports no capabilities.
class ClipboardCapabilitySource {
 public:
  virtual ~ClipboardCapabilitySource() = default;
  virtual std::optional<ClipboardCapabilities> capabilities() const = 0;
};

// `backend` is null when no backend is attached. The capabilities are read once per call.
ClipboardStatus clipboard_status(const ClipboardCapabilitySource* backend, const conditions::Conditions& conditions);

}  // namespace weftline_core::engine
