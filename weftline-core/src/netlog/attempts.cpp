#include "weftline_core/netlog/attempts.hpp"

#include <string>

#include "weftline_log/log.hpp"

namespace weftline_core::netlog {

namespace {

std::string ms_text(std::chrono::nanoseconds d) { return std::to_string(whole_ms(d)); }

}  // namespace

std::string_view text_of(AttemptOutcome outcome) {
  switch (outcome) {
    case AttemptOutcome::Connected:
      return "connected";
    case AttemptOutcome::Timeout:
      return "timeout";
    case AttemptOutcome::ConnectError:
      return "connect_error";
    case AttemptOutcome::HandshakeError:
      return "handshake_error";
  }
  return "connected";
}

std::uint64_t whole_ms(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return 0;
  // A nanosecond count of 64 bits always fits as milliseconds; the cast only truncates.
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
}

void log_attempt(std::string_view path, AttemptOutcome outcome, std::size_t index, std::chrono::nanoseconds elapsed) {
  if (!weftline_log::enabled(weftline_log::Level::debug, kLogTarget)) return;
  weftline_log::debug(kLogTarget, "direct attempt",
                      {{"path", std::string(path)},
                       {"outcome", std::string(text_of(outcome))},
                       {"index", std::to_string(index)},
                       {"elapsed_ms", ms_text(elapsed)}});
}

void log_pairing_step(std::string_view step, std::chrono::nanoseconds since_join) {
  if (!weftline_log::enabled(weftline_log::Level::debug, kLogTarget)) return;
  weftline_log::debug(kLogTarget, "pairing timing", {{"step", std::string(step)}, {"since_join_ms", ms_text(since_join)}});
}

}  // namespace weftline_core::netlog
