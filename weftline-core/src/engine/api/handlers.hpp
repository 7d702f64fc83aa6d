// The handlers of the engine API's methods, one per method code; the dispatcher's table names
// them. Each takes the session and the request's parameter map, whose leftover entries are
// wiped when the map goes.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "weftline_core/engine/api/session.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/engine/inner.hpp"

namespace weftline_core::engine::api::handlers {

using Handler = boost::asio::awaitable<Outcome> (*)(ApiSession&, Params);

inline Outcome no_result() { return Outcome(std::optional<weftline_protocol::cbor::Value>{}); }
inline Outcome answer(weftline_protocol::cbor::Value v) {
  return Outcome(std::optional<weftline_protocol::cbor::Value>(std::move(v)));
}
inline Outcome refuse(ApiError e) { return Outcome(std::unexpect, std::move(e)); }

// A peer id parameter: a text of exactly 32 bytes.
inline constexpr std::size_t kPeerIdLen = 32;

// The time of a change, clamped into SQLite's signed INTEGER.
std::int64_t now_clamped();

boost::asio::awaitable<Outcome> status(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> display_name_set(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> settings_get(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> settings_set(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> peer_list(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> peer_get(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> peer_revoke(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> peer_set_policy(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> peer_rename(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> transfer_send(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> transfer_list(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> transfer_accept(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> transfer_cancel(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> transfer_pause(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> transfer_resume(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> transfer_get(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> transfer_export(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> clip_send(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> clip_get(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> clip_send_current(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> events_subscribe(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> events_unsubscribe(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> engine_stop(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> relay_list(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> relay_add(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> relay_remove(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> pair_invite(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> pair_join(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> pair_confirm(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> pair_cancel(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> pair_list(ApiSession& s, Params p);
boost::asio::awaitable<Outcome> relay_provision(ApiSession& s, Params p);

// The stored peer, whatever its status; none is not found.
boost::asio::awaitable<std::expected<db::dbq::PeerRow, ApiError>> load_peer(std::shared_ptr<Inner> inner, std::string id);

// Queues a secrets update for every trusted peer; the query's failure is the answer.
boost::asio::awaitable<std::expected<void, ApiError>> relays_changed(std::shared_ptr<Inner> inner);

}  // namespace weftline_core::engine::api::handlers
