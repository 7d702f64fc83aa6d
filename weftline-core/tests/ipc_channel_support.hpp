// Shared pieces of the control-channel tests: a run time with a virtual clock, a scripted
// engine served on a real engine.sock in a temporary directory, and a raw client that speaks
// frames byte by byte.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <span>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "scripted_engine.hpp"
#include "temp_dir.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/server.hpp"

namespace weftline_core::test_support {

using weftline_protocol::ipc::IpcMessage;

inline std::vector<std::uint8_t> length_prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

inline IpcMessage hello_request(std::uint32_t id = 1, std::uint64_t major = 1) {
  auto params = ipc::client::hello_params();
  params[0].value = Value::uint(major);
  return IpcMessage{IpcMessage::Request{id, 0, std::move(params)}};
}

inline IpcMessage request(std::uint32_t id, std::uint16_t method, pipc::MapEntries params = {}) {
  return IpcMessage{IpcMessage::Request{id, method, std::move(params)}};
}

// A client speaking raw frames over a blocking socket; every read gives up after 20 s of real
// time so that a fault fails the test instead of hanging it.
class RawClient {
 public:
  explicit RawClient(const std::filesystem::path& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  // Takes over one end of a connected pair.
  explicit RawClient(int fd) : fd_(fd), connected_(true) {
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~RawClient() { ::close(fd_); }
  // Whether bytes wait to be read, without waiting.
  bool has_data() const {
    std::uint8_t b;
    return ::recv(fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  bool connected() const { return connected_; }
  int fd() const { return fd_; }

  void send_bytes(std::span<const std::uint8_t> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      auto n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::size_t>(n);
    }
  }
  void send(const IpcMessage& m) {
    auto f = m.frame();
    ASSERT_TRUE(f);
    send_bytes(f->bytes());
  }

  // The next message; none at the end of the stream (a read that timed out fails the test).
  std::optional<IpcMessage> next() {
    std::uint8_t p[4];
    if (!read_exact(p, 4)) return std::nullopt;
    const std::uint32_t n = std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
    std::vector<std::uint8_t> body(n);
    if (!read_exact(body.data(), n)) return std::nullopt;
    auto m = IpcMessage::decode(body);
    EXPECT_TRUE(m) << m.error().message();
    if (!m) return std::nullopt;
    return std::move(*m);
  }

  // True when the engine closed the connection without sending anything more.
  bool ends_with_nothing() {
    std::uint8_t b;
    const auto n = ::recv(fd_, &b, 1, 0);
    // A reset is an end too: the engine closed while something it never read was queued.
    if (n < 0 && errno == ECONNRESET) return true;
    EXPECT_GE(n, 0) << "read timed out: " << std::strerror(errno);
    return n == 0;
  }

 private:
  bool read_exact(std::uint8_t* p, std::size_t n) {
    std::size_t done = 0;
    while (done < n) {
      const auto r = ::recv(fd_, p + done, n - done, 0);
      if (r < 0 && errno == ECONNRESET) return false;
      EXPECT_GE(r, 0) << "read timed out: " << std::strerror(errno);
      if (r <= 0) return false;
      done += static_cast<std::size_t>(r);
    }
    return true;
  }

  int fd_ = -1;
  bool connected_ = false;
};

inline const IpcMessage::Error* as_error(const std::optional<IpcMessage>& m) {
  return m ? std::get_if<IpcMessage::Error>(&m->body) : nullptr;
}
inline const IpcMessage::Response* as_response(const std::optional<IpcMessage>& m) {
  return m ? std::get_if<IpcMessage::Response>(&m->body) : nullptr;
}

// Polls `done` in real time (up to 20 s): for effects that arrive on other threads.
template <class F>
bool eventually(F done) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// A scripted engine serving engine.sock in a temporary directory, on the virtual clock.
class ServedEngine {
 public:
  explicit ServedEngine(ipc::serve::Limits limits = {}, std::uint64_t budget = weftline_core::ipc::kDefaultOutboxBudget)
      : engine(ScriptedEngine::create(clock, budget)) {
    auto s = ipc::server::listening::IpcServer::start(engine->opener(), endpoint, rt.executor(),
                                                      ipc::server::Options{clock, limits});
    if (!s) ADD_FAILURE() << s.error().message();
    else server.emplace(std::move(*s));
  }
  ~ServedEngine() { stop(); }

  // Stops the server, moving the virtual clock on while it waits for its grace periods.
  void stop() {
    if (!server) return;
    auto stopping = weftline_async::spawn(rt.executor(), server->stop());
    while (!stopping.is_finished()) {
      clock->advance(std::chrono::milliseconds(100));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    server.reset();
  }

  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return weftline_async::block_on(rt.executor(), std::move(a));
  }

  TempDir tmp;
  ipc::endpoint::Endpoint endpoint{tmp.path() / "state", tmp.path() / "state" / "engine.sock"};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 2}};
  std::shared_ptr<ScriptedEngine> engine;
  std::optional<ipc::server::listening::IpcServer> server;
};

}  // namespace weftline_core::test_support
