// Starting the engine inside the application: a ready embedded connection, or a failure
// record with a hint whether a daemon may hold the engine instead.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "quillmar_desktop/engine_bridge/model.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_core/embed/embed.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/state/state.hpp"

namespace quillmar_desktop::engine_bridge::host {

struct EmbeddedConnection {
  weftline_core::engine::Engine engine;
  std::optional<weftline_core::ipc::server::listening::IpcServer> server;
  weftline_core::ipc::client::Client client;
  weftline_core::ipc::client::EventReceiver events;
  weftline_protocol::ipc::HelloResult hello;
  std::string listen;  // the QUIC listener's address, e.g. "0.0.0.0:47017"
};

enum class StartHint : std::uint8_t {
  Locked,    // another engine instance owns the state directory: look for a daemon
  KeyStore,  // the key store could not be selected: one attempt at a daemon, then this failure
  None,
};

struct StartFailure {
  model::Failure failure;
  StartHint hint = StartHint::None;
};

struct EmbedParams {
  std::string client_name;
  weftline_core::state::EnvLookup env;
  bool open_clipboard = true;
  uid_t uid = 0;
  boost::asio::any_io_executor executor;
  boost::asio::any_io_executor blocking_pool;
  std::shared_ptr<weftline_async::Clock> clock;
  weftline_core::ipc::client::Limits client_limits{};
  // The system clipboard for the engine; none until engine start wires a real clipboard.
  std::function<std::shared_ptr<weftline_core::engine::seams::ClipboardBackend>()> open_clipboard_backend;
};

// Starts the engine, serves engine.sock and greets it through an in-process client. A failure
// after the engine ran stops serving and shuts it down before returning.
boost::asio::awaitable<std::expected<EmbeddedConnection, StartFailure>> start_embedded(EmbedParams params);

// Stops an embedded connection in its teardown order: the client first, then engine.sock
// (removing the socket file), then the engine.
boost::asio::awaitable<void> stop_embedded(EmbeddedConnection conn);

// The usual text of a socket address: "1.2.3.4:5" or "[::1]:5".
std::string address_text(const weftline_transport::quic::SocketAddr& a);

}  // namespace quillmar_desktop::engine_bridge::host
