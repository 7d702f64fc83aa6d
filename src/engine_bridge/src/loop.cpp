/*
 * Serves one live engine connection, embedded or attached. request_loop subscribes to events,
 * loads the full state into the snapshot, then handles one thing at a time: a request, an event or
 * a due status refresh. Events are folded into the snapshot and reported; requests are passed to
 * the performers and answered. It returns when the application leaves, when a reset has been
 * confirmed or when the connection is lost, and the host acts on that outcome. The relay list, the
 * reset confirmation, the kept invitation and the refresh time live in Loop and last as long as
 * this connection.
 */
#include "quillmar_desktop/engine_bridge/loop.hpp"

#include "quillmar_desktop/engine_bridge/pairing.hpp"
#include "quillmar_desktop/engine_bridge/performers.hpp"
#include "quillmar_desktop/engine_bridge/recovery.hpp"
#include "weftline_async/select.hpp"
#include "weftline_core/engine/engine.hpp"
#include "weftline_log/log.hpp"

namespace quillmar_desktop::engine_bridge {

namespace {

namespace asio = boost::asio;
using weftline_core::ipc::client::Client;
using weftline_core::ipc::client::Method;
using weftline_core::ipc::client::RpcError;
using weftline_protocol::cbor::Value;
using Bundle = model::RefreshBundle;

// Takes the value by copy or move so that the records can be moved out of it. One unreadable
// record fails the whole list; no partial list is returned.
template <class T>
std::expected<std::vector<T>, std::string> read_array(Value value, std::string_view not_array) {
  auto* items = value.as_array();
  if (!items) return std::unexpected(std::string(not_array));
  std::vector<T> out;
  out.reserve(items->size());
  for (auto& item : *items) {
    auto record = T::from_value(std::move(item), 0);
    if (!record) return std::unexpected(record.error().message());
    out.push_back(std::move(*record));
  }
  return out;
}

// One page of the peer list: its records and the next cursor.
std::expected<std::pair<std::vector<ipc::PeerInfo>, std::optional<std::vector<std::uint8_t>>>, std::string> read_peer_page(
    Value value) {
  auto* map = value.as_map();
  if (!map) return std::unexpected(std::string("peer list is not a map"));
  std::vector<ipc::PeerInfo> peers;
  std::optional<std::vector<std::uint8_t>> next;
  // Unknown keys are skipped. Without key 1 the page is empty, and without key 2 there is no
  // cursor, which marks the last page.
  for (auto& e : *map) {
    if (e.key == 1) {
      auto items = read_array<ipc::PeerInfo>(std::move(e.value), "peer list items are not an array");
      if (!items) return std::unexpected(items.error());
      peers = std::move(*items);
    } else if (e.key == 2) {
      auto* bytes = e.value.as_bytes();
      if (!bytes) return std::unexpected(std::string("peer list cursor is not a byte string"));
      next = std::move(*bytes);
    }
  }
  return std::pair{std::move(peers), std::move(next)};
}

std::string text_of(const RpcError& e) { return e.message(); }

}  // namespace

// Reads everything the snapshot needs, one call after another. The first failure ends it with the
// error text, so the caller gets a complete bundle or none.
asio::awaitable<std::expected<Bundle, std::string>> collect_refresh(Client& client) {
  Bundle b;
  b.engine_version = client.engine_info().engine_version;

  auto status_call = client.status();
  auto status = co_await std::move(status_call);
  if (!status) co_return std::unexpected(text_of(status.error()));
  b.status = std::move(*status);

  std::optional<std::vector<std::uint8_t>> cursor;
  for (;;) {
    weftline_protocol::ipc::MapEntries params;
    // The first page is asked for without a cursor. Moving the cursor out is fine because it is
    // assigned again from the page just read; an empty one ends the loop.
    if (cursor) params.push_back({11, Value::bytes(std::move(*cursor))});
    auto page_call = client.call_with_result(Method::PeerList, std::move(params));
    auto page = co_await std::move(page_call);
    if (!page) co_return std::unexpected(text_of(page.error()));
    auto read = read_peer_page(std::move(*page));
    if (!read) co_return std::unexpected(read.error());
    for (auto& p : read->first) b.peers.push_back(std::move(p));
    cursor = std::move(read->second);
    if (!cursor) break;
  }

  auto relay_call = client.call_with_result(Method::RelayList, {});
  auto relays = co_await std::move(relay_call);
  if (!relays) co_return std::unexpected(text_of(relays.error()));
  auto relay_records = read_array<ipc::RelayInfo>(std::move(*relays), "relay list is not an array");
  if (!relay_records) co_return std::unexpected(relay_records.error());
  b.relays = std::move(*relay_records);

  auto pair_call = client.call_with_result(Method::PairList, {});
  auto pairs = co_await std::move(pair_call);
  if (!pairs) co_return std::unexpected(text_of(pairs.error()));
  auto pair_records = read_array<ipc::PairingInfo>(std::move(*pairs), "pair list is not an array");
  if (!pair_records) co_return std::unexpected(pair_records.error());
  b.pairings = std::move(*pair_records);

  std::optional<std::vector<std::uint8_t>> transfer_cursor;
  for (;;) {
    weftline_core::ipc::client::TransferFilter filter;
    // Asks for incoming transfers and keeps those in PendingAccept, the same test that
    // fold_transfer uses, so loaded offers and later events agree on what is pending.
    filter.direction = ipc::Direction::Incoming;
    filter.cursor = std::move(transfer_cursor);
    auto list_call = client.transfer_list(std::move(filter));
    auto page = co_await std::move(list_call);
    if (!page) co_return std::unexpected(text_of(page.error()));
    for (const auto& t : page->transfers)
      if (t.state == ipc::TransferState::PendingAccept)
        b.pending_offers.push_back(model::PendingOffer{t.peer_id.text, t.file_name, t.transfer_id, t.file_size});
    // A page may hold no pending offer and still have a successor, so only the cursor decides when
    // to stop.
    transfer_cursor = std::move(page->next_cursor);
    if (!transfer_cursor) break;
  }

  auto settings_call = client.settings_get(std::nullopt);
  auto settings = co_await std::move(settings_call);
  if (!settings) co_return std::unexpected(text_of(settings.error()));
  b.settings = std::move(*settings);
  co_return b;
}

namespace {

// The loop's state between requests.
struct Loop {
  // The environment, client and event receiver are borrowed from the caller of request_loop and
  // must outlive this object.
  const LoopEnv& env;
  Client& client;
  weftline_core::ipc::client::EventReceiver& events;
  // The full relay records. The snapshot holds only what is derived from them, so fold_relay needs
  // this list to apply a single change.
  std::vector<ipc::RelayInfo> relays;
  // When the next status refresh is due; empty when none is planned.
  std::optional<weftline_async::Clock::time_point> refresh_at;
  // What a Reset must match: the keep_identity value that was previewed and the confirmation that
  // came with it.
  struct CachedPreview {
    bool keep_identity;
    weftline_core::reset::ResetConfirmation confirmation;
  };
  std::optional<CachedPreview> preview;
  std::optional<pairing::KeptInvitation> kept;

