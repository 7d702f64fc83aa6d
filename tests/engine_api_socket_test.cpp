// The engine API over engine.sock: the real client against the test host on a fresh state
// directory.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "engine_codes.hpp"
#include "host_support.hpp"
#include "temp_dir.hpp"
#include "test_relay.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_clipboard/testing/xvfb.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_protocol/base64url.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace {

namespace client = weftline_core::ipc::client;
using client::Method;
using client::RpcError;
using weftline_protocol::cbor::Value;
namespace pipc = weftline_protocol::ipc;

using engine_codes::kInvalidParams;
using engine_codes::kNotFound;
using engine_codes::kPolicyDenied;
using engine_codes::kUnknownMethod;

// Exercises the engine API end to end: the fixture spawns the host as a separate process on a
// state directory inside a temporary one, waits for its ready line, then connects clients to the
// socket there. A test calls run_host first, then connect, then sends Hello itself, since the
// version it announces decides which methods and events that connection gets. Requests run to
// their end on the shared runtime through call or block_on, while events wait in the connection's
// own queue until the test takes them.
class ApiOverSocket : public ::testing::Test {
 protected:
  // Options passed in replace the default, so a caller that still wants a foreground host must
  // name --no-daemon again. Returning only after the ready line means connect needs no retry.
  void run_host(std::vector<std::string> options = {"--no-daemon"}) {
    options.push_back(state.string());
    options.push_back("--no-discovery");
    host = host_support::spawn_host(options);
    const auto ready = host_support::ready_line(host);
    ASSERT_TRUE(ready.starts_with("ready socket=" + (state / "engine.sock").string() + " ")) << ready;
  }
  // The body runs before the members are destroyed, so the host is stopped while its state
  // directory still exists.
  ~ApiOverSocket() override {
    host_support::stop_if_running(host);
  }
  // Each call opens a connection of its own, so one test can hold several clients with different
  // versions and subscriptions. The checks are EXPECT because a function that returns a value
  // cannot use ASSERT.
  client::Client::Attached connect() {
    auto stream = weftline_core::ipc::endpoint::unix::connect((state / "engine.sock").string(), rt.executor());
    EXPECT_TRUE(stream);
    auto attached = client::Client::attach(std::move(*stream), clock);
    EXPECT_TRUE(attached);
    return std::move(*attached);
  }
  template <class T>
  T block_on(boost::asio::awaitable<T> a) {
    return weftline_async::block_on(rt.executor(), std::move(a));
  }
  // The result has two layers: the outer one tells an answer from an error, the inner one is empty
  // when the method answers with no value. That is why callers check both `peers` and `*peers`.
  client::CallResult call(client::Client& c, Method m, pipc::MapEntries params = {}) {
    return block_on(c.call(m, std::move(params)));
  }

  // Order matters here: state is built from tmp and clock from rt, so each must be declared after
  // the member it uses.
  weftline_core::test_support::TempDir tmp;
  std::filesystem::path state = tmp.path() / "state";
  host_support::Child host;
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  std::shared_ptr<weftline_async::SystemClock> clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
};

