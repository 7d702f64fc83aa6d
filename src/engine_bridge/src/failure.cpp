/*
 * Turns engine error codes and StateError values into the Failure record that the host publishes
 * when no engine can serve. plain_failure fills in only the kind and the code text.
 * start_error_code builds on it and adds the recovery and the reset flag, which the host's failed
 * phase checks before it accepts a reset.
 */
#include "quillmar_desktop/engine_bridge/failure.hpp"

#include "weftline_core/engine/engine.hpp"

namespace quillmar_desktop::engine_bridge::host {

using weftline_protocol::error::ErrorCode;

Failure plain_failure(ErrorCode code, FailureKind kind) {
  return Failure{kind, std::string(weftline_protocol::error::as_str(code)), std::nullopt, std::nullopt, false};
}

FailureKind kind_of_code(ErrorCode code) noexcept {
  switch (code) {
    case ErrorCode::StateLocked:
      return FailureKind::StateLocked;
    case ErrorCode::StorageFailure:
      return FailureKind::StorageFailure;
    case ErrorCode::IpcVersion:
      return FailureKind::IpcVersion;
    default:
      return FailureKind::StartFailed;
  }
}

bool is_reset_candidate(model::Recovery recovery) noexcept {
  using R = model::Recovery;
  return recovery == R::EntryMissing || recovery == R::StateKeyMismatch || recovery == R::EntryMalformed ||
         recovery == R::StateDamaged;
}

Failure start_error_code(const weftline_core::error::StateError& error) {
  using K = weftline_core::error::StateError::Kind;
  // SchemaTooNew becomes StateVersion, for which kind_of_code has no case: the kind ends up as
  // StartFailed and only the code text still names the version problem.
  const ErrorCode code = error.kind() == K::Locked         ? ErrorCode::StateLocked
                         : error.kind() == K::SchemaTooNew ? ErrorCode::StateVersion
                                                           : ErrorCode::StorageFailure;
  // The engine's own mapping decides the recovery, so the host and the engine never disagree.
  const auto recovery = weftline_core::engine::EngineError::state(error).recovery();
  Failure f = plain_failure(code, kind_of_code(code));
  // A key store timeout keeps the StorageFailure code and changes just the kind.
  if (error.kind() == K::KeyStoreTimeout) f.kind = FailureKind::KeyStoreUnreachable;
  f.recovery = recovery;
  f.reset_candidate = is_reset_candidate(recovery);
  return f;
}

}  // namespace quillmar_desktop::engine_bridge::host
