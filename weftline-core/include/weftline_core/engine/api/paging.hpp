// Paged lists of the engine API: the limit and cursor parameters, the page answer, the cursors
// and the rule that fills a page within its item limit and byte budget.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

#include "weftline_core/engine/api/error.hpp"
#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/fields.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"

namespace weftline_core::engine::api {

struct PageLimits {
  std::uint32_t default_limit = 100;
  std::uint32_t max_limit = 500;
  // The encoded items of one page add up to at most this, the first item excepted.
  std::uint64_t budget = 524288;
  std::size_t max_cursor = 64;
};

inline constexpr std::string_view kLimitText = "limit must be 1..=500";
inline constexpr std::string_view kInvalidCursorText = "invalid cursor";
inline constexpr std::size_t kTransferCursorLen = 25;

struct PageParams {
  std::uint32_t limit = 100;
  std::optional<std::vector<std::uint8_t>> cursor;
};

// Takes keys 10 (limit) and 11 (cursor); the limit's fault is reported first.
std::expected<PageParams, ApiError> page_params(weftline_protocol::fields::MapReader& params,
                                                const PageLimits& limits = {});

// {1: items, 2: next cursor when there is one}.
weftline_protocol::cbor::Value list_result(std::vector<weftline_protocol::cbor::Value> items,
                                           std::optional<std::vector<std::uint8_t>> next);

// paired_at as 8 big-endian bytes, then the peer id's bytes.
std::vector<std::uint8_t> peer_cursor(std::int64_t paired_at, std::string_view peer_id);

// The created time as 8 big-endian bytes, the direction (1 incoming, 2 outgoing), the id.
std::vector<std::uint8_t> transfer_cursor(const weftline_protocol::ipc::TransferInfo& info);

// Fills one page from `count` candidates in list order: each reached candidate is encoded
// once; the page stops at `limit` items or when the next item would take the encoded total
// above the budget, but always takes the first. Answers list_result with the cursor of the last
// item taken when candidates are left over.
weftline_protocol::cbor::Value fill_page(std::size_t count, std::uint32_t limit,
                                         const std::function<weftline_protocol::cbor::Value(std::size_t)>& encode,
                                         const std::function<std::vector<std::uint8_t>(std::size_t)>& cursor,
                                         const PageLimits& limits = {});

}  // namespace weftline_core::engine::api
