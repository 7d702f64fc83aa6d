// The join task: after its start signal it races direct QUIC attempts to the link's addresses
// against the link's relay, records the address that worked and ends through `complete`.
#include "slot.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/engine/dialer.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/net.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"
#include "weftline_core/pairing/race.hpp"
#include "weftline_log/log.hpp"

namespace weftline_core::engine::pairing_mgr {

namespace asio = boost::asio;
namespace race = pairing::race;
using weftline_protocol::uri::SocketAddress;

namespace {

// Copies the octets into an array of 16 bytes for v6 or 4 bytes for v4. The copy has no bound of
// its own, so octets() must not yield more than the family's size.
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

// Keeps the order of the link; the order of the attempts is decided afterwards by
// order_link_addrs.
std::vector<race::Address> endpoints_of(const std::vector<SocketAddress>& addrs) {
  std::vector<race::Address> out;
  out.reserve(addrs.size());
  for (const auto& a : addrs) out.push_back(to_endpoint(a));
  return out;
}

// Owns its strings and address, because it is handed to run_job and must not refer to the race
// result. The time is the one at which the job was built, not the one at which it runs.
struct RecordJob {
  std::string peer;
  db::dbq::SocketAddress address;
  std::int64_t now;
  db::StateResult<void> operator()(db::StateDb& db) const { return db::dbq::record_success(db, peer, address, now); }
};

// Takes its arguments by value, so the coroutine does not depend on the callback that started it.
// The logged step is the time from the start of the join to the SAS.
asio::awaitable<bool> joiner_sas_step(std::shared_ptr<Inner> inner, Instant start, HandleId id,
                                      pairing::SasDetails info) {
  netlog::log_pairing_step("sas", inner->clock->now() - start);
  auto asking = ask_sas(std::move(inner), id, std::move(info));
  co_return co_await std::move(asking);
}

}  // namespace

// The handle has to be registered before the start signal is sent: take_gate refuses an unknown
// handle, so without it no attempt could pass the gate, and finish would publish nothing.
asio::awaitable<void> run_join(std::shared_ptr<Inner> inner, weftline_async::OneshotReceiver<std::monostate> start,
                               HandleId id, weftline_protocol::uri::PairingUri link) {
  // Nothing happens before the handle is registered.
  auto signalled = co_await start.recv();
  (void)signalled;
  // The start instant and this device's own parts.
  const auto begun = inner->clock->now();
  auto own_info = machine_config(*inner);
  // The candidates, in the order they are tried.
  auto reading = dialer::own_addresses(*inner);
  const auto own = co_await std::move(reading);
  // The addresses are copied out here because link is moved into parts further down.
  const auto addrs = endpoints_of(link.addrs);
  auto candidates = net::order_link_addrs(addrs, own);
  net::log_candidates("pair", candidates);

  // Constant and shared, so each attempt can hold the same parts without copying them and without
  // depending on this frame. The sas callback keeps inner alive in the same way.
  auto parts = std::make_shared<const pairing::joiner::JoinParts>(pairing::joiner::JoinParts{
      .link = std::move(link),
      .own_info = std::move(own_info),
      .identity = inner->identity,
      .store = *inner->pairing_store,
      .sas = [inner, begun, id](pairing::SasDetails d) { return joiner_sas_step(inner, begun, id, std::move(d)); },
      .clocks = pairing::LinkClocks{inner->clock},
      .link_limits = {},
      .handshake_limits = {},
      .exchange_limits = {}});
  // Several attempts may reach the gate, but take_gate moves the handle from Dialing to Bound
  // under the registry's mutex. The first one passes and the later ones get false.
  auto gate = std::make_shared<EngineGate>(id, inner->pairings, begun, inner->clock);
  auto claim = std::make_shared<race::ClaimRecord>();
  // Shared between the race and its direct attempts; the relay attempt is not given this counter.
  auto slots = std::make_shared<std::atomic<std::uint32_t>>(0);
  race::Starters starters;
  starters.direct = [parts, gate, claim, slots](std::uint64_t n, std::size_t i, race::Address a) {
    return race::direct_attempt(n, i, a, parts, gate, claim, slots);
  };
  // Tested through parts, since link itself was moved from. Without a relay in the link,
  // starters.relay stays empty.
  if (parts->link.relay) {
    starters.relay = [parts, gate, claim, client = inner->relay_client](std::uint64_t n) {
      return race::relay_attempt(n, parts, gate, claim, client);
    };
  }

  // The race.
  auto racing = race::run(std::move(candidates), std::move(starters), claim, slots, inner->clock);
  auto raced = co_await std::move(racing);
  // Drops the address from the race's result and keeps the outcome or the error. The outcome is
  // copied, as its peer id is needed again for the record below.
  std::expected<pairing::PairingOutcome, pairing::PairingError> result =
      raced.outcome ? std::expected<pairing::PairingOutcome, pairing::PairingError>(raced.outcome->first)
                    : std::unexpected(raced.outcome.error());
  // Stays kNoClass for success and for errors other than an unanswered race, so a relay failure is
  // not reported beside an unrelated cause.
  std::uint8_t cls = kNoClass;
  if (raced.outcome) {
    // The address that worked.
    netlog::log_pairing_step("paired", inner->clock->now() - begun);
    // An outcome without an address records nothing. The result of the write is ignored, so a
    // database error does not turn a finished pairing into a failed one.
    if (const auto& used = raced.outcome->second) {
      RecordJob job{raced.outcome->first.peer_id, net::from_socket_addr(*used), dialer::now_unix_ms()};
      auto recording = db::dbq::run_job(inner->pool, inner->db, std::move(job));
      (void)co_await std::move(recording);
    }
  } else if (raced.outcome.error().kind() == pairing::PairingError::Kind::NoAuthenticatedAnswer) {
    // Nobody answered.
    cls = raced.relay_class;
    if (cls != kNoClass) weftline_log::warn(kTarget, "joining through the relay failed", {{"class", class_name(cls)}});
    weftline_log::info(kTarget, "pairing join: no inviter that accepts the code answered",
                       {{"relay", cls != kNoClass ? class_name(cls) : std::string_view("not-offered")}});
  }

  // Reached on success and on failure alike, after the attempt to record the address.
  auto completing = complete(inner, id, std::move(result), cls);
  co_await std::move(completing);
}

}  // namespace weftline_core::engine::pairing_mgr
