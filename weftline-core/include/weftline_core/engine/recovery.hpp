// Which way out of a failed start the user interface offers; kept apart from the engine's
// header so that the desktop's snapshot model does not parse the whole engine.
#pragma once

#include <cstdint>
#include <string_view>

namespace weftline_core::engine {

// The hint that tells the user interface which way out of a failed start to offer.
enum class Recovery : std::uint8_t {
  Locked = 0,
  NewerState = 1,
  KeyStoreUnreachable = 2,
  KeyFileTooOpen = 3,
  KeyFileNotSelected = 4,
  EntryMissing = 5,
  StateKeyMismatch = 6,
  EntryMalformed = 7,
  StateDamaged = 8,
  ForeignState = 9,
  ConfigInvalid = 10,
  NotAboutState = 11,
  Other = 12,
};
// "locked", "newerState", ...
std::string_view recovery_key(Recovery recovery);

}  // namespace weftline_core::engine