  // The kept link goes (wiped) once someone is joining its invitation or the pairing ended.
  void drop_kept_link(const fold::Effects& fx) {
    if (!kept) return;
    const auto handle = model::hex(kept->handle.bytes);
    bool joining = false;
    // The event itself has to be checked, because the fold has already removed an ended pairing
    // from the snapshot and the search below would miss it.
    if (fx.pairing_ended && fx.pairing_ended->handle == kept->handle) joining = true;
    env.ctx.snapshot->read([&](const model::EngineSnapshot& s) {
      for (const auto& p : s.pairings)
        if (p.handle == handle && p.state > ipc::PairingState::Waiting) joining = true;
      return 0;
    });
    if (joining) kept.reset();
  }

  void note_refresh() {
    // Only the first event sets the time, so a burst leads to one refresh and a steady stream
    // cannot put it off. With a delay of 200 ms, events at 0 and 150 ms give one refresh at 200
    // ms.
    if (!refresh_at) refresh_at = env.clock->now() + env.limits.status_delay;
  }

  // Returns false when the call fails, which request_loop treats as a lost connection.
  asio::awaitable<bool> status_refresh() {
    auto call = client.status();
    auto status = co_await std::move(call);
    if (!status) co_return false;
    auto clone = env.ctx.snapshot->change([&](model::EngineSnapshot& s) { model::apply_status(s, *status); });
    env.ctx.sink->state(clone);
    co_return true;
  }

