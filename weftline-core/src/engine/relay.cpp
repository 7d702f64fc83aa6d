/*
 * Keeps one listener running for each wanted relay and renews the access tokens of provisioned
 * relays. `tick_task` runs `reconcile_relays` on a tick or a wake-up; that pass reads the setup
 * from the database, starts, updates or drops listeners, and then starts the provisioning runs
 * that are due. A run never touches a listener: it stores the new token and wakes the manager, and
 * the next pass replaces the entry whose token differs. Status tasks publish what their listener
 * reports and wake the manager too. Entries, published infos and provisioning records each have
 * their own mutex, and where the first two are held together, entries comes first.
 */
#include "weftline_core/engine/relay.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "weftline_async/join_set.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_crypto/labels.hpp"
#include "weftline_relay_client/token_api.hpp"

namespace weftline_core::engine::relay {

namespace token_api = weftline_relay_client::token_api;
using weftline_async::Clock;
using weftline_protocol::ipc::RelayFailReason;
using weftline_protocol::ipc::RelayLinkStatus;
using weftline_relay_client::error::RelayFailure;
using weftline_relay_client::listener::ControlStatus;

namespace {

// Relays give expiries as unsigned numbers and the database takes signed ones: taking the minimum
// with this before the cast keeps a huge expiry from turning negative.
constexpr std::uint64_t kExpiryMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Position matters, so both lists must be in the same order; `desired_sets` sorts them for this.
// The loop runs to the end even after a difference.
bool lists_equal(const std::vector<RendezvousValue>& a, const std::vector<RendezvousValue>& b) {
  if (a.size() != b.size()) return false;
  bool same = true;
  for (std::size_t i = 0; i < a.size(); ++i) same = (a[i] == b[i]) && same;
  return same;
}

std::vector<RendezvousValue> clone_list(const std::vector<RendezvousValue>& v) {
  std::vector<RendezvousValue> out;
  out.reserve(v.size());
  for (const auto& x : v) out.push_back(x.clone());
  return out;
}

RendezvousList share_list(std::vector<RendezvousValue> v) {
  return std::make_shared<const std::vector<RendezvousValue>>(std::move(v));
}

bool by_bytes(const RendezvousValue& a, const RendezvousValue& b) {
  return std::lexicographical_compare(a.bytes().begin(), a.bytes().end(), b.bytes().begin(), b.bytes().end());
}

// A relay's retry-after in seconds, at most the longest honoured wait.
provision::Duration capped_retry(std::uint64_t secs, const provision::Timings& t) {
  // A negative maximum counts as 0, which leaves no wait at all.
  const auto cap = static_cast<std::uint64_t>(std::max<provision::Duration::rep>(t.retry_after_max.count(), 0));
  // Comparing in seconds first keeps `secs * 1000` from overflowing. With a cap of 1500 ms, 1
  // second gives 1000 ms, and 2 seconds, being more than 1500 / 1000 = 1, gives the cap of 1500
  // ms.
  const std::uint64_t ms = secs > cap / 1000 ? cap : secs * 1000;
  return provision::Duration(static_cast<provision::Duration::rep>(ms));
}

std::int64_t wall_secs(const RelayEngine& e) { return e.wall->now_ms() / 1000; }

}  // namespace

std::size_t RelayKeyHash::operator()(const RelayKey& k) const noexcept {
  const std::size_t h = std::hash<std::string>{}(k.url);
  // The 1 added keeps a peer whose hash is 0 apart from a key without a peer, as the same URL may
  // be both configured and supplied by a peer.
  const std::size_t p = k.peer ? std::hash<std::string>{}(*k.peer) + 1 : 0;
  return h ^ (p + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

// ---- wanted relays ---------------------------------------------------------------------------

std::vector<RendezvousValue> rendezvous_values(std::string_view own_id, std::string_view peer_id,
                                               const weftline_protocol::secret::Secret<32>& key, std::uint64_t hour) {
  // The two ends compare the same ids the other way round, so for different ids one gets 1 and the
  // other 0, and each end's values differ from the other's.
  const std::uint8_t direction = own_id >= peer_id ? 1 : 0;
  // The neighbouring hours let two ends whose clocks disagree slightly still share values around
  // the change of the hour. At either end of the range the hour is repeated instead of wrapping:
  // hour 0 gives 0, 0, 1, and so two equal values.
  const std::uint64_t hours[] = {hour == 0 ? 0 : hour - 1, hour,
                                 hour == std::numeric_limits<std::uint64_t>::max() ? hour : hour + 1};
  const auto& label = weftline_crypto::labels::relay_rendezvous;
  const std::span<const std::uint8_t> label_bytes(reinterpret_cast<const std::uint8_t*>(label.data()), label.size());
  std::vector<RendezvousValue> out;
  for (const auto h : hours) {
    std::array<std::uint8_t, 8> be{};
    // Big-endian, whatever the machine's byte order, so both ends hash the same bytes: hour 258
    // ends in the bytes 1, 2.
    for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(h >> (56 - 8 * i));
    auto mac = weftline_crypto::hash::blake2s_mac(std::span<const std::uint8_t>(key.bytes()),
                                                  {label_bytes, std::span<const std::uint8_t>(&direction, 1), be});
    // A failed MAC is left out, so a list may hold fewer than three values.
    if (!mac) continue;
    out.emplace_back(std::span<const std::uint8_t, 32>(*mac));
    weftline_protocol::secret::wipe_memory(mac->data(), mac->size());
  }
  return out;
}

// A configured relay is keyed without a peer and gets the values of all peers; a relay supplied by
// a peer is keyed with that peer and gets that peer's values alone. With two peers in
// `setup.rendezvous`, a configured relay gets up to six values and a supplied one up to three. Of
// two setup rows with the same key, the later one wins.
WantedMap desired_sets(std::string_view own_id, const db::dbq::RelaySetup& setup, std::uint64_t hour) {
  WantedMap wanted;
  std::vector<RendezvousValue> all;
  for (const auto& [peer, key] : setup.rendezvous) {
    for (auto& v : rendezvous_values(own_id, peer, key, hour)) all.push_back(std::move(v));
  }
  for (const auto& c : setup.configured) {
    wanted.insert_or_assign(RelayKey{c.url, std::nullopt}, Wanted{c.access_token.clone(), clone_list(all)});
  }
  if (!setup.supplied.empty() && !setup.rendezvous.empty()) {
    for (const auto& [peer, relay] : setup.supplied) {
      auto it = std::find_if(setup.rendezvous.begin(), setup.rendezvous.end(),
                             [&](const auto& r) { return r.first == peer; });
      // Without a rendezvous key for its peer, a supplied relay would have nothing to listen for.
      if (it == setup.rendezvous.end()) continue;
      wanted.insert_or_assign(RelayKey{relay.url, peer},
                              Wanted{relay.access_token.clone(), rendezvous_values(own_id, peer, it->second, hour)});
    }
  }
  // The order of the database rows must not look like a change: `reconcile_relays` compares lists
  // position by position and sends a new one on any difference.
  for (auto& [key, w] : wanted) std::sort(w.rendezvous.begin(), w.rendezvous.end(), by_bytes);
  return wanted;
}

// ---- the manager -----------------------------------------------------------------------------

Entry::~Entry() {
  // An entry owns its two tasks, so erasing it from the map is enough to stop them. Streams
  // already handed to `serve_incoming` are not among them and go on.
  if (incoming_task.valid()) incoming_task.abort();
  if (status_task.valid()) status_task.abort();
}

std::expected<std::unique_ptr<RelayManager>, weftline_relay_client::error::RelayClientError> RelayManager::create(
    std::span<const std::vector<std::uint8_t>> extra_roots, std::shared_ptr<weftline_async::Clock> clock) {
  auto client = weftline_relay_client::connect::RelayClient::create(extra_roots, std::move(clock));
  if (!client) return std::unexpected(std::move(client.error()));
  return std::make_unique<RelayManager>(std::move(*client));
}

namespace {
// The caller holds the entries lock, since a pass may otherwise erase the entry while it is read.
Signal signal_of(const Entry& e) {
  Signal s;
  s.connected = e.listener->status().borrow() == ControlStatus::Connected;
  s.refused = e.listener->failure().borrow() == RelayFailure::TokenRefused;
  s.failure_count = e.listener->failed_attempts().borrow();
  return s;
}
}  // namespace

bool RelayManager::any_connected() {
  std::lock_guard lock(entries_mutex_);
  return std::any_of(entries_.begin(), entries_.end(), [](const auto& kv) { return signal_of(kv.second).connected; });
}

std::uint8_t RelayManager::status(const RelayKey& key) {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(key);
  // A key without an entry gives 1, the same as a relay that is not connected.
  return it != entries_.end() && signal_of(it->second).connected ? 2 : 1;
}

std::optional<std::uint8_t> RelayManager::reason(const RelayKey& key) {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  // The provision state passed here is a filler: only the status and the reason of the result are
  // read.
  const auto info = entry_info(it->second, key, ProvisionState::Ok);
  if (info.status == RelayLinkStatus::Connected) return std::nullopt;
  // 255 stands for a relay that is disconnected with no failure recorded; a missing entry and a
  // connected relay both give no value at all.
  return info.reason ? static_cast<std::uint8_t>(*info.reason) : std::uint8_t{255};
}

Signal RelayManager::signal(const RelayKey& key) {
  std::lock_guard lock(entries_mutex_);
  auto it = entries_.find(key);
  // A key without an entry gives a default signal, so a caller cannot tell it from a relay that
  // has reported nothing yet.
  return it == entries_.end() ? Signal{} : signal_of(it->second);
}

void RelayManager::shutdown() {
  std::unordered_map<RelayKey, Entry, RelayKeyHash> gone;
  {
    std::lock_guard lock(entries_mutex_);
    for (auto& kv : entries_) gone.emplace(kv.first, std::move(kv.second));
    entries_.clear();
  }
  // Dropped outside the lock: an aborted status task may be about to take it.
}

RelayInfo RelayManager::entry_info(const Entry& entry, const RelayKey& key, ProvisionState provision) {
  RelayInfo info;
  info.url = key.url;
  if (key.peer) info.supplied_by = weftline_protocol::ipc::PeerId{*key.peer};
  info.shared = entry.shared;
  const bool connected = entry.listener->status().borrow() == ControlStatus::Connected;
  info.status = connected ? RelayLinkStatus::Connected : RelayLinkStatus::Disconnected;
  if (!connected) {
    // The cast carries the number over unchanged, so the two enums must keep the same values for
    // the same failures. A failure left from before is not shown once the relay is connected.
    if (auto f = entry.listener->failure().borrow()) info.reason = static_cast<RelayFailReason>(*f);
  }
  // The provision state is set only for configured relays whose token was provisioned;
  // `emit_changes` compares it, so for other relays it never causes an event.
  if (!key.peer && entry.provisioned) info.provision = provision;
  return info;
}

// ---- status publication ----------------------------------------------------------------------

void emit_changes(RelayEngine& engine) {
  // Compares each entry with the info last published and sends an event for each difference. Both
  // locks are held from the comparison to the publication, so two tasks calling this at once
  // neither announce one change twice nor publish in the wrong order.
  auto& m = *engine.manager;
  std::lock_guard entries_lock(m.entries_mutex());
  std::lock_guard published_lock(m.published_mutex());
  auto& entries = m.entries_locked();
  auto& published = m.published_locked();
  using weftline_protocol::ipc::IpcEvent;
  using weftline_protocol::ipc::events::RelayChanged;
  for (const auto& [key, entry] : entries) {
    auto info = RelayManager::entry_info(entry, key, engine.provisioner->state(key.url));
    auto it = published.find(key);
    std::optional<weftline_protocol::ipc::IpcMinor> minimum;
    // A new relay, or a changed status or reason, goes out with minimum 0. A change in the
    // provision state alone gets 2, and if both changed this first branch decides, so the minimum
    // is 0. Without any of these no event is sent.
    if (it == published.end() || it->second.status != info.status || it->second.reason != info.reason) {
      minimum = 0;
    } else if (it->second.provision != info.provision) {
      minimum = 2;
    }
    // Stored even when nothing is announced, so that a removal later reports the latest info, such
    // as a changed `shared`. It must come before the next line, which moves `info` away.
    published.insert_or_assign(key, info);
    if (minimum) engine.bus->publish_filtered(IpcEvent{RelayChanged{std::move(info), false}}, *minimum, {});
  }
  for (auto it = published.begin(); it != published.end();) {
    if (entries.contains(it->first)) {
      ++it;
      continue;
    }
    // Taken out before the erase destroys it, as the removal event carries the relay's last known
    // info.
    auto last = std::move(it->second);
    it = published.erase(it);
    engine.bus->publish_filtered(IpcEvent{RelayChanged{std::move(last), true}}, 0, {});
  }
}

using net::forward_changes;

boost::asio::awaitable<void> status_task(std::shared_ptr<RelayEngine> engine, std::shared_ptr<Listener> listener,
                                         RelayKey key) {
  const auto ex = co_await boost::asio::this_coro::executor;
  // A task may start inside the pass that holds `entries`: step out of it before anything.
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
  // Three watches feed one notification, so several changes may arrive as one wake-up. The loop
  // therefore reads the current values each time and does not count changes.
  auto bump = std::make_shared<weftline_async::Notify>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  weftline_async::JoinSet<void> watchers;
  watchers.spawn(ex, forward_changes(listener->status(), bump, gone));
  watchers.spawn(ex, forward_changes(listener->failure(), bump, gone));
  watchers.spawn(ex, forward_changes(listener->failed_attempts(), bump, gone));
  bool registered = false;
  for (;;) {
    co_await bump->notified();
    if (gone->load()) co_return;
    emit_changes(*engine);
    // The pass this wakes looks at the new signal and may start a check of a refused token.
    engine->manager->wake();
    const bool now = listener->status().borrow() == ControlStatus::Connected;
    // Called only on the step into the connected state. Another change while connected does not
    // repeat it, while a disconnection seen in between clears `registered`, so the next connection
    // calls it again.
    if (now && !registered && engine->relay_back) engine->relay_back(key);
    registered = now;
  }
}

// ---- provisioning runs -----------------------------------------------------------------------

void wake_after(const std::shared_ptr<RelayEngine>& engine, const std::string& key, std::uint64_t owner) {
  // The timer only wakes the manager; the pass that follows decides from the record whether to
  // start a run. A timer that has become outdated thus costs one extra pass and nothing more.
  const auto at = engine->provisioner->wake_instant(key, owner);
  if (!at) return;
  // The engine and the time are parameters and not captures: the coroutine outlives this lambda
  // object, and captures would be gone with it.
  auto body = [](std::shared_ptr<RelayEngine> e, Clock::time_point when) -> boost::asio::awaitable<void> {
    auto stop = std::make_shared<weftline_async::Notify>();
    auto gone = std::make_shared<std::atomic<bool>>(false);
    weftline_async::JoinSet<void> watch;
    if (e->shutdown) {
      if (e->shutdown->borrow()) co_return;
      watch.spawn(co_await boost::asio::this_coro::executor, forward_changes(*e->shutdown, stop, gone));
    }
    auto r = co_await weftline_async::select(weftline_async::on_notify(*stop), weftline_async::on_deadline(*e->clock, when));
    if (r.index() == 1) e->manager->wake();
  };
  weftline_async::spawn(engine->executor, body(engine, *at));
}

namespace {

// Checks the stored token when asked to, and otherwise, or once the relay refuses it, registers a
// new one. The strings are references into the frame of `run_provisioning`, which awaits this.
// After the delay and after each answer of the relay `is_current` is asked again, so a run whose
// record has since passed to another owner leaves it alone. An early return needs no tidying here,
// as `run_provisioning` clears `running` on every normal return.
boost::asio::awaitable<void> renew_loop(std::shared_ptr<RelayEngine> engine, const std::string& url,
                                        const std::string& key, std::uint64_t owner, RunMode mode) {
  auto& prov = *engine->provisioner;
  auto target = token_api::ApiTarget::from_relay_url(url);
  if (!target) co_return;
  auto read = db::dbq::run_job(engine->pool, engine->db,
                           [u = url](db::StateDb& db) { return db::dbq::relay_provisioned_token(db, u); });
  auto stored = co_await std::move(read);
  if (!stored || !*stored) co_return;
  SecretBytes token = std::move(**stored);
  const auto t = prov.timings();
  const RelayKey relay_key{url, std::nullopt};
  const auto& client = engine->manager->client();

  if (mode == RunMode::Check) {
    // Set before the request, so that an outcome that records nothing, such as Unreachable, still
    // has the next check put off.
    prov.defer_check(key, owner, engine->clock->now(), t.check_interval);
    auto sending = token_api::send_request(client, *target, &token);
    auto answer = co_await std::move(sending);
    auto outcome = token_api::classify_check(std::move(answer));
    if (!prov.is_current(key, owner)) co_return;
    const auto now = engine->clock->now();
    using K = token_api::CheckOutcome::Kind;
    switch (outcome.kind) {
      case K::Valid: {
        const auto expiry = static_cast<std::int64_t>(std::min(outcome.expires_at, kExpiryMax));
        // The job gets its own copies of the URL and the token. No new token is passed, just the
        // expiry the relay reported.
        auto store = db::dbq::run_job(engine->pool, engine->db, [u = url, tok = token.clone(), expiry](db::StateDb& db) {
          return db::dbq::relay_renew(db, u, tok.bytes(), std::nullopt, expiry);
        });
        (void)co_await std::move(store);
        if (prov.check_valid(key, owner, engine->manager->signal(relay_key).connected)) emit_changes(*engine);
        co_return;
      }
      case K::Refused:
        prov.need_renewal(key, owner);
        // Published before the delay below, so that the pending renewal shows while the run waits.
        emit_changes(*engine);
        mode = RunMode::RenewAfterDelay;
        break;
      case K::RateLimited: {
        const auto r = capped_retry(outcome.retry, t);
        // The longer wait counts: with an interval of 60 seconds, a retry-after of 20 seconds
        // still waits 60, and one of 90 seconds waits 90 if the cap allows it.
        prov.defer_check(key, owner, now, std::max(t.check_interval, r));
        co_return;
      }
      case K::Unreachable:
        co_return;
      case K::Unexpected:
        prov.fail(key, owner, provision::Failure{provision::FailureClass::General, outcome.not_found, {}}, now);
        co_return;
    }
  }

  prov.renewing(key, owner);
  if (mode == RunMode::RenewAfterDelay) {
    co_await engine->clock->sleep_for(prov.renew_delay(t));
    if (!prov.is_current(key, owner)) co_return;
    // A connection made during the delay shows that the stored token works after all, so no new
    // one is requested. RenewNow skips both the delay and this test.
    if (engine->manager->signal(relay_key).connected) {
      prov.connected_in_flow(key, owner);
      co_return;
    }
  }
  auto registering = token_api::register_token(client, *target);
  auto outcome = co_await std::move(registering);
  if (!prov.is_current(key, owner)) co_return;
  const auto now = engine->clock->now();
  const auto retry = [&] { return capped_retry(outcome.retry, t); };
  using K = token_api::RegistrationOutcome::Kind;
  using provision::FailureClass;
  switch (outcome.kind) {
    case K::Registered: {
      const auto expiry = static_cast<std::int64_t>(std::min(outcome.token->expires_at, kExpiryMax));
      SecretBytes fresh(std::span<const std::uint8_t>(outcome.token->token.bytes()));
      // The expiry and the token's bytes must both be taken before this destroys them.
      outcome.token.reset();
      // The old token goes along with the new one, and `token` is moved from after this.
      auto store = db::dbq::run_job(engine->pool, engine->db,
                                [u = url, old = std::move(token), fresh = std::move(fresh), expiry](db::StateDb& db) {
                                  return db::dbq::relay_renew(db, u, old.bytes(), fresh.bytes(), expiry);
                                });
      auto changed = co_await std::move(store);
      // If the write failed or changed nothing, the record keeps its state and no pass is woken,
      // because there is no new token to pick up.
      if (!changed || !*changed) co_return;
      {
        // A fresh record drops the renewal and failure state of the old one but keeps
        // `check_after`, so a new token does not bring the next check forward. It takes its owner
        // from `generation()`, and not from this run.
        std::lock_guard lock(prov.records_mutex());
        auto& recs = prov.records_locked();
        std::optional<provision::Instant> check_after;
        if (auto it = recs.find(key); it != recs.end()) check_after = it->second.check_after;
        provision::Rec rec;
        rec.key = key;
        rec.check_after = check_after;
        rec.owner = prov.generation();
        recs.insert_or_assign(key, std::move(rec));
      }
      // The next pass reads the new token, finds it different from the one in the entry, and
      // starts a new listener with it.
      engine->manager->wake();
      co_return;
    }
    case K::RateLimited:
      prov.fail(key, owner, {FailureClass::RateLimited, false, retry()}, now);
      co_return;
    case K::Busy:
      prov.fail(key, owner, {FailureClass::Busy, false, retry()}, now);
      co_return;
    case K::IssuanceOff:
      prov.fail(key, owner, {FailureClass::IssuanceOff, false, retry()}, now);
      co_return;
    case K::Overloaded:
      // Overloaded shares the General class with the failures below but keeps the relay's
      // retry-after, which they do not have.
      prov.fail(key, owner, {FailureClass::General, false, retry()}, now);
      co_return;
    case K::Unexpected:
      prov.fail(key, owner, {FailureClass::General, outcome.not_found, {}}, now);
      co_return;
    case K::Unreachable:
    case K::TlsFailure:
      prov.fail(key, owner, {FailureClass::General, false, {}}, now);
      co_return;
  }
}

}  // namespace

// Takes its strings by value because it is spawned and outlives the pass that started it.
boost::asio::awaitable<void> run_provisioning(std::shared_ptr<RelayEngine> engine, std::string url, std::string key,
                                              std::uint64_t owner, RunMode mode) {
  co_await renew_loop(engine, url, key, owner, mode);
  {
    auto& prov = *engine->provisioner;
    std::lock_guard lock(prov.records_mutex());
    auto& recs = prov.records_locked();
    // The record may have been replaced or removed during the run; `running` is cleared only while
    // it still belongs to this owner, so that another run's mark stays.
    if (auto it = recs.find(key); it != recs.end() && it->second.owner == owner) it->second.running = false;
  }
  emit_changes(*engine);
  // Comes after `running` is cleared: a pass woken while the mark was still set would skip the
  // record.
  wake_after(engine, key, owner);
}

// ---- relayed incoming streams -----------------------------------------------------------------

inline constexpr std::string_view kSessionProtocol = "weftline.v1";
inline constexpr std::uint8_t kSessionKind = 2;

SessionHandoff hub_handoff(session::hub::HubHandle hub) {
  return [hub = std::move(hub)](RelayedStream s, weftline_async::SemaphorePermit permit) {
    const auto accepted = s.accepted;
    // The permit moves on with the stream, so the inbound slot stays taken until the permit is
    // released there, not just until this call returns.
    hub.accept(weftline_transport::ByteStream(std::move(s.stream)), accepted, std::move(permit),
               session::channel::Guard{}, true);
  };
}

boost::asio::awaitable<void> serve_incoming(std::shared_ptr<RelayEngine> engine, std::shared_ptr<Listener> listener,
                                            Incoming notice) {
  using weftline_relay_client::listener::RefuseReason;
  // The protocol is tested before a permit is taken, and both before the connection is accepted,
  // so a refused notice uses neither a slot nor a socket.
  if (notice.protocol != kSessionProtocol) {
    listener->refuse(notice.connection, RefuseReason::Unsupported);
    co_return;
  }
  // An engine without an inbound semaphore gets no permit and so refuses as busy.
  auto permit = engine->inbound ? engine->inbound->try_acquire() : std::nullopt;
  if (!permit) {
    listener->refuse(notice.connection, RefuseReason::Busy);
    co_return;
  }
  auto accepting = notice.accept(*listener);
  auto socket = co_await std::move(accepting);
  // The listener was needed for the accept alone; releasing it keeps a peer that is slow to send
  // its first byte from holding it alive.
  listener.reset();
  if (!socket) co_return;
  auto ws = weftline_transport::ws::WsStream::accepting(std::move(*socket));
  const auto accepted = engine->clock->now();
  auto reading = net::read_stream_kind(std::move(ws), *engine->clock, accepted + engine->incoming_limits.kind_byte);
  auto peeked = co_await std::move(reading);
  // A peer that sends no kind in time, another kind, or an engine without a session handler ends
  // here; the stream and the permit are released with the coroutine.
  if (!peeked || peeked->kind() != kSessionKind || !engine->sessions) co_return;
  // Read before the next line moves the stream: the braces are evaluated from left to right, so
  // asking inside them would come after the move.
  const auto kind = peeked->kind();
  engine->sessions(RelayedStream{std::move(*peeked), kind, accepted}, std::move(*permit));
}

// ---- the reconcile pass and the tick ---------------------------------------------------------

namespace {

boost::asio::awaitable<void> incoming_task(std::shared_ptr<RelayEngine> engine, std::shared_ptr<Listener> listener,
                                           weftline_async::Receiver<Incoming> notices) {
  for (;;) {
    auto notice = co_await notices.recv();
    if (!notice) co_return;
    // Not tracked: a handling runs to its own end even when this task is stopped.
    weftline_async::spawn(engine->executor, serve_incoming(engine, listener, std::move(*notice)));
  }
}

}  // namespace

boost::asio::awaitable<void> reconcile_relays(std::shared_ptr<RelayEngine> engine) {
  auto loading = db::dbq::run_job(engine->pool, engine->db, [](db::StateDb& db) { return db::dbq::relay_setup(db); });
  auto loaded = co_await std::move(loading);
  // A failed read leaves the listeners and records as they are; going on with an empty setup would
  // drop them all.
  if (!loaded) co_return;
  db::dbq::RelaySetup setup = std::move(*loaded);

  // Runs before the wanted map is built and before provisioning reads `setup`, so both work from
  // what the gate left.
  if (engine->host && engine->host->gate) relay_gate::admit_setup(setup, *engine->host->gate, engine->host->ask);

  const auto own = weftline_crypto::identity::peer_id(engine->own_public);
  auto wanted = desired_sets(own, setup, hour_of(engine->wall->now_ms()));

  auto& m = *engine->manager;
  std::vector<Entry> dropped;  // released after the lock: dropping only aborts, never waits
  {
    std::lock_guard lock(m.entries_mutex());
    auto& entries = m.entries_locked();
    for (auto it = entries.begin(); it != entries.end();) {
      auto w = wanted.find(it->first);
      // An entry with a changed token is dropped as well, and the loop below builds it anew under
      // the same key. Both loops share one lock scope, so `emit_changes` cannot see the gap and
      // announce a removal.
      if (w == wanted.end() || !w->second.token.eq(it->second.token)) {
        dropped.push_back(std::move(it->second));
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
    for (auto& [key, want] : wanted) {
      bool shared = false;
      bool provisioned = false;
      if (!key.peer) {
        for (const auto& c : setup.configured) {
          if (c.url == key.url) {
            shared = c.shared;
            provisioned = c.provisioned;
            break;
          }
        }
      }
      if (auto it = entries.find(key); it != entries.end()) {
        auto& e = it->second;
        e.shared = shared;
        e.provisioned = provisioned;
        auto current = e.rendezvous->borrow();
        // New values go to the running listener through its watch, so the connection stays. When
        // the hour moves from 10 to 11, the values for 9, 10, 11 become those for 10, 11, 12 and
        // one update is sent.
        if (!lists_equal(*current, want.rendezvous)) e.rendezvous->send(share_list(std::move(want.rendezvous)));
        continue;
      }
      auto [tx, rx] = weftline_async::make_watch<RendezvousList>(share_list(std::move(want.rendezvous)));
      weftline_relay_client::connect::RelayTarget target;
      target.url = key.url;
      // The listener gets a clone; the entry keeps the original, which the next pass compares with
      // the setup.
      target.token.emplace(want.token.clone());
      auto [listener, notices] = Listener::spawn(engine->executor, m.client(), std::move(target), std::move(rx));
      Entry e;
      e.token = std::move(want.token);
      e.rendezvous.emplace(std::move(tx));
      e.listener = listener;
      e.incoming_task = weftline_async::spawn(engine->executor, incoming_task(engine, listener, std::move(notices)));
      e.status_task = weftline_async::spawn(engine->executor, status_task(engine, listener, key));
      e.shared = shared;
      e.provisioned = provisioned;
      entries.emplace(key, std::move(e));
    }
  }
  // Done here and not at the end of the coroutine, so the dropped listeners are let go before
  // their removal is published.
  dropped.clear();
  wanted.clear();
  emit_changes(*engine);

  // Provisioning starts.
  auto& prov = *engine->provisioner;
  const auto now = engine->clock->now();
  const auto wall = wall_secs(*engine);
  std::set<std::string> keys;
  for (const auto& c : setup.configured) {
    if (c.provisioned) keys.insert(db::dbq::record_key(c.url));
  }
  {
    std::lock_guard lock(prov.records_mutex());
    // The record of a relay no longer provisioned is forgotten, unless a run still uses it; a
    // later pass then removes it.
    std::erase_if(prov.records_locked(), [&](const auto& kv) { return !keys.contains(kv.first) && !kv.second.running; });
  }
  bool changed = false;
  for (const auto& c : setup.configured) {
    if (!c.provisioned) continue;
    const auto key = db::dbq::record_key(c.url);
    const auto sig = m.signal(RelayKey{c.url, std::nullopt});
    const bool first = prov.first_look(key);
    if (sig.connected) {
      // The call stands first because `||` would skip it once `changed` is true, and each
      // connected relay must be reported to the provisioner.
      changed = prov.connected(c.url) || changed;
      continue;
    }
    // Browsers do not tell a page why a WebSocket handshake failed, so there three failed attempts
    // count as a refusal.
    const bool refused = engine->kind == EngineKind::Browser ? sig.failure_count >= 3 : sig.refused;
    // The stored expiry counts only at the first look; later a check needs a refusal.
    const bool expired = first && c.token_expires_at && *c.token_expires_at < wall;
    std::optional<std::pair<std::uint64_t, RunMode>> start;
    {
      std::lock_guard lock(prov.records_mutex());
      auto& recs = prov.records_locked();
      auto it = recs.find(key);
      if (it == recs.end()) {
        provision::Rec rec;
        rec.key = key;
        rec.owner = prov.generation();
        it = recs.emplace(key, std::move(rec)).first;
      }
      auto& r = it->second;
      const bool due = !r.retry_at || now >= *r.retry_at;
      // A running record starts nothing. A needed renewal goes ahead of a check and ignores
      // `check_after`, while a check needs a refusal or an expiry, a passed `retry_at` and a
      // passed `check_after`; an unset time counts as passed.
      if (r.running) {
      } else if (r.renew) {
        if (due) start.emplace(r.owner, RunMode::RenewNow);
      } else if ((refused || expired) && due && (!r.check_after || now >= *r.check_after)) {
        start.emplace(r.owner, RunMode::Check);
      }
      // Set under the same lock as the decision and before the spawn, so no other pass can start a
      // second run for this key.
      if (start) r.running = true;
    }
    if (start) {
      weftline_async::spawn(engine->executor, run_provisioning(engine, c.url, key, start->first, start->second));
    }
  }
  if (changed) emit_changes(*engine);
}

boost::asio::awaitable<void> tick_task(std::shared_ptr<RelayEngine> engine) {
  auto stop = std::make_shared<weftline_async::Notify>();
  auto gone = std::make_shared<std::atomic<bool>>(false);
  weftline_async::JoinSet<void> watch;
  if (engine->shutdown) {
    watch.spawn(co_await boost::asio::this_coro::executor, forward_changes(*engine->shutdown, stop, gone));
  }
  auto next = engine->clock->now();
  for (;;) {
    if (engine->shutdown && engine->shutdown->borrow()) co_return;
    co_await reconcile_relays(engine);
    auto r = co_await weftline_async::select(weftline_async::on_notify(engine->manager->wake_notify()),
                                             weftline_async::on_deadline(*engine->clock, next),
                                             weftline_async::on_notify(*stop));
    if (r.index() == 2) co_return;
    // The deadline moves only when it was reached, so a wake-up does not shift the ticks. As
    // `next` starts at the current time, a second pass follows the first at once. Missed ticks are
    // made up: with a tick of 10 seconds and a first pass of 25, the deadlines at 0, 10 and 20
    // each bring a pass without waiting.
    if (r.index() == 1) next += engine->periods.tick;
  }
}

}  // namespace weftline_core::engine::relay
