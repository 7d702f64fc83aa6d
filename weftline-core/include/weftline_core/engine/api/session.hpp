// One local client's session on the engine API: every request of the client is one call of
// `dispatch`, which checks the method and the agreed IPC minor and runs the method's handler.
// The session keeps nothing but the client's agreed minor and event subscription (both atomic
// cells shared with the event bus), so several requests of one client may run at once.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>

#include "weftline_core/engine/api/error.hpp"
#include "weftline_core/engine/events.hpp"
#include "weftline_core/ipc/session.hpp"
#include "weftline_protocol/fields.hpp"

namespace weftline_core::engine {
struct Inner;
}

namespace weftline_core::engine::api {

using Outcome = ipc::DispatchOutcome;
using Params = weftline_protocol::fields::MapReader;

inline constexpr std::uint16_t kIpcMajor = 1;

class ApiSession final : public ipc::ClientSession {
 public:
  ApiSession(std::shared_ptr<Inner> inner, events::Client client)
      : inner_(std::move(inner)), client_(std::move(client)) {}

  const std::shared_ptr<events::Outbox>& outbox() const override { return client_.outbox; }
  // The parameter map is wiped on every path, refusals included.
  boost::asio::awaitable<Outcome> dispatch(std::uint16_t method, weftline_protocol::ipc::MapEntries params) override;

  // Method 0; never waits.
  Outcome hello(Params params);

  const std::shared_ptr<Inner>& inner() const noexcept { return inner_; }
  const events::Client& client() const noexcept { return client_; }
  // The agreed minor, 0 while none is agreed: what records are encoded at.
  events::IpcMinor minor() const noexcept { return client_.minor->effective(); }

 private:
  std::shared_ptr<Inner> inner_;
  events::Client client_;
};

}  // namespace weftline_core::engine::api
