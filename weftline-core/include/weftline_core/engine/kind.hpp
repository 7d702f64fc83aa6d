// Which host runs the engine: the desktop application or a daemon (native), a phone (mobile)
// or a browser host (browser). A few reports and checks differ by kind.
#pragma once

#include <cstdint>

namespace weftline_core::engine {

enum class EngineKind : std::uint8_t { Native = 0, Mobile = 1, Browser = 2 };

}  // namespace weftline_core::engine