  asio::awaitable<void> on_event(ipc::IpcEvent event) {
    fold::Folder folder{*env.ctx.snapshot, *env.ctx.log, *env.ctx.sink, relays, env.limits.fold};
    auto fx = folder.fold(event);
    // A finished pairing may have changed what a reset would affect, so the confirmation given
    // before it no longer counts; a Reset is then refused until there is a new preview.
    if (fx.discard_preview) preview.reset();
    drop_kept_link(fx);
    std::optional<ipc::PeerInfo> new_peer;
    // Only a successful pairing that names its peer has a record to fetch. This is done between
    // fold and report so that the report can include the peer.
    if (fx.pairing_ended && fx.pairing_ended->success && fx.pairing_ended->peer_id) {
      weftline_protocol::ipc::MapEntries params;
      params.push_back({1, Value::text(fx.pairing_ended->peer_id->text)});
      auto call = client.call_with_result(Method::PeerGet, std::move(params));
      auto got = co_await std::move(call);
      // A failed call or an unreadable record is not an error here: the pairing is still reported,
      // just without peer details.
      if (got) {
        auto record = ipc::PeerInfo::from_value(std::move(*got), 0);
        if (record) new_peer = std::move(*record);
      }
    }
    folder.report(event, fx, new_peer, weftline_core::engine::now_ms());
    if (fx.status_refresh) note_refresh();
  }

