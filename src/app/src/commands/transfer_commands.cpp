// Reading and steering transfers, the pickers that start sends or stage a destination, and
// showing a received file.
#include "commands/arguments.hpp"
#include "commands/bodies.hpp"
#include "quillmar_desktop/error_objects.hpp"
#include "quillmar_desktop/opener.hpp"
#include "quillmar_desktop/transfer_ui/direction.hpp"
#include "quillmar_desktop/transfer_ui/pickers.hpp"
#include "quillmar_desktop/transfer_ui/send_files.hpp"
#include "quillmar_desktop/transfer_ui/staging.hpp"
#include "weftline_async/blocking.hpp"

namespace quillmar_desktop::commands::bodies {

namespace {

using engine_bridge::TransferCommandError;
namespace transfers = engine_bridge::transfers;

// The limit given to parse_hex for a page cursor.
constexpr std::size_t kMaxCursorBytes = 64;

// Code and message stay empty, so the refusal holds the bare word: Kind::Invalid becomes
// {"error":"invalid"}.
Answer send_error(TransferCommandError::Kind kind) { return refuse(error_object(TransferCommandError{kind, {}})); }
Answer invalid_transfer() { return send_error(TransferCommandError::Kind::Invalid); }
Answer local() { return send_error(TransferCommandError::Kind::Local); }

// The request is taken by value and so lives in this coroutine's frame across the wait. The bridge
// is only a reference and must outlive the reply; callers keep what c.state gave them in their own
// frame until then.
awaitable<engine_bridge::TransferReply> ask(engine_bridge::EngineBridge& bridge, engine_bridge::TransferRequest r) {
  auto op = bridge.transfers(std::move(r));
  co_return co_await std::move(op);
}

// The peer and transfer ids of accept, control and reveal, checked before anything is sent.
struct Target {
  std::string peer_id;
  // Empty when either id is malformed, which makes it the one test a caller needs before using
  // peer_id.
  std::optional<weftline_protocol::ipc::TransferId> transfer_id;
};

// Tells two failures apart. An argument that cannot be read is returned as a Refusal at once; ids
// that are text but malformed give a Target without a transfer_id, so the caller can read its
// remaining arguments before it answers "invalid".
std::expected<Target, Refusal> read_target(Call& c) {
  auto peer_id = c.required("peerId", read_text);
  if (!peer_id) return std::unexpected(std::move(peer_id.error()));
  auto transfer_id = c.required("transferId", read_text);
  if (!transfer_id) return std::unexpected(std::move(transfer_id.error()));
  Target t{std::move(*peer_id), std::nullopt};
  // A bad peer id skips the parsing, so transfer_id stays empty even if the transfer id itself is
  // well formed.
  if (transfer_ui::is_ascii_peer_id(t.peer_id)) t.transfer_id = parse_transfer_id(*transfer_id);
  return t;
}

// The shared body of cancel, pause and resume, which differ only in the action put into the
// Control request. The contents of a successful reply are not looked at: success is answered with
// null.
awaitable<Answer> transfer_action(Call& c, transfers::Action action) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto target = read_target(c);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto direction = c.required("direction", transfer_ui::read_direction);
  if (!direction) co_return std::unexpected(std::move(direction.error()));
  // Tested after the direction is read, so a malformed transferId together with an unreadable
  // direction is answered with the direction's error.
  if (!target->transfer_id) co_return invalid_transfer();
  auto op = ask(**bridge, transfers::Control{std::move(target->peer_id), *target->transfer_id, *direction, action});
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  co_return null_answer();
}

}  // namespace

// All arguments are read before their contents are checked, so an unreadable one is reported ahead
// of a malformed peerId or cursor. Each optional argument has two layers: the outer one holds a
// reading error, the inner one is empty when the argument was left out.
awaitable<Answer> transfer_list(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto direction = c.optional("direction", transfer_ui::read_direction);
  if (!direction) co_return std::unexpected(std::move(direction.error()));
  auto peer_id = c.optional("peerId", read_text);
  if (!peer_id) co_return std::unexpected(std::move(peer_id.error()));
  auto include_terminal = c.required("includeTerminal", read_bool);
  if (!include_terminal) co_return std::unexpected(std::move(include_terminal.error()));
  auto cursor_text = c.optional("cursor", read_text);
  if (!cursor_text) co_return std::unexpected(std::move(cursor_text.error()));

  if (*peer_id && !transfer_ui::is_ascii_peer_id(**peer_id)) co_return invalid_transfer();
  std::optional<std::vector<std::uint8_t>> cursor;
  if (*cursor_text) {
    cursor = parse_hex(**cursor_text, kMaxCursorBytes);
    // A cursor that decodes to no bytes is refused like bad hex. Only an absent cursor reaches the
    // engine as an empty optional.
    if (!cursor || cursor->empty()) co_return invalid_transfer();
  }
  auto op = ask(**bridge, transfers::List{*direction, std::move(*peer_id), *include_terminal, std::move(cursor)});
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  // The reply type is shared by all transfer requests, so the alternative has to be tested.
  // Another kind of answer is reported as "local" instead of being read as a page.
  const auto* page = std::get_if<engine_bridge::TransferPageAnswer>(&*reply);
  if (!page) co_return local();
  Json items = Json::array();
  for (const auto& row : page->rows) items.push_back(transfer_ui::to_json(row));
  Json j = Json::object();
  j["items"] = std::move(items);
  // The key is written even when there is no further page, with null as its value.
  j["next"] = page->next ? Json(*page->next) : Json(nullptr);
  co_return j;
}

