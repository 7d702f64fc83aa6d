#include "quillmar_desktop/engine_bridge/attach.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>

#include "quillmar_desktop/engine_bridge/failure.hpp"

namespace quillmar_desktop::engine_bridge::host {

namespace {

using weftline_core::ipc::client::Client;
using weftline_core::ipc::client::RpcError;
using weftline_core::ipc::endpoint::EndpointError;
using weftline_protocol::error::ErrorCode;

model::Failure not_owned() { return plain_failure(ErrorCode::EngineUnavailable, FailureKind::EndpointNotOwned); }
model::Failure ipc_version() { return plain_failure(ErrorCode::IpcVersion, FailureKind::IpcVersion); }

bool is_version_refusal(const RpcError& e) {
  if (std::holds_alternative<RpcError::Version>(e.kind)) return true;
  const auto* engine = std::get_if<RpcError::Engine>(&e.kind);
  return engine && engine->code == static_cast<std::uint32_t>(ErrorCode::IpcVersion);
}

// Whether the process at the other end of `fd` runs this very program: an engine that is not a
// daemon is then another window of the application; otherwise it is some other program that
// holds this user's data (a command-line session, say). Unknown counts as another program, whose
// text does not claim a window.
bool peer_runs_this_program(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0) return false;
  struct stat peer{};
  struct stat self{};
  const auto exe = "/proc/" + std::to_string(cred.pid) + "/exe";
  if (::stat(exe.c_str(), &peer) != 0 || ::stat("/proc/self/exe", &self) != 0) return false;
  return peer.st_dev == self.st_dev && peer.st_ino == self.st_ino;
}

}  // namespace

boost::asio::awaitable<AttachOutcome> connect_daemon(AttachParams p) {
  namespace ep = weftline_core::ipc::endpoint;
  if (auto checked = ep::unix::check_endpoint_files(p.endpoint); !checked) {
    switch (checked.error().kind) {
      case EndpointError::Kind::Absent:
        co_return Absent{false};
      case EndpointError::Kind::Unsafe:
        co_return not_owned();
      default:
        co_return Absent{true};
    }
  }

  auto stream = ep::unix::connect(p.endpoint.socket, p.executor);
  if (!stream) {
    const int err = stream.error().value();
    // Nobody accepts (a stale socket), it went away meanwhile, or the backlog is full.
    const bool plain = err == ECONNREFUSED || err == ENOENT || err == EAGAIN;
    co_return Absent{!plain};
  }

  const auto peer = ep::peer_uid(stream->native_handle());
  if (!peer || *peer != p.uid) co_return not_owned();
  const bool same_program = peer_runs_this_program(stream->native_handle());

  auto attached = Client::attach(std::move(*stream), p.clock, p.limits);
  if (!attached) co_return Absent{true};

  auto greeting = attached->client.hello(p.client_name);
  auto hello = co_await std::move(greeting);
  if (!hello) {
    if (is_version_refusal(hello.error())) co_return ipc_version();
    co_return Absent{false};
  }
  if (!hello->daemon)
    co_return plain_failure(ErrorCode::StateLocked, same_program ? FailureKind::AlreadyRunning : FailureKind::StateLocked);
  if (hello->ipc_minor == 0) co_return ipc_version();
  co_return AttachedDaemon{std::move(attached->client), std::move(attached->events), std::move(*hello)};
}

}  // namespace quillmar_desktop::engine_bridge::host
