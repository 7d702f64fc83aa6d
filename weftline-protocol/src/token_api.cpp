#include "weftline_protocol/token_api.hpp"

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/fields.hpp"

namespace weftline_protocol::token_api {
namespace {

using error::DecodeError;
using fields::MapReader;

std::expected<MapReader, DecodeError> read_body(std::span<const std::uint8_t> body) {
  auto item = cbor::decode(body, kMaxDepth, kMaxEntries);
  if (!item) return std::unexpected(DecodeError::cbor(item.error()));
  return MapReader::from_value(std::move(*item));
}

}  // namespace

std::expected<TokenResponse, DecodeError> TokenResponse::decode(std::span<const std::uint8_t> body) {
  auto reader = read_body(body);
  if (!reader) return std::unexpected(reader.error());
  auto token = fields::take_bytes32(*reader, 1);
  if (!token) return std::unexpected(token.error());
  TokenResponse out;
  out.token = secret::Secret<kTokenLen>(*token);
  secret::wipe_memory(token->data(), token->size());
  // If the expiry is refused, `out` and the token in it are wiped on the way out.
  auto expiry = fields::take_u64(*reader, 2);
  if (!expiry) return std::unexpected(expiry.error());
  out.expires_at = *expiry;
  return out;
}

std::expected<TokenError, DecodeError> TokenError::decode(std::span<const std::uint8_t> body) {
  auto reader = read_body(body);
  if (!reader) return std::unexpected(reader.error());
  auto code = fields::take_u64(*reader, 1);
  if (!code) return std::unexpected(code.error());
  auto retry = fields::take_u64(*reader, 2);
  if (!retry) return std::unexpected(retry.error());
  return TokenError{static_cast<TokenErrorCode>(*code), *retry};
}

std::expected<std::uint64_t, DecodeError> decode_token_status(std::span<const std::uint8_t> body) {
  auto reader = read_body(body);
  if (!reader) return std::unexpected(reader.error());
  return fields::take_u64(*reader, 2);
}

}  // namespace weftline_protocol::token_api
