// A local client's session on the running engine. Until the engine API answers every method,
// the session answers hello and engine.stop as the API does, and refuses the rest as unknown.
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/version.hpp"
#include "weftline_protocol/fields.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace weftline_core::engine {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;
using weftline_protocol::error::ErrorCode;

namespace {

constexpr std::uint16_t kHello = 0;
constexpr std::uint16_t kSubscribe = 50;
constexpr std::uint16_t kUnsubscribe = 51;
constexpr std::uint16_t kEngineStop = 60;
constexpr std::uint64_t kKindsKey = 1;
constexpr std::uint64_t kMaskBits = 32;
constexpr std::uint16_t kIpcMajor = 1;
constexpr std::string_view kSchemaText = "parameters do not match the schema";
constexpr std::string_view kNotDaemonText = "only a daemon can be stopped";

class EngineSession final : public ipc::ClientSession {
 public:
  EngineSession(std::shared_ptr<Inner> inner, events::Client client)
      : inner_(std::move(inner)), client_(std::move(client)) {}
  const std::shared_ptr<events::Outbox>& outbox() const override { return client_.outbox; }

  asio::awaitable<ipc::DispatchOutcome> dispatch(std::uint16_t method, pipc::MapEntries params) override {
    if (method == kHello) co_return hello(std::move(params));
    if (method == kSubscribe) co_return subscribe(std::move(params));
    for (auto& e : params) e.value.wipe();
    if (method == kUnsubscribe) {
      client_.subscription->set(0);
      co_return std::optional<weftline_protocol::cbor::Value>{};
    }
    if (method == kEngineStop) {
      if (!inner_->daemon)
        co_return std::unexpected(api::ApiError(ErrorCode::PolicyDenied, std::string(kNotDaemonText)));
      inner_->stop_request.send(true);
      co_return std::optional<weftline_protocol::cbor::Value>{};
    }
    co_return std::unexpected(api::ApiError(ErrorCode::IpcUnknownMethod));
  }

 private:
  ipc::DispatchOutcome subscribe(pipc::MapEntries params) {
    std::uint32_t mask = 0;
    bool valid = true;
    for (auto& e : params) {
      if (e.key != kKindsKey) continue;
      const auto* kinds = e.value.as_array();
      if (!kinds) {
        valid = false;
        continue;
      }
      for (const auto& k : *kinds) {
        const auto kind = k.as_unsigned();
        if (!kind)
          valid = false;
        else if (*kind < kMaskBits)
          mask |= 1u << *kind;
      }
    }
    for (auto& e : params) e.value.wipe();
    if (!valid) return std::unexpected(api::ApiError(ErrorCode::IpcInvalidParams, std::string(kSchemaText)));
    client_.subscription->set(mask);
    return std::optional<weftline_protocol::cbor::Value>{};
  }

  ipc::DispatchOutcome hello(pipc::MapEntries params) {
    weftline_protocol::fields::MapReader r(std::move(params));
    auto major = weftline_protocol::fields::take_u16(r, 1);
    auto minor = weftline_protocol::fields::take_u16(r, 2);
    if (!major || !minor) return std::unexpected(api::ApiError(ErrorCode::IpcInvalidParams, std::string(kSchemaText)));
    if (*major != kIpcMajor) return std::unexpected(api::ApiError(ErrorCode::IpcVersion));
    client_.minor->agree(*minor);
    pipc::HelloResult h{kIpcMajor,
                        static_cast<std::uint16_t>(client_.minor->effective()),
                        std::string(engine_version),
                        pipc::PeerId{inner_->peer_id},
                        inner_->current_display_name(),
                        inner_->daemon};
    return std::optional<weftline_protocol::cbor::Value>(h.to_value());
  }

  std::shared_ptr<Inner> inner_;
  events::Client client_;
};

}  // namespace

std::shared_ptr<ipc::ClientSession> Engine::session() const {
  return std::make_shared<EngineSession>(inner_, inner_->events->open_client(inner_->outbox_budget));
}

}  // namespace weftline_core::engine
