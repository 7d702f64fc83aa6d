// Relay URLs, subprotocol majors, opening sockets over TLS and the control messages on them.
#include "relay_test_support.hpp"
#include "weftline_relay_client/flows.hpp"

namespace weftline_relay_client::testing {
namespace {

using error::RelayClientError;

TEST(EndpointUrl, CompletesOrRefuses) {
  const struct {
    std::string in;
    std::string out;  // the completed URL, or the error's display text
  } cases[] = {
      {"wss://relay.example.net", "wss://relay.example.net/relay/v1"},
      {"wss://relay.example.net/", "wss://relay.example.net/relay/v1"},
      {"wss://relay.example.net:8443", "wss://relay.example.net:8443/relay/v1"},
      {"wss://relay.example.net/custom/path", "wss://relay.example.net/custom/path"},
      {"wss://relay.example.net/relay/v1?x=1", "invalid relay URL: a query is not allowed"},
      {"wss://relay.example.net/relay/v1?", "invalid relay URL: a query is not allowed"},
      {"ws://127.0.0.1:8080", "ws://127.0.0.1:8080/relay/v1"},
      {"ws://127.9.9.9", "ws://127.9.9.9/relay/v1"},
      {"ws://[::1]:8080", "ws://[::1]:8080/relay/v1"},
      {"ws://localhost:8080", "invalid relay URL: the scheme must be wss://"},
      {"ws://192.168.1.10", "invalid relay URL: the scheme must be wss://"},
      {"https://relay.example.net", "invalid relay URL: the scheme must be wss://"},
      {"WSS://relay.example.net", "invalid relay URL: the scheme must be wss://"},
      {"relay.example.net", "invalid relay URL: the scheme must be wss://"},
      {"wss://", "invalid relay URL: not a WebSocket URL"},
      {"wss:///relay/v1", "invalid relay URL: not a WebSocket URL"},
      {"wss://relay.example.net/#frag", "invalid relay URL: not a WebSocket URL"},
      {"wss://user@relay.example.net", "invalid relay URL: not a WebSocket URL"},
      {"wss://relay.example.net:99999", "invalid relay URL: not a WebSocket URL"},
  };
  for (const auto& c : cases) {
    auto r = connect::endpoint_url(c.in);
    // Success and failure are folded into one string, so a row that should fail but passes shows
    // the URL it produced.
    EXPECT_EQ(r ? *r : r.error().display(), c.out) << c.in;
  }
}

// The major has to fit in eight bits: 255 is read, 256 gives nothing, and 0 is a value of its own,
// distinct from no value. The control protocol's name also ends in ".v1" but has no major here.
TEST(MajorOf, ReadsTheProtocolMajor) {
  const struct {
    const char* in;
    std::optional<std::uint8_t> out;
  } cases[] = {{"weftline.v1", 1},         {"weftline.v255", 255}, {"weftline.v0", 0},
               {"weftline.v256", {}},      {"weftline.v", {}},     {"weftline.vx", {}},
               {"other.v1", {}},           {"weftline-relay-control.v1", {}}};
  for (const auto& c : cases) EXPECT_EQ(flows::major_of(c.in), c.out) << c.in;
}

TEST(RelayClientError, Displays) {
  relay::ErrorReport report;
  report.code = relay::RelayErrorCode::RateLimited;
  EXPECT_EQ(RelayClientError::relay_error(report).display(), "the relay answered with RateLimited");
  EXPECT_EQ(RelayClientError::http_refused(401).display(), "the relay refused the connection with HTTP 401");
  EXPECT_EQ(RelayClientError::closed_with_code(4403).display(), "the relay closed the connection with code 4403");
  EXPECT_EQ(RelayClientError::random_failed().display(), "the system random generator failed");
  EXPECT_EQ(RelayClientError::unreachable("x").display(), "cannot reach the relay: x");
}

// Three bytes that form no certificate have to fail when the client is created, before any
// connection, and the error carries the kind Unreachable.
TEST(RelayClient, RefusesABadExtraRoot) {
  std::vector<std::vector<std::uint8_t>> roots{{1, 2, 3}};
  auto c = connect::RelayClient::create(roots);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), RelayClientError::Kind::Unreachable);
  auto good = connect::RelayClient::create({});
  ASSERT_TRUE(good);
  // With no extra roots passed in, the client still holds a set of trust anchors, so the argument
  // adds to that set and an empty list is valid.
  EXPECT_GT(good->tls().anchor_count(), 100u);
}

