/*
 * Turns a relay URL into an open WebSocket with an agreed subprotocol, then carries control
 * messages over it. open_socket completes the URL with endpoint_url, splits it with parse_url,
 * fills in a connect request and checks the relay's choice of subprotocol. The send and receive
 * functions then work on the resulting socket. Waits run against a point in time on a clock, not a
 * duration, and failures of the lower layers are turned into RelayClientError on the way out.
 */
#include "weftline_relay_client/connect.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/this_coro.hpp>

#include "relay_url.hpp"
#include "weftline_protocol/base64url.hpp"

namespace weftline_relay_client::connect {

namespace asio = boost::asio;
namespace relay = weftline_protocol::relay;
namespace secret = weftline_protocol::secret;
using weftline_async::Clock;
using weftline_transport::ws::ConnectError;
using weftline_transport::ws::Received;
using weftline_transport::ws::WsError;

std::expected<RelayClient, RelayClientError> RelayClient::create(std::span<const std::vector<std::uint8_t>> extra_roots,
                                                                 std::shared_ptr<Clock> clock) {
  auto tls = weftline_transport::tls::ClientTls::create(extra_roots);
  if (!tls) return std::unexpected(RelayClientError::unreachable(tls.error()));
  // The configuration is held through a shared pointer to const, so copies of a RelayClient use
  // the same one. A null clock is stored as it is and resolved later by clock_on.
  return RelayClient(std::make_shared<const weftline_transport::tls::ClientTls>(std::move(*tls)), std::move(clock));
}

std::shared_ptr<Clock> RelayClient::clock_on(const asio::any_io_executor& executor) const {
  if (clock_) return clock_;
  // Without a stored clock each call makes a new one, so a caller should fetch the clock once and
  // use it for both the deadline and the wait, as open_socket does.
  return std::make_shared<weftline_async::SystemClock>(executor);
}

// ---- URLs ----------------------------------------------------------------------------------

namespace {

// Leaves out '@', '[' and ']', so a user name in front of the host or a stray bracket makes the
// URL invalid.
bool is_host_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

// Visible ASCII without '#' and '?'. Refusing spaces and control characters keeps a path from
// breaking the HTTP request line it is sent in. The query is checked with it as well, so a second
// '?' is refused.
bool is_path_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && c != '#' && c != '?';
}

bool is_scheme_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' || c == '-' ||
         c == '.';
}

}  // namespace

