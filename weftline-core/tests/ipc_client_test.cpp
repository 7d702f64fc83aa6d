#include "weftline_core/ipc/client.hpp"

#include <sys/socket.h>

#include <gtest/gtest.h>

#include "ipc_channel_support.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"

namespace ts = weftline_core::test_support;
namespace pipc = weftline_protocol::ipc;
namespace client = weftline_core::ipc::client;
namespace asio = boost::asio;
using namespace std::chrono_literals;
using client::CallResult;
using client::Client;
using client::Method;
using client::RpcError;
using ts::RawClient;
using weftline_protocol::cbor::Value;
using weftline_protocol::ipc::IpcMessage;
using weftline_protocol::settings::SettingChange;
using weftline_protocol::settings::SettingValue;

namespace {

// A client over one end of a socket pair; the test plays the engine on the other end.
struct PairedClient {
  explicit PairedClient(client::Limits limits = {}) {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    engine = std::make_unique<RawClient>(fds[1]);
    client::Stream stream(rt.executor());
    stream.assign(asio::local::stream_protocol(), fds[0]);
    auto attached = Client::attach(std::move(stream), clock, limits);
    EXPECT_TRUE(attached);
    c.emplace(std::move(attached->client));
    events.emplace(std::move(attached->events));
  }

  template <class T>
  weftline_async::TaskHandle<T> start(asio::awaitable<T> a) {
    return weftline_async::spawn(rt.executor(), std::move(a));
  }
  template <class T>
  T finish(weftline_async::TaskHandle<T>& task) {
    auto r = weftline_async::block_on(rt.executor(), task.join());
    EXPECT_TRUE(r);
    return std::move(*r);
  }
  std::optional<pipc::IpcEvent> next_event() { return weftline_async::block_on(rt.executor(), events->recv()); }

  // The next request the client wrote.
  IpcMessage::Request read_request() {
    auto m = engine->next();
    EXPECT_TRUE(m);
    auto* r = m ? std::get_if<IpcMessage::Request>(&m->body) : nullptr;
    EXPECT_NE(r, nullptr);
    return r ? std::move(*r) : IpcMessage::Request{};
  }

  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 2}};
  std::unique_ptr<RawClient> engine;
  std::optional<Client> c;
  std::optional<client::EventReceiver> events;
};

IpcMessage response(std::uint32_t id, std::optional<Value> result) {
  return IpcMessage{IpcMessage::Response{id, std::move(result)}};
}

IpcMessage event_message(const pipc::IpcEvent& e) {
  auto [kind, payload] = e.to_event_at(5);
  return IpcMessage{IpcMessage::Event{kind, std::move(payload)}};
}

}  // namespace

TEST(IpcClient, ConsecutiveIdsAndAnswersInTheOppositeOrderReachTheirCallers) {
  PairedClient p;
  auto status = p.start(p.c->call(Method::Status, {}));
  auto first = p.read_request();
  auto peers = p.start(p.c->call(Method::PeerList, {}));
  auto second = p.read_request();
  EXPECT_EQ(first.id, 1u);
  EXPECT_EQ(first.method, 1u);
  EXPECT_EQ(second.id, 2u);
  EXPECT_EQ(second.method, 10u);
  p.engine->send(response(2, Value::text("peers")));
  p.engine->send(IpcMessage{IpcMessage::Error{99, 1, std::nullopt}});  // nobody waits: dropped
  p.engine->send(IpcMessage{IpcMessage::Error{1, 0x8005, std::nullopt}});
  EXPECT_EQ(p.finish(peers), CallResult(Value::text("peers")));
  EXPECT_EQ(p.finish(status), CallResult(std::unexpected(RpcError::engine(0x8005))));

  // An answer without a result: nothing for call, Invalid for call_with_result.
  auto plain = p.start(p.c->call(Method::PeerList, {}));
  p.engine->send(response(p.read_request().id, std::nullopt));
  EXPECT_EQ(p.finish(plain), CallResult(std::optional<Value>{}));
  auto needs = p.start(p.c->call_with_result(Method::PeerList, {}));
  p.engine->send(response(p.read_request().id, std::nullopt));
  EXPECT_EQ(p.finish(needs).error(), RpcError::invalid("the answer has no result"));
}