TEST_F(ApiOverSocket, AFreshEngineAnswersTheFinishedMethods) {
  run_host();
  auto c = connect();
  auto hello = block_on(c.client.hello());
  ASSERT_TRUE(hello);
  EXPECT_EQ(hello->engine_version, "0.8.6");
  EXPECT_FALSE(hello->daemon);

  // Sixty-four characters is the longest name accepted. The 65-character attempt that follows must
  // fail without touching the stored name, which the status read afterwards confirms.
  ASSERT_TRUE(call(c.client, Method::DisplayNameSet, {{1, Value::text(std::string(64, 'n'))}}));
  EXPECT_EQ(call(c.client, Method::DisplayNameSet, {{1, Value::text(std::string(65, 'n'))}}).error(),
            RpcError::engine(kInvalidParams, "parameters do not match the schema"));
  auto status = block_on(c.client.status());
  ASSERT_TRUE(status);
  EXPECT_EQ(status->display_name, std::string(64, 'n'));
  EXPECT_EQ(status->relay, pipc::RelayLinkStatus::NotConfigured);
  EXPECT_EQ(status->fingerprint->size(), 32u);

  auto settings = block_on(c.client.settings_get(std::nullopt));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->size(), 6u);
  // Index 4 is the fifth of the six settings, the incoming folder, which defaults to a folder
  // inside the state directory.
  EXPECT_EQ(settings->at(4).value, weftline_protocol::settings::SettingValue::Text((state / "incoming").string()));

  auto peers = call(c.client, Method::PeerList);
  ASSERT_TRUE(peers && *peers);
  EXPECT_EQ(**peers, Value::map({{1, Value::array({})}}));
  // The id has an acceptable form but belongs to no peer, so the answer is not-found and not
  // invalid parameters.
  EXPECT_EQ(call(c.client, Method::PeerGet, {{1, Value::text(std::string(32, 'a'))}}).error(), RpcError::engine(kNotFound));

  ASSERT_TRUE(call(c.client, Method::RelayAdd,
                   {{1, Value::text("wss://relay.example")}, {2, Value::bytes(std::vector<std::uint8_t>(16, 1))},
                    {3, Value::boolean(true)}}));
  auto relays = call(c.client, Method::RelayList);
  ASSERT_TRUE(relays && *relays);
  ASSERT_EQ((*relays)->as_array()->size(), 1u);
  EXPECT_TRUE(pipc::RelayInfo::from_value((*(*relays)->as_array())[0], 0)->shared);
  // Adding a relay moves the status from NotConfigured to Disconnected, although no connection to
  // it exists.
  EXPECT_EQ(block_on(c.client.status())->relay, pipc::RelayLinkStatus::Disconnected);
  // The relay was added without the final slash and is removed with it: both spellings name the
  // same relay. The second removal then finds nothing.
  ASSERT_TRUE(call(c.client, Method::RelayRemove, {{1, Value::text("wss://relay.example/")}}));
  EXPECT_EQ(call(c.client, Method::RelayRemove, {{1, Value::text("wss://relay.example")}}).error(),
            RpcError::engine(kNotFound));

  EXPECT_EQ(call(c.client, Method::TransferExport).error(), RpcError::engine(kUnknownMethod));
  // The host was started with --no-daemon, so the request is refused and the engine keeps running.
  EXPECT_EQ(call(c.client, Method::EngineStop).error(), RpcError::engine(kPolicyDenied, "only a daemon can be stopped"));
  block_on(c.client.close());
}

TEST_F(ApiOverSocket, ASettingsEventReachesOnlySubscribersAtMinorOneBeforeTheAnswer) {
  run_host();
  auto changer = connect();
  ASSERT_TRUE(block_on(changer.client.hello()));
  ASSERT_TRUE(call(changer.client, Method::EventsSubscribe, {{1, Value::array({Value::uint(10)})}}));
  auto old = connect();
  // Hello is sent by hand to announce version 1 with minor 0; the client's own hello() would not
  // announce the older minor. This client subscribes as well, so only its version can keep the
  // event away.
  ASSERT_TRUE(call(old.client, Method::Hello, {{1, Value::uint(1)}, {2, Value::uint(0)}, {3, Value::text("old")}}));
  ASSERT_TRUE(call(old.client, Method::EventsSubscribe, {{1, Value::array({Value::uint(10)})}}));
  auto quiet = connect();
  // This client is the opposite case: a current version but no subscription.
  ASSERT_TRUE(block_on(quiet.client.hello()));

  // The changer is itself a subscriber, so it gets the event for its own change, exactly once.
  ASSERT_TRUE(block_on(changer.client.settings_set({{1, weftline_protocol::settings::SettingValue::Bool(false)}})));
  auto event = changer.events.try_recv();  // already here: it was written before the answer
  ASSERT_TRUE(event);
  EXPECT_EQ(event->kind(), 10);
  EXPECT_FALSE(changer.events.try_recv());
  // Each of the others answers a request after the publication: anything sent would be there.
  for (auto* other : {&old, &quiet}) {
    ASSERT_TRUE(call(other->client, Method::Status));
    EXPECT_FALSE(other->events.try_recv());
  }
}