// Checks the shape of the URL first and the rules on scheme and query last, so a malformed URL
// reports "not a WebSocket URL" whatever its scheme. For an authority of "h:8443" the host is "h"
// and the port 8443, while the authority field keeps the text as written.
std::expected<ParsedUrl, RelayClientError> parse_url(std::string_view url) {
  const auto not_ws = [] { return std::unexpected(RelayClientError::invalid_url("not a WebSocket URL")); };
  ParsedUrl out;
  std::string_view rest = url;
  const auto sep = rest.find("://");
  bool has_scheme = false;
  if (sep != std::string_view::npos && sep > 0 &&
      std::all_of(rest.begin(), rest.begin() + static_cast<std::ptrdiff_t>(sep), is_scheme_char)) {
    out.scheme = std::string(rest.substr(0, sep));
    rest = rest.substr(sep + 3);
    has_scheme = true;
  }
  // The fragment is not part of a WebSocket URL.
  if (rest.find('#') != std::string_view::npos) return not_ws();
  std::string_view query;
  bool has_query = false;
  // The query is cut off before the path is looked for; otherwise the slash in "h?x=/y" would be
  // taken as the start of a path. The flag is kept apart from the text because "h?" has an empty
  // query and is still refused.
  if (auto q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
    has_query = true;
  }
  const auto slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty()) return not_ws();
  std::string_view port_text;
  bool has_port = false;
  // An IPv6 literal is full of colons, so its end is found by the bracket and not by the first
  // colon. The host is stored without brackets, and the bracketed flag lets host_header put them
  // back.
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return not_ws();
    out.host = std::string(authority.substr(1, close - 1));
    boost::system::error_code ec;
    // Parsed only to learn whether the text is a valid IPv6 address; the address itself is not
    // kept.
    auto v6 = asio::ip::make_address_v6(out.host, ec);
    if (ec) return not_ws();
    (void)v6;
    out.bracketed = true;
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return not_ws();
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // Splits at the first colon. An IPv6 address without brackets therefore leaves further colons
    // in the port text, which the digit check below refuses.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
    if (out.host.empty() || !std::all_of(out.host.begin(), out.host.end(), is_host_char)) return not_ws();
  }
  if (out.host.empty()) return not_ws();
  // A colon with nothing after it, as in "h:", leaves the port unset, so the default applies.
  if (has_port && !port_text.empty()) {
    // At most five digits keep the value at 99999 or below, so the sum cannot overflow before it
    // is compared with 65535.
    if (port_text.size() > 5) return not_ws();
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return not_ws();
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 65535) return not_ws();
    out.port = static_cast<std::uint16_t>(value);
  }
  if (!std::all_of(path.begin(), path.end(), is_path_char)) return not_ws();
  if (!std::all_of(query.begin(), query.end(), is_path_char)) return not_ws();
  out.authority = std::string(authority);
  out.path = std::string(path);
  out.has_query = has_query;

  // Scheme as written: exactly "wss", or "ws" to a loopback address literal.
  if (!has_scheme) return std::unexpected(RelayClientError::invalid_url("the scheme must be wss://"));
  // The comparison is case-sensitive: "WSS" is refused.
  if (out.scheme == "wss") {
    out.tls = true;
  } else if (out.scheme == "ws") {
    boost::system::error_code ec;
    // make_address reads literals only and resolves no names, so "localhost" does not qualify for
    // plain ws.
    auto addr = asio::ip::make_address(out.host, ec);
    if (ec || !addr.is_loopback()) return std::unexpected(RelayClientError::invalid_url("the scheme must be wss://"));
    out.tls = false;
  } else {
    return std::unexpected(RelayClientError::invalid_url("the scheme must be wss://"));
  }
  if (out.has_query) return std::unexpected(RelayClientError::invalid_url("a query is not allowed"));
  return out;
}

std::expected<std::string, RelayClientError> endpoint_url(std::string_view url) {
  auto parsed = parse_url(url);
  if (!parsed) return std::unexpected(parsed.error());
  // Other paths are returned exactly as given. After the scheme, "h" and "h/" both become
  // "h/relay/v1"; taking the slash off first avoids a double one.
  if (parsed->path.empty() || parsed->path == "/") {
    std::string_view u = url;
    while (u.ends_with('/')) u.remove_suffix(1);
    return std::string(u) + std::string(kDefaultPath);
  }
  return std::string(url);
}

std::string ParsedUrl::host_header() const {
  // Built by appending: g++ 12 at -O3 warns falsely about `"[" + host`.
  std::string h;
  if (bracketed) h.push_back('[');
  h.append(host);
  if (bracketed) h.push_back(']');
  // The port is written only when it differs from the scheme's default: with TLS, 443 gives "h"
  // but 80 gives "h:80".
  const std::uint16_t default_port = tls ? 443 : 80;
  if (port && *port != default_port) h += ":" + std::to_string(*port);
  return h;
}

// ---- opening a socket ----------------------------------------------------------------------

namespace {

// A header value holds no control character but tab, and no DEL.
bool header_value_ok(std::string_view v) {
  // Refusing CR and LF keeps a value from starting a header line of its own. The cast to unsigned
  // lets bytes from 0x80 up pass; as a signed char they would be negative and count as below 0x20.
  return std::none_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x20 && c != '\t') || u == 0x7f;
  });
}

// Stricter than header_value_ok, as it judges the relay's answer: empty text, spaces and non-ASCII
// bytes are refused too.
bool subprotocol_text_ok(std::string_view v) {
  return !v.empty() && std::all_of(v.begin(), v.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return c == '\t' || (u >= 0x21 && u <= 0x7e);
  });
}

}  // namespace