TEST(IpcClient, LocalMinorRefusalsSendNothing) {
  PairedClient p;
  struct Case {
    std::uint16_t minor;
    Method method;
    pipc::MapEntries params;
    const char* text;
  };
  std::vector<Case> cases;
  cases.push_back({0, Method::SettingsSet, {}, "the engine speaks IPC minor 0, this needs 1"});
  cases.push_back({0, Method::PairList, {}, "the engine speaks IPC minor 0, this needs 1"});
  cases.push_back({0, Method::ClipGet, {{1, Value::bytes(std::vector<std::uint8_t>(16))}},
                   "the engine speaks IPC minor 0, this needs 1"});
  cases.push_back({4, Method::ClipSendCurrent, {}, "the engine speaks IPC minor 4, this needs 5"});
  for (auto& k : cases) {
    pipc::HelloResult info;
    info.ipc_major = 1;
    info.ipc_minor = k.minor;
    p.c->set_engine_info(info);
    auto r = p.start(p.c->call(k.method, std::move(k.params)));
    EXPECT_EQ(p.finish(r), CallResult(std::unexpected(RpcError::engine(0x8003, k.text))));
  }
  p.c->set_engine_info(pipc::HelloResult{});
  auto typed = p.start(p.c->settings_set({SettingChange{1, SettingValue::Bool(true)}}));
  EXPECT_EQ(p.finish(typed).error(), RpcError::engine(0x8003, "the engine speaks IPC minor 0, this needs 1"));
  EXPECT_FALSE(p.engine->has_data());
  // clip.get without an item id is not gated.
  auto clip = p.start(p.c->call(Method::ClipGet, {}));
  EXPECT_EQ(p.read_request().method, 41u);
}

TEST(IpcClient, HelloVersionAndTimeOut) {
  {
    PairedClient p;
    auto hello = p.start(p.c->hello());
    auto req = p.read_request();
    EXPECT_EQ(req.method, 0u);
    EXPECT_EQ(Value::map(std::move(req.params)), Value::map(client::hello_params()));
    pipc::HelloResult answer{2, 0, "9.0.0", pipc::PeerId{std::string(32, 'e')}, "x", false};
    p.engine->send(response(req.id, answer.to_value()));
    EXPECT_EQ(p.finish(hello).error(), RpcError{RpcError::Version{2}});
    EXPECT_EQ(p.c->engine_info().ipc_minor, 0u);
  }
  {
    PairedClient p;
    auto hello = p.start(p.c->hello("weftline-desktop/0.8.6"));
    auto req = p.read_request();
    EXPECT_EQ(req.params.at(2).value, Value::text("weftline-desktop/0.8.6"));
    ASSERT_TRUE(p.clock->wait_for_sleepers(1));
    p.clock->advance(9999ms);
    EXPECT_FALSE(hello.is_finished());
    p.clock->advance(1ms);
    EXPECT_EQ(p.finish(hello).error(), RpcError::engine(0x8001, "the engine does not answer"));
  }
  {
    PairedClient p;
    auto hello = p.start(p.c->hello());
    auto req = p.read_request();
    pipc::HelloResult answer{1, 3, "0.8.6", pipc::PeerId{std::string(32, 'e')}, "engine", true};
    p.engine->send(response(req.id, answer.to_value()));
    EXPECT_EQ(p.finish(hello), answer);
    EXPECT_EQ(p.c->engine_info(), answer);
  }
}