// What the relay sees of the upgrade: offers, bearer only with use_token and a token, Host.
TEST(OpenSocket, SendsOffersTokenAndHost) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // Major 2 is added at the relay because the cases expect the first offer, weftline.v2, to be
    // the one selected.
    auto relay = TestRelay::start(ex, RelayOptions{.extra_majors = {2}, .extra_protocols = {}});
    auto client = client_for(*relay);
    auto token = relay->issue_token();
    const struct {
      bool use_token;
      bool has_token;
      bool bearer_expected;
    } cases[] = {{true, true, true}, {false, true, false}, {true, false, false}};
    for (const auto& c : cases) {
      connect::RelayTarget target;
      target.url = relay->url();
      // The last case leaves `target.token` empty while `use_token` is true; the upgrade must then
      // go out without a header and not fail.
      if (c.has_token) target.token.emplace(std::span<const std::uint8_t>(token));
      std::vector<std::string> offers{"weftline.v2", "weftline.v1"};
      auto s = co_await connect::open_socket(client, target, std::move(offers), c.use_token);
      CO_ASSERT(s);
      EXPECT_EQ(s->subprotocol, "weftline.v2");
      // open_socket has returned, so the last request the relay recorded is the one of this case.
      const auto seen = relay->seen().back();
      EXPECT_EQ(seen.target, "/relay/v1");
      EXPECT_EQ(seen.protocols, "weftline.v2, weftline.v1");
      EXPECT_EQ(seen.host, "127.0.0.1:" + std::to_string(relay->port()));
      if (c.bearer_expected) {
        CO_ASSERT(seen.authorization);
        EXPECT_TRUE(seen.authorization->starts_with("Bearer "));
        // "Bearer " takes 7 characters, and 43 is the length of 32 bytes at six bits a character
        // without padding: 256 / 6, rounded up.
        EXPECT_EQ(seen.authorization->size(), 7u + 43u);
      } else {
        EXPECT_FALSE(seen.authorization);
      }
    }
  });
}

// Each failure of an upgrade and its text.
TEST(OpenSocket, FailuresAndTheirTexts) {
  // An empty `script` leaves the relay to its own handling of the request, which the token and TLS
  // cases rely on. A script replaces that with the upgrade answer under test.
  struct Case {
    const char* name;
    RelayOptions options;
    bool trust_ca = true;
    std::optional<Script> script;
    std::vector<std::uint8_t> token;  // presented when not empty
    std::string text;
  };
  auto upgrade_with = [](std::optional<std::string> protocol) {
    Script s;
    s.protocol = std::move(protocol);
    // The read keeps the server's side open after the upgrade, so the client fails on the selected
    // subprotocol and not on a closed connection.
    s.run = [](ServerSocket& socket) -> asio::awaitable<void> { co_await socket.read(); };
    return std::optional<Script>(std::move(s));
  };
  const std::string violation = "relay protocol violation: the relay selected a subprotocol that was not offered";
  const std::string tls_failed = "the TLS handshake with the relay failed";
  std::vector<Case> cases;
  cases.push_back({"unknown token", {}, true, {}, std::vector<std::uint8_t>(32, 7),
                   "the relay refused the connection with HTTP 401"});
  cases.push_back({"weftline.v3", {}, true, upgrade_with("weftline.v3"), {}, violation});
  // Only the letter case differs from the offer, so this row fixes that a selected subprotocol is
  // compared exactly.
  cases.push_back({"upper case", {}, true, upgrade_with("WEFTLINE.V1"), {}, violation});
  cases.push_back({"no header", {}, true, upgrade_with(std::nullopt), {}, violation});
  // An unknown issuer, a certificate for another name and an old protocol version share one text;
  // the error does not tell them apart.
  cases.push_back({"unknown CA", {}, false, {}, {}, tls_failed});
  RelayOptions other_name;
  other_name.cert = RelayOptions::Cert::other_name;
  cases.push_back({"other name", other_name, true, {}, {}, tls_failed});
  RelayOptions tls11;
  tls11.tls11_only = true;
  cases.push_back({"TLS 1.1 only", tls11, true, {}, {}, tls_failed});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // `c` is captured by reference and the closure is a temporary, so the coroutine has to finish
    // before run_on_pool returns.
    run_on_pool([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto relay = TestRelay::start(ex, c.options);
      if (c.script) relay->set_script([s = *c.script](const SeenRequest&) { return std::optional<Script>(s); });
      std::vector<std::vector<std::uint8_t>> roots;
      // Without the test relay's CA among the roots, its certificate cannot be verified; that is
      // the whole "unknown CA" case.
      if (c.trust_ca) roots.push_back(relay->ca().der());
      auto client = connect::RelayClient::create(roots);
      CO_ASSERT(client);
      connect::RelayTarget target;
      target.url = relay->url();
      if (!c.token.empty()) target.token.emplace(std::span<const std::uint8_t>(c.token));
      std::vector<std::string> offers{"weftline.v1"};
      auto s = co_await connect::open_socket(*client, target, std::move(offers), true);
      CO_ASSERT(!s);
      EXPECT_EQ(s.error().display(), c.text);
    });
  }
}

