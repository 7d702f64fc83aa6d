// The canonical forms under which relays are compared and remembered.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_core/db/state_db.hpp"
#include "weftline_core/db/dbq/relays.hpp"

namespace weftline_core::engine::relay_gate {

// Origins in canonical form, ordered.
using OriginSet = std::set<std::string, std::less<>>;

// The origins the user confirmed, stored as meta "confirmed_relays": one CBOR array of origin
// texts. No row, a value that does not decode or is not an array: none. Elements that are not
// canonical origins are dropped. Only a database error (a value that is not a BLOB included)
// fails. Blocking; the caller holds the state.db mutex.
db::StateResult<OriginSet> load(db::StateDb& db);

// The origins of these relay URLs (URLs without one left out).
OriginSet origins_of(const std::vector<std::string>& urls);

// Which peer-supplied relays may be used: the origins the user confirmed, fixed for the run,
// and the origins the host was already asked about during this run.
class RelayGate {
 public:
  RelayGate() = default;
  explicit RelayGate(OriginSet confirmed) : confirmed_(std::move(confirmed)) {}
  RelayGate(const RelayGate&) = delete;
  RelayGate& operator=(const RelayGate&) = delete;

  bool is_confirmed(std::string_view origin) const;
  // True the first time an origin is offered during this run, false every later time.
  bool first_ask(std::string_view origin);

 private:
  mutable std::mutex confirmed_mutex_;
  OriginSet confirmed_;  // guarded by confirmed_mutex_
  std::mutex asked_mutex_;
  OriginSet asked_;  // guarded by asked_mutex_
};

// The host's relay question: an origin and the peer that supplied it.
using RelayQuestion = std::function<void(const std::string& origin, const std::string& peer_id)>;

// What one admission pass needs.
struct Admission {
  RelayGate& gate;
  const OriginSet& configured;  // origins of the relays configured on this device
  const RelayQuestion& ask;
};

// True when a relay that `peer_id` supplied may be used: its origin is confirmed or configured
// here. Otherwise it is refused, and the host is asked about the origin once per run, whichever
// peer supplied it first. A URL without an origin is refused without a question.
bool admit_supplied(const Admission& rules, std::string_view peer_id, std::string_view url);

// Keeps, in their order, the setup's supplied relays that `admit_supplied` admits against the
// origins of this setup's configured relays; the others leave the setup (their tokens wiped).
void admit_setup(db::dbq::RelaySetup& setup, RelayGate& gate, const RelayQuestion& ask);

}  // namespace weftline_core::engine::relay_gate
