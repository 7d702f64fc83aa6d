// The token service client: targets, request bytes, and every kind of answer from the test
// token service (faithful or scripted raw answers).
#include "relay_test_support.hpp"
#include "weftline_protocol/cbor.hpp"
#include "weftline_relay_client/token_api.hpp"

namespace weftline_relay_client::testing {
namespace {

using namespace token_api;
namespace cbor = weftline_protocol::cbor;
using Reg = RegistrationOutcome::Kind;
using Chk = CheckOutcome::Kind;

TEST(ApiTarget, FromRelayUrl) {
  const struct {
    const char* url;
    std::string host;  // empty: refused
    std::string header;
    std::uint16_t port = 0;
    // Refused rows can leave this out, since InvalidUrl covers them all except the last one, where
    // a well-formed URL carrying a path has an error of its own.
    UrlError error = UrlError::InvalidUrl;
  } cases[] = {
      {"wss://relay.example.net:8443", "relay.example.net", "relay.example.net:8443", 8443},
      {"wss://relay.example.net:443", "relay.example.net", "relay.example.net", 443},
      {"wss://relay.example.net", "relay.example.net", "relay.example.net", 443},
      {"wss://relay.example.net/", "relay.example.net", "relay.example.net", 443},
      {"wss://[::1]", "::1", "[::1]", 443},
      {"wss://[::1]:444", "::1", "[::1]:444", 444},
      {"ws://relay.example.net", "", "", 0},
      {"wss://", "", "", 0},
      {"wss://relay.example.net?x", "", "", 0},
      {"wss://relay.example.net#x", "", "", 0},
      {"wss://user@relay.example.net", "", "", 0},
      {"wss://relay.example.net:", "", "", 0},
      {"wss://relay.example.net:0", "", "", 0},
      {"wss://relay.example.net:65536", "", "", 0},
      {"wss://[::1]x", "", "", 0},
      {"wss://relay.example.net/relay/v1", "", "", 0, UrlError::PathNotSupported},
  };
  for (const auto& c : cases) {
    auto t = ApiTarget::from_relay_url(c.url);
    if (c.host.empty()) {
      // This has to stop the test before error() is read, because an error exists only when there
      // is no target.
      ASSERT_FALSE(t) << c.url;
      EXPECT_EQ(t.error(), c.error) << c.url;
    } else {
      ASSERT_TRUE(t) << c.url;
      EXPECT_EQ(t->host, c.host);
      EXPECT_EQ(t->host_header, c.header);
      EXPECT_EQ(t->port, c.port);
    }
  }
}

// The token pointer selects the request: null gives the registration POST, a token gives the check
// GET, which has no body and so no Content-Type or Content-Length.
TEST(TokenHost, EncodesBothRequests) {
  ApiTarget target{"relay.example.net", "relay.example.net:8443", 8443};
  auto reg = host::encode_request(target, nullptr);
  // The one-byte body 0xa0 is an empty CBOR map, hence Content-Length 1.
  const std::string expected =
      "POST /relay/v1/token HTTP/1.1\r\nHost: relay.example.net:8443\r\nContent-Type: application/cbor\r\n"
      "Content-Length: 1\r\nConnection: close\r\n\r\n\xa0";
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(reg.data()), reg.size()), expected);
  // A token of 32 bytes is 256 bits. At six bits per base64 character that takes 43 characters,
  // and the expected header shows that no padding follows them.
  weftline_protocol::secret::SecretBytes token(std::vector<std::uint8_t>(32, 0));
  auto check = host::encode_request(target, &token);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(check.data()), check.size()),
            "GET /relay/v1/token HTTP/1.1\r\nHost: relay.example.net:8443\r\nAuthorization: Bearer " +
                std::string(43, 'A') + "\r\nConnection: close\r\n\r\n");
}

