// One attempt to reach a daemon that serves this user's engine.sock, and whether the
// application may attach to it.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <variant>

#include "quillmar_desktop/engine_bridge/model.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"

namespace quillmar_desktop::engine_bridge::host {

// A connected, greeted daemon client with its events.
struct AttachedDaemon {
  weftline_core::ipc::client::Client client;
  weftline_core::ipc::client::EventReceiver events;
  weftline_protocol::ipc::HelloResult hello;
};

// No daemon there (yet); `unreadable` when the endpoint could not be examined.
struct Absent {
  bool unreadable = false;
};

using AttachOutcome = std::variant<AttachedDaemon, Absent, model::Failure>;

struct AttachParams {
  weftline_core::ipc::endpoint::Endpoint endpoint;
  std::string client_name;
  uid_t uid = 0;  // the process's user
  boost::asio::any_io_executor executor;
  std::shared_ptr<weftline_async::Clock> clock;
  weftline_core::ipc::client::Limits limits{};
};

// Checks the endpoint's files, connects, checks the peer's user and says hello. Never retries
// or sleeps; nothing is logged.
boost::asio::awaitable<AttachOutcome> connect_daemon(AttachParams params);

}  // namespace quillmar_desktop::engine_bridge::host
