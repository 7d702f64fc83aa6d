// The clipboard methods: send a client's text to the peers, fetch the latest received item,
// and send what the system clipboard holds now. Every clipboard text is wiped when dropped.
#include "clipboard/digest.hpp"
#include "handlers.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_core/clipboard/engine.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace weftline_core::engine::api {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;
namespace fields = weftline_protocol::fields;
namespace clip = weftline_core::clipboard;
using weftline_protocol::cbor::Value;
using weftline_protocol::secret::SecretString;
using namespace handlers;

namespace {

// A text taken from a parameter map: held in a wiping holder from here on.
SecretString secret_of(std::string& text) {
  SecretString out{std::string_view(text)};
  // The holder above copies from a view, so the wipe has to come second. Afterwards the caller's
  // string no longer carries the text, and the holder is the copy to pass on.
  weftline_protocol::secret::wipe(text);
  return out;
}

std::vector<pipc::PeerId> peer_ids(std::vector<std::string> ids) {
  std::vector<pipc::PeerId> out;
  out.reserve(ids.size());
  for (auto& id : ids) out.push_back(pipc::PeerId{std::move(id)});
  return out;
}

// Keeps an absent list apart from a present one: no list becomes nullopt, while a present list
// stays a filter even if it has no entries.
clip::PeerFilter filter_of(std::optional<std::vector<pipc::PeerId>> peers) {
  if (!peers) return std::nullopt;
  std::vector<std::string> ids;
  ids.reserve(peers->size());
  for (auto& p : *peers) ids.push_back(std::move(p.text));
  return ids;
}

// Originates an item on the blocking pool under the clipboard lock. A lock found poisoned
// and a job that never completed are both a storage failure.
asio::awaitable<std::expected<clip::ClipboardItem, ApiError>> originate(const clip::ClipboardEngine& engine,
                                                                        SecretString text) {
  // The engine comes in by reference and this coroutine does not run until it is awaited, so the
  // caller must keep its handle alive until then. The lambda is mutable because it moves the text
  // out to originate_text, which leaves nothing for a second run.
  auto job = weftline_async::spawn_blocking(engine.inner()->pool, [in = engine.inner(), t = std::move(text)]() mutable {
    return clip::originate_text(in->lock, std::move(t));
  });
  auto made = co_await std::move(job);
  // The result has two layers. The outer one fails when the job did not complete, and then there
  // is no clipboard error to convert. The inner one is originate_text's own error, which the
  // conversion at the end of this file maps, for example, from TooLarge to LimitExceeded.
  if (!made) co_return std::unexpected(ApiError(ErrorCode::StorageFailure));
  if (!*made) co_return std::unexpected(ApiError::from(made->error()));
  co_return std::move(**made);
}

pipc::ClipSendCurrentResult result(pipc::ClipSendOutcome outcome, std::uint64_t size, std::vector<std::string> sent,
                                   std::vector<std::string> too_large) {
  pipc::ClipSendCurrentResult r;
  r.outcome = outcome;
  r.size = clip::notice_len(size);
  r.sent_to = peer_ids(std::move(sent));
  r.not_sent_to = peer_ids(std::move(too_large));
  return r;
}

// For outcomes that carry no size and no peers: the record's other fields keep their defaults, and
// the client still gets an answer instead of a refusal.
Outcome outcome_only(pipc::ClipSendOutcome outcome) {
  pipc::ClipSendCurrentResult r;
  r.outcome = outcome;
  return answer(r.to_value());
}

}  // namespace

asio::awaitable<Outcome> handlers::clip_send(ApiSession& s, Params p) {
  const auto engine = s.inner()->clipboard ? s.inner()->clipboard->handle() : std::nullopt;
  // An engine without a clipboard answers as if the method did not exist, before any parameter is
  // read.
  if (!engine) co_return refuse(ApiError::unknown_method());
  auto raw = fields::take_text(p, 1);
  if (!raw) co_return refuse(ApiError::from(raw.error()));
  // Moved into the holder before the peer list is checked, so a refusal over a bad list or
  // disabled sync already drops the text from the wiping holder.
  SecretString text = secret_of(*raw);
  auto peers = fields::take_opt_text_list(p, 2, kPeerIdLen);
  // Leaving out key 2 is valid and passes nullopt on to send_item. A list that is present but
  // empty is refused, so it cannot be mistaken for the omitted one.
  if (!peers || (*peers && (*peers)->empty())) co_return refuse(ApiError::schema());
  // Checked before originate, so no item is created while sync is off.
  if (!engine->inner()->runtime->clipboard_sync.load()) co_return refuse(ApiError::from(clip::ClipboardError::sync_off()));
  auto made = originate(*engine, std::move(text));
  auto item = co_await std::move(made);
  if (!item) co_return refuse(std::move(item.error()));
  auto sending = engine->send_item(std::move(*item), std::move(*peers), true);
  auto sent = co_await std::move(sending);
  if (!sent) co_return refuse(ApiError::from(sent.error()));
  co_return no_result();
}