TEST(TokenHost, ParsesHeads) {
  // The heads passed here end without the blank line that closes a head on the wire.
  auto parse = [](std::string_view s) {
    return host::parse_head(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
  };
  // Header names and the media type match in any letter case, and the spaces around 12 are
  // trimmed.
  auto h = parse("HTTP/1.1 429 Too Many\r\nContent-Length: 7\r\nRetry-After:  12 \r\ncontent-type: Application/CBOR");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 429);
  EXPECT_EQ(h->content_length, 7u);
  EXPECT_EQ(h->retry_after, 12u);
  EXPECT_TRUE(h->cbor_body);
  EXPECT_FALSE(h->transfer_encoding);
  // A version of 1.0 and a missing reason phrase are both accepted. An unreadable Retry-After
  // counts as absent and does not fail the head. Transfer-Encoding sets its flag even for
  // identity, and a parameter after the media type is enough to clear cbor_body.
  h = parse("HTTP/1.0 200\r\nRetry-After: soon\r\nTransfer-Encoding: identity\r\nContent-Type: application/cbor; x=1");
  ASSERT_TRUE(h);
  EXPECT_EQ(h->retry_after, std::nullopt);
  EXPECT_TRUE(h->transfer_encoding);
  EXPECT_FALSE(h->cbor_body);
  // Unlike Retry-After, a bad Content-Length refuses the whole head, whether negative or, like the
  // 20-digit value, too large for 64 bits. The same goes for a status that is not a number or is
  // out of range, a header line without a colon, and a byte outside ASCII.
  for (const char* bad : {"", "HTTP/2 200", "HTTP/1.1", "HTTP/1.1 abc", "HTTP/1.1 70000", "HTTP/1.1 200\r\nNoColon",
                          "HTTP/1.1 200\r\nContent-Length: -1", "HTTP/1.1 200\r\nContent-Length: 99999999999999999999",
                          "HTTP/1.1 200\r\nX: \xff"}) {
    EXPECT_FALSE(parse(bad)) << bad;
  }
}

std::string cbor_text(const cbor::Value& v) {
  auto bytes = cbor::encode(v);
  return std::string(bytes.begin(), bytes.end());
}

