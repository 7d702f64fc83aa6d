/*
 * Exchanges one request and answer with the token service over TLS and sorts the result into
 * outcomes. ApiTarget::from_relay_url derives host and port from the relay URL; send_request then
 * runs exchange on a strand, where AnswerReader assembles the answer from the pieces read. The
 * classify functions turn that result into an outcome without any I/O. The deadline and a
 * cancelling caller both go through Exchange::expire, which closes the connection so that the
 * pending operation fails and the result becomes Unreachable.
 */
#include "weftline_relay_client/token_api.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "token_answer.hpp"
#include "weftline_transport/tcp_connect.hpp"
#include "weftline_transport/tls_client.hpp"

namespace weftline_relay_client::token_api {

namespace asio = boost::asio;
namespace secret = weftline_protocol::secret;
namespace proto = weftline_protocol::token_api;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using weftline_async::Clock;

// ---- the target ----------------------------------------------------------------------------

std::expected<ApiTarget, UrlError> ApiTarget::from_relay_url(std::string_view url) {
  // Accepts the wss scheme in lower case, a host, an optional port and at most a single slash
  // after them.
  const auto invalid = std::unexpected(UrlError::InvalidUrl);
  if (!url.starts_with("wss://")) return invalid;
  std::string_view rest = url.substr(6);
  if (rest.find_first_of("?#") != std::string_view::npos) return invalid;
  const auto slash = rest.find('/');
  const std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty()) return invalid;
  for (char c : authority) {
    const auto u = static_cast<unsigned char>(c);
    // Escapes, user info, backslashes, spaces, controls and non-ASCII are refused here, since the
    // host goes unchanged into name resolution and the host header.
    if (c == '%' || c == '@' || c == '\\' || u <= 0x20 || u >= 0x7f) return invalid;
  }
  ApiTarget out;
  std::string_view port_text;
  bool has_port = false;
  if (authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return invalid;
    out.host = std::string(authority.substr(1, close - 1));
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return invalid;
      port_text = after.substr(1);
      has_port = true;
    }
  } else {
    // The first colon splits host and port. An IPv6 address without brackets therefore fails,
    // either with an empty host or with another colon in its port text.
    const auto colon = authority.find(':');
    out.host = std::string(authority.substr(0, colon));
    if (colon != std::string_view::npos) {
      port_text = authority.substr(colon + 1);
      has_port = true;
    }
  }
  if (out.host.empty()) return invalid;
  if (has_port) {
    // Five digits keep value at 99999 or less, so it cannot overflow before the range check; 00443
    // is read as 443.
    if (port_text.empty() || port_text.size() > 5) return invalid;
    unsigned value = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') return invalid;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value < 1 || value > 65535) return invalid;
    out.port = static_cast<std::uint16_t>(value);
  }
  // Checked last, so PathNotSupported means that the host and port were accepted.
  if (!path.empty() && path != "/") return std::unexpected(UrlError::PathNotSupported);
  // A colon in the host can only come from the bracketed form, whose brackets were stripped for
  // the resolver and are needed again here.
  const bool v6 = out.host.find(':') != std::string::npos;
  if (v6) out.host_header.push_back('[');
  out.host_header.append(out.host);
  if (v6) out.host_header.push_back(']');
  if (out.port != 443) out.host_header += ":" + std::to_string(out.port);
  return out;
}

// ---- the exchange --------------------------------------------------------------------------

namespace {

using Strand = asio::strand<asio::any_io_executor>;

// One exchange's connection; the deadline closes it from the strand.
struct Exchange : std::enable_shared_from_this<Exchange> {
  // The socket and the resolver get the strand as their executor, so their handlers do not run at
  // the same time as the close in expire.
  Exchange(Strand s, asio::ssl::context& ctx) : strand(s), stream(tcp::socket(s), ctx), resolver(s) {}
  Strand strand;
  asio::ssl::stream<tcp::socket> stream;
  tcp::resolver resolver;
  std::atomic<bool> expired{false};

