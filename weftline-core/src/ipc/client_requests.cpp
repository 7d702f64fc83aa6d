// Typed requests: each builds one method's parameters and decodes its answer into a record.
#include <fmt/format.h>

#include <algorithm>

#include "weftline_core/ipc/client.hpp"
#include "weftline_protocol/fields.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::ipc::client {

namespace asio = boost::asio;
namespace fields = weftline_protocol::fields;
namespace pipc = weftline_protocol::ipc;
using weftline_protocol::settings::SettingChange;
using weftline_protocol::settings::SettingItem;

namespace {

// Wipes and drops whatever result an ignored answer carried.
std::expected<void, RpcError> ignore_result(CallResult r) {
  if (!r) return std::unexpected(std::move(r.error()));
  // A successful answer may still hold no value, so the inner check comes before the wipe.
  if (*r) (*r)->wipe();
  return {};
}

// Bridges the two error types: the value parsers report a DecodeError, while the Client methods
// promise an RpcError. A decoded value passes through by move.
template <class T>
std::expected<T, RpcError> decoded(std::expected<T, DecodeError> r) {
  if (!r) return std::unexpected(RpcError::from_decode_error(r.error()));
  return std::move(*r);
}

// Key 1 must hold the array of transfers and key 2 may hold a cursor for the next page. The page
// is all or nothing: one malformed item rejects the whole answer. An empty array is valid and
// gives a page without transfers, and without key 2 next_cursor stays as constructed.
std::expected<TransferPage, DecodeError> transfer_page_from(Value value) {
  auto reader = fields::MapReader::from_value(std::move(value));
  if (!reader) return std::unexpected(reader.error());
  auto list = reader->take(1);
  if (!list) return std::unexpected(DecodeError::missing_field(1));
  auto* items = list->as_array();
  if (items == nullptr) return fields::reject(*list, DecodeError::wrong_type(1));
  TransferPage page;
  page.transfers.reserve(items->size());
  for (auto& item : *items) {
    auto info = pipc::TransferInfo::from_value(std::move(item), 1);
    if (!info) {
      // Items are moved out one at a time, so those after the bad one are still undecoded in the
      // list and have to be wiped here.
      list->wipe();
      return std::unexpected(info.error());
    }
    page.transfers.push_back(std::move(*info));
  }
  if (auto cursor = reader->take(2)) {
    auto bytes = fields::bytes_any(std::move(*cursor), 2);
    if (!bytes) return std::unexpected(bytes.error());
    page.next_cursor = std::move(*bytes);
  }
  return page;
}

}  // namespace

MapEntries transfer_ref(const pipc::TransferId& id, std::string_view peer_id, pipc::Direction direction) {
  MapEntries m;
  m.push_back({1, Value::bytes(std::span<const std::uint8_t>(id.bytes))});
  m.push_back({2, Value::text(std::string(peer_id))});
  // On the wire a direction is its enumerator value plus one, so the enumerator with value 0 is
  // sent as 1. transfer_list encodes its filter the same way, and the two must stay in step.
  m.push_back({3, Value::uint(static_cast<std::uint64_t>(direction) + 1)});
  return m;
}

// Keys 1 to 3 (handle, link, expiry) are required and key 4 is optional. Failures on the first two
// keys return directly because out.link is still empty at that point.
std::expected<InviteResult, DecodeError> InviteResult::from_value(Value value) {
  auto reader = fields::MapReader::from_value(std::move(value));
  if (!reader) return std::unexpected(reader.error());
  auto& r = *reader;
  InviteResult out;
  auto handle = fields::take_id16(r, 1);
  if (!handle) return std::unexpected(handle.error());
  out.handle.bytes = *handle;
  auto link = fields::take_text(r, 2);
  if (!link) return std::unexpected(link.error());
  out.link = std::move(*link);
  // From here on out.link is filled, so each later failure has to go through this helper, which
  // wipes the link before the half-built result is dropped.
  auto fail = [&](DecodeError e) {
    weftline_protocol::secret::wipe(out.link);
    return std::unexpected(e);
  };
  auto expires = fields::take_u64(r, 3);
  if (!expires) return fail(expires.error());
  out.expires_at = *expires;
  // Two layers: the outer one reports a value that could not be read, the inner one is empty when
  // the key is absent. A code of 2 becomes the enumerator with value 1, since wire codes start at
  // one.
  auto relay = fields::take_opt_u64(r, 4);
  if (!relay) return fail(relay.error());
  // 0, an unknown code and an absent key all mean no relay class.
  if (*relay && **relay >= 1 && **relay <= pipc::kPairRelayClassCount)
    out.relay_class = static_cast<pipc::PairRelayClass>(**relay - 1);
  return out;
}

