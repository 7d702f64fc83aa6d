// The small HTTP/1.1 layer of the token service client: the request bytes and the answer's
// head.
#include <charconv>

#include "relay_url.hpp"
#include "weftline_protocol/utf8.hpp"
#include "weftline_relay_client/token_api.hpp"

namespace weftline_relay_client::token_api::host {

namespace secret = weftline_protocol::secret;

namespace {

void put(secret::SecretBytes& out, std::string_view text) {
  out.append(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Strips spaces and tabs from both ends; a blank value becomes empty. The result points into the
// caller's bytes.
std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  return v;
}

template <typename T>
std::optional<T> decimal(std::string_view v) {
  if (v.empty()) return std::nullopt;
  // The whole text must be digits, so "+5", "5 " and "1.5" give no value. Overflow shows in `ec`:
  // "65536" read as a 16-bit number gives nothing.
  for (char c : v)
    if (c < '0' || c > '9') return std::nullopt;
  T out{};
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), out);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

// A null `token` selects the POST with its one-byte body, any other the GET with the bearer
// header.
secret::SecretBytes encode_request(const ApiTarget& target, const secret::SecretBytes* token) {
  std::vector<std::uint8_t> start;
  // Capacity is reserved before the token goes in, because a vector that outgrows its block copies
  // the bytes and frees the old block with them still inside.
  start.reserve(Limits::kRequestStart);
  secret::SecretBytes out(std::move(start));
  if (token == nullptr) {
    put(out, "POST /relay/v1/token HTTP/1.1\r\nHost: ");
    put(out, target.host_header);
    put(out, "\r\nContent-Type: application/cbor\r\nContent-Length: 1\r\nConnection: close\r\n\r\n");
    // 0xa0 is the CBOR empty map; its length has to agree with the "Content-Length: 1" above.
    const std::uint8_t empty_map = 0xa0;
    out.append(std::span<const std::uint8_t>(&empty_map, 1));
    return out;
  }
  put(out, "GET /relay/v1/token HTTP/1.1\r\nHost: ");
  put(out, target.host_header);
  put(out, "\r\nAuthorization: ");
  {
    // The block ends the life of the encoded bearer value as soon as it is copied.
    auto bearer = connect::bearer_value(token->bytes());
    put(out, bearer.view());
  }
  put(out, "\r\nConnection: close\r\n\r\n");
  return out;
}

// Takes the status line and header lines. One trailing CRLF is accepted, but a blank line has no
// colon and makes the head malformed.
std::expected<ResponseHead, Malformed> parse_head(std::span<const std::uint8_t> head) {
  if (!weftline_protocol::utf8::valid(head.data(), head.size())) return std::unexpected(Malformed{});
  std::string_view text(reinterpret_cast<const char*>(head.data()), head.size());
  ResponseHead out;
  bool first = true;
  // `first` forces one pass on empty input, which then fails the version check instead of
  // returning a default head.
  while (first || !text.empty()) {
    const auto end = text.find("\r\n");
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 2);
    if (first) {
      first = false;
      const auto sp = line.find(' ');
      const std::string_view version = line.substr(0, sp);
      if (version.size() < 7 || !version.starts_with("HTTP/1.")) return std::unexpected(Malformed{});
      if (sp == std::string_view::npos) return std::unexpected(Malformed{});
      std::string_view rest = line.substr(sp + 1);
      // "HTTP/1.1 200 OK" gives 200; without a reason phrase the rest of the line is the status.
      const auto status = decimal<std::uint16_t>(rest.substr(0, rest.find(' ')));
      if (!status) return std::unexpected(Malformed{});
      out.status = *status;
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::unexpected(Malformed{});
    const std::string_view name = line.substr(0, colon);
    const std::string_view value = trim(line.substr(colon + 1));
    if (iequals(name, "content-length")) {
      auto n = decimal<std::uint64_t>(value);
      if (!n) return std::unexpected(Malformed{});
      out.content_length = n;
    } else if (iequals(name, "retry-after")) {
      // Unlike a bad length, a value that is not a number, such as an HTTP date, leaves the field
      // empty and the head valid.
      out.retry_after = decimal<std::uint64_t>(value);
    } else if (iequals(name, "content-type")) {
      // The value has to match in full: a parameter after the 16 characters makes this false.
      out.cbor_body = value.size() == 16 && iequals(value, "application/cbor");
    } else if (iequals(name, "transfer-encoding")) {
      out.transfer_encoding = true;
    }
  }
  return out;
}

}  // namespace weftline_relay_client::token_api::host