TEST(IpcClient, WhatEndsTheReaderFailsEveryPendingCall) {
  // A response whose body is exactly 1,048,576 bytes is read.
  {
    PairedClient p;
    auto call = p.start(p.c->call(Method::Status, {}));
    const auto id = p.read_request().id;
    auto big = response(id, Value::bytes(std::vector<std::uint8_t>(1'048'565, 1)));
    ASSERT_EQ(big.encode().size(), 1'048'576u);
    p.engine->send(big);
    auto r = p.finish(call);
    ASSERT_TRUE(r && *r);
    EXPECT_EQ((*r)->as_bytes()->size(), 1'048'565u);
  }
  const auto request = IpcMessage{IpcMessage::Request{5, 1, {}}}.frame();
  const std::vector<std::vector<std::uint8_t>> endings = {
      ts::length_prefix(1'048'577),
      {0, 0, 0, 0},
      std::vector<std::uint8_t>(request->bytes().begin(), request->bytes().end()),
      {0, 0, 0, 3, 0xa1, 0x00},  // the stream ends inside the body
  };
  for (const auto& bytes : endings) {
    PairedClient p;
    auto a = p.start(p.c->call(Method::Status, {}));
    auto b = p.start(p.c->call(Method::PeerList, {}));
    p.read_request();
    p.read_request();
    p.engine->send_bytes(bytes);
    if (bytes.size() == 6) ::shutdown(p.engine->fd(), SHUT_WR);
    EXPECT_EQ(p.finish(a).error(), RpcError::closed());
    EXPECT_EQ(p.finish(b).error(), RpcError::closed());
    EXPECT_EQ(p.next_event(), std::nullopt);
  }
}

TEST(IpcClient, UnreadEventsNeverDelayAnswersAndOnlyProgressIsDroppedOverBudget) {
  PairedClient p(client::Limits{.unread_event_budget = 1000});
  pipc::events::TransferProgress progress;
  progress.peer_id.text = std::string(32, 'p');
  const pipc::IpcEvent condition{pipc::events::ConditionChanged{pipc::Condition::StorageFailure, true}};
  for (int i = 0; i < 200; ++i) p.engine->send(event_message(pipc::IpcEvent{progress}));
  for (int i = 0; i < 5; ++i) p.engine->send(event_message(condition));
  p.engine->send(event_message(pipc::IpcEvent{pipc::events::ConditionChanged{pipc::Condition::StorageFailure, false}}));

  auto call = p.start(p.c->call(Method::Status, {}));
  p.engine->send(response(p.read_request().id, Value::uint(1)));
  EXPECT_EQ(p.finish(call), CallResult(Value::uint(1)));

  std::size_t progress_seen = 0, others = 0;
  for (;;) {
    // Through select, as an owner waiting on other things too would take them.
    auto got = weftline_async::block_on(p.rt.executor(), weftline_async::select(client::on_event(*p.events)));
    auto e = std::get<0>(std::move(got));
    ASSERT_TRUE(e);
    if (e->kind() == 6) ++progress_seen;
    else if (++others == 6) break;
  }
  EXPECT_GT(progress_seen, 0u);
  EXPECT_LT(progress_seen, 200u);
  EXPECT_EQ(p.events->unread_bytes(), 0u);
}

