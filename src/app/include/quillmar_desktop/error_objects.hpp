// The JSON objects a command rejects with when it refuses: {"error": <word>} and, for a
// refusal the engine made, its error code's name under "code" (never an empty "code").
#pragma once

#include "quillmar_desktop/autostart.hpp"
#include "quillmar_desktop/engine_bridge/requests.hpp"
#include "quillmar_desktop/seams.hpp"

namespace quillmar_desktop {

using engine_bridge::model::Json;

// The pairing family and peer_set_policy: "notApplicable", "copyUnavailable", "engine"+code.
Json error_object(const engine_bridge::PairingCommandError& e);
// The transfer family and the send flow: "unavailable", "refused"+code, "invalid",
// "disconnected", "local".
Json error_object(const engine_bridge::TransferCommandError& e);
// Peers, names and relays: "unavailable", "refused"+code, "badToken", "disconnected".
Json error_object(const engine_bridge::TrustCommandError& e);
// Settings and clipboard: "unavailable", "notFound", "invalid", "refused"+code, "disconnected".
Json error_object(const engine_bridge::ClipboardCommandError& e);
// "notApplicable", or "failed" with "code", "message" and "unchanged".
Json error_object(const engine_bridge::ResetCommandError& e);
// "notApplicable", or "failed" with the engine's failure record.
Json error_object(const engine_bridge::StartHereError& e);
// "storage" or "opener".
Json error_object(update_notice::NoticeError e);
// "failed" or "needsApproval" (Done is not an error and writes "failed" should it come here).
Json error_object(autostart::Outcome e);
// "invalid", "notPaired", "unavailable" (Done likewise).
Json error_object(send_flow::DefaultTargetOutcome e);
// update_install_apply's only answer.
Json unsupported_error();

}  // namespace quillmar_desktop
