// Arbitrary method codes and parameter maps from a local client: the engine API's dispatcher,
// on an engine over a temporary state.db with recording fakes behind its seams, answers every
// one. The state.db holds two trusted peers and a revoked one, so that the peer handlers reach
// real rows.
//
// Input: byte 0 picks the session's agreement (a hello with minor 0, 1, 2, 4, 5 or 9 before the
// request, or none); byte 1 the method (0..80, or 0xFF and the next two bytes for any 16-bit
// code); the rest is decoded as CBOR and, when it is a map, passed as the parameters.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "fake_services.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/engine/engine.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_protocol/cbor.hpp"

namespace {

namespace engine = weftline_core::engine;
using weftline_protocol::cbor::Value;

constexpr const char* kRows =
    "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES"
    " ('aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa', x'00000000000000000000000000000000000000000000000000000000000000aa',"
    "  'Peer a', 'trusted', 1),"
    " ('bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb', x'00000000000000000000000000000000000000000000000000000000000000bb',"
    "  'Peer b', 'trusted', 1),"
    " ('cccccccccccccccccccccccccccccccc', x'00000000000000000000000000000000000000000000000000000000000000cc',"
    "  'Peer c', 'revoked', 2);";

struct World {
  World() {
    char tmpl[] = "/tmp/fuzz-api-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) std::abort();
    dir = tmpl;
    auto store = std::make_shared<weftline_core::keystore::FileKeyStore>(dir / "keys.cbor");
    auto opened = weftline_core::state::LocalState::open_stepped(dir, *store);
    if (!opened) std::abort();
    local.emplace(engine::OpenedState::from(std::move(*opened)));
    const bool seeded = static_cast<bool>(local->db->with_db(
        [](weftline_core::db::StateDb& d) -> weftline_core::db::StateResult<void> {
          if (!d.connection().execute_batch(kRows)) std::abort();
          return {};
        }));
    if (!seeded) std::abort();
    engine::StartOptions o;
    o.state_dir = dir;
    o.display_name = "Fuzz";
    o.software = "weftline-desktop/0.8.6";
    o.listen = {boost::asio::ip::make_address("127.0.0.1"), 0};
    o.key_store = store;
    o.services = fakes;
    o.blocking_pool = rt.blocking_executor();
    auto prepared = engine::Engine::prepare(o, nullptr);
    auto started =
        weftline_async::block_on(rt.executor(), engine::Engine::start_with(std::move(o), *local, std::move(prepared)));
    if (!started) std::abort();
    running.emplace(std::move(*started));
  }
  ~World() {
    weftline_async::block_on(rt.executor(), running->shutdown());
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  std::shared_ptr<weftline_core::test::FakeServices> fakes = std::make_shared<weftline_core::test::FakeServices>();
  std::filesystem::path dir;
  std::optional<engine::OpenedState> local;
  std::optional<engine::Engine> running;
};

constexpr std::uint64_t kMaxDepth = 8;
constexpr std::uint64_t kMaxEntries = 1024;
constexpr std::uint64_t kMinors[] = {0, 1, 2, 4, 5, 9};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static World world;
  if (size < 2) return 0;
  auto session = world.running->session();
  const std::size_t pick = data[0] % (std::size(kMinors) + 1);
  if (pick < std::size(kMinors)) {
    weftline_protocol::ipc::MapEntries hello{
        {1, Value::uint(1)}, {2, Value::uint(kMinors[pick])}, {3, Value::text("fuzz")}};
    (void)weftline_async::block_on(world.rt.executor(), session->dispatch(0, std::move(hello)));
  }
  std::size_t at = 1;
  std::uint16_t method = data[at++] % 81;
  if (data[1] == 0xFF) {
    if (size < 4) return 0;
    method = static_cast<std::uint16_t>(data[2] << 8 | data[3]);
    at = 4;
  }
  weftline_protocol::ipc::MapEntries params;
  auto value = weftline_protocol::cbor::decode(std::span<const std::uint8_t>(data + at, size - at), kMaxDepth, kMaxEntries);
  if (value) {
    if (auto* map = value->as_map()) params = std::move(*map);
    else value->wipe();
  }
  (void)weftline_async::block_on(world.rt.executor(), session->dispatch(method, std::move(params)));
  // What the fakes were asked is of no interest here; keep the log from growing.
  world.fakes->log->clear();
  return 0;
}