// Key 1 holds the 32-byte token and key 2 its expiry time.
std::string token_body() {
  std::vector<cbor::Entry> m;
  m.push_back({1, cbor::Value::bytes(std::vector<std::uint8_t>(32, 5))});
  m.push_back({2, cbor::Value::uint(1'900'000'000)});
  return cbor_text(cbor::Value::map(std::move(m)));
}
// Key 1 holds the error code and key 2 the retry delay, which the outcome reports as its retry
// value.
std::string error_body(std::uint64_t code, std::uint64_t retry) {
  std::vector<cbor::Entry> m;
  m.push_back({1, cbor::Value::uint(code)});
  m.push_back({2, cbor::Value::uint(retry)});
  return cbor_text(cbor::Value::map(std::move(m)));
}
// The expiry is one higher than in token_body(), so the two answers cannot be mistaken for each
// other in the checks below.
std::string status_body() {
  std::vector<cbor::Entry> m;
  m.push_back({2, cbor::Value::uint(1'900'000'001)});
  return cbor_text(cbor::Value::map(std::move(m)));
}
// Header text is inserted as it stands, so each header passed in must end with its own CRLF.
// Passing false for length lets a row send a Content-Length that disagrees with the body, or place
// it itself.
std::string answer(std::string status, std::string headers, const std::string& body, bool length = true) {
  std::string out = "HTTP/1.1 " + status + "\r\n" + headers;
  if (length) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return out + "\r\n" + body;
}
const std::string kCbor = "Content-Type: application/cbor\r\n";

// One table of raw answers; each is given to a registration and to a check.
TEST(TokenApi, RawAnswers) {
  // Classification depends on status and code together: code 2 means IssuanceOff with 503 but is
  // Unexpected with 429. A check ignores the code of a 429 and reports RateLimited each time.
  // Bodies may hold up to 1024 bytes, so a 401 with 1024 is Refused and one with 1025 is
  // Unexpected. A 404 sets not_found even when its body is chunked, too large or cut short. Bytes
  // beyond Content-Length are ignored.
  const struct {
    const char* name;
    std::string raw;
    Reg reg;
    Chk chk;
    bool not_found = false;
    std::uint64_t retry = 0;
  } cases[] = {
      {"201 token", answer("201 Created", kCbor, token_body()), Reg::Registered, Chk::Unexpected},
      {"201 without type", answer("201 Created", "", token_body()), Reg::Unexpected, Chk::Unexpected},
      {"201 type with parameters", answer("201 Created", "Content-Type: application/cbor; a=b\r\n", token_body()),
       Reg::Unexpected, Chk::Unexpected},
      {"201 undecodable", answer("201 Created", kCbor, "\xa0"), Reg::Unexpected, Chk::Unexpected},
      {"200 status", answer("200 OK", kCbor, status_body()), Reg::Unexpected, Chk::Valid},
      {"401", answer("401 No", "", ""), Reg::Unexpected, Chk::Refused},
      {"401 with a large body", answer("401 No", "", std::string(1025, 'x')), Reg::Unexpected, Chk::Unexpected},
      {"404", answer("404 Not Found", "", ""), Reg::Unexpected, Chk::Unexpected, true},
      {"404 chunked", answer("404 Not Found", "Transfer-Encoding: chunked\r\n", "0\r\n\r\n"), Reg::Unexpected,
       Chk::Unexpected, true},
      {"404 large", answer("404 Not Found", "", std::string(2000, 'x')), Reg::Unexpected, Chk::Unexpected, true},
      {"404 truncated", answer("404 Not Found", "Content-Length: 50\r\n", "short", false), Reg::Unexpected,
       Chk::Unexpected, true},
      {"429 code 1", answer("429 Slow", kCbor, error_body(1, 30)), Reg::RateLimited, Chk::RateLimited, false, 30},
      {"429 code 2", answer("429 Slow", kCbor, error_body(2, 31)), Reg::Unexpected, Chk::RateLimited, false, 0},
      {"429 code 4", answer("429 Slow", kCbor, error_body(4, 32)), Reg::Busy, Chk::RateLimited, false, 32},
      {"503 code 2", answer("503 Off", kCbor, error_body(2, 33)), Reg::IssuanceOff, Chk::Unexpected, false, 33},
      {"503 code 3", answer("503 Busy", kCbor, error_body(3, 34)), Reg::Busy, Chk::Unexpected, false, 34},
      {"503 code 5", answer("503 Over", kCbor, error_body(5, 35)), Reg::Overloaded, Chk::Unexpected, false, 35},
      {"503 unknown code", answer("503 Over", kCbor, error_body(9, 35)), Reg::Unexpected, Chk::Unexpected},
      {"Content-Length 1024", answer("401 No", "", std::string(1024, 'x')), Reg::Unexpected, Chk::Refused},
      {"longer than Content-Length", answer("201 Created", kCbor + "Content-Length: " + std::to_string(token_body().size()) + "\r\n",
                                            token_body() + "trailing", false),
       Reg::Registered, Chk::Unexpected},
      {"Transfer-Encoding with Content-Length", answer("401 No", "Transfer-Encoding: gzip\r\n", ""), Reg::Unexpected,
       Chk::Unexpected},
      {"LF-only head", "HTTP/1.1 401 No\n" + std::string(9000, 'h'), Reg::Unexpected, Chk::Unexpected},
      {"LF-only head, then the end", "HTTP/1.1 401 No\nA: b\n\n", Reg::Unreachable, Chk::Unreachable},
  };
  // Capturing the table by reference works because run_on_pool blocks the test, and so keeps the
  // table alive, while the coroutine runs.
  run_on_pool([&cases](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = TestRelay::start(ex);
    // The script and the loop share this string. It is replaced before a row's two requests are
    // sent, so both receive the same bytes.
    auto current = std::make_shared<std::string>();
    relay->set_script([current](const SeenRequest&) {
      Script s;
      s.kind = Script::Kind::raw;
      s.raw = *current;
      return std::optional<Script>(std::move(s));
    });
    auto client = client_for(*relay);
    auto target = ApiTarget::from_relay_url(relay->url());
    // The ASSERT macros of GoogleTest use a plain return, which a coroutine does not allow, so
    // CO_ASSERT is used here.
    CO_ASSERT(target);
    weftline_protocol::secret::SecretBytes token(std::vector<std::uint8_t>(32, 1));
    for (const auto& c : cases) {
      *current = c.raw;
      // A null token makes this the registration; the second request of the row passes the token
      // and becomes the check.
      auto reg_result = co_await send_request(client, *target, nullptr);
      auto reg = classify_registration(std::move(reg_result));
      EXPECT_EQ(reg.kind, c.reg) << c.name;
      EXPECT_EQ(reg.not_found, c.not_found) << c.name;
      // The delay is compared only for failures that have a kind of their own. The row with 429
      // and code 2 sends 31 but is Unexpected for a registration, so its 0 in the table is never
      // compared.
      if (c.reg != Reg::Registered && c.reg != Reg::Unexpected) {
        EXPECT_EQ(reg.retry, c.retry) << c.name;
      }
      if (c.reg == Reg::Registered) {
        EXPECT_EQ(reg.token->expires_at, 1'900'000'000u);
      }
      auto chk_result = co_await send_request(client, *target, &token);
      auto chk = classify_check(std::move(chk_result));
      EXPECT_EQ(chk.kind, c.chk) << c.name;
      EXPECT_EQ(chk.not_found, c.not_found) << c.name;
      if (c.chk == Chk::Valid) {
        EXPECT_EQ(chk.expires_at, 1'900'000'001u);
      }
    }
  });
}

// The registration request as the service received it; an issued token checks as valid and
// opens a control connection at the relay.
TEST(TokenApi, RegisterCheckAndUseAtTheRelay) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = TestRelay::start(ex);
    auto client = client_for(*relay);
    auto target = ApiTarget::from_relay_url(relay->url());
    CO_ASSERT(target);
    auto reg = co_await register_token(client, *target);
    CO_ASSERT(reg.kind == Reg::Registered);
    // Copied before the check below is sent, because that request would then be the last one seen.
    const auto seen = relay->seen().back();
    auto expected = host::encode_request(*target, nullptr);
    // The head and body as received must join up to exactly the bytes that encode_request produces
    // for the same target.
    EXPECT_EQ(seen.raw_head + seen.body, std::string(reinterpret_cast<const char*>(expected.data()), expected.size()));
    weftline_protocol::secret::SecretBytes token(std::span<const std::uint8_t>(reg.token->token.data(), 32));
    auto chk_result = co_await send_request(client, *target, &token);
    auto chk = classify_check(std::move(chk_result));
    EXPECT_EQ(chk.kind, Chk::Valid);

    connect::RelayTarget relay_target;
    relay_target.url = relay->url();
    // The clone gives the relay target a token of its own, separate from the one used for the
    // check.
    relay_target.token.emplace(token.clone());
    std::vector<std::string> offers{std::string(connect::kControlProtocol)};
    auto s = co_await connect::open_socket(client, relay_target, std::move(offers), true);
    CO_ASSERT(s);
    const relay::RelayMessage registration = relay::Register{};
    CO_ASSERT(co_await connect::send_message(s->socket, registration));
    auto answer = co_await connect::recv_message(15s, s->socket);
    CO_ASSERT(answer);
    EXPECT_NE(answer->get<relay::Registered>(), nullptr);
  });
}

// No answer within 10 s: Unreachable; a TLS failure: TlsFailure for a registration,
// Unreachable for a check.
TEST(TokenApi, DeadlineAndTlsFailures) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // The client's deadline runs on this clock, which moves only when the test advances it, so ten
    // seconds pass without a real wait.
    auto clock = std::make_shared<weftline_async::VirtualClock>();
    auto relay = TestRelay::start(ex);
    relay->set_script([](const SeenRequest&) { return std::optional<Script>(Script{Script::Kind::silence, {}, {}, {}}); });
    auto client = client_for(*relay, clock);
    auto target = ApiTarget::from_relay_url(relay->url());
    CO_ASSERT(target);
    // The outcome itself is a plain object. It is written before this flag is set and read only
    // after the flag is seen as true, which orders the two accesses across the pool's threads.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto outcome = std::make_shared<RegistrationOutcome>();
    // The lambda takes everything as parameters because they are copied into the coroutine's
    // frame. Captures would live in the temporary lambda, which is gone before the coroutine
    // finishes.
    asio::co_spawn(
        ex,
        [](connect::RelayClient c, ApiTarget t, std::shared_ptr<std::atomic<bool>> d,
           std::shared_ptr<RegistrationOutcome> o) -> asio::awaitable<void> {
          *o = co_await register_token(c, t);
          *d = true;
        }(client, *target, done, outcome),
        asio::detached);
    // The clock may move only once the request has reached the relay. Advancing it earlier could
    // use up time before the deadline has started, and the 10 s limit would then not be hit
    // exactly.
    CO_ASSERT(co_await eventually([&] { return relay->seen().size() == 1; }));
    clock->advance(9'999ms);
    // This pause is in real time, so a deadline that fired too early, at 9,999 ms, has a chance to
    // set the flag before it is checked.
    asio::steady_timer pause(ex, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(done->load());
    // Brings the total to exactly 10,000 ms.
    clock->advance(1ms);
    CO_ASSERT(co_await eventually([&] { return done->load(); }));
    EXPECT_EQ(outcome->kind, Reg::Unreachable);

    // With no roots given, this client does not trust the test relay's CA. The handshake fails
    // before a request is sent, so the silent script plays no part in the two results below.
    auto untrusting = connect::RelayClient::create({});
    CO_ASSERT(untrusting);
    auto reg = co_await register_token(*untrusting, *target);
    EXPECT_EQ(reg.kind, Reg::TlsFailure);
    weftline_protocol::secret::SecretBytes token(std::vector<std::uint8_t>(32, 1));
    auto chk_result = co_await send_request(*untrusting, *target, &token);
    EXPECT_EQ(classify_check(std::move(chk_result)).kind, Chk::Unreachable);
  });
}

}  // namespace
}  // namespace weftline_relay_client::testing
