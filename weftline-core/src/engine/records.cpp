/*
 * Turns stored peer rows and the clipboard backend's answer into the status structs of the
 * engine's API. Both builders read live state on each call, the link state from the sessions and
 * the failure flag from the conditions, and keep nothing between calls.
 */
#include "weftline_core/engine/records.hpp"

#include <algorithm>

#include "detail/text_util.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_protocol/text.hpp"

namespace weftline_core::engine {

namespace ipc = weftline_protocol::ipc;

namespace {

// Valid UTF-8 in NFC: invalid bytes become U+FFFD first.
std::string clean_name(std::string_view text) { return weftline_protocol::text::nfc(detail::lossy_utf8(text)); }

std::uint64_t non_negative(std::int64_t t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

}  // namespace

PeerInfo peer_info(const db::dbq::PeerRow& row, const sessions::Sessions& sessions) {
  PeerInfo info;
  info.peer_id = ipc::PeerId{detail::lossy_utf8(row.peer_id)};
  info.display_name = clean_name(row.display_name);
  if (row.alias) info.alias = clean_name(*row.alias);
  info.name = info.alias ? *info.alias : *info.display_name;
  info.status = static_cast<ipc::PeerStatus>(row.status);
  info.fingerprint = weftline_crypto::identity::fingerprint(row.static_public);
  info.paired_at = non_negative(row.paired_at);
  // A negative time leaves `last_seen_at` unset, while `paired_at` above turns a negative value
  // into 0.
  if (row.last_seen_at && *row.last_seen_at >= 0) info.last_seen_at = static_cast<std::uint64_t>(*row.last_seen_at);
  // The sessions are asked for trusted peers only; a peer with another status is reported offline
  // whatever they hold.
  info.link = row.status == db::dbq::PeerStatus::Trusted ? sessions.state(row.peer_id) : ipc::LinkState::Offline;
  info.policy = row.policy;
  // A stored number above 7 becomes Unknown instead of an enum value out of range; no stored
  // number leaves the field unset.
  if (row.platform) info.platform = *row.platform <= 7 ? static_cast<ipc::Platform>(*row.platform) : ipc::Platform::Unknown;
  return info;
}

ClipboardStatus clipboard_status(const ClipboardCapabilitySource* backend, const conditions::Conditions& conditions) {
  const auto caps = backend ? backend->capabilities() : std::nullopt;
  if (!caps) return ClipboardStatus{ClipboardMode::None, false, ClipboardReason::NoBackend, std::nullopt};
  if (conditions.is_active(conditions::Condition::ClipboardBackendFailed))
    return ClipboardStatus{ClipboardMode::None, false, ClipboardReason::BackendError, caps->concealed};
  ClipboardStatus status{caps->mode, caps->apply, std::nullopt, caps->concealed};
  // A reason is given unless the backend can apply and has a mode: `apply` with mode None still
  // gets one, NoSession if the backend names none.
  if (!(caps->apply && caps->mode != ClipboardMode::None)) status.reason = caps->reason.value_or(ClipboardReason::NoSession);
  return status;
}

}  // namespace weftline_core::engine
