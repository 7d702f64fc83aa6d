// What this device knows of its peers and relays, and its own name.
#include <array>

#include "commands/arguments.hpp"
#include "commands/bodies.hpp"
#include "quillmar_desktop/context/context.hpp"
#include "quillmar_desktop/error_objects.hpp"

namespace quillmar_desktop::commands::bodies {

namespace {

using engine_bridge::TrustCommandError;

// Sends one trust request and reduces a successful reply to null. It looks up the bridge itself,
// so callers pass only the call and the request, which is held by value across the wait.
awaitable<Answer> ask(Call& c, engine_bridge::TrustRequest request) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto op = (*bridge)->trust(std::move(request));
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  co_return null_answer();
}

// The enum's numeric value is the index, so the names must stay in the enum's order: value 1 gives
// "rateLimited". The remainder keeps the index inside the array.
std::string_view outcome_name(weftline_protocol::ipc::ProvisionOutcome o) {
  static constexpr std::array<std::string_view, 8> kNames{"registered", "rateLimited", "issuanceOff", "unreachable",
                                                          "tlsFailure", "overloaded",  "unsupported", "busy"};
  return kNames[static_cast<std::size_t>(o) % kNames.size()];
}

}  // namespace

awaitable<Answer> peer_rename(Call& c) {
  // Only a test, since ask looks the bridge up again. It comes first so that a missing bridge is
  // reported ahead of a bad argument.
  if (auto bridge = c.state(c.app().bridge, "bridge"); !bridge) co_return std::unexpected(std::move(bridge.error()));
  auto peer_id = c.required("peerId", read_text);
  if (!peer_id) co_return std::unexpected(std::move(peer_id.error()));
  auto alias = c.required("alias", read_text);
  if (!alias) co_return std::unexpected(std::move(alias.error()));
  auto op = ask(c, engine_bridge::trust::Rename{std::move(*peer_id), std::move(*alias)});
  co_return co_await std::move(op);
}

awaitable<Answer> peer_revoke(Call& c) {
  if (auto bridge = c.state(c.app().bridge, "bridge"); !bridge) co_return std::unexpected(std::move(bridge.error()));
  auto peer_id = c.required("peerId", read_text);
  if (!peer_id) co_return std::unexpected(std::move(peer_id.error()));
  auto op = ask(c, engine_bridge::trust::Revoke{std::move(*peer_id)});
  co_return co_await std::move(op);
}

awaitable<Answer> set_display_name(Call& c) {
  if (auto bridge = c.state(c.app().bridge, "bridge"); !bridge) co_return std::unexpected(std::move(bridge.error()));
  // Only the type is checked here; the text goes to the engine as it was given, and a refusal
  // comes back through ask.
  auto name = c.required("name", read_text);
  if (!name) co_return std::unexpected(std::move(name.error()));
  auto op = ask(c, engine_bridge::trust::SetDisplayName{std::move(*name)});
  co_return co_await std::move(op);
}

awaitable<Answer> relay_add(Call& c) {
  if (auto bridge = c.state(c.app().bridge, "bridge"); !bridge) co_return std::unexpected(std::move(bridge.error()));
  auto url = c.required("url", read_text);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // The typed token lives only in this self-wiping holder until the reply has come.
  auto token_text = c.take_secret_text("token");
  if (!token_text) co_return std::unexpected(std::move(token_text.error()));
  auto shared = c.required("shared", read_bool);
  if (!shared) co_return std::unexpected(std::move(shared.error()));
  // Decoded only after `shared` has been read, so an unreadable flag is reported ahead of a bad
  // token.
  auto token = decode_token(token_text->view());
  // A token that does not decode never reaches the engine; the answer is {"error":"badToken"}.
  if (!token) co_return refuse(error_object(TrustCommandError{TrustCommandError::Kind::BadToken, {}}));
  auto op = ask(c, engine_bridge::trust::RelayAdd{std::move(*url), std::move(*token), *shared});
  // Kept in a local and not returned directly, because the typed text has to be dropped between
  // the reply and the return.
  auto answer = co_await std::move(op);
  token_text->drop();
  co_return answer;
}

awaitable<Answer> relay_remove(Call& c) {
  if (auto bridge = c.state(c.app().bridge, "bridge"); !bridge) co_return std::unexpected(std::move(bridge.error()));
  auto url = c.required("url", read_text);
  if (!url) co_return std::unexpected(std::move(url.error()));
  auto op = ask(c, engine_bridge::trust::RelayRemove{std::move(*url)});
  co_return co_await std::move(op);
}

// Talks to the bridge directly instead of through ask, which would throw away the outcome this
// command has to answer with.
awaitable<Answer> relay_provision(Call& c) {
  auto bridge = c.state(c.app().bridge, "bridge");
  if (!bridge) co_return std::unexpected(std::move(bridge.error()));
  auto url = c.required("url", read_text);
  if (!url) co_return std::unexpected(std::move(url.error()));
  // Only the built-in relay issues tokens: byte for byte, no trailing "/", no case folding.
  if (*url != context::built_in_relay_url)
    co_return refuse(error_object(TrustCommandError{TrustCommandError::Kind::Refused, "E_IPC_INVALID_PARAMS"}));
  auto op = (*bridge)->relay_provision(std::move(*url));
  auto reply = co_await std::move(op);
  if (!reply) co_return refuse(error_object(reply.error()));
  // Any outcome the engine reports is a successful answer, so "unreachable" or "busy" arrives as a
  // plain string. Error objects are left for a request that failed or was refused beforehand.
  co_return Json(outcome_name(reply->outcome));
}

}  // namespace quillmar_desktop::commands::bodies