// Bad bytes in an offer or a refused URL: nothing is sent.
TEST(OpenSocket, BadInputSendsNothing) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto relay = TestRelay::start(ex);
    auto client = client_for(*relay);
    connect::RelayTarget target;
    target.url = relay->url();
    // A line break inside an offer would end the subprotocol header and start another one, so the
    // offer must be refused before a request is built. The error is reported under the invalid URL
    // text although the URL is good.
    std::vector<std::string> offers{"weftline.v1\r\nX-Evil: 1"};
    auto s = co_await connect::open_socket(client, target, std::move(offers), true);
    CO_ASSERT(!s);
    EXPECT_EQ(s.error().display(), "invalid relay URL: bad subprotocol");
    // The second refusal comes from the URL alone: the offers are valid this time, and the query
    // makes endpoint checking fail.
    target.url = relay->url() + "/?q";
    std::vector<std::string> good{"weftline.v1"};
    s = co_await connect::open_socket(client, target, std::move(good), true);
    CO_ASSERT(!s);
    EXPECT_EQ(s.error().kind(), RelayClientError::Kind::InvalidUrl);
    // Checked once after both attempts: neither may have opened even a TCP connection.
    EXPECT_EQ(relay->connections(), 0u);
  });
}

// A relay that takes the TCP connection and answers nothing: TimedOut at 10 s of virtual time.
TEST(OpenSocket, SilentRelayTimesOutAtTenSeconds) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto clock = std::make_shared<weftline_async::VirtualClock>();
    auto relay = TestRelay::start(ex);
    relay->set_script([](const SeenRequest&) { return std::optional<Script>(Script{Script::Kind::silence, {}, {}, {}}); });
    auto client = client_for(*relay, clock);
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::optional<RelayClientError>>();
    // The attempt runs as its own coroutine because this one has to move the clock meanwhile. The
    // lambda takes its inputs as parameters, which are copied into the coroutine frame; captures
    // would die with the temporary closure.
    asio::co_spawn(
        ex,
        [](connect::RelayClient c, std::string url, std::shared_ptr<std::atomic<bool>> d,
           std::shared_ptr<std::optional<RelayClientError>> r) -> asio::awaitable<void> {
          connect::RelayTarget target;
          target.url = url;
          std::vector<std::string> offers{"weftline.v1"};
          auto s = co_await connect::open_socket(c, target, std::move(offers), false);
          // The error is stored before the atomic flag is set, so whoever sees the flag may read
          // the error without a lock.
          if (!s) *r = s.error();
          *d = true;
        }(client, relay->url(), done, result),
        asio::detached);
    // The clock stands still until the relay has seen the request, so the client is past
    // connecting and waits for the answer when time moves.
    CO_ASSERT(co_await eventually([&] { return relay->seen().size() == 1; }));
    clock->advance(9'999ms);
    // This pause is in real time. It gives the client a chance to finish too early, which the
    // virtual clock alone could not reveal.
    asio::steady_timer pause(ex, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(done->load());
    // 9,999 ms + 1 ms reaches the 10 s limit exactly.
    clock->advance(1ms);
    CO_ASSERT(co_await eventually([&] { return done->load(); }));
    CO_ASSERT(result->has_value());
    EXPECT_EQ((*result)->display(), "the relay did not answer in time");
  });
}

// ---- control messages ----------------------------------------------------------------------

