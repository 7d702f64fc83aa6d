/*
 * Carries out transfer, trust, relay provisioning and clipboard requests by calling the engine
 * through its client. The usual path is the same: build a map of numbered parameters, await the
 * call, then turn the result into the reply type of that group. An error from the engine becomes a
 * refusal with its code, while a lost connection and an answer that cannot be read both become
 * Disconnected. Paths given by the user pass through path_text before a message is sent. trust
 * differs from the rest in that it sends its reply itself and returns whether the connection still
 * works.
 */
#include "quillmar_desktop/engine_bridge/performers.hpp"

#include "quillmar_desktop/engine_bridge/conversions.hpp"
#include "weftline_protocol/utf8.hpp"

namespace quillmar_desktop::engine_bridge::perform {

namespace {

namespace asio = boost::asio;
using weftline_core::ipc::client::Method;
using weftline_protocol::cbor::Value;
using weftline_protocol::error::ErrorCode;
using weftline_protocol::ipc::MapEntries;

// Null means that the error did not come from the engine, which the three translators below report
// as Disconnected. The pointer leads into e and is valid only as long as e is.
const RpcError::Engine* engine_code(const RpcError& e) { return std::get_if<RpcError::Engine>(&e.kind); }

// The path's bytes as text, or none when they are not valid UTF-8: a replaced name could name
// another existing file or folder, so such a path is refused rather than converted.
std::optional<std::string> path_text(const std::filesystem::path& path) {
  const auto& bytes = path.native();
  if (!weftline_protocol::utf8::valid(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()))
    return std::nullopt;
  return bytes;
}

// Reply cannot be deduced from the argument and is named at each call; the error type is deduced.
// std::unexpected marks the value as the error side of the reply.
template <class Reply, class E>
Reply fail(E e) {
  return Reply(std::unexpected(std::move(e)));
}

TransferReply invalid_transfer() { return fail<TransferReply>(TransferCommandError{TransferCommandError::Kind::Invalid, {}}); }

}  // namespace

// This fills the code with error_code_name, where the two translators below use error_code_text.
// The message is empty when the engine sent none.
TransferCommandError transfer_error(const RpcError& e) {
  // The engine's text says which file it refused and why ("not a readable regular file"), which
  // the code alone does not.
  if (const auto* engine = engine_code(e))
    return TransferCommandError{TransferCommandError::Kind::Refused, model::error_code_name(engine->code),
                                engine->message.value_or("")};
  return TransferCommandError{TransferCommandError::Kind::Disconnected, {}};
}

TrustCommandError trust_error(const RpcError& e) {
  if (const auto* engine = engine_code(e))
    return TrustCommandError{TrustCommandError::Kind::Refused, model::error_code_text(engine->code)};
  return TrustCommandError{TrustCommandError::Kind::Disconnected, {}};
}

// NotFound gets a kind of its own, so a caller can tell a missing item from a refusal without
// comparing code text. The engine's code is a plain number, hence the cast.
ClipboardCommandError clipboard_error(const RpcError& e) {
  if (const auto* engine = engine_code(e)) {
    if (engine->code == static_cast<std::uint32_t>(ErrorCode::NotFound))
      return ClipboardCommandError{ClipboardCommandError::Kind::NotFound, {}};
    return ClipboardCommandError{ClipboardCommandError::Kind::Refused, model::error_code_text(engine->code)};
  }
  return ClipboardCommandError{ClipboardCommandError::Kind::Disconnected, {}};
}

// The request is owned by the coroutine, so its strings can be moved out and pointers into it
// survive each co_await. client is a reference and must outlive the call.
asio::awaitable<TransferReply> transfers(Client& client, TransferRequest request) {
  if (auto* list = std::get_if<transfers::List>(&request)) {
    // One request fetches one page of at most kTransferPageLimit rows. The cursor from the request
    // is passed on, and the engine's next cursor goes back as hex; next stays unset when the
    // engine gives none.
    weftline_core::ipc::client::TransferFilter filter;
    filter.direction = list->direction;
    filter.peer_id = std::move(list->peer_id);
    filter.include_terminal = list->include_terminal;
    filter.limit = kTransferPageLimit;
    filter.cursor = std::move(list->cursor);
    auto call = client.transfer_list(std::move(filter));
    auto page = co_await std::move(call);
    if (!page) co_return fail<TransferReply>(transfer_error(page.error()));
    TransferPageAnswer answer;
    for (const auto& t : page->transfers) answer.rows.push_back(model::transfer_row(t));
    if (page->next_cursor) answer.next = model::hex(*page->next_cursor);
    co_return TransferAnswer{std::move(answer)};
  }
  if (auto* send = std::get_if<transfers::Send>(&request)) {
    auto path = path_text(send->path);
    if (!path) co_return invalid_transfer();
    MapEntries params;
    params.push_back({1, Value::text(std::move(send->peer_id))});
    params.push_back({2, Value::text(std::move(*path))});
    auto call = client.call_with_result(Method::TransferSend, std::move(params));
    auto answer = co_await std::move(call);
    if (!answer) co_return fail<TransferReply>(transfer_error(answer.error()));
    const auto* map = answer->as_map();
    // The answer must hold a 16-byte id under key 1 to count as a started transfer. The id itself
    // is not passed on; without it the reply is Disconnected, even though the engine did answer.
    bool has_id = false;
    if (map)
      for (const auto& e : *map)
        if (e.key == 1 && e.value.as_bytes() && e.value.as_bytes()->size() == 16) has_id = true;
    if (!has_id) co_return fail<TransferReply>(TransferCommandError{TransferCommandError::Kind::Disconnected, {}});
    co_return TransferAnswer{};
  }
  if (auto* accept = std::get_if<transfers::Accept>(&request)) {
    MapEntries params;
    params.push_back({1, Value::bytes(std::span<const std::uint8_t>(accept->transfer_id.bytes))});
    params.push_back({2, Value::text(std::move(accept->peer_id))});
    // With no destination, key 3 is left out. A destination that is not valid UTF-8 ends the
    // request here, before the engine hears of it.
    if (accept->destination) {
      auto path = path_text(*accept->destination);
      if (!path) co_return invalid_transfer();
      params.push_back({3, Value::text(std::move(*path))});
    }
    auto call = client.call(Method::TransferAccept, std::move(params));
    auto answer = co_await std::move(call);
    if (!answer) co_return fail<TransferReply>(transfer_error(answer.error()));
    co_return TransferAnswer{};
  }
  if (auto* control = std::get_if<transfers::Control>(&request)) {
    // Whatever is neither Cancel nor Pause becomes a resume, so a new Action value needs its own
    // arm here.
    const Method method = control->action == transfers::Action::Cancel  ? Method::TransferCancel
                          : control->action == transfers::Action::Pause ? Method::TransferPause
                                                                        : Method::TransferResume;
    auto call = client.call(method, weftline_core::ipc::client::transfer_ref(control->transfer_id, control->peer_id,
                                                                             control->direction));
    auto answer = co_await std::move(call);
    if (!answer) co_return fail<TransferReply>(transfer_error(answer.error()));
    co_return TransferAnswer{};
  }
  // Nothing is opened here: the record is fetched and its path returned. The direction is fixed to
  // Incoming because the request does not carry one.
  if (auto* reveal = std::get_if<transfers::Reveal>(&request)) {
    auto call = client.call_with_result(
        Method::TransferGet,
        weftline_core::ipc::client::transfer_ref(reveal->transfer_id, reveal->peer_id, ipc::Direction::Incoming));
    auto answer = co_await std::move(call);
    if (!answer) co_return fail<TransferReply>(transfer_error(answer.error()));
    auto record = ipc::TransferInfo::from_value(std::move(*answer), 0);
    if (!record) co_return fail<TransferReply>(TransferCommandError{TransferCommandError::Kind::Disconnected, {}});
    // This test must come before the path is read, since the next return dereferences it and
    // relies on has_path being true only when a path is set. The code is written by hand so that
    // the reply looks like a refusal by the engine.
    if (!model::transfer_row(*record).has_path)
      co_return fail<TransferReply>(TransferCommandError{TransferCommandError::Kind::Refused, "E_NOT_FOUND"});
    co_return TransferAnswer{PathAnswer{*record->path}};
  }
  // What remains is the question for the default destination. It reads setting 5, the number under
  // which SetSettings stores incoming_dir, so the two must stay the same. The path stays unset
  // when the entry is missing or is not text.
  auto call = client.settings_get(std::vector<std::uint16_t>{5});
  auto entries = co_await std::move(call);
  if (!entries) co_return fail<TransferReply>(transfer_error(entries.error()));
  DestinationAnswer destination;
  for (const auto& e : *entries)
    if (e.id == 5 && e.value.is_text()) destination.path = e.value.as_text();
  co_return TransferAnswer{std::move(destination)};
}

// The returned bool is false in one case only: a new display name was accepted, but the status
// call after it failed. A failed first call is reported through the reply and still returns true.
asio::awaitable<bool> trust(Client& client, const BridgeContext& ctx, TrustRequest request, ReplyTo<TrustReply>& reply) {
  MapEntries params;
  // PeerRename is the starting value, so the rename branch does not set the method. Each other
  // branch has to, or its parameters would go out as a rename.
  Method method = Method::PeerRename;
  bool display_name = false;
  if (auto* rename = std::get_if<trust::Rename>(&request)) {
    params.push_back({1, Value::text(std::move(rename->peer_id))});
    params.push_back({2, Value::text(std::move(rename->alias))});
  } else if (auto* revoke = std::get_if<trust::Revoke>(&request)) {
    method = Method::PeerRevoke;
    params.push_back({1, Value::text(std::move(revoke->peer_id))});
  } else if (auto* name = std::get_if<trust::SetDisplayName>(&request)) {
    method = Method::DisplayNameSet;
    display_name = true;
    params.push_back({1, Value::text(std::move(name->name))});
  } else if (auto* add = std::get_if<trust::RelayAdd>(&request)) {
    method = Method::RelayAdd;
    params.push_back({1, Value::text(std::move(add->url))});
    // The token goes out in the message only; the holder wipes our copy when the request goes.
    params.push_back({2, Value::bytes(std::span<const std::uint8_t>(add->token.data(), add->token.size()))});
    params.push_back({3, Value::boolean(add->shared)});
  } else {
    method = Method::RelayRemove;
    params.push_back({1, Value::text(std::move(std::get<trust::RelayRemove>(request).url))});
  }
  auto call = client.call(method, std::move(params));
  auto answer = co_await std::move(call);
  if (!answer) {
    (void)reply.send(std::unexpected(trust_error(answer.error())));
    co_return true;
  }
  bool connected = true;
  // A new display name also changes what the snapshot says about this device, so the status is
  // read again and applied. The new state goes to the sink before the reply is sent. If the status
  // call fails, the reply is still a success, because the engine has already taken the name.
  if (display_name) {
    auto status_call = client.status();
    auto status = co_await std::move(status_call);
    if (status) {
      auto clone = ctx.snapshot->change([&](model::EngineSnapshot& s) { model::apply_status(s, *status); });
      ctx.sink->state(clone);
    } else {
      connected = false;
    }
  }
  (void)reply.send(TrustReply{});
  co_return connected;
}

// url and client are references, and an asio awaitable does not start running until it is awaited,
// so both must still exist at that point.
asio::awaitable<ProvisionReply> relay_provision(Client& client, const std::string& url) {
  MapEntries params;
  params.push_back({1, Value::text(url)});
  auto call = client.call_with_result(Method::RelayProvision, std::move(params));
  auto answer = co_await std::move(call);
  if (!answer) co_return fail<ProvisionReply>(trust_error(answer.error()));
  auto result = ipc::RelayProvisionResult::from_value(std::move(*answer));
  if (!result) co_return fail<ProvisionReply>(TrustCommandError{TrustCommandError::Kind::Disconnected, {}});
  ProvisionAnswer out;
  out.outcome = result->outcome;
  // collect_records works on lists, so the single relay is wrapped in one and the first result
  // taken. front() relies on one record in giving at least one out.
  if (result->relay) out.relay = model::collect_records({*result->relay}).front();
  co_return out;
}

// Unlike transfers, this takes the request by reference: the caller must keep it alive until the
// coroutine ends. SendCurrent moves the target ids out of it, so it cannot be sent a second time.
asio::awaitable<ClipboardReply> clipboard(Client& client, ClipboardRequest& request) {
  using weftline_protocol::settings::SettingChange;
  using weftline_protocol::settings::SettingValue;
  if (auto* get = std::get_if<clipboard::Get>(&request)) {
    MapEntries params;
    // Without an event id the map stays empty and the message names no particular item.
    if (get->event_id) params.push_back({1, Value::bytes(std::span<const std::uint8_t>(*get->event_id))});
    auto call = client.call_with_result(Method::ClipGet, std::move(params));
    auto answer = co_await std::move(call);
    if (!answer) co_return fail<ClipboardReply>(clipboard_error(answer.error()));
    auto* map = answer->as_map();
    if (!map) co_return fail<ClipboardReply>(ClipboardCommandError{ClipboardCommandError::Kind::Disconnected, {}});
    ClipboardItem item;
    bool has_text = false;
    bool bad = false;
    // Each value is wiped once it has been looked at, also those under keys not used here. The
    // text is moved into its own holder first. A malformed id is only noted in bad, because
    // returning from inside the loop would leave the later values unwiped.
    for (auto& e : *map) {
      if (e.key == 1 && e.value.as_text()) {
        item.text = weftline_protocol::secret::SecretString(std::move(*e.value.as_text()));
        has_text = true;
      } else if (e.key == 2 && e.value.as_text()) {
        item.from = *e.value.as_text();
      } else if (e.key == 3 && e.value.as_unsigned()) {
        item.received_at = *e.value.as_unsigned();
      } else if (e.key == 4) {
        const auto* id = e.value.as_bytes();
        // An id of the wrong length spoils the whole answer, while a missing id is accepted and
        // leaves event_id as it was.
        if (!id || id->size() != 16) {
          bad = true;
        } else {
          item.event_id = model::hex(*id);
        }
      }
      e.value.wipe();
    }
    if (bad) co_return fail<ClipboardReply>(ClipboardCommandError{ClipboardCommandError::Kind::Disconnected, {}});
    // An answer without text is a success with no item, not an error. A text that is present but
    // empty still sets has_text and is returned as an item.
    if (!has_text) co_return ClipboardAnswer{std::optional<ClipboardItem>{}};
    co_return ClipboardAnswer{std::optional<ClipboardItem>(std::move(item))};
  }
  if (auto* set = std::get_if<clipboard::SetSettings>(&request)) {
    const auto& p = set->patch;
    // Only the fields set in the patch are sent, so the others are not mentioned to the engine.
    // The numbers are setting ids and must agree with the other places that read them: 1 in the
    // toggle below, 5 in the destination query of transfers.
    std::vector<SettingChange> changes;
    if (p.clipboard_sync) changes.push_back({1, SettingValue::Bool(*p.clipboard_sync)});
    if (p.max_clipboard_size) changes.push_back({2, SettingValue::Int(*p.max_clipboard_size)});
    if (p.show_source_device) changes.push_back({3, SettingValue::Bool(*p.show_source_device)});
    if (p.deliver_latest_on_reconnect) changes.push_back({4, SettingValue::Bool(*p.deliver_latest_on_reconnect)});
    if (p.min_free_space_margin) changes.push_back({6, SettingValue::Int(*p.min_free_space_margin)});
    // A path that cannot be sent as text rejects the whole patch. Nothing has gone out yet, so the
    // other changes in it are not applied either.
    if (p.incoming_dir) {
      auto text = path_text(*p.incoming_dir);
      if (!text) co_return fail<ClipboardReply>(ClipboardCommandError{ClipboardCommandError::Kind::Invalid, {}});
      changes.push_back({5, SettingValue::Text(std::move(*text))});
    }
    // An empty patch is answered as Invalid without a call to the engine.
    if (changes.empty()) co_return fail<ClipboardReply>(ClipboardCommandError{ClipboardCommandError::Kind::Invalid, {}});
    auto call = client.settings_set(std::move(changes));
    auto done = co_await std::move(call);
    if (!done) co_return fail<ClipboardReply>(clipboard_error(done.error()));
    co_return ClipboardAnswer{};
  }
  // The request carries no value, so the current one is read from the engine first and its
  // opposite written: a stored true leads to a false being sent.
  if (std::holds_alternative<clipboard::ToggleClipboardSync>(request)) {
    auto get_call = client.settings_get(std::vector<std::uint16_t>{1});
    auto entries = co_await std::move(get_call);
    if (!entries) co_return fail<ClipboardReply>(clipboard_error(entries.error()));
    std::optional<bool> current;
    for (const auto& e : *entries)
      if (e.id == 1 && e.value.is_bool()) current = e.value.as_bool();
    // If setting 1 is missing or not a bool there is nothing to invert, so the toggle stops
    // without writing instead of assuming a default.
    if (!current) co_return fail<ClipboardReply>(ClipboardCommandError{ClipboardCommandError::Kind::Invalid, {}});
    auto set_call = client.settings_set({SettingChange{1, SettingValue::Bool(!*current)}});
    auto done = co_await std::move(set_call);
    if (!done) co_return fail<ClipboardReply>(clipboard_error(done.error()));
    co_return ClipboardAnswer{};
  }
  auto& send = std::get<clipboard::SendCurrent>(request);
  std::vector<Value> targets;
  for (auto& id : send.targets) targets.push_back(Value::text(std::move(id)));
  MapEntries params;
  // The array goes out under key 1 even when the request names no targets.
  params.push_back({1, Value::array(std::move(targets))});
  auto call = client.call_with_result(Method::ClipSendCurrent, std::move(params));
  auto answer = co_await std::move(call);
  if (!answer) co_return fail<ClipboardReply>(clipboard_error(answer.error()));
  auto result = ipc::ClipSendCurrentResult::from_value(std::move(*answer));
  if (!result) co_return fail<ClipboardReply>(ClipboardCommandError{ClipboardCommandError::Kind::Disconnected, {}});
  SendCurrentAnswer out;
  out.outcome = static_cast<std::uint8_t>(result->outcome);
  out.size = result->size;
  // Either list may be absent from the result; it is then left empty, which the check below treats
  // the same as a list with no entries.
  if (result->sent_to)
    for (const auto& id : *result->sent_to) out.sent_to.push_back(id.text);
  if (result->not_sent_to)
    for (const auto& id : *result->not_sent_to) out.not_sent_to.push_back(id.text);
  // An outcome of Sent is kept only if at least one device is listed as having received the item.
  // With sent_to empty and two ids in not_sent_to the number becomes 2; with both lists empty it
  // becomes 4. Both lists must be filled before this runs.
  if (result->outcome == ipc::ClipSendOutcome::Sent && out.sent_to.empty())
    out.outcome = out.not_sent_to.empty() ? 4 : 2;
  co_return ClipboardAnswer{std::move(out)};
}

}  // namespace quillmar_desktop::engine_bridge::perform
