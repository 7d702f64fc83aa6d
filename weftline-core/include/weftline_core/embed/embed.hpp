// Running the engine inside the desktop application: the start-up configuration, the device's
// default name, the start options, the start itself (open the state directory, then launch),
// serving engine.sock, and the device reset.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "weftline_core/config/config.hpp"
#include "weftline_core/engine/engine.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_core/ipc/server.hpp"
#include "weftline_core/reset/reset.hpp"
#include "weftline_core/state/state.hpp"

namespace weftline_core::embed {

using engine::EngineError;

// Linux desktop values the host passes.
inline constexpr std::uint8_t kDesktopPlatform = 1;
inline constexpr std::string_view kDesktopSoftware = "weftline-desktop/0.8.6";
inline constexpr std::string_view kProductWord = "quillmar";

// The state directory, config.toml and QUILLMAR_KEY_STORE; nothing is created or written.
std::expected<config::StartupConfig, EngineError> load_startup(const state::EnvLookup& env);
// The same for a state directory the caller names (the test host's).
std::expected<config::StartupConfig, EngineError> load_startup_at(const std::filesystem::path& state_dir,
                                                                  const state::EnvLookup& env);

// Where the default name comes from: the hostname file, then the two variables.
struct NameSources {
  std::filesystem::path hostname_file = "/etc/hostname";
  std::function<std::optional<std::string>(std::string_view)> env;  // the process environment when empty
};
std::string default_display_name(const NameSources& sources = {});

// The engine's start options as the desktop host fills them.
engine::StartOptions start_options(std::filesystem::path state_dir, std::shared_ptr<keystore::KeyStore> key_store,
                                   std::string host_text, bool discovery,
                                   std::shared_ptr<engine::seams::ClipboardBackend> clipboard,
                                   weftline_transport::quic::SocketAddr listen);

// For a process that hosts an engine, called before its threads start: at most `arenas` malloc
// arenas. glibc gives each thread an arena of its own, and each arena keeps what its threads
// freed, so a run time's many mostly idle threads multiply the engine's resident size.
void limit_heap_arenas(int arenas = 2);

class Engine {
 public:
  // Prepares, opens the local state on the blocking pool and launches the engine. A failed
  // launch closes state.db and releases the engine lock before its error is returned. A
  // launched engine's large start-up reads (transfer recovery, for one) go back to the system.
  static boost::asio::awaitable<std::expected<engine::Engine, EngineError>> start(engine::StartOptions options);

  // Serves engine.sock for the engine; on a failed bind nothing runs.
  static std::expected<ipc::server::listening::IpcServer, ipc::endpoint::EndpointError> serve_ipc(
      const engine::Engine& engine, ipc::endpoint::Endpoint endpoint);
  // Stops serving and removes the socket file; never fails.
  static boost::asio::awaitable<void> stop_ipc(ipc::server::listening::IpcServer server);
};

std::expected<reset::ResetPreview, reset::ResetError> reset_preview(const std::filesystem::path& state_dir,
                                                                    bool key_file_selected, bool keep_identity);
std::expected<reset::ResetOutcome, reset::ResetError> reset_device(const std::filesystem::path& state_dir,
                                                                   bool key_file_selected, bool keep_identity,
                                                                   const reset::ResetConfirmation& confirmation);

}  // namespace weftline_core::embed
