#include "weftline_core/ipc/server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "ipc/flag_relay.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/semaphore.hpp"

namespace weftline_core::ipc::server {

namespace asio = boost::asio;
using weftline_async::Notify;
using weftline_async::on_deadline;
using weftline_async::on_notify;
using weftline_async::select;

namespace {

// The listening socket as a select branch: ready when a connection waits; taking accepts it
// (close-on-exec) or gives the accept failure.
class AcceptBranch {
 public:
  using value_type = std::expected<int, std::error_code>;
  explicit AcceptBranch(endpoint::unix::Listener& listener) : listener_(&listener) {}

  std::optional<value_type> try_take() {
    const int fd = ::accept4(listener_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return value_type(fd);
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return std::nullopt;
    return value_type(std::unexpected(std::error_code(errno, std::system_category())));
  }
  bool watch(const std::shared_ptr<weftline_async::detail::NotifyState>& w) {
    listener_->async_wait(endpoint::unix::Listener::wait_read, [w](const boost::system::error_code& ec) {
      if (!ec) w->notify_one();
    });
    return false;
  }
  void unwatch(const std::shared_ptr<weftline_async::detail::NotifyState>&) {
    boost::system::error_code ec;
    listener_->cancel(ec);
  }

 private:
  endpoint::unix::Listener* listener_;
};

// Gives the connection permit back and announces the task's end, also when it is aborted.
struct ClientEnd {
  weftline_async::SemaphorePermit permit;
  std::shared_ptr<Notify> done;
  ~ClientEnd() {
    permit.release();
    done->notify_one();
  }
};

asio::awaitable<void> client_task(serve::Stream stream, SessionOpener opener, weftline_async::WatchReceiver<bool> flag,
                                  weftline_async::SemaphorePermit permit, std::shared_ptr<Notify> done, Options options,
                                  asio::any_io_executor ex) {
  ClientEnd end{std::move(permit), std::move(done)};
  co_await serve::serve_client(std::move(stream), std::move(opener), std::move(flag), options.clock, options.limits,
                               std::move(ex));
}

}  // namespace

asio::awaitable<void> accept_loop(endpoint::unix::Listener listener, SessionOpener opener,
                                  weftline_async::WatchReceiver<bool> shutdown, Options options,
                                  asio::any_io_executor ex) {
  auto& clock = *options.clock;
  const std::size_t slots = options.limits.connections;
  weftline_async::Semaphore permits(slots);
  auto task_done = std::make_shared<Notify>();
  std::vector<weftline_async::TaskHandle<void>> clients;
  detail::FlagRelay flag(ex, shutdown);
  const uid_t me = ::geteuid();

  for (;;) {
    std::erase_if(clients, [](const auto& t) { return t.is_finished(); });
    auto event = co_await select(AcceptBranch(listener), on_notify(flag.notify()), on_notify(*task_done));
    if (event.index() == 1) break;
    if (event.index() == 2) continue;
    auto& accepted = std::get<0>(event);
    if (!accepted) {
      co_await clock.sleep_for(options.limits.accept_pause);
      continue;
    }
    serve::Stream stream(ex);
    boost::system::error_code ec;
    stream.assign(asio::local::stream_protocol(), *accepted, ec);
    if (ec) {
      ::close(*accepted);
      continue;
    }
    // Another user's process, unreadable credentials, or no free slot: closed, nothing sent.
    auto uid = endpoint::peer_uid(stream.native_handle());
    if (!uid || *uid != me) continue;
    auto permit = permits.try_acquire();
    if (!permit) continue;
    clients.push_back(weftline_async::spawn(
        ex, client_task(std::move(stream), opener, shutdown, std::move(*permit), task_done, options, ex)));
  }

  boost::system::error_code ec;
  listener.close(ec);
  const auto deadline = clock.now() + options.limits.stop_grace;
  while (permits.available() < slots) {
    auto w = co_await select(on_notify(*task_done), on_deadline(clock, deadline));
    if (w.index() == 1) break;
  }
  for (auto& c : clients) c.abort();
  for (auto& c : clients) (void)co_await c.join();
}

namespace listening {

std::expected<IpcServer, endpoint::EndpointError> IpcServer::start(SessionOpener opener, endpoint::Endpoint ep,
                                                                   const asio::any_io_executor& executor,
                                                                   Options options) {
  auto listener = endpoint::unix::bind(ep, executor);
  if (!listener) return std::unexpected(listener.error());
  auto [tx, rx] = weftline_async::make_watch(false);
  auto loop = weftline_async::spawn(
      executor, accept_loop(std::move(*listener), std::move(opener), std::move(rx), std::move(options), executor));
  return IpcServer(std::move(ep), std::move(tx), std::move(loop));
}

asio::awaitable<void> IpcServer::stop() {
  flag_.send(true);
  if (loop_.valid()) (void)co_await loop_.join();
  ::unlink(endpoint_.socket.c_str());
}

}  // namespace listening

}  // namespace weftline_core::ipc::server
