// A local client's session on the running engine: the engine API's session, with its outbox,
// subscription and agreed minor registered on the event bus.
#include "weftline_core/engine/api/session.hpp"
#include "weftline_core/engine/inner.hpp"

namespace weftline_core::engine {

std::shared_ptr<ipc::ClientSession> Engine::session() const {
  return std::make_shared<api::ApiSession>(inner_, inner_->events->open_client(inner_->outbox_budget));
}

}  // namespace weftline_core::engine
