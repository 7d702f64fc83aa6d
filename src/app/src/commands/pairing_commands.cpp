// Pairing: invite, join, the user's decision on the digits, cancel, copy the link.
#include "commands/arguments.hpp"
#include "commands/bodies.hpp"
#include "quillmar_desktop/error_objects.hpp"

namespace quillmar_desktop::commands::bodies {

namespace {

using engine_bridge::PairingCommandError;
using engine_bridge::PairingReply;
using engine_bridge::PairingRequest;

// The shared answer for a handle that does not parse and for an engine reply of an unexpected
// kind: a default-made pairing error, sent as an error object and not as machinery text.
Answer not_applicable() { return refuse(error_object(PairingCommandError{})); }

// `relayClass` is the one key that may be missing; it is left out, not set to null, when the
// invitation has no class. The other keys are written each time.
Json invitation_json(const engine_bridge::Invitation& inv) {
  Json qr = Json::object();
  qr["size"] = inv.qr.size;
  qr["path"] = inv.qr.path;
  Json j = Json::object();
  j["handle"] = inv.handle;
  j["expiresAt"] = inv.expires_at;
  j["qr"] = std::move(qr);
  j["canCopy"] = inv.can_copy;
  if (inv.relay_class) j["relayClass"] = engine_bridge::model::name(*inv.relay_class);
  return j;
}

// Sends one pairing request; any reply that is not an error answers null.
awaitable<Answer> ask_for_null(Call& c, PairingRequest request) {
  // Looks the bridge up itself, although the callers below have tested it already. Their earlier
  // test makes a missing bridge win over a bad argument; this one yields the pointer that is used
  // and keeps it alive over the wait.
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto op = (*bridge)->pairing(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  co_return null_answer();
}

// The "handle" argument of confirm, cancel and copy: a text, then a handle, or no request.
std::expected<std::optional<weftline_protocol::ipc::PairingHandle>, Refusal> handle_arg(Call& c) {
  // Two levels of failure come back: the outer one is a missing or ill-typed argument and carries
  // a refusal, while an empty optional inside a success means the text was read but is no handle.
  // Callers must test both before dereferencing twice.
  auto text = c.required("handle", read_text);
  if (!text) return std::unexpected(std::move(text.error()));
  return parse_pairing_handle(*text);
}

}  // namespace

// Creates an invitation and answers with its JSON form.
awaitable<Answer> pair_invite(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  // Absent and null both arrive as an empty optional and are passed on as such, so the engine can
  // tell "not stated" from an explicit false.
  auto use_relay = c.optional("useRelay", read_bool);
  if (!use_relay) co_return std::unexpected(std::move(use_relay.error()));
  auto op = (*bridge)->pairing(engine_bridge::pairing::Invite{*use_relay});
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  // The reply can hold several kinds of value, and only an `Invitation` fits here. The pointer
  // refers into `reply`, which stays in this frame until the JSON is built.
  const auto* invitation = std::get_if<engine_bridge::Invitation>(&*reply);
  if (!invitation) co_return not_applicable();
  co_return invitation_json(*invitation);
}

// Joins by a link that is handled as a secret. The command table marks this command with
// `secret_args`, which wipes the parser's copies and the argument text; taking the link out below
// wipes the one left in the object.
awaitable<Answer> pair_join(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto link = c.take_secret_text("uri");
  if (!link) co_return std::unexpected(std::move(link.error()));
  // The holder is moved into the request, so no second copy of the link stays behind in this
  // frame.
  auto op = (*bridge)->pairing(engine_bridge::pairing::Join{std::move(*link)});
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  // For a join the expected kind is a plain text, the handle of the new pairing.
  const auto* handle = std::get_if<std::string>(&*reply);
  if (!handle) co_return not_applicable();
  Json j = Json::object();
  j["handle"] = *handle;
  co_return j;
}

// Types are judged before the handle's content: with an unparsable handle and a missing `accept`,
// the caller gets the text about `accept`, not the error object.
awaitable<Answer> pair_confirm(Call& c) {
  if (auto bridge = c.state(c.app().bridge, "bridge"); !bridge) co_return std::unexpected(std::move(bridge.error()));
  auto handle = handle_arg(c);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  auto accept = c.required("accept", read_bool);
  if (!accept) co_return std::unexpected(std::move(accept.error()));
  // Tested only after `accept` has been read, and needed before `**handle` below, which requires a
  // value.
  if (!*handle) co_return not_applicable();
  auto op = ask_for_null(c, engine_bridge::pairing::Confirm{**handle, *accept});
  co_return co_await std::move(op);
}

// Same steps as confirming, without a decision to read; a handle that does not parse never reaches
// the engine.
awaitable<Answer> pair_cancel(Call& c) {
  if (auto bridge = c.state(c.app().bridge, "bridge"); !bridge) co_return std::unexpected(std::move(bridge.error()));
  auto handle = handle_arg(c);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  if (!*handle) co_return not_applicable();
  auto op = ask_for_null(c, engine_bridge::pairing::Cancel{**handle});
  co_return co_await std::move(op);
}

// Asks the engine to do the copying and answers null, so the link itself is not part of the
// answer.
awaitable<Answer> pair_copy_link(Call& c) {
  if (auto bridge = c.state(c.app().bridge, "bridge"); !bridge) co_return std::unexpected(std::move(bridge.error()));
  auto handle = handle_arg(c);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  if (!*handle) co_return not_applicable();
  auto op = ask_for_null(c, engine_bridge::pairing::CopyLink{**handle});
  co_return co_await std::move(op);
}

// The peer id is passed on as received, with no check of its form here, unlike the pairing handles
// above; judging it is left to the engine's reply.
awaitable<Answer> peer_set_policy(Call& c) {
  if (auto bridge = c.state(c.app().bridge, "bridge"); !bridge) co_return std::unexpected(std::move(bridge.error()));
  auto peer_id = c.required("peerId", read_text);
  if (!peer_id) co_return std::unexpected(std::move(peer_id.error()));
  auto policy = c.required("policy", read_policy_change);
  if (!policy) co_return std::unexpected(std::move(policy.error()));
  auto op = ask_for_null(c, engine_bridge::pairing::SetPolicy{std::move(*peer_id), *policy});
  co_return co_await std::move(op);
}

}  // namespace quillmar_desktop::commands::bodies