asio::awaitable<Outcome> handlers::clip_get(ApiSession& s, Params p) {
  const auto engine = s.inner()->clipboard ? s.inner()->clipboard->handle() : std::nullopt;
  if (!engine) co_return refuse(ApiError::unknown_method());
  const auto minor = s.minor();
  std::optional<fields::Id16> wanted;
  // Sessions at minor 0 do not have the id parameter. For them wanted stays empty and the latest
  // item is returned whatever its id.
  if (minor >= 1) {
    auto id = fields::take_opt_id16(p, 1);
    if (!id) co_return refuse(ApiError::from(id.error()));
    wanted = *id;
  }
  auto last = engine->get();
  // With a wanted id, holding no item counts as a mismatch, just as a different id does. Without
  // one, holding no item is no error, and the answer is an empty map. The verdict is stored first
  // so that the id can be wiped before either way out.
  const bool mismatch = wanted && (!last || last->id != *wanted);
  if (wanted) weftline_protocol::secret::wipe_memory(wanted->data(), wanted->size());
  if (mismatch) co_return refuse(ApiError::not_found());
  std::vector<weftline_protocol::cbor::Entry> entries;
  if (last) {
    entries.push_back({1, Value::text(std::string(last->text.view()))});
    entries.push_back({2, Value::text(last->from)});
    // Clamped before the cast to unsigned: a time of -5 would otherwise go out as
    // 18446744073709551611.
    entries.push_back({3, Value::uint(last->received_at < 0 ? 0 : static_cast<std::uint64_t>(last->received_at))});
    if (minor >= 1) entries.push_back({4, Value::bytes(std::span<const std::uint8_t>(last->id))});
  }
  co_return answer(Value::map(std::move(entries)));
}

asio::awaitable<Outcome> handlers::clip_send_current(ApiSession& s, Params p) {
  const auto& inner = s.inner();
  const auto engine = inner->clipboard ? inner->clipboard->handle() : std::nullopt;
  if (!engine) co_return refuse(ApiError::unknown_method());
  auto peers = pipc::clip_send_current_peers(p.release());
  if (!peers) co_return refuse(ApiError::from(peers.error()));
  const auto& runtime = *engine->inner()->runtime;
  if (!runtime.clipboard_sync.load()) co_return refuse(ApiError::from(clip::ClipboardError::sync_off()));
  const auto status = inner->clipboard_status();
  const auto backend = engine->inner()->backend;
  // Having no usable backend is an outcome the client can show, so it is answered as Unavailable
  // and not refused. The status check also stops a read from a backend that has already reported
  // an error.
  if (!backend || status.mode == pipc::ClipboardMode::None || status.reason == pipc::ClipboardReason::BackendError)
    co_return outcome_only(pipc::ClipSendOutcome::Unavailable);
  // The read runs on the pool, so a slow system clipboard does not hold up this coroutine's
  // executor. The lambda captures its own copy of the backend handle.
  auto job = weftline_async::spawn_blocking(engine->inner()->pool, [backend] { return clip::read_now(*backend); });
  auto read = co_await std::move(job);
  if (!read) co_return refuse(ApiError(ErrorCode::StorageFailure));
  // Sync can be switched off while the read is waiting on the pool, so the flag is loaded again
  // before the content is used.
  if (!runtime.clipboard_sync.load()) co_return refuse(ApiError::from(clip::ClipboardError::sync_off()));
  auto only = filter_of(std::move(*peers));
  // Oversized content never becomes an item. The peers that would have been eligible are reported
  // as not sent to, in both the notice and the answer. The event must copy too_large before the
  // answer moves it away. This branch also consumes the filter, which works because it returns
  // before fan_out needs it.
  if (auto size = read->oversize()) {
    auto eligible = engine->eligible_peers(std::move(only));
    auto too_large = co_await std::move(eligible);
    engine->notice(clip::ClipboardEvent(clip::event::Sent{clip::notice_len(*size), {}, too_large}));
    co_return answer(result(pipc::ClipSendOutcome::TooLarge, *size, {}, std::move(too_large)).to_value());
  }
  auto* text = read->text();
  if (text == nullptr) co_return outcome_only(pipc::ClipSendOutcome::NothingToSend);
  // Content whose digest equals the one pending in the engine is not originated again; the client
  // is told there is nothing to send.
  if (engine->pending_equals(clip::digest_of(text->view()))) co_return outcome_only(pipc::ClipSendOutcome::NothingToSend);
  // Taken now because the next line moves the text away, and the answer still needs its length.
  const std::uint64_t size = text->size();
  auto made = originate(*engine, std::move(*text));
  auto item = co_await std::move(made);
  if (!item) co_return refuse(std::move(item.error()));
  auto fanned = engine->fan_out(std::move(*item), std::move(only), true);
  auto report = co_await std::move(fanned);
  if (!report) co_return refuse(ApiError::from(report.error()));
  // TooLarge needs both an empty sent list and at least one peer in too_large. If A was too large
  // and B received the item, the outcome is Sent with A listed under not_sent_to. If both lists
  // are empty, the outcome is still Sent.
  const auto outcome = !report->sent.empty() || report->too_large.empty() ? pipc::ClipSendOutcome::Sent
                                                                          : pipc::ClipSendOutcome::TooLarge;
  co_return answer(result(outcome, size, std::move(report->sent), std::move(report->too_large)).to_value());
}

}  // namespace weftline_core::engine::api

// The engine's conversion of the clipboard's errors into the API's error.
namespace weftline_core::ipc {

ApiError ApiError::from(const clipboard::ClipboardError& e) {
  switch (e.kind()) {
    case clipboard::ClipboardError::Kind::TooLarge:
      return ApiError(ErrorCode::LimitExceeded);
    case clipboard::ClipboardError::Kind::SyncOff:
      return ApiError(ErrorCode::PolicyDenied);
    case clipboard::ClipboardError::Kind::State:
      break;
  }
  // Reached by the State kind, which wraps an error from the state layer. The dereference relies
  // on that kind carrying one; the wrapped error then goes through its own conversion.
  return from(*e.state());
}

}  // namespace weftline_core::ipc