std::vector<std::uint8_t> encoded(const relay::RelayMessage& m) { return m.encode_zeroizing(); }

// A relay that upgrades and then plays `run`; the client's socket on a virtual clock.
struct ScriptedLink {
  // Members are destroyed in reverse order, so the client's socket goes before the relay it is
  // connected to.
  std::unique_ptr<TestRelay> relay;
  std::optional<connect::OpenSocket> socket;
};

// Opens a client socket to a relay that selects weftline.v1 and then runs `run`. A failed upgrade
// is recorded as a test failure and leaves `socket` empty, so callers check it before use.
asio::awaitable<ScriptedLink> scripted_link(const asio::any_io_executor& ex,
                                            std::shared_ptr<weftline_async::Clock> clock,
                                            std::function<asio::awaitable<void>(ServerSocket&)> run) {
  ScriptedLink link;
  link.relay = TestRelay::start(ex);
  // The script is built anew for each request; `run` is copied in, so it stays valid after this
  // coroutine has returned.
  link.relay->set_script([run](const SeenRequest&) {
    Script s;
    s.protocol = "weftline.v1";
    s.run = run;
    return std::optional<Script>(std::move(s));
  });
  auto client = client_for(*link.relay, std::move(clock));
  connect::RelayTarget target;
  target.url = link.relay->url();
  std::vector<std::string> offers{"weftline.v1"};
  auto s = co_await connect::open_socket(client, target, std::move(offers), false);
  if (s) link.socket.emplace(std::move(*s));
  else ADD_FAILURE() << s.error().display();
  co_return link;
}

// Each case: what the relay sends; what expect_waiting then expect_message(25 s) give.
TEST(ControlMessages, AnswersAndTheirErrors) {
  using Frames = std::vector<std::vector<std::uint8_t>>;
  relay::ErrorReport not_found;
  not_found.code = relay::RelayErrorCode::NotFound;
  // Nested five deep: [[[[[0]]]]]
  const std::vector<std::uint8_t> deep{0x81, 0x81, 0x81, 0x81, 0x81, 0x00};
  // An empty `joined` marks rows where the first wait already fails and the second is never
  // reached. In the first row expect_waiting takes the first WAITING, and expect_message has to
  // pass over the second one to reach JOINED.
  const struct {
    const char* name;
    Frames frames;
    std::string waiting;  // "ok" or the error text
    std::string joined;
  } cases[] = {
      {"waiting twice then joined", {encoded(relay::Waiting{1}), encoded(relay::Waiting{2}), encoded(relay::Joined{})},
       "ok", "ok"},
      {"joined where WAITING is due", {encoded(relay::Joined{})}, "relay protocol violation: expected WAITING", ""},
      {"error 4", {encoded(not_found)}, "the relay answered with NotFound", ""},
      {"too deep", {deep}, "relay protocol violation: malformed relay message", ""},
      {"unknown kind", {{0xa1, 0x00, 0x07}}, "relay protocol violation: malformed relay message", ""},
      {"registration answer while waiting for the join",
       {encoded(relay::Waiting{1}), encoded(relay::Registered{1, 2})}, "ok",
       "relay protocol violation: unexpected relay message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_on_pool([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto frames = c.frames;
      std::function<asio::awaitable<void>(ServerSocket&)> run = [frames](ServerSocket& s) -> asio::awaitable<void> {
        for (const auto& f : frames) {
          // The sender consumes its buffer, and `frames` is const inside the closure, so a copy is
          // sent.
          auto copy = f;
          co_await s.send_binary(std::move(copy));
        }
        // Keeps the connection open after the last frame; otherwise a close could reach the client
        // in place of the error under test.
        co_await s.read();
      };
      auto link = co_await scripted_link(ex, nullptr, std::move(run));
      CO_ASSERT(link.socket);
      auto& socket = link.socket->socket;
      auto w = co_await connect::expect_waiting(socket);
      EXPECT_EQ(w ? "ok" : w.error().display(), c.waiting);
      // After a failed first wait there is nothing left to compare.
      if (!w) co_return;
      auto j = co_await connect::expect_message(25s, socket);
      EXPECT_EQ(j ? "ok" : j.error().display(), c.joined);
    });
  }
}