awaitable<Answer> transfer_accept(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto staging = c.state(c.app().staging, "staging");
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  auto target = read_target(c);
  if (!target) co_return std::unexpected(std::move(target.error()));
  auto destination_id = c.optional("destination", read_u32);
  if (!destination_id) co_return std::unexpected(std::move(destination_id.error()));
  // Comes before the staged folder is looked at, so a bad id is refused whether or not a
  // destination was named.
  if (!target->transfer_id) co_return invalid_transfer();
  std::optional<std::filesystem::path> destination;
  if (*destination_id) {
    // The folder stays staged: it may serve further offers until a newer choice replaces it.
    auto folder = (*staging)->folder();
    // The id ties the request to one particular choice. If folder 3 was chosen and then folder 4
    // replaced it, a request naming 3 is refused, so the file cannot land in a folder the caller
    // did not mean.
    if (!folder || folder->id != **destination_id) co_return invalid_transfer();
    destination = std::move(folder->path);
  }
  auto op = ask(**bridge, transfers::Accept{std::move(target->peer_id), *target->transfer_id, std::move(destination)});
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  co_return null_answer();
}

awaitable<Answer> transfer_cancel(Call& c) { return transfer_action(c, transfers::Action::Cancel); }
awaitable<Answer> transfer_pause(Call& c) { return transfer_action(c, transfers::Action::Pause); }
awaitable<Answer> transfer_resume(Call& c) { return transfer_action(c, transfers::Action::Resume); }

awaitable<Answer> transfer_choose_files(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto peer_ids = c.required("peerIds", read_texts);
  if (!peer_ids) co_return std::unexpected(std::move(peer_ids.error()));
  // Checked before the picker opens, so nobody chooses files for a request that would then be
  // refused. An empty list passes this test.
  if (!std::ranges::all_of(*peer_ids, [](const std::string& p) { return transfer_ui::is_ascii_peer_id(p); }))
    co_return invalid_transfer();
  auto pick = transfer_ui::pick_files(c.app());
  auto files = co_await std::move(pick);
  auto op = transfer_ui::send_files(**bridge, std::move(*peer_ids), std::move(files), 0);
  auto summary = co_await std::move(op);
  if (!summary) co_return refuse(error_object(summary.error()));
  co_return transfer_ui::to_json(*summary);
}

awaitable<Answer> transfer_choose_folder(Call& c) {
  auto staging = c.state(c.app().staging, "staging");
  if (!staging) co_return std::unexpected(std::move(staging.error()));
  auto pick = transfer_ui::pick_folder(c.app());
  auto chosen = co_await std::move(pick);
  // A picker closed without a choice is not an error. It returns before an id is taken, and the
  // folder staged earlier stays in place.
  if (!chosen) co_return null_answer();
  const auto id = (*staging)->next_id();
  Json j = Json::object();
  j["id"] = id;
  // Must be read before the path is moved into the staging below, which leaves `chosen` without
  // it.
  j["path"] = chosen->native();  // written as UTF-8 with invalid sequences replaced
  (*staging)->set_folder(transfer_ui::StagedFolder{id, std::move(*chosen)});
  co_return j;
}

awaitable<Answer> transfer_default_destination(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto op = ask(**bridge, transfers::DefaultDestination{});
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  const auto* destination = std::get_if<engine_bridge::DestinationAnswer>(&*reply);
  if (!destination) co_return local();
  // An engine without a default destination is a successful answer of null, not an error.
  co_return destination->path ? Json(*destination->path) : null_answer();
}

// Goes in two steps: the engine turns the ids into a path, then the file manager is asked to show
// it. The path comes from the engine and not from the caller, who can name only a transfer.
awaitable<Answer> transfer_reveal(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto target = read_target(c);
  if (!target) co_return std::unexpected(std::move(target.error()));
  if (!target->transfer_id) co_return invalid_transfer();
  auto op = ask(**bridge, transfers::Reveal{std::move(target->peer_id), *target->transfer_id});
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  const auto* file = std::get_if<engine_bridge::PathAnswer>(&*reply);
  if (!file) co_return local();
  std::filesystem::path path(file->path);
  // Showing the file waits on the session bus for up to five seconds, so it runs on the blocking
  // pool and not on this coroutine's thread. The job holds its own copy of the path.
  auto job = weftline_async::spawn_blocking(c.app().blocking, [path] { return transfer_ui::reveal(path); });
  auto shown = co_await std::move(job);
  // The outer layer tells whether the job itself ran, the inner one what reveal returned. A file
  // that is gone comes through the inner one as {"error":"refused","code":"E_NOT_FOUND"}.
  if (!shown) co_return local();
  if (!*shown) co_return refuse(error_object(shown->error()));
  co_return null_answer();
}

}  // namespace quillmar_desktop::commands::bodies
