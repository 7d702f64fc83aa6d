// Two engines in one process: each its own identity, state.db, folders, session hub and
// transfer engine, talking over QUIC on 127.0.0.1. The pair plays the engine's acceptor, its
// dialer and its hub-event pump; the peers rows are written directly.
#pragma once

#include <fmt/format.h>

#include <array>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

#include "weftline_async/runtime.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/db/state_db.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"
#include "weftline_core/session/hub.hpp"
#include "weftline_core/session/sqlite_store.hpp"
#include "weftline_core/transfer/engine.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_transport/quic.hpp"

namespace weftline_test::pair {

namespace asio = boost::asio;
namespace db = weftline_core::db;
namespace hub = weftline_core::session::hub;
namespace quic = weftline_transport::quic;
namespace tr = weftline_core::transfer;

class Dir {
 public:
  explicit Dir(const std::filesystem::path& base) {
    std::string t = (base / "quillmar-pair-XXXXXX").string();
    if (::mkdtemp(t.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = t;
  }
  ~Dir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  Dir(const Dir&) = delete;
  Dir& operator=(const Dir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Another reader of a hub's events (a clipboard engine in its tests), handed each event before
// the transfer engine.
struct EventTap {
  std::mutex m;
  std::function<asio::awaitable<void>(hub::AppEvent&)> f;
};

struct Engine {
  std::string label;
  std::optional<Dir> dir;     // a temporary root, when the engine owns one
  std::filesystem::path root;  // state.db and the incoming folder
  std::shared_ptr<const weftline_crypto::identity::StaticKeypair> identity;
  std::string id;
  std::shared_ptr<db::dbq::SharedStateDb> db;
  std::optional<quic::QuicListener> listener;
  quic::SocketAddr addr;
  std::optional<hub::StartedHub> hub;
  std::shared_ptr<hub::DeferredResync> resync = std::make_shared<hub::DeferredResync>();
  std::optional<tr::engine::TransferEngine> transfers;
  std::optional<tr::engine::TransferEngine::Events> events;
  weftline_async::TaskHandle<void> acceptor;
  weftline_async::TaskHandle<void> pump;
  std::shared_ptr<weftline_async::Semaphore> permits = std::make_shared<weftline_async::Semaphore>(8);
  std::shared_ptr<EventTap> tap = std::make_shared<EventTap>();
  std::shared_ptr<std::atomic<int>> sessions = std::make_shared<std::atomic<int>>(0);  // sessions up

  std::filesystem::path incoming() const { return root / "incoming"; }
  const hub::HubHandle& handle() const { return hub->handle; }
};

// The identity of a key fill: the same for every process that names it.
inline std::shared_ptr<const weftline_crypto::identity::StaticKeypair> identity_of(std::uint8_t key_fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(key_fill);
  return std::make_shared<const weftline_crypto::identity::StaticKeypair>(
      weftline_crypto::identity::StaticKeypair::from_private(k));
}

// The engine's hub-event pump: one event at a time, each handled to its end; it counts the
// sessions that are up and shows each event to the tap first.
inline asio::awaitable<void> event_pump(weftline_async::Receiver<hub::AppEvent> events, tr::engine::TransferEngine te,
                                        std::shared_ptr<std::atomic<int>> sessions, std::shared_ptr<EventTap> tap) {
  for (;;) {
    auto e = co_await events.recv();
    if (!e) co_return;
    if (std::holds_alternative<hub::event::SessionUp>(*e)) sessions->fetch_add(1);
    if (std::holds_alternative<hub::event::SessionDown>(*e)) sessions->fetch_sub(1);
    std::function<asio::awaitable<void>(hub::AppEvent&)> f;
    {
      std::lock_guard lock(tap->m);
      f = tap->f;
    }
    if (f) {
      auto tapped = f(*e);
      co_await std::move(tapped);
    }
    auto handled = te.on_hub_event(std::move(*e));
    co_await std::move(handled);
  }
}

inline asio::awaitable<void> accept_loop(Engine* n, std::shared_ptr<weftline_async::Clock> clock) {
  for (;;) {
    auto incoming = co_await n->listener->accept();
    if (!incoming) co_return;
    auto s = co_await quic::accept_stream(std::move(*incoming));
    if (!s) continue;
    auto permit = n->permits->try_acquire(1);
    if (!permit) continue;
    auto hook = std::make_shared<quic::WindowHook>(s->take_window_hook());
    n->handle().accept(
        weftline_transport::ByteStream(std::move(*s)), clock->now(), std::move(*permit),
        [hook] { std::move(*hook).run(); }, false);
  }
}

// `from` dials the peer at `to`.
inline asio::awaitable<hub::InitiatorOutcome> dial(const Engine& from, std::string peer, quic::SocketAddr to,
                                                   std::shared_ptr<weftline_async::Clock> clock) {
  auto pending = co_await from.handle().begin_attempt(std::move(peer));
  if (!pending) co_return hub::InitiatorOutcome{hub::InitiatorOutcome::Kind::Failed, std::nullopt};
  const auto started = clock->now();
  auto s = co_await quic::connect(to);
  if (!s) co_return hub::InitiatorOutcome{hub::InitiatorOutcome::Kind::Failed, std::nullopt};
  auto hook = s->take_window_hook();
  auto out = co_await from.handle().run_initiator(std::move(*pending), weftline_transport::ByteStream(std::move(*s)),
                                                  started, false);
  if (out.kind == hub::InitiatorOutcome::Kind::Yes) std::move(hook).run();
  co_return out;
}

// Opens (or reopens) an engine in `root`: state.db, hub, transfer engine, hub-event pump,
// QUIC listener on `listen` and its accept loop. Recovery is the caller's.
inline void open_engine(Engine& n, weftline_async::Runtime& rt, std::shared_ptr<weftline_async::Clock> clock,
                        std::string label, std::uint8_t key_fill, std::filesystem::path root,
                        quic::SocketAddr listen = quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0)) {
  n.label = std::move(label);
  n.root = std::move(root);
  std::filesystem::create_directories(n.incoming());
  n.identity = identity_of(key_fill);
  n.id = weftline_crypto::identity::peer_id(n.identity->public_key());
  std::array<std::uint8_t, 32> sk{};
  sk.fill(static_cast<std::uint8_t>(key_fill + 100));
  auto opened = weftline_core::db::StateDb::open(n.root, weftline_core::db::StateKey(sk));
  if (!opened) throw std::runtime_error(opened.error().message());
  n.db = std::make_shared<db::dbq::SharedStateDb>(std::move(*opened));

  hub::HubConfig cfg;
  cfg.own.platform = 1;
  cfg.own.name = n.label;
  cfg.own.descriptor = "weftline test";
  cfg.own_peer_id = n.id;
  cfg.identity = n.identity;
  cfg.store = std::make_shared<weftline_core::session::sqlite_store::SqlitePeerStore>(rt.blocking_executor(), n.db);
  cfg.resync = n.resync;
  cfg.clock = clock;
  n.hub.emplace(hub::start_hub(rt.executor(), std::move(cfg)));

  auto [te, events] = tr::engine::TransferEngine::start_with(tr::engine::StartParams{
      .hub = n.hub->handle,
      .shared = tr::Shared::create(n.db),
      .receiver_rules = {n.incoming(), 0},
      .free_space = std::make_shared<tr::fs::SystemFreeSpace>(),
      .outgoing_dir = std::nullopt,
      .owns_received_files = false,
      .volatile_sources = false,
      .executor = rt.executor(),
      .blocking = rt.blocking_executor(),
      .clock = clock,
  });
  n.resync->fill(te.resync_source());
  n.transfers.emplace(te);
  n.events.emplace(std::move(events));
  n.pump = weftline_async::spawn(rt.executor(), event_pump(std::move(n.hub->events), te, n.sessions, n.tap));

  auto l = quic::QuicListener::bind(rt.executor(), listen);
  if (!l) throw std::runtime_error("bind");
  n.listener.emplace(std::move(*l));
  n.addr = n.listener->local_addr().value();
  n.acceptor = weftline_async::spawn(rt.executor(), accept_loop(&n, clock));
}

// The peers row that makes `at` trust the peer of `peer_key_fill`, written once.
inline std::string trust_sql(const std::string& peer_id, const weftline_crypto::identity::StaticKeypair& peer,
                             std::string_view label, std::string_view accept_mode) {
  std::string hex;
  for (auto byte : peer.public_key()) hex += fmt::format("{:02x}", byte);
  return fmt::format(
      "INSERT OR IGNORE INTO peers(peer_id, static_public, display_name, status, paired_at, accept_mode) "
      "VALUES ('{}', x'{}', '{}', 'trusted', 1, '{}')",
      peer_id, hex, label, accept_mode);
}

// Runs statements on an engine's state.db; throws when they fail.
inline void run_sql(weftline_async::Runtime& rt, Engine& n, std::string text) {
  auto r = weftline_async::block_on(
      rt.executor(), db::dbq::run_job(rt.blocking_executor(), n.db, [t = std::move(text)](weftline_core::db::StateDb& d) {
        auto x = d.connection().execute_batch(t);
        return x ? weftline_core::db::StateResult<void>{}
                 : weftline_core::db::StateResult<void>(std::unexpected(weftline_core::db::db_error(x.error())));
      }));
  if (!r) throw std::runtime_error(r.error().message());
}

// Shuts each engine's hub down and waits for it, lets `settle` run (closing sessions wait on the
// clock), then ends the pumps, listeners and transfer engines.
inline void stop_engines(weftline_async::Runtime& rt, const std::vector<Engine*>& engines,
                         const std::function<void()>& settle = {}) {
  const auto run = [&](auto aw) { return weftline_async::block_on(rt.executor(), std::move(aw)); };
  for (auto* n : engines) {
    if (n->acceptor.valid()) n->acceptor.abort();
    if (n->hub) {
      n->hub->handle.shutdown();
      (void)run(n->hub->task.join());
    }
  }
  if (settle) settle();
  for (auto* n : engines) {
    if (n->pump.valid()) n->pump.abort();
    if (n->listener) run(n->listener->close());
    n->listener.reset();
    n->transfers.reset();
    n->hub.reset();
  }
}

class EnginePair {
 public:
  // B on a run time and clock of its own, as an engine in another process: its work never waits
  // for A's workers or blocking threads.
  struct Own {
    weftline_async::Runtime& rt;
    std::shared_ptr<weftline_async::Clock> clock;
  };
  // `clock` drives the hubs and the transfer engines; `base` holds both state directories, or
  // A's alone when `base_b` names another place for B's.
  EnginePair(weftline_async::Runtime& rt, std::shared_ptr<weftline_async::Clock> clock,
             const std::filesystem::path& base = std::filesystem::temp_directory_path(),
             const std::filesystem::path& base_b = {})
      : EnginePair(rt, clock, Own{rt, clock}, base, base_b) {}
  EnginePair(weftline_async::Runtime& rt, std::shared_ptr<weftline_async::Clock> clock, Own b_own,
             const std::filesystem::path& base, const std::filesystem::path& base_b)
      : rt_(rt), clock_(std::move(clock)) {
    setup(a, "a", 11, base, rt_, clock_);
    setup(b, "b", 22, base_b.empty() ? base : base_b, b_own.rt, std::move(b_own.clock));
  }

  // Hubs shut down, pumps and acceptors end, listeners close. `settle` lets a virtual clock run
  // out the sessions' close grace.
  void stop(const std::function<void()>& settle = {}) { stop_engines(rt_, {&a, &b}, settle); }

  template <typename T>
  T run(asio::awaitable<T> aw) {
    return weftline_async::block_on(rt_.executor(), std::move(aw));
  }

  // `at` trusts `peer`, accepting its files in `accept_mode`.
  void trust(Engine& at, const Engine& peer, std::string_view accept_mode = "auto") {
    sql(at, trust_sql(peer.id, *peer.identity, peer.label, accept_mode));
  }

  void sql(Engine& n, std::string text) { run_sql(rt_, n, std::move(text)); }

  // `from` dials `to`; true once the handshake said yes.
  bool connect(Engine& from, Engine& to) { return run(dial(&from, &to)).kind == hub::InitiatorOutcome::Kind::Yes; }

  // Polls `done` every 10 ms of real time until it holds or `limit` passes.
  static bool eventually(const std::function<bool()>& done,
                         std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
      if (done()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return done();
  }

  std::optional<tr::model::InState> in_state(Engine& n, const std::string& peer,
                                             const tr::model::TransferIdBytes& tid) {
    auto r = run(n.transfers->incoming(peer, tid));
    if (!r || !*r) return std::nullopt;
    return (*r)->state;
  }
  std::optional<tr::model::OutState> out_state(Engine& n, const tr::model::TransferIdBytes& tid) {
    auto r = run(n.transfers->outgoing(tid));
    if (!r || !*r) return std::nullopt;
    return (*r)->state;
  }

  Engine a, b;

 private:
  void setup(Engine& n, std::string label, std::uint8_t key_fill, const std::filesystem::path& base,
             weftline_async::Runtime& rt, std::shared_ptr<weftline_async::Clock> clock) {
    n.dir.emplace(base);
    open_engine(n, rt, std::move(clock), std::move(label), key_fill, n.dir->path());
  }

  asio::awaitable<hub::InitiatorOutcome> dial(Engine* from, Engine* to) {
    auto d = pair::dial(*from, to->id, to->addr, clock_);
    co_return co_await std::move(d);
  }

  weftline_async::Runtime& rt_;
  std::shared_ptr<weftline_async::Clock> clock_;
};

}  // namespace weftline_test::pair
