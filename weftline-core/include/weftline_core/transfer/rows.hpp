// Every SQL statement of the transfer code: the rows of incoming_transfers and
// outgoing_transfers and a peer's transfer policy. One statement per function; the caller holds
// the state.db mutex (Shared::with_db) and opens a transaction when it needs one.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "weftline_core/db/sqlite.hpp"
#include "weftline_core/transfer/error.hpp"
#include "weftline_core/transfer/model.hpp"

namespace weftline_core::transfer::rows {

using Conn = db::sqlite::Connection;
using model::Incoming;
using model::InState;
using model::Outgoing;
using model::TransferIdBytes;

enum class AcceptMode : std::uint8_t { Ask, Auto, Deny };

struct IncomingPolicy {
  AcceptMode accept_mode = AcceptMode::Ask;
  std::optional<std::uint64_t> max_file_size;
  std::optional<std::uint64_t> max_incomplete_bytes;
  std::uint64_t max_pending_transfers = 8;
};

struct PageCursor {
  std::int64_t created_at = 0;
  std::uint8_t side = 0;
  TransferIdBytes transfer_id{};
};

struct PageQuery {
  std::optional<PageCursor> cursor;
  std::optional<std::string> peer;
  std::uint64_t limit = 0;
  bool all = false;
  std::uint8_t side = 0;
};

// Incoming reads.
TResult<std::vector<Incoming>> incoming_all(Conn& c);
TResult<std::vector<Incoming>> incoming_active(Conn& c);
TResult<std::vector<Incoming>> incoming_due(Conn& c, std::int64_t now);
TResult<std::optional<Incoming>> incoming_get(Conn& c, std::string_view peer, const TransferIdBytes& tid);
TResult<std::vector<Incoming>> incoming_for_peer(Conn& c, std::string_view peer);
TResult<std::vector<Incoming>> incoming_in_states(Conn& c, std::span<const InState> states);
TResult<std::optional<Incoming>> incoming_oldest_completed(Conn& c);
TResult<std::vector<Incoming>> incoming_page(Conn& c, const PageQuery& q);

// Outgoing reads.
TResult<std::vector<Outgoing>> outgoing_all(Conn& c);
TResult<std::vector<Outgoing>> outgoing_active(Conn& c);
TResult<std::optional<Outgoing>> outgoing_get(Conn& c, const TransferIdBytes& tid);
TResult<std::vector<Outgoing>> outgoing_paused_for_peer(Conn& c, std::string_view peer);
TResult<std::vector<Outgoing>> outgoing_queued_for_peer(Conn& c, std::string_view peer, std::int64_t count);
TResult<std::vector<Outgoing>> outgoing_resync_for_peer(Conn& c, std::string_view peer, std::int64_t since);
TResult<std::vector<Outgoing>> outgoing_page(Conn& c, const PageQuery& q);

// Writes.
TResult<void> incoming_insert(Conn& c, const Incoming& r);
TResult<void> incoming_save(Conn& c, const Incoming& r);  // NotFound when no row changed
TResult<bool> incoming_checkpoint(Conn& c, std::string_view peer, const TransferIdBytes& tid, std::uint64_t offset,
                                  std::int64_t now, std::int64_t expires_at,
                                  const std::optional<std::filesystem::path>& part_path);
TResult<void> incoming_delete(Conn& c, std::string_view peer, const TransferIdBytes& tid);
TResult<std::uint64_t> incoming_make_room_for_terminal(Conn& c, std::string_view peer, std::int64_t limit);
TResult<void> outgoing_insert(Conn& c, const Outgoing& r);
TResult<void> outgoing_save(Conn& c, const Outgoing& r);  // NotFound when no row changed
TResult<bool> outgoing_cancel_if_open(Conn& c, const TransferIdBytes& tid, std::uint32_t code, std::int64_t now,
                                      std::int64_t expires_at);
TResult<void> outgoing_delete(Conn& c, const TransferIdBytes& tid);

// Other reads.
TResult<std::optional<IncomingPolicy>> peer_policy(Conn& c, std::string_view peer);
TResult<std::uint64_t> incoming_active_count(Conn& c, std::string_view peer);
// How many rows incoming_active and outgoing_active list, counted without reading them.
TResult<std::uint64_t> incoming_active_total(Conn& c);
TResult<std::uint64_t> outgoing_active_total(Conn& c);
TResult<std::uint64_t> incoming_reserved_bytes(Conn& c, std::string_view peer);
TResult<bool> incoming_has_completed(Conn& c);
TResult<std::vector<std::filesystem::path>> incoming_final_paths(Conn& c, std::span<const InState> states);
TResult<bool> incoming_final_path_owned_by_other(Conn& c, std::string_view peer, const TransferIdBytes& tid,
                                                 const std::filesystem::path& p);

// Paths compared component by component, so doubled or trailing separators do not matter.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace weftline_core::transfer::rows
