// The engine pumps.
#include "weftline_core/engine/pump.hpp"

#include "weftline_async/task.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_log/log.hpp"

namespace weftline_core::engine::pump {

namespace asio = boost::asio;
using conditions::Condition;
namespace pipc = weftline_protocol::ipc;

namespace {

// Joins several lambdas into one callable, so std::visit picks the handler by the event's type.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Clang 16 (the fuzz build) lacks aggregate deduction.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

// Starts the discovery refresh as its own task, so the hub pump does not wait for it as the
// store-note pump does.
void spawn_refresh(const std::shared_ptr<Inner>& inner) {
  // Detached: nothing keeps the handle.
  (void)weftline_async::spawn(inner->runtime, Inner::refresh_discovery(inner));
}

// One hub event: the immediate reaction, then the hand-overs, each awaited. Neither engine
// may await a reply of the hub here, or a full event queue would wait on itself.
asio::awaitable<void> on_hub_event(std::shared_ptr<Inner> inner, seams::AppEvent ev) {
  if (auto* up = std::get_if<seams::event::SessionUp>(&ev)) {
    // The session table is updated before the peer is published and before the engines hear of the
    // session, so what they look up there already includes it.
    inner->sessions.up(up->peer, up->session, up->relayed);
    Inner::spawn_publish_peer(inner, up->peer);
    co_await inner->clipboard->on_hub_event(ev);
    // The pointer refers into the event, which the clipboard engine is handed first, so the
    // transfer engine gets a fresh event built from a copy of the session data.
    auto handing = inner->transfers->on_hub_event(seams::AppEvent(*up));
    co_await std::move(handing);
  } else if (auto* down = std::get_if<seams::event::SessionDown>(&ev)) {
    inner->sessions.down(down->peer, down->session);
    Inner::spawn_publish_peer(inner, down->peer);
    // A dial task that had nothing to try sleeps until woken, and a session the peer opened
    // did not wake it: now this device may have to reach the peer itself.
    inner->wake_dialer(down->peer);
    co_await inner->clipboard->on_hub_event(ev);
    auto handing = inner->transfers->on_hub_event(seams::AppEvent(*down));
    co_await std::move(handing);
    // Runs only when another session to the peer is still live, and after both engines have
    // handled the loss of this one.
    if (down->other_live) inner->hub->resync(down->peer);
  } else if (auto* failed = std::get_if<seams::event::AttemptFailed>(&ev)) {
    weftline_log::debug(kTarget, "connection attempt ended: " + std::string(seams::name_of(failed->cause)));
    // The failed attempt may leave the dial task asleep, so it is woken to decide on its next try.
    inner->wake_dialer(failed->peer);
  } else if (auto* in = std::get_if<seams::event::Inbound>(&ev)) {
    // Clipboard items go to the clipboard engine alone and other frames to the transfer engine
    // alone. The type is read before the event is moved away.
    if (in->message.frame_type() == kClipboardItemFrame) {
      co_await inner->clipboard->on_hub_event(ev);
    } else {
      auto handing = inner->transfers->on_hub_event(std::move(ev));
      co_await std::move(handing);
    }
  } else if (auto* pe = std::get_if<seams::event::PeerError>(&ev)) {
    weftline_log::debug(kTarget, "peer reported error " + std::to_string(pe->code));
  } else if (auto* w = std::get_if<seams::event::Warning>(&ev)) {
    weftline_log::warn(kTarget, "session warning: " + seams::debug_text(w->warning));
  } else if (auto* refused = std::get_if<seams::event::RefusedByPeer>(&ev)) {
    weftline_log::warn(kTarget, "a peer refused this device; it must be paired again");
    // The dialer, the published peer state and discovery are all brought up to date, since the
    // refusal affects each of them.
    inner->wake_dialer(refused->peer);
    Inner::spawn_publish_peer(inner, refused->peer);
    spawn_refresh(inner);
  } else if (std::holds_alternative<seams::event::UnknownInitiator>(ev)) {
    weftline_log::debug(kTarget, "refused an unknown initiator");
  } else {
    // This branch takes whatever alternative is left, so a new event type without a branch of its
    // own would be logged with this text.
    weftline_log::warn(kTarget, "a peer supplied a relay with a different host");
  }
}

db::dbq::SocketAddress to_stored(const asio::ip::udp::endpoint& ep) {
  db::dbq::SocketAddress a;
  a.port = ep.port();
  const auto ip = ep.address();
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
  } else {
    const auto v6 = ip.to_v6();
    const auto b = v6.to_bytes();
    std::copy(b.begin(), b.end(), a.ip.begin());
    a.v6 = true;
    // A link-local IPv6 address is ambiguous without its scope, which names the interface it
    // belongs to.
    a.scope_id = static_cast<std::uint32_t>(v6.scope_id());
  }
  return a;
}

// The job owns its peer and addresses, so it does not depend on the event that they came from
// while it runs on the pool.
struct ReplaceMdnsJob {
  std::string peer;
  std::vector<db::dbq::SocketAddress> addrs;
  db::StateResult<void> operator()(db::StateDb& db) const { return db::dbq::replace_mdns_addresses(db, peer, addrs); }
};
struct ClearMdnsJob {
  std::string peer;
  db::StateResult<void> operator()(db::StateDb& db) const { return db::dbq::clear_mdns_addresses(db, peer); }
};

// A sighting replaces the peer's stored mDNS addresses as a whole instead of adding to them, and a
// departure clears them.
asio::awaitable<void> on_discovery_event(std::shared_ptr<Inner> inner, seams::DiscoveryEvent ev) {
  if (auto* seen = std::get_if<seams::discovery_event::Seen>(&ev)) {
    std::vector<db::dbq::SocketAddress> addrs;
    addrs.reserve(seen->addrs.size());
    for (const auto& ep : seen->addrs) addrs.push_back(to_stored(ep));
    auto job = db::dbq::run_job(inner->pool, inner->db, ReplaceMdnsJob{seen->peer, std::move(addrs)});
    auto done = co_await std::move(job);
    // The dialer is woken only after the addresses are stored; woken earlier, or after a failed
    // write, it could find nothing new to try.
    if (done) inner->wake_dialer(seen->peer);
  } else {
    auto& gone = std::get<seams::discovery_event::Gone>(ev);
    // The result is ignored and no dialer is woken, because losing addresses gives it no new way
    // to reach the peer.
    auto job = db::dbq::run_job(inner->pool, inner->db, ClearMdnsJob{gone.peer});
    (void)co_await std::move(job);
  }
}

// The monitor task keeps its own share of the clock it sleeps on.
asio::awaitable<void> monitor(weftline_async::Clock::duration interval, netmon::SharedInterfaces interfaces,
                              weftline_async::Sender<std::monostate> changes,
                              std::shared_ptr<weftline_async::Clock> clock, asio::any_io_executor pool) {
  co_await netmon::run(interval, std::move(interfaces), std::move(changes), *clock, std::move(pool));
}

// Ties a spawned task to a scope, so that it does not run on after the coroutine that started it
// has ended.
struct AbortOnExit {
  weftline_async::TaskHandle<void> task;
  ~AbortOnExit() {
    // An empty handle has no task to abort, hence the check.
    if (task.valid()) task.abort();
  }
};

// Tells transfer data frames, which may be batched, from the other events, which are handled one
// by one.
bool is_chunk(const seams::AppEvent& ev) {
  const auto* in = std::get_if<seams::event::Inbound>(&ev);
  return in != nullptr && in->message.frame_type() == weftline_protocol::message::kTransferDataType;
}

}  // namespace

