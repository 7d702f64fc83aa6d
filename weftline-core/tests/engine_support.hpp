// A real engine over a temporary state directory, with the fake services of
// fake_services.hpp behind the seams.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "db_support.hpp"
#include "fake_services.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_core/keystore/file_key_store.hpp"

namespace weftline_core::test {

inline std::string peer_id(char c) { return std::string(32, c); }

// A state directory opened as engine start takes it, and the start itself.
class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() { open_local(); }
  ~EngineFixture() override {
    if (engine) block_on(engine->shutdown());
  }

  void open_local() {
    store = std::make_shared<keystore::FileKeyStore>(dir / "keys.cbor");
    auto opened = state::LocalState::open_stepped(dir.path(), *store);
    if (!opened) throw std::runtime_error(opened.error().error.message());
    local.emplace(engine::OpenedState::from(std::move(*opened)));
  }

  engine::StartOptions options() {
    engine::StartOptions o;
    o.state_dir = dir.path();
    o.display_name = "Desk";
    o.software = "weftline-desktop/0.8.6";
    o.listen = {asio::ip::make_address("127.0.0.1"), 0};
    o.key_store = store;
    o.services = fakes;
    o.blocking_pool = rt.blocking_executor();
    return o;
  }

  template <class T>
  T block_on(asio::awaitable<T> a) {
    return weftline_async::block_on(rt.executor(), std::move(a));
  }

  std::expected<engine::Engine, engine::EngineError> start(engine::StartOptions o,
                                                           std::shared_ptr<engine::BrowserSeams> seams = nullptr) {
    auto prepared = engine::Engine::prepare(o, std::move(seams));
    auto r = block_on(engine::Engine::start_with(std::move(o), *local, std::move(prepared)));
    if (r) engine.emplace(*r);
    return r;
  }

  void sql(std::string_view text) {
    (void)local->db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      exec(d.connection(), text);
      return {};
    });
  }
  void add_peer(char id, std::string_view status = "trusted", std::string_view extra_cols = "",
                std::string_view extra_vals = "") {
    sql(
        fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at{}) VALUES "
                    "('{}', x'{}{:02x}', 'Peer {}', '{}', 1{})",
                    extra_cols, peer_id(id), std::string(62, '0'), id, id, status, extra_vals));
  }

  void set_secret(char id, std::string_view plain = std::string(32, 'S')) {
    (void)local->db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      auto sealed =
          d.seal("peers", "discovery_secret_enc", peer_id(id),
                 std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
      EXPECT_TRUE(sealed);
      auto st = d.connection().prepare("UPDATE peers SET discovery_secret_enc = ?1 WHERE peer_id = ?2");
      EXPECT_TRUE(st->bind(1, std::span<const std::uint8_t>(*sealed)));
      EXPECT_TRUE(st->bind(2, std::string_view(peer_id(id))));
      EXPECT_TRUE(st->execute());
      return {};
    });
  }

  weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2}};
  TempDir dir;
  std::shared_ptr<keystore::FileKeyStore> store;
  std::optional<engine::OpenedState> local;
  std::shared_ptr<FakeServices> fakes = std::make_shared<FakeServices>();
  std::optional<engine::Engine> engine;
};

}  // namespace weftline_core::test
