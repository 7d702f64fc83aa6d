// The engine's run-time settings, the incoming folder picked in a dialog, and one received
// clipboard text.
#include "commands/arguments.hpp"
#include "commands/bodies.hpp"
#include "quillmar_desktop/error_objects.hpp"
#include "quillmar_desktop/transfer_ui/pickers.hpp"
#include "weftline_protocol/utf8.hpp"

namespace quillmar_desktop::commands::bodies {

namespace {

using engine_bridge::ClipboardCommandError;

// Used for a folder path that is not UTF-8, a malformed event id and a reply of an unexpected
// kind.
Answer invalid() { return refuse(error_object(ClipboardCommandError{ClipboardCommandError::Kind::Invalid, {}})); }

bool valid_utf8(std::string_view text) {
  return weftline_protocol::utf8::valid(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

// Sends one settings patch and answers `on_success` unless the engine reports an error. The bridge
// is a plain reference, so the caller must hold its `shared_ptr` until this has been awaited, as
// both callers do.
awaitable<Answer> update(engine_bridge::EngineBridge& bridge, engine_bridge::clipboard::SettingsPatch patch,
                         Json on_success) {
  auto op = bridge.clipboard_settings(engine_bridge::clipboard::SetSettings{std::move(patch)});
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  co_return on_success;
}

}  // namespace

awaitable<Answer> settings_set(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto patch = c.required("patch", read_settings_patch);
  if (!patch) co_return std::unexpected(std::move(patch.error()));
  auto op = update(**bridge, std::move(*patch), null_answer());
  co_return co_await std::move(op);
}

// The bridge is looked up before the dialog opens, so the user is not asked for a folder that
// could not be set.
awaitable<Answer> settings_choose_incoming_dir(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto pick = transfer_ui::pick_folder(c.app());
  auto chosen = co_await std::move(pick);
  // No folder chosen is not an error: the answer is null and the setting stays as it was.
  if (!chosen) co_return null_answer();
  const std::string text = chosen->native();
  // The answer is written as JSON with invalid UTF-8 replaced, so such a path would come back
  // different from the one set. It is refused before the engine sees it.
  if (!valid_utf8(text)) co_return invalid();
  engine_bridge::clipboard::SettingsPatch patch;
  patch.incoming_dir = *chosen;
  // The patch carries the path itself, while the caller gets its text back once the engine has
  // accepted it.
  auto op = update(**bridge, std::move(patch), Json(text));
  co_return co_await std::move(op);
}

// Fetches one clipboard item; without an `eventId`, or with null, the request goes out with no
// event id set.
awaitable<Answer> clipboard_get(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto event_text = c.optional("eventId", read_text);
  if (!event_text) co_return std::unexpected(std::move(event_text.error()));
  engine_bridge::clipboard::Get request;
  if (*event_text) {
    auto bytes = parse_hex(**event_text, 16);
    // Exactly 16 bytes, that is 32 hex digits, are needed: `abcd` gives only 2 bytes and is
    // refused. The copy below relies on this, since it writes as many bytes as were parsed.
    if (!bytes || bytes->size() != 16) co_return invalid();
    request.event_id.emplace();
    std::copy(bytes->begin(), bytes->end(), request.event_id->begin());
  }
  auto op = (*bridge)->clipboard_settings(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  // Two layers again: a null pointer means the reply is of another kind and is refused, while an
  // empty optional inside it means there is no such item and answers null.
  const auto* item = std::get_if<std::optional<engine_bridge::ClipboardItem>>(&*reply);
  if (!item) co_return invalid();
  if (!*item) co_return null_answer();
  Json j = Json::object();
  j["text"] = std::string((*item)->text.view());
  j["peerId"] = (*item)->from;
  j["receivedAt"] = (*item)->received_at;
  co_return j;
}

}  // namespace quillmar_desktop::commands::bodies