secret::SecretString bearer_value(std::span<const std::uint8_t> token) {
  static constexpr std::string_view kBearer = "Bearer ";
  std::string text;
  // One exact reservation: the text never moves, so no copy of it is left behind.
  text.reserve(kBearer.size() + weftline_protocol::base64url::encoded_len(token.size()));
  text.append(kBearer);
  // Appends into the reserved string instead of building a separate one, which would be another
  // copy of the token to wipe.
  weftline_protocol::base64url::append(text, token);
  return secret::SecretString(std::move(text));
}

// Keeps only TLS failures apart; a timeout or an HTTP status passed here would come out as
// Unreachable. open_socket handles those two kinds before calling it.
RelayClientError classify_connect(const ConnectError& failure) {
  if (failure.kind == ConnectError::Kind::tls) return RelayClientError::tls_failed();
  return RelayClientError::unreachable(failure.text);
}

asio::awaitable<std::expected<OpenSocket, RelayClientError>> open_socket(const RelayClient& client,
                                                                        const RelayTarget& target,
                                                                        std::vector<std::string> offers,
                                                                        bool use_token) {
  // The client and the target are held by reference across the connect below, so both must outlive
  // the awaited call.
  auto completed = endpoint_url(target.url);
  if (!completed) co_return std::unexpected(completed.error());
  // Parsed again because the completed text may have gained the default path. endpoint_url has
  // already accepted the URL, so the failure branch is only a guard.
  auto parsed = parse_url(*completed);
  if (!parsed) co_return std::unexpected(RelayClientError::invalid_url("not a WebSocket URL"));

  weftline_transport::ws::ConnectRequest request;
  request.host = parsed->host;
  request.port = parsed->port.value_or(parsed->tls ? 443 : 80);
  request.tls = parsed->tls;
  request.host_header = parsed->host_header();
  request.target = parsed->path;
  // Joins the offers into one header value in their given order: "x" and "y" become "x, y".
  for (std::size_t i = 0; i < offers.size(); ++i) {
    if (i > 0) request.protocols += ", ";
    request.protocols += offers[i];
  }
  if (!header_value_ok(request.protocols)) co_return std::unexpected(RelayClientError::invalid_url("bad subprotocol"));
  // Declared outside the branch because the request keeps a pointer to it, so it has to stay in
  // place until connecting is over.
  std::optional<secret::SecretString> bearer;
  if (use_token && target.token) {
    bearer = bearer_value(target.token->bytes());
    if (!header_value_ok(bearer->view())) co_return std::unexpected(RelayClientError::invalid_url("bad token"));
    request.authorization = &*bearer;
  }

  auto clock = client.clock_on(co_await asio::this_coro::executor);
  const auto deadline = clock->now() + Limits::kConnect;
  auto connected = co_await weftline_transport::ws::Connector::connect(&client.tls(), request, clock, deadline);
  // The header text is dropped as soon as it has been used, on success and failure alike. The
  // request's authorization pointer dangles from here on, so the request must not be used again.
  bearer.reset();
  if (!connected) {
    switch (connected.error().kind) {
      case ConnectError::Kind::timed_out:
        co_return std::unexpected(RelayClientError::timed_out());
      case ConnectError::Kind::http_status:
        co_return std::unexpected(RelayClientError::http_refused(connected.error().status));
      case ConnectError::Kind::tls:
      case ConnectError::Kind::other:
        co_return std::unexpected(classify_connect(connected.error()));
    }
  }
  const auto& chosen = connected->subprotocol;
  // Making no choice is refused like a wrong one, and the match is exact: with "x" offered, an
  // answer of "X" fails. An empty list of offers can therefore never succeed.
  if (!chosen || !subprotocol_text_ok(*chosen) || std::find(offers.begin(), offers.end(), *chosen) == offers.end()) {
    co_return std::unexpected(
        RelayClientError::protocol_violation("the relay selected a subprotocol that was not offered"));
  }
  std::string protocol = *chosen;
  co_return OpenSocket{std::move(connected->socket), std::move(protocol)};
}