// Data chunks already waiting behind one go with it, up to `kChunkBatch`, in their order; the
// first other event ends the batch and is handled after it.
asio::awaitable<void> run(std::shared_ptr<Inner> inner, weftline_async::Receiver<seams::AppEvent> events) {
  // Holds the event that ended a batch. It is taken up before the channel is read again, which
  // keeps the arrival order.
  std::optional<seams::AppEvent> held;
  for (;;) {
    std::optional<seams::AppEvent> ev = std::move(held);
    // A moved-from optional still counts as filled, so without this reset the loop would handle an
    // emptied event again and not get back to the channel.
    held.reset();
    if (!ev) ev = co_await events.recv();
    // An empty receive means the channel is closed and drained, which ends the pump.
    if (!ev) co_return;
    if (!is_chunk(*ev)) {
      co_await on_hub_event(inner, std::move(*ev));
      continue;
    }
    std::vector<seams::AppEvent> chunks;
    chunks.push_back(std::move(*ev));
    // Only chunks already queued are taken, so a lone chunk is not delayed. With two chunks and
    // then a session loss waiting, the batch holds two and the loss goes to the next round. A full
    // batch stops before another event is taken.
    while (chunks.size() < kChunkBatch) {
      auto next = events.try_recv();
      if (!next) break;
      if (!is_chunk(*next)) {
        held = std::move(*next);
        break;
      }
      chunks.push_back(std::move(*next));
    }
    // Awaiting the hand-over keeps later events behind this batch and lets a slow transfer engine
    // hold the pump back.
    auto handing = inner->transfers->on_chunks(std::move(chunks));
    co_await std::move(handing);
  }
}

asio::awaitable<void> transfer_events(std::shared_ptr<Inner> inner,
                                      weftline_async::Receiver<seams::TransferEvent> events) {
  namespace event = transfer::model::event;
  while (auto ev = co_await events.recv()) {
    // Only this device's own storage raises the alarm: a 302 that the peer reported is its disk's.
    // Received data that reached this device's disk shows its writing works again.
    if (auto* f = std::get_if<event::Failed>(&*ev); f && f->code == kStorageFailureCode && !f->by_peer) {
      inner->conditions->set(Condition::StorageFailure, true);
    } else if (std::holds_alternative<event::Stored>(*ev) || std::holds_alternative<event::Received>(*ev)) {
      inner->conditions->set(Condition::StorageFailure, false);
    }
    // Runs for all transfer events, including those that leave the storage condition alone.
    inner->reconcile_wake.notify_one();
  }
}

