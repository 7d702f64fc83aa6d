// The embedded engine's road: configuration, default name, options, start and serving.
#include "weftline_core/embed/embed.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <malloc.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "detail/text_util.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/keystore/guarded_key_store.hpp"

namespace weftline_core::embed {

namespace asio = boost::asio;
using error::StateError;

namespace {

// The text without Unicode White_Space at either end; an invalid sequence ends the trim.
std::string trim_white_space(std::string_view text) {
  const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto n = static_cast<std::int32_t>(text.size());
  std::int32_t begin = 0;
  while (begin < n) {
    std::int32_t i = begin;
    UChar32 c = 0;
    U8_NEXT(s, i, n, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = i;
  }
  std::int32_t end = n;
  while (end > begin) {
    std::int32_t i = end;
    UChar32 c = 0;
    U8_PREV(s, begin, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = i;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin)));
}

bool valid_utf8(std::string_view text) { return detail::lossy_utf8(text) == text; }

std::optional<std::string> process_env(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

struct OpenJob {
  std::filesystem::path dir;
  std::shared_ptr<keystore::KeyStore> store;
  std::expected<state::LocalState, state::OpenFailure> operator()() const {
    return state::LocalState::open_stepped(dir, *store);
  }
};

}  // namespace

std::expected<config::StartupConfig, EngineError> load_startup(const state::EnvLookup& env) {
  auto dir = ipc::endpoint::state_dir(env);
  if (!dir) return std::unexpected(EngineError::endpoint(dir.error().message()));
  return load_startup_at(*dir, env);
}

std::expected<config::StartupConfig, EngineError> load_startup_at(const std::filesystem::path& state_dir,
                                                                  const state::EnvLookup& env) {
  auto file = config::load(state_dir / "config.toml");
  if (!file) return std::unexpected(EngineError::config(std::move(file.error())));
  std::optional<std::string> variable = env(config::kKeyStoreVariable);
  if (variable) variable = detail::lossy_utf8(*variable);
  auto resolved = config::resolve(*file, variable ? std::optional<std::string_view>(*variable) : std::nullopt);
  if (!resolved) return std::unexpected(EngineError::state(std::move(resolved.error())));
  return *resolved;
}

std::string default_display_name(const NameSources& sources) {
  const auto env = sources.env ? sources.env : std::function<std::optional<std::string>(std::string_view)>(process_env);
  std::string chosen;
  bool found = false;
  {
    std::ifstream in(sources.hostname_file, std::ios::binary);
    if (in) {
      std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      if (valid_utf8(bytes)) {
        auto trimmed = trim_white_space(bytes);
        if (!trimmed.empty()) {
          chosen = std::move(trimmed);
          found = true;
        }
      }
    }
  }
  for (std::string_view name : {std::string_view("COMPUTERNAME"), std::string_view("HOSTNAME")}) {
    if (found) break;
    if (auto v = env(name); v && valid_utf8(*v)) {
      chosen = std::move(*v);
      found = true;
    }
  }
  if (!found) chosen = std::string(kProductWord);
  return db::names::Name::new_truncated(chosen, db::names::display_name_max_bytes).as_str();
}

engine::StartOptions start_options(std::filesystem::path state_dir, std::shared_ptr<keystore::KeyStore> key_store,
                                   std::string host_text, bool discovery,
                                   std::shared_ptr<engine::seams::ClipboardBackend> clipboard,
                                   weftline_transport::quic::SocketAddr listen) {
  engine::StartOptions o;
  o.state_dir = std::move(state_dir);
  o.display_name = default_display_name();
  o.software = std::move(host_text);
  o.platform = kDesktopPlatform;
  o.listen = listen;
  o.key_store = std::move(key_store);
  o.clipboard = std::move(clipboard);
  o.discovery = discovery ? engine::DiscoveryMode::System : engine::DiscoveryMode::Off;
  o.network_watch = discovery ? engine::NetworkWatch::system() : engine::NetworkWatch::system_unwatched();
  return o;
}

void limit_heap_arenas(int arenas) { ::mallopt(M_ARENA_MAX, std::max(arenas, 1)); }

asio::awaitable<std::expected<engine::Engine, EngineError>> Engine::start(engine::StartOptions options) {
  const auto executor = co_await asio::this_coro::executor;
  const auto pool = options.blocking_pool ? options.blocking_pool : executor;
  options.settings_store = nullptr;
  options.free_space = nullptr;
  options.kind = engine::EngineKind::Native;
  auto prepared = engine::Engine::prepare(options, nullptr);

  auto open_job = weftline_async::spawn_blocking(pool, OpenJob{options.state_dir, prepared.key_store});
  auto opened = co_await std::move(open_job);
  if (!opened) {
    co_return std::unexpected(EngineError::state(StateError::io_other(std::string(error::blocking_task_failed_text))));
  }
  if (!*opened) {
    co_return std::unexpected(
        EngineError::state(std::move(opened->error().error), static_cast<std::uint8_t>(opened->error().step)));
  }
  auto local = engine::OpenedState::from(std::move(**opened));
  auto db = local.db;
  auto launched = co_await engine::Engine::start_with(std::move(options), local, std::move(prepared));
  if (!launched) {
    co_await db::dbq::close(pool, db);
    db.reset();
    local.lock.release();
    co_return std::unexpected(std::move(launched.error()));
  }
  ::malloc_trim(0);
  co_return std::move(*launched);
}

std::expected<ipc::server::listening::IpcServer, ipc::endpoint::EndpointError> Engine::serve_ipc(
    const engine::Engine& engine, ipc::endpoint::Endpoint endpoint) {
  const auto& inner = engine.inner();
  ipc::SessionOpener opener = [e = engine]() -> std::shared_ptr<ipc::ClientSession> { return e.session(); };
  ipc::server::Options options;
  options.clock = inner->clock;
  return ipc::server::listening::IpcServer::start(std::move(opener), std::move(endpoint), inner->runtime, options);
}

asio::awaitable<void> Engine::stop_ipc(ipc::server::listening::IpcServer server) { co_await server.stop(); }

namespace {

reset::ResetOptions reset_options(const std::filesystem::path& state_dir, bool key_file_selected, bool keep_identity) {
  reset::ResetOptions o;
  o.state_dir = state_dir;
  o.use_key_file = key_file_selected;
  o.keep_identity = keep_identity;
  o.key_store_time_limit = std::chrono::seconds(5);
  return o;
}

}  // namespace

std::expected<reset::ResetPreview, reset::ResetError> reset_preview(const std::filesystem::path& state_dir,
                                                                    bool key_file_selected, bool keep_identity) {
  return reset::preview(reset_options(state_dir, key_file_selected, keep_identity));
}

std::expected<reset::ResetOutcome, reset::ResetError> reset_device(const std::filesystem::path& state_dir,
                                                                   bool key_file_selected, bool keep_identity,
                                                                   const reset::ResetConfirmation& confirmation) {
  return reset::run(reset_options(state_dir, key_file_selected, keep_identity), confirmation);
}

}  // namespace weftline_core::embed