namespace {

struct ScriptRun {
  std::vector<CallResult> results;
  std::vector<pipc::IpcEvent> events;
  std::optional<pipc::HelloResult> hello;
  std::optional<pipc::StatusResult> status;
};

pipc::MapEntries kinds_11() { return {{1, Value::array({Value::uint(11)})}}; }
pipc::MapEntries one_key(std::uint64_t v) { return {{1, Value::uint(v)}}; }
pipc::MapEntries failing() { return {{1, Value::uint(302)}, {2, Value::text(std::string(600, 'x'))}}; }

// One script of requests and events, the same for both modes. (Parameters are built by plain
// functions: g++ 12 cannot take braced lists inside a coroutine's co_await.)
asio::awaitable<ScriptRun> run_script(Client& c, client::EventReceiver& events) {
  ScriptRun run;
  auto h = co_await c.hello();
  if (h) run.hello = *h;
  auto s = co_await c.status();
  if (s) run.status = *s;
  run.results.push_back(co_await c.call(Method::EventsSubscribe, kinds_11()));
  run.results.push_back(co_await c.call(Method::PeerRevoke, one_key(1)));  // publishes
  if (auto e = co_await events.recv()) run.events.push_back(*e);
  run.results.push_back(co_await c.call(Method::PeerGet, failing()));
  run.results.push_back(co_await c.call(Method::EventsUnsubscribe, pipc::MapEntries{}));
  auto no_result = co_await c.call_with_result(Method::EventsSubscribe, kinds_11());
  run.results.push_back(no_result ? CallResult(std::move(*no_result)) : CallResult(std::unexpected(no_result.error())));
  run.results.push_back(co_await c.call(Method::TransferGet, one_key(7)));
  co_return run;
}

void remap(ts::ScriptedEngine& engine) {
  engine.on(12, engine.handler(ts::kPublishMethod));
  engine.on(11, engine.handler(ts::kFailMethod));
  engine.on(36, engine.handler(ts::kNestedMethod));
}

}  // namespace

TEST(IpcClient, SocketAndInProcessClientsGiveTheSameAnswersAndEvents) {
  ts::ServedEngine served;
  remap(*served.engine);
  auto stream = weftline_core::ipc::endpoint::unix::connect(served.endpoint.socket, served.rt.executor());
  ASSERT_TRUE(stream);
  auto over_socket = Client::attach(std::move(*stream), served.clock);
  ASSERT_TRUE(over_socket);
  auto socket_run = served.run(run_script(over_socket->client, over_socket->events));

  auto in_process = Client::attach_local(served.engine->open(), served.rt.executor(), served.clock);
  auto local_run = served.run(run_script(in_process.client, in_process.events));

  ASSERT_TRUE(socket_run.hello);
  EXPECT_EQ(socket_run.hello->ipc_minor, 5u);
  EXPECT_EQ(socket_run.hello, local_run.hello);
  ASSERT_TRUE(socket_run.status);
  EXPECT_EQ(socket_run.status, local_run.status);
  EXPECT_EQ(socket_run.results, local_run.results);
  EXPECT_EQ(socket_run.events, local_run.events);
  ASSERT_EQ(socket_run.results.size(), 6u);
  EXPECT_EQ(socket_run.results[2].error(), RpcError::engine(302, std::string(512, 'x')));
  EXPECT_EQ(socket_run.results[3].error(), RpcError::engine(0x8003));
  EXPECT_EQ(socket_run.results[4].error(), RpcError::invalid("the answer has no result"));
  ASSERT_EQ(socket_run.events.size(), 1u);

  // A result nested 9 deep: Invalid in process, the end of the reader over the socket.
  auto deep_local = served.run(in_process.client.call(Method::TransferGet, {{1, Value::uint(9)}}));
  EXPECT_EQ(deep_local.error(), RpcError::invalid("cbor: nesting too deep"));
  auto deep_socket = served.run(over_socket->client.call(Method::TransferGet, {{1, Value::uint(9)}}));
  EXPECT_EQ(deep_socket.error(), RpcError::closed());
  // The event channel ends (after the events the in-process script published).
  while (served.run(over_socket->events.recv())) {
  }
}

// ---- typed requests ----

namespace {

// An in-process client whose engine answers one method with a given outcome and keeps the
// parameters it got.
struct TypedFixture {
  TypedFixture() {
    attached.emplace(Client::attach_local(engine->open(), rt.executor(), clock));
    auto hello = weftline_async::block_on(rt.executor(), attached->client.hello());
    EXPECT_TRUE(hello);
  }
  void answer(std::uint16_t method, weftline_core::ipc::DispatchOutcome outcome) {
    auto shared = std::make_shared<weftline_core::ipc::DispatchOutcome>(std::move(outcome));
    auto seen = params;
    engine->on(method, [shared, seen](ts::ScriptedEngine::Session&, pipc::MapEntries p)
                           -> asio::awaitable<weftline_core::ipc::DispatchOutcome> {
      *seen = Value::map(std::move(p));
      co_return *shared;
    });
  }
  template <class T>
  T run(asio::awaitable<T> a) {
    return weftline_async::block_on(rt.executor(), std::move(a));
  }
  Client& c() { return attached->client; }

  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 2}};
  std::shared_ptr<ts::ScriptedEngine> engine = ts::ScriptedEngine::create(clock);
  std::optional<Client::Attached> attached;
  std::shared_ptr<Value> params = std::make_shared<Value>();
};

