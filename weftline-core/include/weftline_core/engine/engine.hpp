// The running engine from outside: what a host hands to engine start, the handle it gets back,
// why a start failed and which way out the user interface should offer.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "weftline_async/clock.hpp"
#include "weftline_core/config/config.hpp"
#include "weftline_core/engine/conditions.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"
#include "weftline_core/engine/events.hpp"
#include "weftline_core/engine/kind.hpp"
#include "weftline_core/engine/netmon.hpp"
#include "weftline_core/engine/recovery.hpp"
#include "weftline_core/engine/seams/services.hpp"
#include "weftline_core/engine/settings.hpp"
#include "weftline_core/error/state_error.hpp"
#include "weftline_core/ipc/session.hpp"
#include "weftline_core/keystore/guarded_key_store.hpp"
#include "weftline_core/state/lock.hpp"
#include "weftline_core/db/names.hpp"
#include "weftline_core/pairing/sqlite_store.hpp"
#include "weftline_core/state/state.hpp"
#include "weftline_core/transfer/fs.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_transport/quic.hpp"

namespace weftline_core::engine {

struct Inner;

enum class DiscoveryMode : std::uint8_t { Off, System, Host };

// Where the engine's list of network interfaces comes from and whether it is re-read.
struct NetworkWatch {
  enum class Kind : std::uint8_t { SystemUnwatched, System, Host, HostUnwatched };
  Kind kind = Kind::SystemUnwatched;
  std::shared_ptr<std::unique_ptr<netmon::InterfaceSource>> host_source;  // Host and HostUnwatched
  weftline_async::Clock::duration interval{};                             // Host

  static NetworkWatch system() { return {Kind::System, {}, {}}; }
  static NetworkWatch system_unwatched() { return {}; }
  static NetworkWatch host(std::unique_ptr<netmon::InterfaceSource> source, weftline_async::Clock::duration every) {
    return {Kind::Host, std::make_shared<std::unique_ptr<netmon::InterfaceSource>>(std::move(source)), every};
  }
  static NetworkWatch host_unwatched(std::unique_ptr<netmon::InterfaceSource> source) {
    return {Kind::HostUnwatched, std::make_shared<std::unique_ptr<netmon::InterfaceSource>>(std::move(source)), {}};
  }
};

// The free space on the volume of a path, in bytes; none when it cannot be measured.
class FreeSpace {
 public:
  virtual ~FreeSpace() = default;
  virtual std::optional<std::uint64_t> available(const std::filesystem::path& path) = 0;
};

// The browser host's seams, in the order of its operation table.
class BrowserSeams {
 public:
  struct Capabilities {
    bool transfers = true;
    bool resume = true;
  };
  virtual ~BrowserSeams() = default;
  virtual boost::asio::awaitable<db::StateResult<std::optional<std::string>>> load_display_name() = 0;
  virtual boost::asio::awaitable<db::StateResult<void>> store_display_name(db::names::Name name) = 0;
  virtual std::uint64_t margin_default() = 0;
  // The file system every transfer of this engine goes through.
  virtual std::shared_ptr<transfer::fs::Fs> file_system() = 0;
  // The host's record of used pairing codes; none: state.db keeps them.
  virtual std::optional<pairing::UsedCodeLedger> pairing_ledger() = 0;
  virtual Capabilities capabilities() = 0;
  // Relay management's questions: a peer supplied a relay of this origin that is neither
  // confirmed nor configured here (asked once per origin and run); whether this engine keeps
  // no token that a relay issued.
  virtual void ask_relay(const std::string& origin, const std::string& peer_id) = 0;
  virtual bool keeps_no_relay_token() = 0;
};

inline constexpr std::uint64_t kDefaultOutboxBudget = events::kDefaultOutboxBudget;
inline constexpr std::uint16_t kDefaultListenPort = 47017;

struct StartOptions {
  std::optional<std::uint64_t> outbox_budget;
  DiscoveryMode discovery = DiscoveryMode::Off;
  std::uint8_t platform = 1;
  std::string software;
  std::filesystem::path state_dir;
  std::string display_name;
  std::vector<std::vector<std::uint8_t>> relay_roots;
  std::optional<std::filesystem::path> incoming_dir;
  NetworkWatch network_watch;
  weftline_transport::quic::SocketAddr listen{boost::asio::ip::address_v4::any(), kDefaultListenPort};
  std::shared_ptr<keystore::KeyStore> key_store;
  std::shared_ptr<FreeSpace> free_space;
  std::shared_ptr<seams::ClipboardBackend> clipboard;
  std::shared_ptr<settings::SettingsStore> settings_store;
  // The host's mDNS backend, used by discovery `Host`.
  std::shared_ptr<seams::HostMdns> host_mdns;
  bool daemon = false;
  EngineKind kind = EngineKind::Native;
  // The run time's blocking pool, where every state.db and file-system job runs; the start's
  // own executor when absent (tests only).
  boost::asio::any_io_executor blocking_pool;
  // The services behind the seams; the stand-ins when absent.
  std::shared_ptr<seams::Services> services;
  // Every wait of the engine's own (the network watch, shutdown's 2-s limits); the system's
  // clock when absent.
  std::shared_ptr<weftline_async::Clock> clock;
};

// What exists before any state is opened.
struct Prepared {
  std::shared_ptr<events::EventBus> events;
  std::shared_ptr<conditions::Conditions> conditions;
  std::shared_ptr<keystore::GuardedKeyStore> key_store;
  std::shared_ptr<BrowserSeams> seams;
};

inline constexpr std::chrono::seconds kKeyStoreTimeLimit{5};

// The opened local state as engine start takes it: the identity, state.db behind the engine's
// one shared handle, and the engine lock, which start takes over only once the engine runs.
struct OpenedState {
  weftline_crypto::identity::StaticKeypair identity;
  db::dbq::StateDbHandle db;
  state::lock::EngineLock lock;