// ---- control messages ----------------------------------------------------------------------

asio::awaitable<std::expected<void, RelayClientError>> send_message(RelaySocket& socket,
                                                                    const relay::RelayMessage& message) {
  auto bytes = message.encode_zeroizing();
  const auto deadline = socket.clock().now() + Limits::kSend;
  auto sent = co_await socket.write(bytes, deadline);
  // Wiped before the result is looked at, so a failed write clears the encoded message too.
  secret::wipe(bytes);
  if (!sent) {
    if (sent.error().kind == WsError::Kind::timed_out) co_return std::unexpected(RelayClientError::timed_out());
    co_return std::unexpected(RelayClientError::closed());
  }
  co_return std::expected<void, RelayClientError>{};
}

namespace {

// Takes a point in time and not a duration, so that expect_message can call it repeatedly under
// one overall limit.
asio::awaitable<std::expected<relay::RelayMessage, RelayClientError>> recv_until(Clock::time_point deadline,
                                                                                RelaySocket& socket) {
  std::vector<std::uint8_t> buffer;
  auto got = co_await socket.read(buffer, 0, deadline);
  if (!got) {
    if (got.error().kind == WsError::Kind::timed_out) co_return std::unexpected(RelayClientError::timed_out());
    co_return std::unexpected(RelayClientError::closed());
  }
  // Relay messages travel as binary. Text breaks the protocol, while a close from the relay is
  // reported as plain Closed, without its code.
  switch (got->type) {
    case Received::Type::text:
      co_return std::unexpected(RelayClientError::protocol_violation("text message"));
    case Received::Type::close:
      co_return std::unexpected(RelayClientError::closed());
    case Received::Type::binary:
      break;
  }
  auto decoded = relay::RelayMessage::decode(buffer);
  // Comes before the check, so malformed input is wiped as well. The decoded message is used
  // afterwards and so must not refer into the buffer.
  secret::wipe(buffer);
  if (!decoded) co_return std::unexpected(RelayClientError::protocol_violation("malformed relay message"));
  co_return std::move(*decoded);
}

}  // namespace

asio::awaitable<std::expected<relay::RelayMessage, RelayClientError>> recv_message(Clock::duration limit,
                                                                                  RelaySocket& socket) {
  auto r = co_await recv_until(socket.clock().now() + limit, socket);
  co_return r;
}

asio::awaitable<std::expected<std::uint64_t, RelayClientError>> expect_waiting(RelaySocket& socket) {
  // Reads exactly one message. An error report from the relay is passed on as RelayError, and any
  // other kind, even Joined, is a protocol violation.
  auto got = co_await recv_message(Limits::kWaiting, socket);
  if (!got) co_return std::unexpected(got.error());
  if (const auto* w = got->get<relay::Waiting>()) co_return w->value;
  if (const auto* e = got->get<relay::ErrorReport>()) co_return std::unexpected(RelayClientError::relay_error(*e));
  co_return std::unexpected(RelayClientError::protocol_violation("expected WAITING"));
}

asio::awaitable<std::expected<void, RelayClientError>> expect_message(Clock::duration limit, RelaySocket& socket) {
  // Fixed once outside the loop, so repeated WAITING messages cannot stretch the wait: with a
  // limit of 15 s and WAITING at 5 s and 12 s, 3 s remain for the join.
  const auto deadline = socket.clock().now() + limit;
  for (;;) {
    auto got = co_await recv_until(deadline, socket);
    if (!got) co_return std::unexpected(got.error());
    // The number that WAITING carries is ignored here; expect_waiting is the function that returns
    // it.
    if (got->get<relay::Waiting>() != nullptr) continue;
    if (got->get<relay::Joined>() != nullptr) co_return std::expected<void, RelayClientError>{};
    if (const auto* e = got->get<relay::ErrorReport>()) co_return std::unexpected(RelayClientError::relay_error(*e));
    co_return std::unexpected(RelayClientError::protocol_violation("unexpected relay message"));
  }
}

}  // namespace weftline_relay_client::connect
