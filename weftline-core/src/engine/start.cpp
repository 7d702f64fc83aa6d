// Engine start: prepare, then turn the opened state into a running engine, step by step. Until
// the shared state exists everything built here is owned by this function and released when
// it fails; from then on a failure is unwound by a complete shutdown.
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "weftline_async/channel.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/db/dbq/meta.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/linkaddr.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"
#include "weftline_core/engine/pump.hpp"
#include "weftline_log/log.hpp"
#include "weftline_protocol/text.hpp"
#include "weftline_relay_client/connect.hpp"

#include "detail/text_util.hpp"

namespace weftline_core::engine {

namespace asio = boost::asio;
using error::StateError;

namespace {

// The log target that the engine start's messages are filed under.
constexpr std::string_view kTarget = "weftline_core::engine";
// Used for a mismatch in both directions: seams handed to a kind that is not the browser, and a
// browser engine started without them.
constexpr std::string_view kSeamMismatchText = "the browser seams belong to the browser engine and to nothing else";
constexpr std::string_view kNoSettingsStoreText = "the browser engine needs the settings store of its host";

using StartResult = std::expected<Engine, EngineError>;

// Takes the error by value: callers holding a mutable result move theirs in, while step 12, which
// sees its error through a const reference, passes a copy.
EngineError state_failure(StateError e) { return EngineError::state(std::move(e)); }

std::string text_of(const weftline_transport::TransportError& e) { return e.display(); }

// Step 3 for the browser kind: the host's name when it is 1 to 64 bytes after NFC, else
// "Browser", which is handed back to the host. The host's bytes may be anything: what is not
// UTF-8 becomes U+FFFD first, since the name goes into every hello and status record.
asio::awaitable<std::expected<std::string, StateError>> browser_display_name(std::shared_ptr<BrowserSeams> seams) {
  // A failed load ends the start. No stored name, an empty one and one that is too long all lead
  // to the fallback instead.
  auto loaded = co_await seams->load_display_name();
  if (!loaded) co_return std::unexpected(loaded.error());
  if (*loaded) {
    // The length is checked after NFC because normalising can change it: "e" followed by U+0301
    // takes 3 bytes and composes to U+00E9, which takes 2. A name slightly over the limit can
    // therefore still pass.
    auto normal = weftline_protocol::text::nfc(detail::lossy_utf8(**loaded));
    if (!normal.empty() && normal.size() <= db::names::display_name_max_bytes) co_return normal;
  }
  auto fallback = db::names::Name::new_truncated("Browser", db::names::display_name_max_bytes);
  // The text is copied out first, since the next line moves the name into the store call.
  std::string text = fallback.as_str();
  auto stored = co_await seams->store_display_name(std::move(fallback));
  if (!stored) co_return std::unexpected(stored.error());
  co_return text;
}

// Owns the fallback name, so the job does not depend on locals of the start that queued it.
struct DisplayNameJob {
  db::names::Name fallback;
  db::StateResult<std::string> operator()(db::StateDb& db) { return db::dbq::load_or_store_display_name(db, fallback); }
};

struct GateJob {
  db::StateResult<relay_gate::OriginSet> operator()(db::StateDb& db) const { return relay_gate::load(db); }
};
struct OwnSecretJob {
  db::StateResult<db::dbq::DiscoverySecret> operator()(db::StateDb& db) const { return db::dbq::own_discovery_secret(db); }
};
struct DiscoveryPeersJob {
  db::StateResult<std::vector<db::dbq::DiscoveryPair>> operator()(db::StateDb& db) const {
    return db::dbq::discovery_peers(db);
  }
};
struct TrustedIdsJob {
  db::StateResult<std::vector<std::string>> operator()(db::StateDb& db) const { return db::dbq::trusted_peer_ids(db); }
};
// Recovery and retention read every transfer row once; the pages they leave in the connection's
// cache would otherwise stay resident for as long as the engine runs.
struct ReleaseCacheJob {
  // Reports success in every case, as the job interface wants a result; step 12 discards it.
  db::StateResult<void> operator()(db::StateDb& db) const {
    db.connection().release_memory();
    return {};
  }
};

// The hub from its start until the shared state owns it: a start that fails in between sends it
// its stop and lets its task go (everything else built by then is released with the start).
struct Built {
  // Also serves as the marker that cleanup is still due: step 20 resets it once the shared state
  // is responsible for the hub.
  std::shared_ptr<seams::Hub> hub;
  weftline_async::TaskHandle<void> hub_task;
  // The body runs before the members are destroyed, so the hub has its stop before the task handle
  // and the hub reference go.
  ~Built() {
    // A start that failed after the hub runs: the hub gets its stop, its task is let go.
    if (hub) hub->shutdown();
  }
};

// Moves the host's source out of its slot although the watch options are const. The slot is left
// null, so a second call on the same slot yields NoInterfaces rather than the source again.
std::unique_ptr<netmon::InterfaceSource> take_source(const NetworkWatch& w) {
  if (w.host_source && *w.host_source) return std::move(*w.host_source);
  return std::make_unique<netmon::NoInterfaces>();
}

}  // namespace

// Consumes the local state. The database goes behind a shared pointer because jobs, stores and the
// engine hold it together, while the lock stays a plain member with one owner until step 20 of the
// start moves it on.
OpenedState OpenedState::from(state::LocalState&& local) {
  return OpenedState{std::move(local.identity), std::make_shared<db::dbq::SharedStateDb>(std::move(local.db)),
                     std::move(local.lock)};
}

// Runs without suspending and touches no database: it builds the event bus, the conditions on top
// of it and the guarded key store, which start_with later places in the shared state. For a mobile
// engine it also reports options that will have no effect. This list only feeds the warning; the
// ignoring itself is done by the kind checks in start_with, so the two must be changed together.
Prepared Engine::prepare(const StartOptions& options, std::shared_ptr<BrowserSeams> seams) {
  if (options.kind == EngineKind::Mobile) {
    std::vector<std::string_view> ignored;
    if (options.incoming_dir) ignored.push_back("incoming_dir");
    if (options.daemon) ignored.push_back("daemon");
    if (options.settings_store) ignored.push_back("settings_store");
    if (options.clipboard) ignored.push_back("clipboard");
    if (options.discovery == DiscoveryMode::System) ignored.push_back("discovery: system");
    if (options.network_watch.kind == NetworkWatch::Kind::System) ignored.push_back("network_watch: system");
    if (!ignored.empty()) {
      // Builds the list in bracketed form; with incoming_dir and daemon set it reads
      // ["incoming_dir", "daemon"].
      std::string list = "[";
      for (std::size_t i = 0; i < ignored.size(); ++i) {
        if (i) list += ", ";
        list += "\"" + std::string(ignored[i]) + "\"";
      }
      list += "]";
      weftline_log::warn(kTarget, "a mobile engine ignores these start options", {{"ignored", list}});
    }
    weftline_log::info(kTarget, "key store selected", {{"store", "host"}});
  }
  // The order follows the dependencies: the conditions publish on the bus, and the key store's
  // observer reports into the conditions.
  auto bus = std::make_shared<events::EventBus>();
  auto conds = std::make_shared<conditions::Conditions>(bus);
  auto guarded = std::make_shared<keystore::GuardedKeyStore>(
      options.key_store, std::chrono::duration_cast<keystore::WaitClock::duration>(kKeyStoreTimeLimit));
  // Set before the store is handed out, so whoever uses the returned store already has the
  // observer in place.
  guarded->set_observer(conditions::key_store_observer(conds));
  return Prepared{std::move(bus), std::move(conds), std::move(guarded), std::move(seams)};
}

// Takes the options by value because the coroutine needs them across its suspensions, but the
// opened state by reference, so the caller must keep that alive until the start ends. Until step
// 20 the engine lock stays in the caller's object, and a failure before then leaves it there.
// After step 20 only a shutdown gives the lock back.
asio::awaitable<StartResult> Engine::start_with(StartOptions options, OpenedState& local, Prepared prepared) {
  // The engine's parts (hub, transfers, listener, loops) run in parallel: spawned on this
  // task's own strand they would all take turns on it, one thread for the whole engine.
  const auto own = co_await asio::this_coro::executor;
  const auto executor = weftline_async::root_executor(own);
  const auto kind = options.kind;
  const bool browser = kind == EngineKind::Browser;
  const bool mobile = kind == EngineKind::Mobile;
  // Unset options get defaults here. Without a blocking pool, the database jobs are given the
  // engine's own executor.
  auto services = options.services ? options.services : seams::standins();
  auto clock = options.clock ? options.clock : std::make_shared<weftline_async::SystemClock>(executor);
  auto pool = options.blocking_pool ? options.blocking_pool : executor;
  auto seams_obj = prepared.seams;
  const auto db = local.db;

  // 1. Seam check.
  if ((seams_obj != nullptr) != browser)
    co_return std::unexpected(state_failure(StateError::io_other(std::string(kSeamMismatchText))));

  // 2. Identity, peer id, default name.
  auto identity = std::make_shared<const weftline_crypto::identity::StaticKeypair>(local.identity.clone());
  const std::string own_peer_id = weftline_crypto::identity::peer_id(identity->public_key());
  // Computed for each kind, but only the non-browser branch below uses it; the browser kind has
  // its own fallback.
  auto default_name = db::names::Name::new_truncated(options.display_name, db::names::display_name_max_bytes);

  // 3. Display name.
  std::string display_name;
  // The browser's name belongs to its host and comes through the seams. The other kinds go through
  // a database job with the default name as fallback. A storage error ends the start on both
  // paths.
  if (browser) {
    auto name = co_await browser_display_name(seams_obj);
    if (!name) co_return std::unexpected(state_failure(std::move(name.error())));
    display_name = std::move(*name);
  } else {
    auto job = db::dbq::run_job(pool, db, DisplayNameJob{std::move(default_name)});
    auto name = co_await std::move(job);
    if (!name) co_return std::unexpected(state_failure(std::move(name.error())));
    display_name = std::move(*name);
  }

  // 4. Settings store.
  std::shared_ptr<settings::SettingsStore> store;
  // A mobile engine falls through to the database-backed store even when a store was passed in. A
  // native engine uses the passed store if there is one and the database otherwise. The browser
  // kind has no such default and fails without a store.
  if (options.settings_store && !mobile) {
    store = options.settings_store;
  } else if (browser) {
    co_return std::unexpected(state_failure(StateError::io_other(std::string(kNoSettingsStoreText))));
  } else {
    store = std::make_shared<settings::MetaSettingsStore>(pool, db);
  }

  // 5. Settings.
  settings::Settings::MarginSupplier margin;
  // The supplier captures its own reference to the seams, so it remains callable after this
  // function has returned. For the other kinds it stays an empty function.
  if (browser) margin = [s = seams_obj] { return s->margin_default(); };
  auto load_job =
      settings::load_at_start(pool, store, options.incoming_dir, options.state_dir, kind, std::move(margin));
  auto loaded = co_await std::move(load_job);
  if (!loaded) co_return std::unexpected(state_failure(std::move(loaded.error())));
  std::shared_ptr<settings::Settings> settings_obj = std::move(*loaded);

  // 6. Incoming directory, unless the setting is stored.
  const auto incoming = settings_obj->incoming_dir();
  auto mk = settings::ensure_incoming_dir(pool, *settings_obj);
  auto made = co_await std::move(mk);
  if (!made) co_return std::unexpected(state_failure(std::move(made.error())));

  // 7. Relay gate: the browser kind's confirmed origins; nothing confirmed for the others.
  auto gate = std::make_shared<relay_gate::RelayGate>();
  // Replaces the empty gate with one built from the stored origins. A load error ends the start,
  // so the engine does not run with an empty gate in place of the confirmed origins.
  if (browser) {
    auto gate_job = db::dbq::run_job(pool, db, GateJob{});
    auto origins = co_await std::move(gate_job);
    if (!origins) co_return std::unexpected(state_failure(std::move(origins.error())));
    gate = std::make_shared<relay_gate::RelayGate>(std::move(*origins));
  }
  // 8. Capability flags.
  BrowserSeams::Capabilities caps;
  // Without seams the default-constructed capabilities stand. The same values go into the hub's
  // profile and into the shared state, which keeps the two in agreement.
  if (seams_obj) caps = seams_obj->capabilities();

  // 9. Store side.
  auto [note_tx, note_rx] = weftline_async::unbounded_channel<db::dbq::stores::StoreNote>();
  // Must be copied before the next statement moves note_tx away. The adaptor and the hub then feed
  // the same receiver, which the store notes task drains from step 21 on; the channel is
  // unbounded, so notes sent before that wait in it.
  auto hub_notes = note_tx;
  auto adaptor = std::make_shared<db::dbq::stores::StoreAdaptor>(pool, db, std::move(note_tx));
  auto pairing_store = std::make_shared<pairing::SqlitePairingStore>(pool, db);
  // with_ledger consumes the store and returns the extended one, which is assigned back into the
  // same shared object. Without seams, or with seams that have no ledger, the plain store remains.
  if (auto ledger = seams_obj ? seams_obj->pairing_ledger() : std::nullopt)
    *pairing_store = std::move(*pairing_store).with_ledger(std::move(*ledger));

  // 10. Session hub.
  seams::SessionProfile profile;
  profile.platform = options.platform;
  profile.display_name = display_name;
  profile.software = options.software;
  // Read from the same setting as the clipboard engine's limit in step 13, so the size in the
  // profile and the size the engine gets start out equal.
  profile.max_clipboard = settings_obj->max_clipboard_size();
  profile.transfers_supported = caps.transfers;
  profile.resume_supported = caps.resume;
  // The hub starts before the transfer engine exists, so both are given this one object: the hub a
  // reference now, the transfer engine the remaining one in step 11.
  auto resync = std::make_shared<session::hub::DeferredResync>();
  auto hub = services->start_hub(executor, seams::HubStart{profile, adaptor, identity, own_peer_id, pool, db,
                                                           std::move(hub_notes), clock, resync});
  // From here to step 20 each early return runs the destructor of this object and thereby stops
  // the hub.
  Built built;
  built.hub = hub.handle;
  built.hub_task = std::move(hub.task);

  // 11. Transfer engine.
  seams::TransferStart tstart;
  tstart.incoming_dir = incoming;
  tstart.margin = settings_obj->min_free_space_margin();
  // Only the mobile kind gets an outgoing directory, a fixed subdirectory of its state directory.
  if (mobile) tstart.outgoing_dir = options.state_dir / "outgoing";
  tstart.mobile_or_browser = mobile || browser;
  tstart.browser = browser;
  tstart.resync = std::move(resync);
  tstart.pool = pool;
  tstart.clock = clock;
  tstart.free_space = options.free_space;
  // The seams can be dereferenced unchecked because step 1 has refused a browser engine without
  // them.
  if (browser) tstart.fs = seams_obj->file_system();
  auto transfers = services->start_transfers(executor, hub.handle, db, std::move(tstart));

  // 12. Recovery and retention.
  auto recovered = co_await transfers.engine->recover();
  // Sorts the failure by cause: a state error is passed on as it is, an SQLite error is wrapped as
  // a database state error, and only what remains is reported as a transfer error. Callers thus
  // see a storage failure in the same form as from the other steps.
  if (!recovered) {
    const auto& e = recovered.error();
    if (const auto* s = e.state_error()) co_return std::unexpected(state_failure(*s));
    if (const auto* d = e.sqlite_error()) co_return std::unexpected(state_failure(StateError::database(*d)));
    co_return std::unexpected(EngineError::transfer(e.message()));
  }
  // Runs after recovery because that is what fills the cache. The result is dropped on purpose of
  // the cast below: a failure to give memory back does not end the start.
  auto release_job = db::dbq::run_job(pool, db, ReleaseCacheJob{});
  (void)co_await std::move(release_job);

  // 13. Clipboard.
  seams::ClipboardStart cstart;
  cstart.own_peer_id = own_peer_id;
  cstart.sync = settings_obj->clipboard_sync();
  cstart.max_size = settings_obj->max_clipboard_size();
  cstart.deliver_latest = settings_obj->deliver_latest_on_reconnect();
  // Only a native engine uses the clipboard passed in the options; for the other kinds the backend
  // keeps its default.
  if (kind == EngineKind::Native) cstart.backend = options.clipboard;
  cstart.pool = pool;
  cstart.clock = clock;
  auto clip = services->start_clipboard(executor, hub.handle, db, std::move(cstart));
  if (!clip) co_return std::unexpected(state_failure(std::move(clip.error())));

  // 14. QUIC.
  auto bound = weftline_transport::quic::QuicListener::bind(executor, options.listen);
  if (!bound) co_return std::unexpected(EngineError::transport(text_of(bound.error())));
  auto quic = std::make_shared<weftline_transport::quic::QuicListener>(std::move(*bound));
  // The address is read back from the bound socket because the requested one may differ: with port
  // 0 the system picks the port. Discovery is given this port, and the shared state keeps this
  // address.
  auto local_addr = quic->local_addr();
  if (!local_addr) co_return std::unexpected(EngineError::transport(text_of(local_addr.error())));

  // 15, 16. Discovery secrets.
  auto own_job = db::dbq::run_job(pool, db, OwnSecretJob{});
  auto own_secret = co_await std::move(own_job);
  // Both discovery reads happen even when discovery is off, and a failure of either ends the
  // start.
  if (!own_secret) co_return std::unexpected(state_failure(std::move(own_secret.error())));
  auto peers_job = db::dbq::run_job(pool, db, DiscoveryPeersJob{});
  auto table = co_await std::move(peers_job);
  if (!table) co_return std::unexpected(state_failure(std::move(table.error())));

  // 17. Discovery.
  std::optional<seams::StartedDiscovery> discovery;
  // With mode System a native engine gets true and a mobile one false; with mode Host every kind
  // gets true.
  const bool wants_discovery =
      options.discovery == DiscoveryMode::Host || (options.discovery == DiscoveryMode::System && !mobile);
  if (wants_discovery) {
    const auto served = linkaddr::served_families(*local_addr);
    auto started = services->start_discovery(
        executor, seams::DiscoveryStart{options.discovery == DiscoveryMode::Host, options.host_mdns,
                                        local_addr->port(), std::move(*own_secret), std::move(*table), clock,
                                        served.v4, served.v6});
    // The one failing step that does not end the start. The engine then runs with an empty
    // discovery, so step 19 stores no handle and step 21 starts no mdns task. The secret and the
    // peer table have been moved from by now and must not be used again.
    if (started) {
      discovery = std::move(*started);
    } else {
      weftline_log::warn(kTarget, "LAN discovery is unavailable: " + started.error());
    }
  }

  // 18. Interfaces.
  std::unique_ptr<netmon::InterfaceSource> source;
  // Stays empty for the unwatched kinds, and step 21 then starts no network changes task.
  std::optional<weftline_async::Clock::duration> watch_every;
  // Picks two things independently: where interfaces are read from and whether they are polled. A
  // mobile engine gets NoInterfaces for both system kinds and no polling, which matches the
  // warning in prepare; host sources are honoured for it as for the others.
  switch (options.network_watch.kind) {
    case NetworkWatch::Kind::SystemUnwatched:
      if (mobile)
        source = std::make_unique<netmon::NoInterfaces>();
      else
        source = std::make_unique<netmon::SystemInterfaces>();
      break;
    case NetworkWatch::Kind::System:
      if (mobile) {
        source = std::make_unique<netmon::NoInterfaces>();
      } else {
        source = std::make_unique<netmon::SystemInterfaces>();
        watch_every = netmon::kSystemPollInterval;
      }
      break;
    case NetworkWatch::Kind::Host:
      source = take_source(options.network_watch);
      watch_every = options.network_watch.interval;
      break;
    case NetworkWatch::Kind::HostUnwatched:
      source = take_source(options.network_watch);
      break;
  }
  auto interfaces = std::make_shared<netmon::SharedInterfaces>(std::move(source));

  // 19. The rest of the shared state. One relay client serves relay management, the pairing
  // slots and the dial tasks.
  auto relay_client = weftline_relay_client::connect::RelayClient::create(options.relay_roots, clock);
  if (!relay_client) co_return std::unexpected(EngineError::relay(relay_client.error().display()));
  auto shared_relay_client =
      std::make_shared<const weftline_relay_client::connect::RelayClient>(std::move(*relay_client));
  auto relays = services->relay_manager(*shared_relay_client);
  if (!relays) co_return std::unexpected(EngineError::relay(std::move(relays.error())));
  // Both watches begin at false and their senders move into the shared state; shutdown sends true
  // on the first.
  auto [shutdown_tx, shutdown_rx] = weftline_async::make_watch<bool>(false);
  auto [stop_tx, stop_rx] = weftline_async::make_watch<bool>(false);
  auto inner = std::make_shared<Inner>(std::make_shared<weftline_async::Semaphore>(kAcceptPermits),
                                       std::move(shutdown_tx), std::move(stop_tx));
  inner->runtime = executor;
  inner->pool = pool;
  inner->clock = clock;
  inner->services = services;
  inner->platform = options.platform;
  inner->software = options.software;
  inner->fingerprint = weftline_crypto::identity::fingerprint(identity->public_key());
  inner->peer_id = own_peer_id;
  inner->settings = settings_obj;
  inner->listen_addr = *local_addr;
  inner->identity = identity;
  inner->db = db;
  inner->conditions = prepared.conditions;
  inner->key_store = prepared.key_store;
  inner->hub = hub.handle;
  inner->transfers = transfers.engine;
  inner->clipboard = clip->engine;
  inner->interfaces = interfaces;
  inner->quic = quic;
  inner->events = prepared.events;
  inner->stores = adaptor;
  inner->relays = *relays;
  inner->outbox_budget = options.outbox_budget.value_or(kDefaultOutboxBudget);
  inner->seams = seams_obj;
  inner->relay_gate = gate;
  inner->pairings = services->pairing_manager(
      prepared.events, [clip = std::weak_ptr<seams::ClipboardEngine>(clip->engine)](pairing_mgr::HandleId h) {
        // The callback holds the clipboard engine weakly, so the pairing manager does not keep it
        // alive, and a pairing that ends after the engine is gone is simply not reported to it.
        if (auto c = clip.lock()) c->pairing_done(h);
      });
  // The manager is created before it can be told about the shared state that holds it, so the link
  // is made in this second step.
  inner->pairings->attach(inner);
  inner->pairing_store = std::move(pairing_store);
  inner->relay_client = std::move(shared_relay_client);
  inner->transfers_supported = caps.transfers;
  inner->resume_supported = caps.resume;
  // The daemon flag counts for a native engine only.
  inner->daemon = options.daemon && kind == EngineKind::Native;
  inner->kind = kind;
  inner->display_name = display_name;
  // Only the handle is stored, for shutdown to stop; the event stream stays in the local and goes
  // to the mdns task in step 21.
  if (discovery) inner->discovery = discovery->handle;

  // 20. The lock moves into the shared state; the engine runs from here on.
  inner->engine_lock = std::move(local.lock);
  // Added directly rather than through spawn because the hub's task has been running since step
  // 10. Being in the list makes shutdown abort and join it like the others.
  inner->tasks.push_back(EngineTask{"hub", std::move(built.hub_task)});
  // Disarms the cleanup of step 10. Without this line the hub would be stopped as soon as a
  // successful start returned.
  built.hub.reset();
  // Every failure from here on has the stored-state storage observer in place.
  db->set_storage_observer([c = std::weak_ptr<conditions::Conditions>(prepared.conditions)](bool ok) {
    // The flag is inverted: ok == false raises the StorageFailure condition and ok == true clears
    // it. The weak reference keeps the database from prolonging the life of the conditions.
    if (auto conds = c.lock()) conds->set(conditions::Condition::StorageFailure, !ok);
  });

  // 21. The long-lived tasks, in order.
  inner->spawn("hub events", weftline_async::spawn(executor, pump::run(inner, std::move(hub.events))));
  // Each event stream is moved into exactly one task, so it has a single consumer.
  inner->spawn("transfer events",
               weftline_async::spawn(executor, pump::transfer_events(inner, std::move(transfers.events))));
  inner->spawn("clipboard events",
               weftline_async::spawn(executor, pump::clipboard_events(inner, std::move(clip->events))));
  inner->spawn("store notes", weftline_async::spawn(executor, pump::store_notes(inner, std::move(note_rx))));
  // The backend may bring several tasks; they all enter the list under the same name.
  for (auto& t : clip->engine->start_backend())
    inner->spawn("clipboard backend", weftline_async::spawn(executor, std::move(t)));
  inner->spawn("reconcile", weftline_async::spawn(executor, services->reconcile(inner)));
  inner->spawn("accept loop", weftline_async::spawn(executor, services->accept_loop(inner)));
  inner->spawn("relay tick", weftline_async::spawn(executor, services->relay_tick(inner)));
  if (discovery)
    inner->spawn("mdns results",
                 weftline_async::spawn(executor, pump::mdns_results(inner, std::move(discovery->events))));
  if (watch_every)
    inner->spawn("network changes", weftline_async::spawn(executor, pump::network_changes(inner, *watch_every)));

  // 22. One dial task per trusted peer.
  auto ids_job = db::dbq::run_job(pool, db, TrustedIdsJob{});
  auto ids = co_await std::move(ids_job);
  // Created before the ids are checked, because shutdown is a method of Engine and the failure
  // path below needs it.
  Engine engine(inner);
  if (!ids) {
    // Returning alone would not be enough here: tasks are running and the lock is in the shared
    // state. Shutdown aborts and joins the listed tasks and releases the lock before the caller
    // sees the error.
    co_await engine.shutdown();
    co_return std::unexpected(state_failure(std::move(ids.error())));
  }
  // Runs after the error check, so a start that fails on the id query has created no dial task in
  // this step.
  for (const auto& id : *ids) services->ensure_dialer(inner, id);

  // 23.
  co_return engine;
}

}  // namespace weftline_core::engine