// Turns clipboard engine events into published IPC events and conditions. The handlers take the
// event by mutable reference so that they can move its strings out, as it is discarded after the
// visit.
asio::awaitable<void> clipboard_events(std::shared_ptr<Inner> inner,
                                       weftline_async::Receiver<seams::ClipboardEvent> events) {
  while (auto ev = co_await events.recv()) {
    std::visit(Overloaded{
                   [&](seams::clipboard_event::Received& r) {
                     // The alarm is cleared for a received item even when it was not applied to
                     // the clipboard.
                     inner->conditions->set(Condition::StorageFailure, false);
                     pipc::events::ClipboardReceived e;
                     e.from = pipc::PeerId{std::move(r.from)};
                     e.length = r.len;
                     e.applied = r.applied;
                     e.item_id = pipc::TransferId{r.id};
                     // A negative time becomes 0, since casting -1 to unsigned would give
                     // 18446744073709551615.
                     e.received_at = r.received_at < 0 ? 0 : static_cast<std::uint64_t>(r.received_at);
                     inner->events->publish(pipc::IpcEvent{std::move(e)});
                   },
                   [&](seams::clipboard_event::Dropped& d) {
                     weftline_log::debug(kTarget, "clipboard event dropped: " + std::string(weftline_core::clipboard::name(d.reason)));
                     // Only a drop caused by storage raises the alarm; other reasons are just
                     // logged.
                     if (d.reason == seams::DropReason::Storage)
                       inner->conditions->set(Condition::StorageFailure, true);
                   },
                   [&](seams::clipboard_event::Sent& s) {
                     pipc::events::ClipboardSent e;
                     e.length = s.len;
                     for (auto& p : s.sent_to) e.sent_to.push_back(pipc::PeerId{std::move(p)});
                     // Peers for which the item was too large are reported as not sent to.
                     for (auto& p : s.too_large_for) e.not_sent_to.push_back(pipc::PeerId{std::move(p)});
                     inner->events->publish(pipc::IpcEvent{std::move(e)});
                   },
                   [&](seams::clipboard_event::BackendStatus& b) {
                     // Follows the backend both ways: a failure sets the condition and a recovery
                     // clears it.
                     inner->conditions->set(Condition::ClipboardBackendFailed, b.failed);
                   },
               },
               *ev);
  }
}

// Reacts to notes about changes in the stores. Notes are handled one at a time, so a slow refresh
// delays those behind it.
asio::awaitable<void> store_notes(std::shared_ptr<Inner> inner,
                                  weftline_async::Receiver<db::dbq::stores::StoreNote> notes) {
  while (auto note = co_await notes.recv()) {
    switch (note->kind) {
      case db::dbq::stores::NoteKind::NeedsRepair:
      case db::dbq::stores::NoteKind::NameAndPlatform:
        Inner::spawn_publish_peer(inner, std::move(note->peer_id));
        break;
      case db::dbq::stores::NoteKind::DiscoverySecret:
        // The refresh is awaited first, so the peer is published only after discovery has taken up
        // the change.
        co_await Inner::refresh_discovery(inner);
        Inner::spawn_publish_peer(inner, std::move(note->peer_id));
        break;
      case db::dbq::stores::NoteKind::Relay:
        // A dial task with nothing to try sleeps until woken: this relay may be its first way.
        inner->wake_dialer(note->peer_id);
        // The relay manager is woken as well as the dialer, because both may have to act on the
        // new relay.
        inner->relays->wake();
        break;
    }
  }
}

// Finishing one result before taking the next keeps a sighting and a later departure of the same
// peer in order in the database.
asio::awaitable<void> mdns_results(std::shared_ptr<Inner> inner,
                                   weftline_async::Receiver<seams::DiscoveryEvent> results) {
  while (auto ev = co_await results.recv()) co_await on_discovery_event(inner, std::move(*ev));
}

asio::awaitable<void> network_changes(std::shared_ptr<Inner> inner, weftline_async::Clock::duration interval) {
  // The monitor task gets the only sender, so the loop below ends when that task does.
  auto [tx, rx] = weftline_async::unbounded_channel<std::monostate>();
  // The monitor runs as a separate task, and the guard aborts it if this coroutine ends first.
  AbortOnExit guard{weftline_async::spawn(
      inner->runtime, monitor(interval, *inner->interfaces, std::move(tx), inner->clock, inner->pool))};
  while (co_await rx.recv()) {
    // Discovery may not be running, so the handle is checked. When it is, it hears of the change
    // before the dialers are woken to try again over the new network.
    if (auto discovery = inner->discovery_handle()) co_await discovery->network_changed();
    inner->wake_all_dialers();
  }
}

}  // namespace weftline_core::engine::pump
