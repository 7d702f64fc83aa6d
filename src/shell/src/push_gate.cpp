/*
 * Counts each event it admits, and turns away only transfer progress, once the outstanding count
 * has reached kLimit.
 */
#include "quillmar_desktop/shell/push_gate.hpp"

#include "quillmar_desktop/engine_bridge/sink.hpp"

namespace quillmar_desktop::shell {

bool PushGate::admit(std::string_view event) noexcept {
  if (event == engine_bridge::event_name::kTransferProgress && outstanding() >= kLimit) return false;
  outstanding_.fetch_add(1, std::memory_order_acq_rel);
  return true;
}

}  // namespace quillmar_desktop::shell
