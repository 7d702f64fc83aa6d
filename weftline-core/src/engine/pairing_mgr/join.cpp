// The join task: after its start signal it races direct QUIC attempts to the link's addresses
// against the link's relay, records the address that worked and ends through `complete`.
#include "weftline_async/blocking.hpp"
#include "weftline_core/engine/dbq/job.hpp"
#include "weftline_core/engine/dbq/peers.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"
#include "weftline_core/engine/pump.hpp"
#include "weftline_core/pairing/race.hpp"
#include "weftline_log/log.hpp"
#include "slot.hpp"

namespace weftline_core::engine::pairing_mgr {

namespace asio = boost::asio;
namespace race = pairing::race;
using weftline_protocol::uri::SocketAddress;

namespace {

race::Address to_endpoint(const SocketAddress& a) {
  const auto o = a.octets();
  if (a.is_v6()) {
    asio::ip::address_v6::bytes_type b{};
    std::copy(o.begin(), o.end(), b.begin());
    return {asio::ip::address_v6(b), a.port()};
  }
  asio::ip::address_v4::bytes_type b{};
  std::copy(o.begin(), o.end(), b.begin());
  return {asio::ip::address_v4(b), a.port()};
}

// The link's addresses in the order they are tried.
std::vector<race::Address> candidates_of(const std::vector<SocketAddress>& addrs) {
  std::vector<race::Address> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(to_endpoint(a));
  return out;
}

struct RecordJob {
  std::string peer;
  dbq::SocketAddress address;
  std::int64_t now;
  db::StateResult<void> operator()(db::StateDb& db) const { return dbq::record_success(db, peer, address, now); }
};

std::int64_t wall_now() {
  const auto ms = now_ms();
  return ms > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())
             ? std::numeric_limits<std::int64_t>::max()
             : static_cast<std::int64_t>(ms);
}

asio::awaitable<bool> joiner_sas_step(std::shared_ptr<Inner> inner, Instant start, HandleId id,
                                      pairing::SasDetails info) {
  log_pairing_step("sas", inner->clock->now() - start);
  auto asking = ask_sas(std::move(inner), id, std::move(info));
  co_return co_await std::move(asking);
}

}  // namespace

asio::awaitable<void> run_join(std::shared_ptr<Inner> inner, weftline_async::OneshotReceiver<std::monostate> start,
                               HandleId id, weftline_protocol::uri::PairingUri link) {
  // 1. Nothing happens before the handle is registered.
  auto signalled = co_await start.recv();
  (void)signalled;
  // 2. The start instant and this device's own parts.
  const auto begun = inner->clock->now();
  auto own = machine_config(*inner);
  // 3, 4. The candidates.
  auto candidates = candidates_of(link.addrs);

  const bool has_relay = link.relay.has_value();
  auto parts = std::make_shared<const pairing::joiner::JoinParts>(pairing::joiner::JoinParts{
      .link = std::move(link),
      .own_info = std::move(own),
      .identity = inner->identity,
      .store = *inner->pairing_store,
      .sas = [inner, begun, id](pairing::SasDetails d) { return joiner_sas_step(inner, begun, id, std::move(d)); },
      .clocks = pairing::LinkClocks{inner->clock},
      .link_limits = {},
      .handshake_limits = {},
      .exchange_limits = {}});
  auto gate = std::make_shared<EngineGate>(id, inner->pairings, begun, inner->clock);
  auto claim = std::make_shared<race::ClaimRecord>();
  auto slots = std::make_shared<std::atomic<std::uint32_t>>(0);
  race::Starters starters;
  starters.direct = [parts, gate, claim, slots](std::uint64_t n, std::size_t i, race::Address a) {
    return race::direct_attempt(n, i, a, parts, gate, claim, slots);
  };
  (void)has_relay;  // the relay attempt joins the race once the relay road is built

  // 5-7. The race.
  auto racing = race::run(std::move(candidates), std::move(starters), claim, slots, inner->clock);
  auto raced = co_await std::move(racing);
  std::expected<pairing::PairingOutcome, pairing::PairingError> result =
      raced.outcome ? std::expected<pairing::PairingOutcome, pairing::PairingError>(raced.outcome->first)
                    : std::unexpected(raced.outcome.error());
  std::uint8_t cls = kNoClass;
  if (raced.outcome) {
    // 8. The address that worked.
    log_pairing_step("paired", inner->clock->now() - begun);
    if (const auto& used = raced.outcome->second) {
      auto recording = dbq::run_job(inner->pool, inner->db, RecordJob{raced.outcome->first.peer_id, pump::to_stored(*used), wall_now()});
      (void)co_await std::move(recording);
    }
  } else if (raced.outcome.error().kind() == pairing::PairingError::Kind::NoAuthenticatedAnswer) {
    // 9. Nobody answered.
    cls = raced.relay_class;
    if (cls != kNoClass)
      weftline_log::warn(kTarget, "joining through the relay failed", {{"class", class_name(cls)}});
    weftline_log::info(kTarget, "pairing join: no inviter that accepts the code answered",
                       {{"relay", cls != kNoClass ? class_name(cls) : std::string_view("not-offered")}});
  }
  // 10.
  auto completing = complete(inner, id, std::move(result), cls);
  co_await std::move(completing);
}

}  // namespace weftline_core::engine::pairing_mgr
