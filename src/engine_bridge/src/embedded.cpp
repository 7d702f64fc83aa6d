/*
 * Runs an engine inside this process and connects the bridge to it. start_embedded loads the
 * configuration, selects the key store, opens the clipboard if wanted, starts the engine, serves
 * its IPC endpoint and greets it through an in-process client. Each step needs the results of
 * earlier ones, and a failure becomes a StartFailure with a hint for the caller. Once the engine
 * runs, every failure path shuts it down before returning. stop_embedded takes the finished
 * connection apart, client first and engine last.
 */
#include "quillmar_desktop/engine_bridge/embedded.hpp"

#include <fmt/format.h>

#include "quillmar_desktop/engine_bridge/failure.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/keystore/os.hpp"

namespace quillmar_desktop::engine_bridge::host {

namespace {

namespace asio = boost::asio;
namespace embed = weftline_core::embed;
namespace endpoint = weftline_core::ipc::endpoint;
using weftline_core::engine::EngineError;
using weftline_protocol::error::ErrorCode;

StartFailure none(model::Failure f) { return StartFailure{std::move(f), StartHint::None}; }

StartFailure unavailable() { return none(plain_failure(ErrorCode::EngineUnavailable, FailureKind::EngineUnavailable)); }

// A failed load of the start-up configuration.
StartFailure startup_failure(const EngineError& e) {
  // The configuration error is the only case here that carries a detail text and its own recovery.
  if (const auto* config = e.config_error()) {
    auto f = plain_failure(ErrorCode::ConfigInvalid, FailureKind::ConfigInvalid);
    f.recovery = model::Recovery::ConfigInvalid;
    f.detail = config->to_string();
    return none(std::move(f));
  }
  if (const auto* state = e.state_error()) return none(start_error_code(*state));
  return unavailable();  // the state directory cannot be named
}

// A failed Engine::start.
StartFailure launch_failure(const EngineError& e) {
  if (const auto* state = e.state_error()) {
    // Only a locked state gets this hint, which lets the caller tell it from state errors that
    // share the same conversion.
    if (state->kind() == weftline_core::error::StateError::Kind::Locked)
      return StartFailure{start_error_code(*state), StartHint::Locked};
    return none(start_error_code(*state));
  }
  auto f = plain_failure(ErrorCode::StorageFailure, FailureKind::StorageFailure);
  f.recovery = e.recovery();
  return none(std::move(f));
}

// Unsafe maps to the same failure that connect_daemon reports for an endpoint it does not accept,
// so both routes read alike.
StartFailure serve_failure(const endpoint::EndpointError& e) {
  switch (e.kind) {
    case endpoint::EndpointError::Kind::Io:
      return none(plain_failure(ErrorCode::StorageFailure, FailureKind::StorageFailure));
    case endpoint::EndpointError::Kind::Unsafe:
      return none(plain_failure(ErrorCode::EngineUnavailable, FailureKind::EndpointNotOwned));
    default:
      return unavailable();
  }
}

weftline_transport::quic::SocketAddr to_socket_addr(const weftline_core::config::SocketAddress& a) {
  using Family = weftline_core::config::SocketAddress::Family;
  if (a.family == Family::V4) {
    // An IPv4 address occupies just the first four bytes of the array; the IPv6 branch takes the
    // whole array.
    const asio::ip::address_v4::bytes_type b{a.address[0], a.address[1], a.address[2], a.address[3]};
    return {asio::ip::address(asio::ip::address_v4(b)), a.port};
  }
  return {asio::ip::address(asio::ip::address_v6(a.address)), a.port};
}

// Owns its copy of the path, so the job running on the pool does not depend on the coroutine's
// locals.
struct SelectJob {
  bool file_wanted;
  std::filesystem::path dir;
  std::expected<std::shared_ptr<weftline_core::keystore::KeyStore>, weftline_core::error::StateError> operator()()
      const {
    return weftline_core::keystore::os::select(file_wanted, dir);
  }
};

}  // namespace

std::string address_text(const weftline_transport::quic::SocketAddr& a) {
  const auto ip = a.address();
  return ip.is_v6() ? fmt::format("[{}]:{}", ip.to_string(), a.port()) : fmt::format("{}:{}", ip.to_string(), a.port());
}

asio::awaitable<std::expected<EmbeddedConnection, StartFailure>> start_embedded(EmbedParams p) {
  auto startup = embed::load_startup(p.env);
  if (!startup) co_return std::unexpected(startup_failure(startup.error()));
  auto dir = endpoint::state_dir(p.env);
  if (!dir) co_return std::unexpected(unavailable());

  // Without a separate pool the blocking jobs run on the executor and hold up whatever else it
  // serves.
  const auto pool = p.blocking_pool ? p.blocking_pool : p.executor;
  const bool file_wanted = startup->key_store == weftline_core::config::KeyStoreKind::File;
  auto select_job = weftline_async::spawn_blocking(pool, SelectJob{file_wanted, *dir});
  auto selected = co_await std::move(select_job);
  // Two layers can fail: the outer result says whether the job ran, the inner one whether a key
  // store was selected. Only the inner failure has a state error to convert and gets the KeyStore
  // hint.
  if (!selected) co_return std::unexpected(none(plain_failure(ErrorCode::StorageFailure, FailureKind::StartFailed)));
  if (!*selected) co_return std::unexpected(StartFailure{start_error_code(selected->error()), StartHint::KeyStore});
  auto key_store = std::move(**selected);

  // Opening the X11 clipboard connects to the display: blocking work. A backend that fails to
  // open (or a job that fails) leaves the engine without one.
  std::shared_ptr<weftline_core::engine::seams::ClipboardBackend> clipboard;
  if (p.open_clipboard && startup->clipboard && p.open_clipboard_backend) {
    auto open_job = weftline_async::spawn_blocking(pool, p.open_clipboard_backend);
    auto opened = co_await std::move(open_job);
    if (opened) clipboard = std::move(*opened);
  }

  const bool listen_configured = startup->listen.has_value();
  weftline_transport::quic::SocketAddr listen{asio::ip::address_v4::any(), weftline_core::engine::kDefaultListenPort};
  if (listen_configured) listen = to_socket_addr(*startup->listen);

  // May be called twice, so it copies key_store and clipboard; moving them would leave the second
  // attempt without either.
  auto options_for = [&](weftline_transport::quic::SocketAddr at) {
    auto o = embed::start_options(*dir, key_store, std::string(embed::kDesktopSoftware), startup->discovery,
                                  clipboard, at);
    o.blocking_pool = pool;
    o.clock = p.clock;
    // connect_daemon does not attach to an engine whose greeting says it is not a daemon; it
    // reports AlreadyRunning or StateLocked.
    o.daemon = false;
    return o;
  };
  auto first = embed::Engine::start(options_for(listen));
  auto started = co_await std::move(first);
  // Retried only for a transport error with no configured address. A configured address that fails
  // is reported, not silently replaced.
  if (!started && !listen_configured && started.error().kind() == EngineError::Kind::Transport) {
    // The usual port is taken: any free port will do when the user named none.
    auto again = embed::Engine::start(options_for({asio::ip::address_v4::any(), 0}));
    started = co_await std::move(again);
  }
  if (!started) co_return std::unexpected(launch_failure(started.error()));
  auto engine = std::move(*started);

  auto ep = endpoint::resolve(p.env, p.uid);
  if (!ep) {
    // The engine is already running here, so its shutdown is awaited before the failure is
    // returned.
    auto down = engine.shutdown();
    co_await std::move(down);
    co_return std::unexpected(unavailable());
  }
  auto server = embed::Engine::serve_ipc(engine, *ep);
  if (!server) {
    auto down = engine.shutdown();
    co_await std::move(down);
    co_return std::unexpected(serve_failure(server.error()));
  }

  // The bridge's own client uses a session taken directly from the engine and does not go through
  // the endpoint served above.
  auto attached = weftline_core::ipc::client::Client::attach_local(engine.session(), p.executor, p.clock,
                                                                   p.client_limits);
  auto greeting = attached.client.hello(p.client_name);
  auto hello = co_await std::move(greeting);
  if (!hello) {
    // Bundled only so that stop_embedded can do the teardown in its usual order; the greeting and
    // the listen text stay empty.
    EmbeddedConnection failed{std::move(engine), std::move(*server), std::move(attached.client),
                              std::move(attached.events), {}, {}};
    auto stop = stop_embedded(std::move(failed));
    co_await std::move(stop);
    co_return std::unexpected(none(plain_failure(ErrorCode::EngineUnavailable, FailureKind::StartFailed)));
  }
  // Taken from the engine, since after a retry `listen` no longer names the address in use, and
  // read before the next statement moves the engine away.
  const auto listen_text = address_text(engine.inner()->listen_addr);
  co_return EmbeddedConnection{std::move(engine), std::move(*server), std::move(attached.client),
                               std::move(attached.events), std::move(*hello), listen_text};
}

asio::awaitable<void> stop_embedded(EmbeddedConnection conn) {
  {
    // Dropping the in-process client closes its session's outbox, so nothing below waits on it.
    auto client = std::move(conn.client);
    // Moved into the same block so that the event stream ends together with the client, before the
    // first wait below.
    auto events = std::move(conn.events);
  }
  // The IPC server is stopped while the engine still exists; the engine's shutdown comes last.
  if (conn.server) {
    auto stop = embed::Engine::stop_ipc(std::move(*conn.server));
    co_await std::move(stop);
  }
  auto down = conn.engine.shutdown();
  co_await std::move(down);
}

}  // namespace quillmar_desktop::engine_bridge::host