TEST_F(ApiOverSocket, ADaemonStopsWhenAsked) {
  // The empty list drops the default --no-daemon, which makes this host a daemon that may be
  // stopped through the API.
  run_host({});
  auto c = connect();
  auto hello = block_on(c.client.hello());
  ASSERT_TRUE(hello);
  EXPECT_TRUE(hello->daemon);
  auto stopped = call(c.client, Method::EngineStop);
  ASSERT_TRUE(stopped);
  // The call succeeded, but its answer carries no value.
  EXPECT_FALSE(*stopped);
  EXPECT_EQ(host_support::wait_exit(host), 0);
  // The process has already been waited for and its number may be reused, so the destructor must
  // not be handed the old one.
  host.pid = -1;
}

TEST_F(ApiOverSocket, AFixedIncomingFolderCannotBeChanged) {
  run_host({"--fixed-incoming", tmp.path().string()});
  auto c = connect();
  ASSERT_TRUE(block_on(c.client.hello()));
  // Both ways of changing the setting are refused: writing a value, even the very folder that is
  // already fixed, and clearing it with an empty optional.
  for (auto value : {std::optional(weftline_protocol::settings::SettingValue::Text(tmp.path().string())),
                     std::optional<weftline_protocol::settings::SettingValue>{}}) {
    EXPECT_EQ(block_on(c.client.settings_set({{5, value}})).error(),
              RpcError::engine(kPolicyDenied, "setting 5 (incoming_dir) is fixed by a command-line option of this run"));
  }
  auto settings = block_on(c.client.settings_get(std::vector<std::uint16_t>{5}));
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->at(0).source, weftline_protocol::settings::SettingSource::Fixed);
}