  void expire() {
    // Set before the close, so exchange sees the flag when its pending operation fails. It is
    // atomic because expire may be called outside the strand.
    expired = true;
    // self keeps the exchange alive until the strand has run the close. Cancelling the resolver
    // covers the name lookup, closing the socket the stages after it.
    asio::dispatch(strand, [self = shared_from_this()] {
      error_code ignored;
      self->resolver.cancel();
      self->stream.next_layer().close(ignored);
    });
  }
};

// A peer may drop TCP without the TLS close message, which shows as stream_truncated; both cases
// lead to AnswerReader::end.
bool is_end(const error_code& ec) { return ec == asio::error::eof || ec == asio::ssl::error::stream_truncated; }

// Runs on the strand from lookup to the last read. target and request are raw pointers that must
// stay valid until it finishes; send_request sees to this by awaiting it.
asio::awaitable<ExchangeResult> exchange(std::shared_ptr<Exchange> x, const ApiTarget* target,
                                         const secret::SecretBytes* request) {
  auto [rec, results] =
      co_await x->resolver.async_resolve(target->host, std::to_string(target->port), asio::as_tuple(asio::use_awaitable));
  if (rec || results.empty()) co_return std::unexpected(ExchangeError::Unreachable);
  const auto cec = co_await weftline_transport::tcp::connect_any(x->stream.next_layer(), results);
  if (cec) co_return std::unexpected(ExchangeError::Unreachable);
  error_code ignored;
  x->stream.next_layer().set_option(tcp::no_delay(true), ignored);
  if (!weftline_transport::tls::prepare_client_ssl(x->stream.native_handle(), target->host))
    co_return std::unexpected(ExchangeError::TlsFailure);
  auto [hec] = co_await x->stream.async_handshake(asio::ssl::stream_base::client, asio::as_tuple(asio::use_awaitable));
  if (hec) {
    // A close by expire can also make the handshake fail, so TlsFailure is reported only while
    // expired is unset.
    if (!x->expired && weftline_transport::tls::is_tls_library_error(hec)) co_return std::unexpected(ExchangeError::TlsFailure);
    co_return std::unexpected(ExchangeError::Unreachable);
  }
  auto [wec, wn] = co_await asio::async_write(x->stream, asio::buffer(request->data(), request->size()),
                                              asio::as_tuple(asio::use_awaitable));
  (void)wn;
  if (wec) co_return std::unexpected(ExchangeError::Unreachable);

  // The answer, read in pieces of at most 512 bytes.
  std::array<std::uint8_t, Limits::kReadPiece> piece{};
  // Clears the buffer on every way out of the loop, since the answer may carry a token.
  struct PieceWipe {
    std::array<std::uint8_t, Limits::kReadPiece>* p;
    ~PieceWipe() { secret::wipe_memory(p->data(), p->size()); }
  } piece_wipe{&piece};
  detail::AnswerReader reader;
  for (;;) {
    auto [rerr, n] = co_await x->stream.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
    detail::AnswerReader::Step step;
    if (rerr) {
      // An end that comes after expiry must not complete an answer.
      if (!is_end(rerr) || x->expired) co_return std::unexpected(ExchangeError::Unreachable);
      step = reader.end();
    } else {
      step = reader.feed(std::span<const std::uint8_t>(piece.data(), n));
    }
    if (step == detail::AnswerReader::Step::unreachable) co_return std::unexpected(ExchangeError::Unreachable);
    if (step == detail::AnswerReader::Step::done) co_return reader.take();
  }
}

}  // namespace

