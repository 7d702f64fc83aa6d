// The debug events that trace direct connection attempts, shared by the engine's dialer and the
// pairing race, and the pairing's timing steps.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace weftline_core::netlog {

// The engine's connection logs share this target, so one filter shows all of them.
inline constexpr std::string_view kLogTarget = "weftline_core::engine::net";

enum class AttemptOutcome : std::uint8_t { Connected = 0, Timeout = 1, ConnectError = 2, HandshakeError = 3 };
std::string_view text_of(AttemptOutcome outcome);

// Whole milliseconds of a duration (0 for a negative one), saturating.
std::uint64_t whole_ms(std::chrono::nanoseconds d);

// "direct attempt": path ("dial" or "pair"), outcome, index in the ordered list, elapsed_ms.
void log_attempt(std::string_view path, AttemptOutcome outcome, std::size_t index, std::chrono::nanoseconds elapsed);
// "pairing timing": step ("bound", "sas", "paired"), since_join_ms.
void log_pairing_step(std::string_view step, std::chrono::nanoseconds since_join);

}  // namespace weftline_core::netlog