Value transfer_value(std::uint8_t id) {
  pipc::TransferInfo t;
  t.transfer_id.bytes.fill(id);
  t.peer_id.text = std::string(32, 'p');
  t.file_name = "a.txt";
  t.state = pipc::TransferState::Completed;
  return t.to_value_at(5);
}

}  // namespace

TEST(IpcClientRequests, TransferListParametersAndPages) {
  TypedFixture f;
  struct Case {
    client::TransferFilter filter;
    Value sent;
    Value answer;
    std::expected<std::size_t, std::string> transfers;  // how many, or the error text
    std::optional<std::vector<std::uint8_t>> cursor;
  };
  client::TransferFilter full;
  full.direction = pipc::Direction::Outgoing;
  full.peer_id = std::string(32, 'p');
  full.include_terminal = true;
  full.limit = 50;
  full.cursor = std::vector<std::uint8_t>{0xde, 0xad};
  client::TransferFilter not_terminal;
  not_terminal.direction = pipc::Direction::Incoming;
  std::vector<Case> cases;
  cases.push_back({{}, Value::map({}), Value::map({{1, Value::array({})}}), 0, std::nullopt});
  cases.push_back({full,
                   Value::map({{1, Value::uint(2)},
                               {2, Value::text(std::string(32, 'p'))},
                               {3, Value::boolean(true)},
                               {10, Value::uint(50)},
                               {11, Value::bytes(std::vector<std::uint8_t>{0xde, 0xad})}}),
                   Value::map({{1, Value::array({transfer_value(1), transfer_value(2)})},
                               {2, Value::bytes(std::vector<std::uint8_t>{})},
                               {9, Value::text("ignored")}}),
                   2, std::vector<std::uint8_t>{}});
  cases.push_back({not_terminal, Value::map({{1, Value::uint(1)}}), Value::map({{2, Value::bytes(std::vector<std::uint8_t>{1})}}),
                   std::unexpected("missing field 1"), std::nullopt});
  cases.push_back({{}, Value::map({}), Value::map({{1, Value::uint(1)}}), std::unexpected("field 1 has the wrong type"),
                   std::nullopt});
  cases.push_back({{}, Value::map({}), Value::map({{1, Value::array({Value::uint(3)})}}),
                   std::unexpected("field 1 has the wrong type"), std::nullopt});
  cases.push_back({{}, Value::map({}), Value::map({{1, Value::array({})}, {2, Value::text("c")}}),
                   std::unexpected("field 2 has the wrong type"), std::nullopt});
  cases.push_back({{}, Value::map({}), Value::array({}), std::unexpected("payload is not a map"), std::nullopt});
  for (auto& k : cases) {
    f.answer(31, std::optional<Value>(k.answer));
    auto page = f.run(f.c().transfer_list(k.filter));
    EXPECT_EQ(*f.params, k.sent);
    if (k.transfers) {
      ASSERT_TRUE(page) << page.error().message();
      EXPECT_EQ(page->transfers.size(), *k.transfers);
      EXPECT_EQ(page->next_cursor, k.cursor);
    } else {
      ASSERT_FALSE(page);
      EXPECT_EQ(page.error(), RpcError::invalid(k.transfers.error()));
    }
  }
}

