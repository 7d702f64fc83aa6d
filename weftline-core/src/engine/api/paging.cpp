/*
 * Reads the paging parameters of a list request and builds the answer one page at a time.
 * page_params yields a checked limit and an undecoded cursor; the handler fetches rows from there
 * and passes them to fill_page, which encodes until the row limit or the byte budget stops it. If
 * rows are left over, the last one taken is turned into the cursor that the client sends back for
 * the next page.
 */
#include "weftline_core/engine/api/paging.hpp"

#include <limits>

namespace weftline_core::engine::api {

namespace cbor = weftline_protocol::cbor;
namespace fields = weftline_protocol::fields;

namespace {
constexpr std::uint64_t kLimitKey = 10;
constexpr std::uint64_t kCursorKey = 11;
}  // namespace

std::expected<PageParams, ApiError> page_params(fields::MapReader& params, const PageLimits& limits) {
  PageParams out;
  out.limit = limits.default_limit;
  auto limit = fields::take_opt_u32(params, kLimitKey);
  if (!limit) return std::unexpected(ApiError::from(limit.error()));
  if (*limit) {
    // An explicit zero is refused, not read as "use the default"; only an absent limit gets that.
    if (**limit == 0 || **limit > limits.max_limit) return std::unexpected(ApiError::invalid(kLimitText));
    out.limit = **limit;
  }
  if (auto v = params.take(kCursorKey)) {
    auto* bytes = v->as_bytes();
    // Only type and size are checked here. The layout belongs to the method, as in peer_list,
    // which needs at least eight bytes.
    if (bytes == nullptr || bytes->empty() || bytes->size() > limits.max_cursor) {
      v->wipe();
      return std::unexpected(ApiError::schema());
    }
    out.cursor = std::move(*bytes);
  }
  return out;
}

cbor::Value list_result(std::vector<cbor::Value> items, std::optional<std::vector<std::uint8_t>> next) {
  std::vector<cbor::Entry> entries;
  entries.push_back({1, cbor::Value::array(std::move(items))});
  if (next) entries.push_back({2, cbor::Value::bytes(std::move(*next))});
  return cbor::Value::map(std::move(entries));
}

std::vector<std::uint8_t> peer_cursor(std::int64_t paired_at, std::string_view peer_id) {
  std::vector<std::uint8_t> out(8 + peer_id.size());
  const auto bits = static_cast<std::uint64_t>(paired_at);
  // Most significant byte first: a time of 258 ends in the bytes 1, 2. peer_list reverses this,
  // and negative times survive through the two's complement bits.
  for (std::size_t i = 0; i < 8; ++i) out[i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  std::copy(peer_id.begin(), peer_id.end(), out.begin() + 8);
  return out;
}

std::vector<std::uint8_t> transfer_cursor(const weftline_protocol::ipc::TransferInfo& info) {
  std::vector<std::uint8_t> c(kTransferCursorLen);
  for (std::size_t i = 0; i < 8; ++i) c[i] = static_cast<std::uint8_t>(info.created_at >> (56 - 8 * i));
  c[8] = info.direction == weftline_protocol::ipc::Direction::Incoming ? 1 : 2;
  std::copy(info.transfer_id.bytes.begin(), info.transfer_id.bytes.end(), c.begin() + 9);
  return c;
}

cbor::Value fill_page(std::size_t count, std::uint32_t limit, const std::function<cbor::Value(std::size_t)>& encode,
                      const std::function<std::vector<std::uint8_t>(std::size_t)>& cursor,
                      const PageLimits& limits) {
  std::vector<cbor::Value> items;
  std::uint64_t total = 0;
  std::size_t taken = 0;
  for (; taken < count; ++taken) {
    // The first item skips both the limit and the budget check, so even an oversized row makes
    // progress and the client cannot get stuck on one cursor.
    if (!items.empty() && items.size() >= limit) break;
    auto item = encode(taken);
    const std::uint64_t len = cbor::encoded_len(item);
    // Saturates instead of wrapping, since a wrapped sum would look small and slip under the
    // budget.
    const std::uint64_t next_total =
        len > std::numeric_limits<std::uint64_t>::max() - total ? std::numeric_limits<std::uint64_t>::max() : total + len;
    if (!items.empty() && next_total > limits.budget) break;
    total = next_total;
    items.push_back(std::move(item));
  }
  std::optional<std::vector<std::uint8_t>> next;
  // Rows left over imply at least one was taken, so the index is valid. With three rows and a
  // limit of 2, the cursor comes from row 1.
  if (taken < count) next = cursor(taken - 1);
  return list_result(std::move(items), std::move(next));
}

}  // namespace weftline_core::engine::api
