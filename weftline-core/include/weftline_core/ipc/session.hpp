// The one seam between the local control channel and the engine: opening a client session
// gives the client's outbox (already registered on the event bus) and a dispatcher that runs
// one request. The server opens one per connection, the in-process client one for itself.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>

#include "weftline_core/ipc/api_error.hpp"
#include "weftline_core/ipc/outbox.hpp"
#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/ipc/ipc_message.hpp"

namespace weftline_core::ipc {

// What a request gives: a result (or none), or the API's error.
using DispatchOutcome = std::expected<std::optional<weftline_protocol::cbor::Value>, ApiError>;

class ClientSession {
 public:
  virtual ~ClientSession() = default;
  // The client's outbox: replies and subscribed events, as ready-made frames.
  virtual const std::shared_ptr<Outbox>& outbox() const = 0;
  // Runs one request (wire method code, parameter map entries).
  virtual boost::asio::awaitable<DispatchOutcome> dispatch(std::uint16_t method,
                                                           weftline_protocol::ipc::MapEntries params) = 0;
};

// Opens one client's session; never fails.
using SessionOpener = std::function<std::shared_ptr<ClientSession>()>;

}  // namespace weftline_core::ipc