TEST_F(ApiOverSocket, TheClipboardMethodsOnAnXDisplayAndWithoutOne) {
  namespace xt = weftline_clipboard::testing;
  if (!xt::program_exists("Xvfb") || !xt::program_exists("xclip")) GTEST_SKIP() << "Xvfb or xclip is missing";
  auto x = xt::Xvfb::start();
  ASSERT_TRUE(x);
  const char* before = std::getenv("DISPLAY");
  // The text is copied because the setenv call below may invalidate the pointer that getenv
  // returned.
  const std::optional<std::string> saved = before ? std::optional<std::string>(before) : std::nullopt;
  ::setenv("DISPLAY", x->display().c_str(), 1);
  // DISPLAY points at the test server only while the host is spawned, then this process gets its
  // former value back.
  run_host();
  if (saved) {
    ::setenv("DISPLAY", saved->c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
  auto c = connect();
  ASSERT_TRUE(block_on(c.client.hello()));
  auto status = block_on(c.client.status());
  ASSERT_TRUE(status && status->clipboard);
  EXPECT_EQ(*status->clipboard, (pipc::ClipboardStatus{pipc::ClipboardMode::EventDriven, true, std::nullopt, true}));

  // With no peer paired, sending still succeeds, and ClipGet answers with an empty map instead of
  // an error.
  ASSERT_TRUE(call(c.client, Method::ClipSend, {{1, Value::text("to nobody")}}));
  auto got = call(c.client, Method::ClipGet);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, Value::map({}));

  const std::string path = (tmp.path() / "copied.txt").string();
  std::ofstream(path) << "hello";
  ASSERT_EQ(xt::run_x(x->display(), {"xclip", "-selection", "clipboard", "-i", path}, false).status, 0);
  pipc::ClipSendCurrentResult sent;
  // The host notices the new clipboard owner in its own time, so the request is repeated up to 200
  // times with 10 ms between tries, at least two seconds before giving up.
  for (int i = 0; i < 200 && sent.outcome != pipc::ClipSendOutcome::Sent; ++i) {
    auto r = call(c.client, Method::ClipSendCurrent);
    ASSERT_TRUE(r && *r);
    sent = pipc::ClipSendCurrentResult::from_value(std::move(**r)).value();
    if (sent.outcome != pipc::ClipSendOutcome::Sent) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The 5 is the length of "hello"; both peer lists are empty because nobody is paired.
  EXPECT_EQ(sent, (pipc::ClipSendCurrentResult{pipc::ClipSendOutcome::Sent, 5u, std::vector<pipc::PeerId>{},
                                               std::vector<pipc::PeerId>{}}));

  ASSERT_TRUE(block_on(c.client.settings_set(
      {weftline_protocol::settings::SettingChange{1, weftline_protocol::settings::SettingValue::Bool(false)}})));
  // With setting 1 off, sending is denied by policy, where the same method succeeded before the
  // change.
  EXPECT_EQ(call(c.client, Method::ClipSend, {{1, Value::text("x")}}).error(), RpcError::engine(kPolicyDenied));
  ASSERT_TRUE(block_on(c.client.settings_set(
      {weftline_protocol::settings::SettingChange{1, weftline_protocol::settings::SettingValue::Bool(true)}})));
  block_on(c.client.close());
  ::kill(host.pid, SIGTERM);
  // The next host uses the same state directory and socket path, so this one must have ended
  // before it starts.
  host_support::wait_exit(host);

  // Without a display the clipboard is there but cannot be used.
  ::unsetenv("DISPLAY");
  run_host();
  if (saved) ::setenv("DISPLAY", saved->c_str(), 1);
  auto d = connect();
  ASSERT_TRUE(block_on(d.client.hello()));
  auto none = block_on(d.client.status());
  ASSERT_TRUE(none && none->clipboard);
  EXPECT_EQ(*none->clipboard,
            (pipc::ClipboardStatus{pipc::ClipboardMode::None, false, pipc::ClipboardReason::NoSession, false}));
  // The call itself succeeds; the missing display is reported in the outcome and not as an engine
  // error.
  auto unavailable = call(d.client, Method::ClipSendCurrent);
  ASSERT_TRUE(unavailable && *unavailable);
  EXPECT_EQ(pipc::ClipSendCurrentResult::from_value(std::move(**unavailable))->outcome,
            pipc::ClipSendOutcome::Unavailable);
  block_on(d.client.close());
}

// Polls `pred` in real time (the host is another process).
template <typename P>
bool within(P pred, std::chrono::seconds limit = std::chrono::seconds(20)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  // The predicate runs before the deadline is checked, so it is tried at least once, and it may
  // have side effects such as draining an event queue.
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

TEST_F(ApiOverSocket, AProvisionedRelayIsRegisteredOnceThenListenedOnWithItsToken) {
  auto relay = weftline_relay_testing::TestRelay::start(rt.executor());
  const auto root = tmp.path() / "relay-ca.der";
  {
    // The inner scope closes the stream, so the whole certificate is on disk before the host is
    // told to read it.
    std::ofstream out(root, std::ios::binary);
    out.write(reinterpret_cast<const char*>(relay->ca().der().data()),
              static_cast<std::streamsize>(relay->ca().der().size()));
  }
  run_host({"--no-daemon", "--extra-root", root.string()});

  // Below minor 2 the method is unknown.
  auto old = connect();
  // This Hello announces minor 1, one below what the method needs.
  ASSERT_TRUE(call(old.client, Method::Hello, {{1, Value::uint(1)}, {2, Value::uint(1)}, {3, Value::text("old")}}));
  EXPECT_EQ(call(old.client, Method::RelayProvision, {{1, Value::text(relay->url())}}).error(),
            RpcError::engine(kUnknownMethod));

  auto c = connect();
  ASSERT_TRUE(block_on(c.client.hello()));
  // Subscribing before the provisioning keeps the first relay events from being missed.
  ASSERT_TRUE(call(c.client, Method::EventsSubscribe, {{1, Value::array({Value::uint(9)})}}));
  EXPECT_EQ(call(c.client, Method::RelayProvision, {{1, Value::text("wss://h.example?x")}}).error(),
            RpcError::engine(kInvalidParams, "a relay URL must be wss:// without query or fragment"));
  auto answer = call(c.client, Method::RelayProvision, {{1, Value::text(relay->url())}});
  ASSERT_TRUE(answer && *answer);
  auto result = pipc::RelayProvisionResult::from_value(std::move(**answer));
  ASSERT_TRUE(result);
  EXPECT_EQ(result->outcome, pipc::ProvisionOutcome::Registered);
  ASSERT_TRUE(result->relay);
  EXPECT_EQ(result->relay->url, relay->url());
  EXPECT_FALSE(result->relay->shared);
  EXPECT_EQ(result->relay->provision, pipc::ProvisionState::Ok);

  // The relay tick starts the listener with the issued token; the connection is published.
  std::vector<pipc::events::RelayChanged> seen;
  ASSERT_TRUE(within([&] {
    // Every queued event is taken on each poll and only the newest decides, so states published on
    // the way to Connected do no harm.
    while (auto e = c.events.try_recv())
      if (auto* r = std::get_if<pipc::events::RelayChanged>(&e->event)) seen.push_back(*r);
    return !seen.empty() && seen.back().relay.status == pipc::RelayLinkStatus::Connected;
  }));
  EXPECT_EQ(block_on(c.client.status())->relay, pipc::RelayLinkStatus::Connected);
  std::size_t posts = 0;
  std::optional<std::string> bearer;
  // The test relay's request log shows both steps: registration is the single POST, and the
  // listener is the request to /relay/v1 that offers protocols, whose authorization header must
  // carry the token.
  for (const auto& r : relay->seen()) {
    posts += r.method == "POST" ? 1 : 0;
    if (r.target == "/relay/v1" && r.protocols) bearer = r.authorization;
  }
  EXPECT_EQ(posts, 1u);
  ASSERT_TRUE(bearer);
  EXPECT_TRUE(bearer->starts_with("Bearer "));

  // Asked again: answered from the stored relay, no second registration.
  auto again = call(c.client, Method::RelayProvision, {{1, Value::text(relay->url() + "/")}});
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(pipc::RelayProvisionResult::from_value(std::move(**again))->outcome, pipc::ProvisionOutcome::Registered);
  posts = 0;
  // The log still holds the earlier requests, so the count starts from zero again and must remain
  // 1. The added slash in the URL must not make it a new relay.
  for (const auto& r : relay->seen()) posts += r.method == "POST" ? 1 : 0;
  EXPECT_EQ(posts, 1u);

  // Removed: one event carrying the last record, and the listener goes.
  ASSERT_TRUE(call(c.client, Method::RelayRemove, {{1, Value::text(relay->url())}}));
  bool removed = false;
  EXPECT_TRUE(within([&] {
    // The flag stays set once a removal is seen, so other relay events in the same batch cannot
    // hide it.
    while (auto e = c.events.try_recv())
      if (auto* r = std::get_if<pipc::events::RelayChanged>(&e->event)) removed = removed || r->removed;
    return removed;
  }));
  EXPECT_EQ(block_on(c.client.status())->relay, pipc::RelayLinkStatus::NotConfigured);
  block_on(c.client.close());
  block_on(old.client.close());
}

}  // namespace
