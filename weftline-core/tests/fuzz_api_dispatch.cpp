// Arbitrary method codes and parameter maps from a local client: the engine API's dispatcher,
// on an engine over a temporary state.db with stand-ins behind its seams, answers every one.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>

#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/engine.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_protocol/cbor.hpp"

namespace {

namespace engine = weftline_core::engine;

struct World {
  World() {
    char tmpl[] = "/tmp/fuzz-api-XXXXXX";
    dir = ::mkdtemp(tmpl);
    auto store = std::make_shared<weftline_core::keystore::FileKeyStore>(dir / "keys.cbor");
    auto opened = weftline_core::state::LocalState::open_stepped(dir, *store);
    if (!opened) std::abort();
    local.emplace(engine::OpenedState::from(std::move(*opened)));
    engine::StartOptions o;
    o.state_dir = dir;
    o.display_name = "Fuzz";
    o.software = "weftline-desktop/0.8.6";
    o.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
    o.key_store = store;
    o.blocking_pool = rt.blocking_executor();
    auto prepared = engine::Engine::prepare(o, nullptr);
    auto started = weftline_async::block_on(rt.executor(), engine::Engine::start_with(std::move(o), *local, std::move(prepared)));
    if (!started) std::abort();
    running.emplace(std::move(*started));
  }
  ~World() {
    weftline_async::block_on(rt.executor(), running->shutdown());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  std::filesystem::path dir;
  std::optional<engine::OpenedState> local;
  std::optional<engine::Engine> running;
};

constexpr std::uint64_t kMaxDepth = 8;
constexpr std::uint64_t kMaxEntries = 1024;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size < 2) return 0;
  // Codes up to 80 mostly, so that the handlers are reached; 0xFF selects any 16-bit code.
  const std::uint16_t method =
      data[0] == 0xFF ? static_cast<std::uint16_t>(data[1] << 8 | (size > 2 ? data[2] : 0)) : data[0] % 81;
  weftline_protocol::ipc::MapEntries params;
  auto value = weftline_protocol::cbor::decode(std::span<const std::uint8_t>(data + 1, size - 1), kMaxDepth, kMaxEntries);
  if (value) {
    if (auto* map = value->as_map()) params = std::move(*map);
    else value->wipe();
  }
  auto session = world.running->session();
  (void)weftline_async::block_on(world.rt.executor(), session->dispatch(method, std::move(params)));
  return 0;
}
