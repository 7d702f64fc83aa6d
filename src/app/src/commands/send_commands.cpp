// Steering the send flow: the default target, cancelling an announced send, picking the
// target of an open choice, and starting the send of the last drop.
#include "commands/arguments.hpp"
#include "commands/bodies.hpp"
#include "quillmar_desktop/error_objects.hpp"
#include "quillmar_desktop/send_flow/flow.hpp"
#include "quillmar_desktop/transfer_ui/send_files.hpp"
#include "quillmar_desktop/transfer_ui/staging.hpp"

namespace quillmar_desktop::commands::bodies {

namespace {

namespace model = engine_bridge::model;
using engine_bridge::TransferCommandError;

// Builds a refusal from the kind alone, with the error's second field left empty.
Answer send_error(TransferCommandError::Kind kind) { return refuse(error_object(TransferCommandError{kind, {}})); }

}  // namespace

// Sets the default target; an absent or null `peerId` is handed on as an empty optional.
awaitable<Answer> default_target_set(Call& c) {
  auto peer_id = c.optional("peerId", read_text);
  if (!peer_id) co_return std::unexpected(std::move(peer_id.error()));
  const auto& send = c.app().send;
  // Starts as the failure and is overwritten only if both the send flow and the bridge exist. A
  // missing state therefore answers with this command's error object, not with the machinery's
  // text as in `send_choose_pick`.
  auto outcome = send_flow::DefaultTargetOutcome::Unavailable;
  if (send && c.app().bridge) {
    auto set = send->set_default_target(c.app(), std::move(*peer_id));
    outcome = co_await std::move(set);
  }
  if (outcome != send_flow::DefaultTargetOutcome::Done) co_return refuse(error_object(outcome));
  co_return null_answer();
}

// Answers null whether or not there was anything to cancel; only a bad `id` is refused.
awaitable<Answer> send_cancel(Call& c) {
  auto id = c.required("id", read_u32);
  if (!id) co_return std::unexpected(std::move(id.error()));
  if (c.app().send) c.app().send->cancel_send(c.app(), *id);
  co_return null_answer();
}

// Sends the files of an open choice to one peer. All checks that can fail without touching the
// choice come first, so the user can pick again after such a refusal.
awaitable<Answer> send_choose_pick(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto send = c.state(c.app().send, "send");
  if (!send) co_return std::unexpected(std::move(send.error()));
  auto id = c.required("id", read_u32);
  if (!id) co_return std::unexpected(std::move(id.error()));
  auto peer_id = c.required("peerId", read_text);
  if (!peer_id) co_return std::unexpected(std::move(peer_id.error()));

  if (!transfer_ui::is_ascii_peer_id(*peer_id)) co_return send_error(TransferCommandError::Kind::Invalid);
  // Judged before the choice is taken, so a peer that cannot take it leaves the choice open.
  if (!send_flow::sendable_peer((*bridge)->snapshot(), *peer_id))
    co_return send_error(TransferCommandError::Kind::Unavailable);
  // Taking the choice removes it from the flow, so from here on a failed send does not bring it
  // back. An id with no open choice is refused as invalid.
  auto choice = (*send)->take_choice(*id);
  if (!choice) co_return send_error(TransferCommandError::Kind::Invalid);
  // The peer id is copied into the one-element list because it is needed again for the record
  // below; the files are moved, as the choice is no longer used.
  auto op = transfer_ui::send_files(**bridge, {*peer_id}, std::move(choice->files), choice->folders);
  auto summary = co_await std::move(op);
  if (!summary) co_return refuse(error_object(summary.error()));
  // Reached only when the send produced a summary, and awaited before answering, so the record is
  // finished by the time the caller sees the result.
  auto record = (*send)->record_last_used(c.app(), *peer_id, summary->sent);
  co_await std::move(record);
  co_return transfer_ui::to_json(*summary);
}

// Both arguments are read before the drop is taken, so a bad `folders` leaves the drop in place.
// Past that point each path answers null, and what happened is told through events or the send
// flow.
awaitable<Answer> send_dropped_start(Call& c) {
  auto drop_id = c.required("dropId", read_u32);
  if (!drop_id) co_return std::unexpected(std::move(drop_id.error()));
  auto folders = c.required("folders", read_u32);
  if (!folders) co_return std::unexpected(std::move(folders.error()));

  const App& app = c.app();
  // Without a staging area there is no drop to take, which is treated just like an unknown id: a
  // quiet null.
  auto drop = app.staging ? app.staging->take_drop(*drop_id) : std::nullopt;
  if (!drop) co_return null_answer();
  // From here on the drop is used up, whatever happens to its files.
  if (!app.bridge || app.bridge->snapshot().phase != model::Phase::Running) co_return null_answer();
  // A drop without files starts no send but still reports an end: with `folders` 2, the emitted
  // summary has its folder count at 2 and its other fields at their defaults.
  if (drop->files.empty()) {
    transfer_ui::SendSummary summary;
    summary.folders = *folders;
    send_flow::emit_send_done(app, summary);
    co_return null_answer();
  }
  const auto& send = app.send;
  // One send at a time: a pending send, an open choice or a running picker turns the drop away. A
  // missing send flow is tested first, since the other tests dereference it, and counts as busy
  // too.
  if (!send || send->has_pending_send() || send->has_choice() || send->picking()) {
    if (app.shell) (void)app.shell->emit("send-busy", "null");
    co_return null_answer();
  }
  auto start = send->start_send(app, std::move(drop->files), std::nullopt, *folders);
  co_await std::move(start);
  co_return null_answer();
}

}  // namespace quillmar_desktop::commands::bodies
