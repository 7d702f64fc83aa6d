// The control server: serves engine.sock to local clients of the same user, at most 64 at a
// time, and stops in bounded time when its owner asks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <expected>
#include <memory>

#include "weftline_async/clock.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_core/ipc/serve.hpp"
#include "weftline_core/ipc/session.hpp"

namespace weftline_core::ipc::server {

struct Options {
  std::shared_ptr<weftline_async::Clock> clock;  // every limit is measured on it
  serve::Limits limits;
};

// Accepts connections until the shutdown flag changes (or its sender goes), then closes the
// listener, lets client tasks end for up to 4 s and aborts the rest.
// Client tasks run on `executor`.
boost::asio::awaitable<void> accept_loop(endpoint::unix::Listener listener, SessionOpener opener,
                                         weftline_async::WatchReceiver<bool> shutdown, Options options,
                                         boost::asio::any_io_executor executor);

namespace listening {

class IpcServer {
 public:
  // Binds the endpoint and starts the accept loop on `executor`; a failed bind starts nothing.
  static std::expected<IpcServer, endpoint::EndpointError> start(SessionOpener opener, endpoint::Endpoint ep,
                                                                 const boost::asio::any_io_executor& executor,
                                                                 Options options);

  // Sets the shutdown flag, waits for the accept loop to end and removes the socket file.
  // Dropping the server without stopping it stops the accept loop the same way.
  boost::asio::awaitable<void> stop();

  const endpoint::Endpoint& endpoint() const noexcept { return endpoint_; }

 private:
  IpcServer(endpoint::Endpoint ep, weftline_async::WatchSender<bool> flag, weftline_async::TaskHandle<void> loop)
      : endpoint_(std::move(ep)), flag_(std::move(flag)), loop_(std::move(loop)) {}

  endpoint::Endpoint endpoint_;
  weftline_async::WatchSender<bool> flag_;
  weftline_async::TaskHandle<void> loop_;
};

}  // namespace listening

}  // namespace weftline_core::ipc::server
