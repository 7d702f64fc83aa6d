// Why a start failed, and which way out to offer.
#include <limits>

#include "weftline_core/engine/engine.hpp"

namespace weftline_core::engine {

namespace {

// Primary SQLite result codes, to be compared with primary_code() and not with an extended code.
constexpr int kSqliteCorrupt = 11;
constexpr int kSqliteNotADb = 26;

// The switch has no default, so a compiler that warns about unhandled enumerators points out a new
// kind; until it is given a case, it yields Other.
Recovery recovery_of(const error::StateError& e) noexcept {
  using K = error::StateError::Kind;
  switch (e.kind()) {
    case K::Locked:
      return Recovery::Locked;
    case K::SchemaTooNew:
      return Recovery::NewerState;
    case K::KeyStoreUnreachable:
    case K::KeyStoreTimeout:
      return Recovery::KeyStoreUnreachable;
    case K::PermissionsTooOpen:
      return Recovery::KeyFileTooOpen;
    case K::KeyFileNotSelected:
      return Recovery::KeyFileNotSelected;
    case K::EntryMissing:
      return Recovery::EntryMissing;
    case K::KeyMismatch:
      return Recovery::StateKeyMismatch;
    case K::EntryMalformed:
      return Recovery::EntryMalformed;
    case K::Damaged:
    case K::AuthenticationFailed:
      return Recovery::StateDamaged;
    case K::ForeignDatabase:
      return Recovery::ForeignState;
    case K::Database: {
      const auto* s = e.sqlite_error();
      // Without an SQLite error primary is empty and equals neither constant, so the result is
      // Other.
      const auto primary = s ? s->primary_code() : std::nullopt;
      if (primary == kSqliteCorrupt) return Recovery::StateDamaged;
      if (primary == kSqliteNotADb) return Recovery::ForeignState;
      return Recovery::Other;
    }
    case K::KeyStoreInconsistent:
    case K::RandomFailure:
    case K::Io:
      return Recovery::Other;
  }
  return Recovery::Other;
}

}  // namespace

// The views refer to string literals and so stay valid for the life of the program.
std::string_view recovery_key(Recovery recovery) {
  switch (recovery) {
    case Recovery::Locked:
      return "locked";
    case Recovery::NewerState:
      return "newerState";
    case Recovery::KeyStoreUnreachable:
      return "keyStoreUnreachable";
    case Recovery::KeyFileTooOpen:
      return "keyFileTooOpen";
    case Recovery::KeyFileNotSelected:
      return "keyFileNotSelected";
    case Recovery::EntryMissing:
      return "entryMissing";
    case Recovery::StateKeyMismatch:
      return "stateKeyMismatch";
    case Recovery::EntryMalformed:
      return "entryMalformed";
    case Recovery::StateDamaged:
      return "stateDamaged";
    case Recovery::ForeignState:
      return "foreignState";
    case Recovery::ConfigInvalid:
      return "configInvalid";
    case Recovery::NotAboutState:
      return "notAboutState";
    case Recovery::Other:
      return "other";
  }
  return "other";
}

// The pointer leads into this object's own detail_, so it must not be used after the error is
// destroyed or assigned to.
const error::StateError* EngineError::state_error() const noexcept {
  const auto* s = std::get_if<StateCase>(&detail_);
  return s ? &s->error : nullptr;
}

std::uint8_t EngineError::step() const noexcept {
  const auto* s = std::get_if<StateCase>(&detail_);
  return s ? s->step : kNoStep;
}

std::string EngineError::message() const {
  if (const auto* s = std::get_if<StateCase>(&detail_)) return s->error.message();
  if (const auto* c = std::get_if<config::ConfigError>(&detail_)) return c->to_string();
  // Reached when neither case above holds; std::get throws if the variant holds something other
  // than the string.
  return std::get<std::string>(detail_);
}

Recovery EngineError::recovery() const noexcept {
  // Only an error that carries a StateError is sorted by kind.
  if (const auto* s = state_error()) return recovery_of(*s);
  return Recovery::NotAboutState;
}

std::uint64_t now_ms_at(std::chrono::system_clock::time_point t) {
  const auto since = t.time_since_epoch();
  // A time before the epoch becomes 0; cast to unsigned, -1 ms would turn into
  // 18446744073709551615.
  if (since.count() < 0) return 0;
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return static_cast<std::uint64_t>(ms);
}

// The clock is read only here, so now_ms_at can be given any chosen time.
std::uint64_t now_ms() { return now_ms_at(std::chrono::system_clock::now()); }

}  // namespace weftline_core::engine