// An empty text message, a close with any code, a masked frame and an oversized message
// while receiving.
TEST(ControlMessages, TextCloseAndBadFramesWhileReceiving) {
  enum class Send { text, close, masked, oversized };
  // `code` matters for the close rows alone. Codes 4001 and 1000 give the same text, so a close
  // while receiving is reported without its code.
  const struct {
    Send send;
    std::uint16_t code;
    std::string error;
  } cases[] = {{Send::text, 0, "relay protocol violation: text message"},
               {Send::close, 4001, "the relay closed the connection"},
               {Send::close, 1000, "the relay closed the connection"},
               {Send::masked, 0, "the relay closed the connection"},
               {Send::oversized, 0, "the relay closed the connection"}};
  for (const auto& c : cases) {
    run_on_pool([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      const Send send = c.send;
      const std::uint16_t code = c.code;
      std::function<asio::awaitable<void>(ServerSocket&)> run = [send, code](ServerSocket& s) -> asio::awaitable<void> {
        std::string empty;
        // A binary frame of one byte, masked (which a client must refuse).
        std::vector<std::uint8_t> masked{0x82, 0x81, 1, 2, 3, 4, 0xa0 ^ 1};
        // One byte more than 65,536, the smallest message that goes over that size.
        std::vector<std::uint8_t> big(65'537, 0);
        if (send == Send::text) co_await s.send_text(std::move(empty));
        if (send == Send::close) co_await s.close(code);
        if (send == Send::masked) co_await s.send_raw(std::move(masked));
        if (send == Send::oversized) co_await s.send_binary(std::move(big));
        // For the text, masked and oversized rows the relay does not close by itself, so the error
        // comes from the client's own check of what it received.
        co_await s.read();
      };
      auto link = co_await scripted_link(ex, nullptr, std::move(run));
      CO_ASSERT(link.socket);
      auto m = co_await connect::recv_message(15s, link.socket->socket);
      CO_ASSERT(!m);
      EXPECT_EQ(m.error().display(), c.error);
    });
  }
}

// In virtual time: after WAITING twice, the 25-s wait for the join runs out; a ping from the
// relay on the way neither ends nor extends a wait.
TEST(ControlMessages, WaitsRunOnTheClock) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto clock = std::make_shared<weftline_async::VirtualClock>();
    auto pinged = std::make_shared<std::atomic<bool>>(false);
    // The flag is set after the ping has been sent, so the test can tell that both WAITING
    // messages and the ping are on their way.
    std::function<asio::awaitable<void>(ServerSocket&)> run = [pinged](ServerSocket& s) -> asio::awaitable<void> {
      auto first = encoded(relay::Waiting{1});
      co_await s.send_binary(std::move(first));
      auto second = encoded(relay::Waiting{2});
      co_await s.send_binary(std::move(second));
      co_await s.ping();
      *pinged = true;
      co_await s.read();
    };
    auto link = co_await scripted_link(ex, clock, std::move(run));
    CO_ASSERT(link.socket);
    auto& socket = link.socket->socket;
    // Takes the first WAITING. The second stays for the wait started below, which must neither
    // return it nor begin its 25 s again.
    CO_ASSERT(co_await connect::expect_waiting(socket));
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto result = std::make_shared<std::string>();
    asio::co_spawn(
        ex,
        [](RelaySocketRef s, std::shared_ptr<std::atomic<bool>> d, std::shared_ptr<std::string> r)
            -> asio::awaitable<void> {
          auto j = co_await connect::expect_message(25s, *s.socket);
          *r = j ? "ok" : j.error().display();
          *d = true;
        }(RelaySocketRef{&socket}, done, result),
        asio::detached);
    CO_ASSERT(co_await eventually([&] { return pinged->load(); }));
    // One millisecond short of the 25 s; had the ping or the second WAITING cut the wait short,
    // `done` would be set after the pause.
    clock->advance(24'999ms);
    asio::steady_timer pause(ex, 100ms);
    co_await pause.async_wait(asio::use_awaitable);
    EXPECT_FALSE(done->load());
    // Completes 25 s counted from the start of the wait. If the ping had restarted it at a later
    // time, the wait would still be running here.
    clock->advance(1ms);
    CO_ASSERT(co_await eventually([&] { return done->load(); }));
    EXPECT_EQ(*result, "the relay did not answer in time");
  });
}

}  // namespace
}  // namespace weftline_relay_client::testing