  // Performs one request; an outcome when it ends the loop.
  asio::awaitable<std::optional<LoopOutcome>> on_request(BridgeRequest request) {
    // An engine is connected, so there is nothing to retry.
    if (std::holds_alternative<request::Retry>(request)) co_return std::nullopt;
    if (auto* shutdown = std::get_if<request::Shutdown>(&request)) {
      LoopOutcome out;
      out.kind = LoopOutcome::Kind::Exit;
      // The reply is not answered here but handed to the host, which sends it after the connection
      // has been shut down.
      out.exit_reply = std::move(shutdown->reply);
      co_return out;
    }
    if (auto* ask = std::get_if<request::ResetPreview>(&request)) {
      // Asking for a new preview cancels the old one at once, even if the new one is refused or
      // fails.
      preview.reset();
      // An attached daemon's device is not reset from here. Keeping the identity is refused too
      // while an engine runs; the host's failed phase is where that choice is accepted.
      if (!env.embedded || ask->keep_identity) {
        (void)ask->reply.send(std::unexpected(ResetCommandError{}));
        co_return std::nullopt;
      }
      auto job = recovery::preview(env.env, ask->keep_identity, env.blocking_pool);
      auto answer = co_await std::move(job);
      if (answer && answer->refusal == std::nullopt)
        preview = CachedPreview{ask->keep_identity, answer->confirmation};
      (void)ask->reply.send(std::move(answer));
      co_return std::nullopt;
    }
    if (auto* reset = std::get_if<request::Reset>(&request)) {
      // The confirmation is used up by this attempt even if the check below refuses it, so every
      // Reset needs a preview of its own.
      auto cached = std::move(preview);
      preview.reset();
      if (!cached || !env.embedded || cached->keep_identity != reset->keep_identity) {
        (void)reset->reply.send(std::unexpected(ResetCommandError{}));
        co_return std::nullopt;
      }
      // The reset is not carried out here because the engine is still running. The loop ends and
      // passes on the confirmation and the reply; serve_embedded stops the engine first and then
      // resets.
      LoopOutcome out;
      out.kind = LoopOutcome::Kind::ResetRequested;
      out.confirmation = std::move(cached->confirmation);
      out.keep_identity = reset->keep_identity;
      out.reset_reply = std::move(reset->reply);
      co_return out;
    }
    if (auto* t = std::get_if<request::Transfers>(&request)) {
      auto perform = perform::transfers(client, std::move(t->request));
      auto reply = co_await std::move(perform);
      (void)t->reply.send(std::move(reply));
      co_return std::nullopt;
    }
    if (auto* t = std::get_if<request::Trust>(&request)) {
      // Unlike the other performers, this one gets the reply itself and returns whether the
      // connection is still up. False ends the loop with the same default outcome as a lost
      // connection.
      auto perform = perform::trust(client, env.ctx, std::move(t->request), t->reply);
      const bool connected = co_await std::move(perform);
      if (!connected) co_return LoopOutcome{};
      co_return std::nullopt;
    }
    if (auto* r = std::get_if<request::RelayProvision>(&request)) {
      auto perform = perform::relay_provision(client, r->url);
      auto reply = co_await std::move(perform);
      (void)r->reply.send(std::move(reply));
      co_return std::nullopt;
    }
    if (auto* c = std::get_if<request::Clipboard>(&request)) {
      // A tray send whose caller has given up is dropped unsent.
      if (std::holds_alternative<clipboard::SendCurrent>(c->request) && c->reply.is_closed()) co_return std::nullopt;
      auto perform = perform::clipboard(client, c->request);
      auto reply = co_await std::move(perform);
      (void)c->reply.send(std::move(reply));
      co_return std::nullopt;
    }
    if (auto* p = std::get_if<request::Pairing>(&request)) {
      // The kept invitation is passed along so that pairing requests can work with it across
      // calls; drop_kept_link clears it later. The engine is handed over only when it runs in this
      // app.
      auto perform = pairing::handle_request(std::move(p->request), client, kept, env.embedded ? env.engine : std::nullopt);
      auto reply = co_await std::move(perform);
      (void)p->reply.send(std::move(reply));
      co_return std::nullopt;
    }
    answer_unavailable(request);  // StartHere: an engine is already connected
    co_return std::nullopt;
  }
};

}  // namespace

asio::awaitable<LoopOutcome> request_loop(const LoopEnv& env, Client& client,
                                          weftline_core::ipc::client::EventReceiver& events,
                                          weftline_async::Receiver<BridgeRequest>& requests) {
  Loop loop{env, client, events, {}, std::nullopt, std::nullopt, std::nullopt};
  // The default outcome, returned wherever the connection has to be given up.
  LoopOutcome lost;

  {
    // Subscribing comes before reading the state. A change made while the lists are being read
    // then also arrives as an event; the other way round it could fall between the two and be
    // missed.
    std::vector<Value> kinds;
    for (const auto k : kSubscribedKinds) kinds.push_back(Value::uint(k));
    weftline_protocol::ipc::MapEntries params;
    params.push_back({1, Value::array(std::move(kinds))});
    auto subscribe = client.call(Method::EventsSubscribe, std::move(params));
    auto subscribed = co_await std::move(subscribe);
    if (!subscribed) co_return lost;
  }
  {
    auto collect = collect_refresh(client);
    auto bundle = co_await std::move(collect);
    if (!bundle) {
      weftline_log::warn(kLogTarget, "the engine's state could not be read", {{"error", bundle.error()}});
      co_return lost;
    }
    // Events change this list one relay at a time, so it has to start from the same records that
    // fill the snapshot.
    loop.relays = bundle->relays;
    update_cache(*env.ctx.snapshot, *env.ctx.sink, *bundle);
    // Runs after each successful load, so also after a reconnect: transfer rows from the earlier
    // connection must not remain.
    env.ctx.sink->transfers_reset();
  }

  for (;;) {
    std::optional<BridgeRequest> request;
    std::optional<ipc::IpcEvent> event;
    bool events_closed = false;
    bool requests_closed = false;
    bool due = false;
    // The deadline takes part in the wait only while a refresh is planned, hence the two forms. In
    // both, result 0 is a request and 1 is an event, and an empty result means that the channel
    // has closed.
    if (loop.refresh_at) {
      auto wait = weftline_async::select(weftline_async::on_recv(requests), weftline_core::ipc::client::on_event(events),
                                         weftline_async::on_deadline(*env.clock, *loop.refresh_at));
      auto r = co_await std::move(wait);
      if (r.index() == 0) {
        request = std::move(std::get<0>(r));
        requests_closed = !request;
      } else if (r.index() == 1) {
        event = std::move(std::get<1>(r));
        events_closed = !event;
      } else {
        due = true;
      }
    } else {
      auto wait =
          weftline_async::select(weftline_async::on_recv(requests), weftline_core::ipc::client::on_event(events));
      auto r = co_await std::move(wait);
      if (r.index() == 0) {
        request = std::move(std::get<0>(r));
        requests_closed = !request;
      } else {
        event = std::move(std::get<1>(r));
        events_closed = !event;
      }
    }

    // Nobody can send requests any more, so the application is leaving; there is no reply to carry
    // along.
    if (requests_closed) {
      LoopOutcome out;
      out.kind = LoopOutcome::Kind::Exit;
      co_return out;
    }
    // The event stream ends with the connection, so the loop gives up and lets the host decide
    // what comes next.
    if (events_closed) co_return lost;
    if (due) {
      // Cleared before the call; otherwise the passed deadline would fire again on each round.
      // Later events can then plan a new refresh.
      loop.refresh_at.reset();
      auto refresh = loop.status_refresh();
      const bool ok = co_await std::move(refresh);
      if (!ok) co_return lost;
      continue;
    }
    if (event) {
      auto fold_it = loop.on_event(std::move(*event));
      co_await std::move(fold_it);
      continue;
    }
    // The request is finished before the next event or request is taken, so on_request and
    // on_event do not overlap and Loop needs no locking.
    auto perform = loop.on_request(std::move(*request));
    auto ended = co_await std::move(perform);
    if (ended) co_return std::move(*ended);
  }
}

}  // namespace quillmar_desktop::engine_bridge