// The pattern for requests that return data: an error from the call is handed on unchanged, and an
// answer that does not parse becomes an RpcError through decoded().
asio::awaitable<std::expected<pipc::StatusResult, RpcError>> Client::status() {
  auto r = co_await call_with_result(Method::Status, {});
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return decoded(pipc::StatusResult::from_value(std::move(*r)));
}

// The answer nests the settings map under key 1 of an outer map, so two steps can fail before the
// settings themselves are parsed. An absent id list is passed on as it is to settings_get_params.
asio::awaitable<std::expected<std::vector<SettingItem>, RpcError>> Client::settings_get(
    std::optional<std::vector<std::uint16_t>> ids) {
  auto r = co_await call_with_result(Method::SettingsGet, pipc::settings_get_params(ids));
  if (!r) co_return std::unexpected(std::move(r.error()));
  auto reader = fields::MapReader::from_value(std::move(*r));
  if (!reader) co_return std::unexpected(RpcError::from_decode_error(reader.error()));
  auto map = reader->take(1);
  if (!map) co_return std::unexpected(RpcError::from_decode_error(DecodeError::missing_field(1)));
  co_return decoded(pipc::settings_map_from_value(std::move(*map), 1));
}

asio::awaitable<std::expected<void, RpcError>> Client::settings_set(std::vector<SettingChange> changes) {
  // A repeated id would make a map with a duplicate key, which every decoder refuses.
  std::vector<std::uint16_t> ids;
  ids.reserve(changes.size());
  for (const auto& c : changes) ids.push_back(c.id);
  // Sorting puts equal ids side by side for adjacent_find: 7, 3, 7 becomes 3, 7, 7 and setting 7
  // is reported before anything is sent. Only this copy is sorted, so the changes keep the
  // caller's order.
  std::sort(ids.begin(), ids.end());
  if (auto dup = std::adjacent_find(ids.begin(), ids.end()); dup != ids.end())
    co_return std::unexpected(RpcError::invalid(fmt::format("setting {} is given more than once", *dup)));
  co_return ignore_result(co_await call(Method::SettingsSet, pipc::settings_set_params(changes)));
}

// A filter field that is not set adds no key, so an empty filter sends an empty map.
// include_terminal is sent only when true; false looks the same as leaving it out.
asio::awaitable<std::expected<TransferPage, RpcError>> Client::transfer_list(TransferFilter filter) {
  MapEntries params;
  if (filter.direction) params.push_back({1, Value::uint(static_cast<std::uint64_t>(*filter.direction) + 1)});
  if (filter.peer_id) params.push_back({2, Value::text(std::move(*filter.peer_id))});
  if (filter.include_terminal) params.push_back({3, Value::boolean(true)});
  if (filter.limit) params.push_back({10, Value::uint(*filter.limit)});
  if (filter.cursor) params.push_back({11, Value::bytes(std::move(*filter.cursor))});
  auto r = co_await call_with_result(Method::TransferList, std::move(params));
  if (!r) co_return std::unexpected(std::move(r.error()));
  co_return decoded(transfer_page_from(std::move(*r)));
}

asio::awaitable<std::expected<void, RpcError>> Client::pair_cancel(pipc::PairingHandle handle) {
  MapEntries params;
  params.push_back({1, Value::bytes(std::span<const std::uint8_t>(handle.bytes))});
  co_return ignore_result(co_await call(Method::PairCancel, std::move(params)));
}

}  // namespace weftline_core::ipc::client
