/*
 * Runs the reset preview and the reset itself as blocking jobs on a pool the caller supplies, and
 * turns their failures into ResetCommandError values. Both jobs take the same path: prepare()
 * finds the state directory and the kind of key store, the embed call does the work, and
 * reset_failure() translates its error. The last field of a failure says whether the state is
 * known to be unchanged, so errors met before the work starts carry true and those with an
 * uncertain outcome carry false.
 */
#include "quillmar_desktop/engine_bridge/recovery.hpp"

#include "weftline_async/blocking.hpp"
#include "weftline_core/embed/embed.hpp"
#include "weftline_core/ipc/endpoint.hpp"

namespace quillmar_desktop::engine_bridge::recovery {

namespace {

namespace asio = boost::asio;
using weftline_core::error::StateError;
using weftline_protocol::error::ErrorCode;

std::string code_name(ErrorCode c) { return std::string(weftline_protocol::error::as_str(c)); }

ResetCommandError failed(ErrorCode code, std::string message, bool unchanged) {
  return ResetCommandError{ResetCommandError::Kind::Failed, code_name(code), std::move(message), unchanged};
}

// Only a locked state and a too new schema keep codes of their own; any other kind is reported as
// StorageFailure.
std::string state_code(const StateError& e) {
  if (e.kind() == StateError::Kind::Locked) return code_name(ErrorCode::StateLocked);
  if (e.kind() == StateError::Kind::SchemaTooNew) return code_name(ErrorCode::StateVersion);
  return code_name(ErrorCode::StorageFailure);
}

struct Prepared {
  std::filesystem::path state_dir;
  bool key_file = false;
};

// The state directory and the configured key store, as the engine start reads them.
std::expected<Prepared, ResetCommandError> prepare(const weftline_core::state::EnvLookup& env) {
  auto startup = weftline_core::embed::load_startup(env);
  if (!startup) {
    const auto& e = startup.error();
    // A configuration error passes on its own text, while a state error below passes on only its
    // code with an empty message.
    if (const auto* config = e.config_error()) return std::unexpected(failed(ErrorCode::ConfigInvalid, config->to_string(), true));
    if (const auto* state = e.state_error())
      return std::unexpected(ResetCommandError{ResetCommandError::Kind::Failed, state_code(*state), {}, true});
    return std::unexpected(failed(ErrorCode::EngineUnavailable, {}, true));
  }
  auto dir = weftline_core::ipc::endpoint::state_dir(env);
  if (!dir) return std::unexpected(failed(ErrorCode::EngineUnavailable, {}, true));
  return Prepared{*dir, startup->key_store == weftline_core::config::KeyStoreKind::File};
}

// Holds its own copies of the inputs, because it runs on the pool while the coroutine that built
// it is suspended.
struct PreviewJob {
  weftline_core::state::EnvLookup env;
  bool keep_identity;
  ResetPreviewReply operator()() const {
    auto p = prepare(env);
    if (!p) return std::unexpected(std::move(p.error()));
    auto preview = weftline_core::embed::reset_preview(p->state_dir, p->key_file, keep_identity);
    if (!preview) return std::unexpected(reset_failure(preview.error()));
    return std::move(*preview);
  }
};

struct ResetJob {
  weftline_core::state::EnvLookup env;
  bool keep_identity;
  weftline_core::reset::ResetConfirmation confirmation;
  ResetReply operator()() const {
    // The directory and the key store are worked out again here and not taken from an earlier
    // preview, so the reset follows the environment it was given itself.
    auto p = prepare(env);
    if (!p) return std::unexpected(std::move(p.error()));
    auto outcome = weftline_core::embed::reset_device(p->state_dir, p->key_file, keep_identity, confirmation);
    if (!outcome) return std::unexpected(reset_failure(outcome.error()));
    return std::move(*outcome);
  }
};

}  // namespace

ResetCommandError reset_failure(const weftline_core::reset::ResetError& e) {
  using K = weftline_core::reset::ResetError::Kind;
  switch (e.kind()) {
    case K::Locked:
      return failed(ErrorCode::StateLocked, e.message(), true);
    case K::Refused:
    case K::NotConfirmed:
      return failed(ErrorCode::StorageFailure, e.message(), true);
    // The reset may have got part of the way, so the caller must not be told that the state is
    // unchanged.
    case K::Unfinished:
    case K::SimulatedCrash:
      return failed(ErrorCode::StorageFailure, e.message(), false);
    case K::State: {
      // The nested state error may be absent; the code then falls back to StorageFailure instead
      // of reading through a null pointer.
      const auto* state = e.state_error();
      return ResetCommandError{ResetCommandError::Kind::Failed,
                               state ? state_code(*state) : code_name(ErrorCode::StorageFailure), e.message(), true};
    }
  }
  // Reached only by a kind with no case above. What happened is then unknown, so this reports
  // false for unchanged.
  return failed(ErrorCode::StorageFailure, e.message(), false);
}

asio::awaitable<ResetPreviewReply> preview(weftline_core::state::EnvLookup env, bool keep_identity,
                                           asio::any_io_executor pool) {
  auto job = weftline_async::spawn_blocking(pool, PreviewJob{std::move(env), keep_identity});
  auto done = co_await std::move(job);
  // A preview job that gives no result is answered with the default error, whereas reset() below
  // builds an explicit one.
  if (!done) co_return std::unexpected(ResetCommandError{});
  co_return std::move(*done);
}

asio::awaitable<ResetReply> reset(weftline_core::state::EnvLookup env, bool keep_identity,
                                  weftline_core::reset::ResetConfirmation confirmation, asio::any_io_executor pool) {
  auto job = weftline_async::spawn_blocking(pool, ResetJob{std::move(env), keep_identity, std::move(confirmation)});
  auto done = co_await std::move(job);
  // The job ended without a result and may already have begun the reset, hence a storage failure
  // that does not claim the state is unchanged.
  if (!done) co_return std::unexpected(failed(ErrorCode::StorageFailure, {}, false));
  co_return std::move(*done);
}

}  // namespace quillmar_desktop::engine_bridge::recovery
