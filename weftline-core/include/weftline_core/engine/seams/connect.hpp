// The connecting side's time limits, which tests and the test host shrink, and the services
// that run under them.
#pragma once

#include <memory>

#include "weftline_core/engine/accept.hpp"
#include "weftline_core/engine/dialer.hpp"
#include "weftline_core/engine/seams/services.hpp"
#include "weftline_core/session/machine.hpp"

namespace weftline_core::engine::seams {

struct ConnectLimits {
  dialer::DialLimits dial;
  accept::AcceptLimits accept;
  session::machine::Timing session;  // keep-alive and dead peer of every session
};

// `standins()` with the accept loop, the dial tasks and the sessions under these limits.
std::shared_ptr<Services> standins(ConnectLimits limits);

}  // namespace weftline_core::engine::seams
