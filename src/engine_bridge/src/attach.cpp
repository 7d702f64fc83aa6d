#include "quillmar_desktop/engine_bridge/attach.hpp"

#include <cerrno>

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

  auto attached = Client::attach(std::move(*stream), p.clock, p.limits);
  if (!attached) co_return Absent{true};

  auto greeting = attached->client.hello(p.client_name);
  auto hello = co_await std::move(greeting);
  if (!hello) {
    if (is_version_refusal(hello.error())) co_return ipc_version();
    co_return Absent{false};
  }
  if (!hello->daemon) co_return plain_failure(ErrorCode::StateLocked, FailureKind::AlreadyRunning);
  if (hello->ipc_minor == 0) co_return ipc_version();
  co_return AttachedDaemon{std::move(attached->client), std::move(attached->events), std::move(*hello)};
}

}  // namespace quillmar_desktop::engine_bridge::host