asio::awaitable<ExchangeResult> send_request(const connect::RelayClient& client, const ApiTarget& target,
                                             const secret::SecretBytes* token) {
  const auto request = host::encode_request(target, token);
  auto ex = co_await asio::this_coro::executor;
  auto clock = client.clock_on(ex);
  Strand strand = asio::make_strand(ex);
  auto x = std::make_shared<Exchange>(strand, client.tls().context());

  // The deadline (and an abandoning caller) closes the connection; Asio's propagation into
  // the spawned coroutine is not used (see the relay socket): with no slot bound, nothing can
  // cancel the spawned coroutine, so its entry point never throws operation_aborted.
  auto signal = std::make_shared<asio::cancellation_signal>();
  std::weak_ptr<Exchange> weak = x;
  // The handler captures the signal so that its slot stays valid while the wait is pending, but
  // holds the exchange weakly so that the timer does not keep the connection alive.
  clock->async_wait_until(clock->now() + Limits::kExchange,
                          asio::bind_cancellation_slot(signal->slot(), [weak, keep = signal](error_code ec) {
                            // An error here means that the wait was cancelled, not that time ran
                            // out.
                            if (ec) return;
                            if (auto e = weak.lock()) e->expire();
                          }));
  auto state = co_await asio::this_coro::cancellation_state;
  auto slot = state.slot();
  if (slot.is_connected()) {
    // Cancellation by the caller closes the connection, and the exchange then ends through its
    // ordinary error path.
    slot.assign([weak](asio::cancellation_type type) {
      if (type == asio::cancellation_type::none) return;
      if (auto e = weak.lock()) e->expire();
    });
  }
  const ApiTarget* t = &target;
  const secret::SecretBytes* req = &request;
  auto r = co_await asio::co_spawn(strand, exchange(x, t, req),
                                   asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
  if (slot.is_connected()) slot.clear();
  // Cancels the timer, which would otherwise stay pending until the deadline.
  signal->emit(asio::cancellation_type::terminal);
  // A failure after expiry is reported as Unreachable whatever its own kind; an answer that was
  // already complete is kept.
  if (!r && x->expired) co_return std::unexpected(ExchangeError::Unreachable);
  co_return r;
}

// ---- the answer ----------------------------------------------------------------------------

namespace detail {

// Drops everything but the status and still reports done, so the classifiers can use it, such as
// 404 for not_found. Status 0 means that no usable head was read.
AnswerReader::Step AnswerReader::finish_unusable(std::uint16_t status) {
  response_ = TokenApiResponse{};
  response_.status = status;
  return Step::done;
}

// The size test comes first: a peer that sends more than it declared can make the answer
// unusable even once the declared length is there.
AnswerReader::Step AnswerReader::check_body() {
  if (received_.size() > Limits::kBody) return finish_unusable(head_->status);
  if (head_->content_length && received_.size() >= *head_->content_length) {
    // Bytes beyond the declared length are cut: with 100 declared and 120 received, 100 remain.
    // feed has already limited the length to kBody, so the cast loses nothing.
    received_.truncate(static_cast<std::size_t>(*head_->content_length));
    response_.status = head_->status;
    response_.cbor_body = head_->cbor_body;
    response_.retry_after = head_->retry_after;
    response_.body = std::move(received_);
    response_.complete = true;
    return Step::done;
  }
  // Without a declared length, only the end of the connection completes the body, through end().
  return Step::more;
}

AnswerReader::Step AnswerReader::feed(std::span<const std::uint8_t> piece) {
  if (head_) {
    received_.append(piece);
    return check_body();
  }
  // The blank line may be split between pieces, so the search goes back three bytes: with 10 bytes
  // held, it starts at index 7.
  const std::size_t searched_from = received_.size() >= 3 ? received_.size() - 3 : 0;
  received_.append(piece);
  // Built after the append, which may move the buffer.
  const std::string_view all(reinterpret_cast<const char*>(received_.data()), received_.size());
  const auto found = all.find("\r\n\r\n", searched_from);
  if (found == std::string_view::npos) {
    if (received_.size() > Limits::kHead) return finish_unusable(0);
    return Step::more;
  }
  auto head = host::parse_head(std::span<const std::uint8_t>(received_.data(), found));
  if (!head) return finish_unusable(0);
  // The body is taken as raw bytes, so a transfer encoding could not be undone, and a body
  // declared too long need not be awaited.
  if (head->transfer_encoding || (head->content_length && *head->content_length > Limits::kBody))
    return finish_unusable(head->status);
  head_ = *head;
  // What came after the blank line starts the body.
  secret::SecretBytes body(std::span<const std::uint8_t>(received_.data() + found + 4, received_.size() - found - 4));
  // body is a separate copy, because its source lies inside the received_ that is replaced here.
  received_ = std::move(body);
  return check_body();
}

AnswerReader::Step AnswerReader::end() {
  if (!head_) return Step::unreachable;
  // check_body would have finished had the declared length arrived, so this body is short.
  if (head_->content_length) return finish_unusable(head_->status);
  if (received_.size() > Limits::kBody) return finish_unusable(head_->status);
  response_.status = head_->status;
  response_.cbor_body = head_->cbor_body;
  response_.retry_after = head_->retry_after;
  response_.body = std::move(received_);
  response_.complete = true;
  return Step::done;
}

}  // namespace detail

// ---- classification ------------------------------------------------------------------------

RegistrationOutcome classify_registration(ExchangeResult result) {
  using K = RegistrationOutcome::Kind;
  RegistrationOutcome out;
  if (!result) {
    out.kind = result.error() == ExchangeError::TlsFailure ? K::TlsFailure : K::Unreachable;
    return out;
  }
  TokenApiResponse response = std::move(*result);
  // Holds for every return below that does not set a better kind, including a body that fails to
  // decode.
  out.kind = K::Unexpected;
  // Read before the complete check, as an unusable answer can still carry its status.
  out.not_found = response.status == 404;
  if (!response.complete) return out;
  const auto body = response.body.bytes();
  if (response.status == 201 && response.cbor_body) {
    auto token = proto::TokenResponse::decode(body);
    if (token) {
      out.kind = K::Registered;
      out.token.emplace(std::move(*token));
    }
    return out;
  }
  if ((response.status == 429 || response.status == 503) && response.cbor_body) {
    auto error = proto::TokenError::decode(body);
    if (!error) return out;
    const auto code = static_cast<std::uint64_t>(error->code);
    std::optional<K> kind;
    // Status and code must agree: 429 with code 2 stays Unexpected, and its retry value is not
    // passed on.
    if (response.status == 429 && code == 1) kind = K::RateLimited;
    if (response.status == 429 && code == 4) kind = K::Busy;
    if (response.status == 503 && code == 2) kind = K::IssuanceOff;
    if (response.status == 503 && code == 3) kind = K::Busy;
    if (response.status == 503 && code == 5) kind = K::Overloaded;
    if (kind) {
      out.kind = *kind;
      out.retry = error->retry;
    }
  }
  return out;
}

CheckOutcome classify_check(ExchangeResult result) {
  using K = CheckOutcome::Kind;
  CheckOutcome out;
  if (!result) {
    // A TLS failure is not told apart here, unlike in classify_registration.
    out.kind = K::Unreachable;
    return out;
  }
  TokenApiResponse response = std::move(*result);
  out.kind = K::Unexpected;
  out.not_found = response.status == 404;
  if (!response.complete) return out;
  const auto body = response.body.bytes();
  if (response.status == 200 && response.cbor_body) {
    if (auto status = proto::decode_token_status(body)) {
      out.kind = K::Valid;
      out.expires_at = *status;
    }
    return out;
  }
  // A complete answer with this status is enough; the body is not looked at.
  if (response.status == 401) {
    out.kind = K::Refused;
    return out;
  }
  if (response.status == 429 && response.cbor_body) {
    if (auto error = proto::TokenError::decode(body)) {
      // Any error that decodes counts as a rate limit here, whatever its code.
      out.kind = K::RateLimited;
      out.retry = error->retry;
    }
  }
  return out;
}

asio::awaitable<RegistrationOutcome> register_token(const connect::RelayClient& client, const ApiTarget& target) {
  // Registration has no token to present yet, hence the null pointer.
  auto r = co_await send_request(client, target, nullptr);
  co_return classify_registration(std::move(r));
}

}  // namespace weftline_relay_client::token_api