TEST(IpcClientRequests, SettingsStatusAndPairCancel) {
  TypedFixture f;
  // Repeated ids never reach the engine.
  auto calls = f.engine->calls().size();
  auto dup = f.run(f.c().settings_set({SettingChange{2, SettingValue::Int(5)}, SettingChange{2, std::nullopt}}));
  EXPECT_EQ(dup.error(), RpcError::invalid("setting 2 is given more than once"));
  EXPECT_EQ(f.engine->calls().size(), calls);

  f.answer(4, std::optional<Value>(Value::uint(1)));
  std::vector<SettingChange> changes{{3, SettingValue::Bool(false)}, {1, std::nullopt}};
  EXPECT_TRUE(f.run(f.c().settings_set(changes)));
  EXPECT_EQ(*f.params, Value::map(pipc::settings_set_params(changes)));

  std::vector<weftline_protocol::settings::SettingItem> items{
      {1, SettingValue::Bool(true), weftline_protocol::settings::SettingSource::Stored}};
  f.answer(3, std::optional<Value>(Value::map({{1, pipc::settings_map_to_value(items)}, {7, Value::uint(0)}})));
  auto got = f.run(f.c().settings_get(std::vector<std::uint16_t>{1}));
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(*got, items);
  EXPECT_EQ(*f.params, Value::map(pipc::settings_get_params(std::vector<std::uint16_t>{1})));
  for (auto [answer, text] : {std::pair{Value::uint(1), "payload is not a map"}, std::pair{Value::map({}), "missing field 1"}}) {
    f.answer(3, std::optional<Value>(answer));
    EXPECT_EQ(f.run(f.c().settings_get(std::nullopt)).error(), RpcError::invalid(text));
  }

  auto status = f.run(f.c().status());
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, ts::ScriptedEngine::status_at(5));

  pipc::PairingHandle handle;
  handle.bytes.fill(9);
  f.answer(23, std::optional<Value>(Value::text("whatever")));
  EXPECT_TRUE(f.run(f.c().pair_cancel(handle)));
  EXPECT_EQ(*f.params, Value::map({{1, Value::bytes(std::vector<std::uint8_t>(16, 9))}}));
  f.answer(23, std::unexpected(weftline_core::ipc::ApiError(weftline_protocol::error::ErrorCode::NotFound)));
  EXPECT_EQ(f.run(f.c().pair_cancel(handle)).error(), RpcError::engine(0x8005));
}

TEST(IpcClientRequests, InviteResultsAndTransferReferences) {
  auto invite = [](std::size_t handle_len, std::optional<Value> key4) {
    pipc::MapEntries m{{1, Value::bytes(std::vector<std::uint8_t>(handle_len, 1))},
                       {2, Value::text("https://pair.quillmar.app/#x")},
                       {3, Value::uint(1234)}};
    if (key4) m.push_back({4, std::move(*key4)});
    return client::InviteResult::from_value(Value::map(std::move(m)));
  };
  auto none = invite(16, Value::uint(8));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->relay_class);
  EXPECT_EQ(none->link, "https://pair.quillmar.app/#x");
  EXPECT_EQ(none->expires_at, 1234u);
  EXPECT_FALSE(invite(16, std::nullopt)->relay_class);
  EXPECT_FALSE(invite(16, Value::uint(0))->relay_class);
  EXPECT_EQ(invite(16, Value::uint(1))->relay_class, pipc::PairRelayClass::NotFound);
  EXPECT_EQ(invite(16, Value::text("1")).error().message(), "field 4 has the wrong type");
  EXPECT_FALSE(invite(15, std::nullopt));
  EXPECT_EQ(client::InviteResult::from_value(Value::uint(1)).error().message(), "payload is not a map");

  pipc::TransferId id;
  id.bytes.fill(3);
  EXPECT_EQ(Value::map(client::transfer_ref(id, std::string(32, 'p'), pipc::Direction::Outgoing)),
            Value::map({{1, Value::bytes(std::vector<std::uint8_t>(16, 3))},
                        {2, Value::text(std::string(32, 'p'))},
                        {3, Value::uint(2)}}));
}