  static OpenedState from(state::LocalState&& local);
};


// The open step byte when no step applies.
inline constexpr std::uint8_t kNoStep = 255;

class EngineError {
 public:
  enum class Kind : std::uint8_t { State, Config, Endpoint, Transport, Transfer, Relay };

  static EngineError state(error::StateError e, std::uint8_t step = kNoStep) {
    return EngineError(StateCase{std::move(e), step});
  }
  static EngineError config(config::ConfigError e) { return EngineError(std::move(e)); }
  static EngineError endpoint(std::string text) { return EngineError(Kind::Endpoint, std::move(text)); }
  static EngineError transport(std::string text) { return EngineError(Kind::Transport, std::move(text)); }
  static EngineError transfer(std::string text) { return EngineError(Kind::Transfer, std::move(text)); }
  static EngineError relay(std::string text) { return EngineError(Kind::Relay, std::move(text)); }

  Kind kind() const noexcept { return kind_; }
  const error::StateError* state_error() const noexcept;
  // The open step of a State error (kNoStep when none applies or for other kinds).
  std::uint8_t step() const noexcept;
  const config::ConfigError* config_error() const noexcept { return std::get_if<config::ConfigError>(&detail_); }
  std::string message() const;
  Recovery recovery() const noexcept;

 private:
  struct StateCase {
    error::StateError error;
    std::uint8_t step;
  };
  explicit EngineError(StateCase s) : kind_(Kind::State), detail_(std::move(s)) {}
  explicit EngineError(config::ConfigError e) : kind_(Kind::Config), detail_(std::move(e)) {}
  EngineError(Kind k, std::string text) : kind_(k), detail_(std::move(text)) {}

  Kind kind_;
  std::variant<StateCase, config::ConfigError, std::string> detail_;
};

// Wall-clock milliseconds since the Unix epoch: 0 before it, saturating at the top.
std::uint64_t now_ms();
std::uint64_t now_ms_at(std::chrono::system_clock::time_point t);

class Engine {
 public:
  // Checks the options against the kind (logging what a mobile engine ignores) and builds
  // the event bus, the conditions and the guarded key store. Never fails.
  static Prepared prepare(const StartOptions& options, std::shared_ptr<BrowserSeams> seams);

  // Loads, builds and launches everything; a failure releases what was built. The engine
  // lock stays in `local` unless the start succeeds (or fails after the engine ran).
  static boost::asio::awaitable<std::expected<Engine, EngineError>> start_with(StartOptions options, OpenedState& local,
                                                                               Prepared prepared);

  // Stops every part of the engine in order and releases the lock last. Never fails; a second
  // call returns at once.
  boost::asio::awaitable<void> shutdown() const;

  // One local client's session: its outbox registered on the event bus, its subscription and
  // agreed minor, and the dispatcher.
  std::shared_ptr<weftline_core::ipc::ClientSession> session() const;

  const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }

  explicit Engine(std::shared_ptr<Inner> inner) : inner_(std::move(inner)) {}

 private:
  std::shared_ptr<Inner> inner_;
};

}  // namespace weftline_core::engine
