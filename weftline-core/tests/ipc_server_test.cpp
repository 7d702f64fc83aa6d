#include <sys/stat.h>

#include <filesystem>
#include <memory>

#include <gtest/gtest.h>

#include "ipc_channel_support.hpp"
#include "weftline_core/ipc/serve.hpp"

namespace ts = weftline_core::test_support;
namespace pipc = weftline_protocol::ipc;
using namespace std::chrono_literals;
using ts::as_error;
using ts::as_response;
using ts::RawClient;
using ts::ServedEngine;
using weftline_protocol::cbor::Value;
using weftline_protocol::ipc::IpcMessage;

namespace {

// A connected client that said hello.
std::unique_ptr<RawClient> greeted(ServedEngine& e) {
  auto c = std::make_unique<RawClient>(e.endpoint.socket);
  EXPECT_TRUE(c->connected());
  c->send(ts::hello_request());
  auto r = c->next();
  EXPECT_NE(as_response(r), nullptr);
  return c;
}

pipc::MapEntries wait_params(std::uint64_t ms) { return {{1, Value::uint(ms)}}; }

}  // namespace

TEST(IpcServer, OtherUsersAndTheSixtyFifthClientAreClosedWithNothingSent) {
  ServedEngine e;
  std::vector<std::unique_ptr<RawClient>> served;
  for (int i = 0; i < 64; ++i) served.push_back(greeted(e));
  RawClient extra(e.endpoint.socket);
  ASSERT_TRUE(extra.connected());
  EXPECT_TRUE(extra.ends_with_nothing());
  // The 64 are still served.
  served.back()->send(ts::request(2, 1));
  EXPECT_NE(as_response(served.back()->next()), nullptr);

  // Once one leaves, a new client is served again.
  served.pop_back();
  ASSERT_TRUE(ts::eventually([&] {
    RawClient c(e.endpoint.socket);
    c.send(ts::hello_request());
    std::uint8_t b;
    return ::recv(c.fd(), &b, 1, 0) == 1;
  }));

  if (::geteuid() != 0) GTEST_SKIP() << "another user needs root";
  // Let the other user reach the socket; the server never looks at these modes again.
  ::chmod(e.tmp.path().c_str(), 0711);
  ::chmod(e.endpoint.dir.c_str(), 0711);
  ::chmod(e.endpoint.socket.c_str(), 0666);
  served.clear();
  const auto sessions = e.engine->sessions_opened();
  auto out = ts::run_in_child(
      [&] {
        RawClient foreign(e.endpoint.socket);
        if (!foreign.connected()) return std::string("not connected");
        foreign.send(ts::hello_request());
        std::uint8_t b;
        // The end of the stream, or a reset since the hello was never read.
        return ::recv(foreign.fd(), &b, 1, 0) <= 0 ? std::string("closed") : std::string("answered");
      },
      true);
  EXPECT_EQ(out, "closed");
  EXPECT_EQ(e.engine->sessions_opened(), sessions);
}

TEST(IpcServer, FirstMessagesThatEndTheConnectionWithNothingSent) {
  ServedEngine e;
  const auto response = IpcMessage{IpcMessage::Response{1, std::nullopt}}.frame();
  const std::vector<std::vector<std::uint8_t>> cases = {
      std::vector<std::uint8_t>(response->bytes().begin(), response->bytes().end()),  // not a request
      {0, 0, 0, 2, 0xff, 0xff},                                                        // not CBOR
      ts::length_prefix(1'048'577),                                                    // over the limit
      {0, 0, 0, 0},                                                                    // empty body
  };
  for (const auto& bytes : cases) {
    RawClient c(e.endpoint.socket);
    c.send_bytes(bytes);
    EXPECT_TRUE(c.ends_with_nothing());
  }
  EXPECT_EQ(e.engine->sessions_opened(), 0u);

  // Silence: closed after 10 s on the clock, not before.
  RawClient silent(e.endpoint.socket);
  ASSERT_TRUE(e.clock->wait_for_sleepers(1));
  e.clock->advance(9s);
  e.clock->advance(999ms);
  timeval tv{0, 100'000};
  ::setsockopt(silent.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::uint8_t b;
  EXPECT_LT(::recv(silent.fd(), &b, 1, 0), 0);  // still open
  tv = {20, 0};
  ::setsockopt(silent.fd(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  e.clock->advance(1ms);
  EXPECT_TRUE(silent.ends_with_nothing());
}

TEST(IpcServer, AFirstRequestOtherThanHelloOrARefusedHelloGetsOneErrorThenTheEnd) {
  ServedEngine e;
  {
    RawClient c(e.endpoint.socket);
    c.send(ts::request(7, 1));
    auto reply = c.next();
    auto* err = as_error(reply);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->id, 7u);
    EXPECT_EQ(err->code, 0x8002u);
    EXPECT_EQ(err->message, "the first request must be hello");
    EXPECT_TRUE(c.ends_with_nothing());
  }
  {
    RawClient c(e.endpoint.socket);
    c.send(ts::hello_request(3, 2));
    auto reply = c.next();
    auto* err = as_error(reply);
    ASSERT_NE(err, nullptr);
    EXPECT_EQ(err->id, 3u);
    EXPECT_EQ(err->code, 0x8002u);
    EXPECT_TRUE(c.ends_with_nothing());
  }
  // Nothing but hello ran.
  EXPECT_EQ(e.engine->calls(), std::vector<std::uint16_t>{0});
}

TEST(IpcServer, RepliesLeaveInTheOrderTheAnswersFinish) {
  ServedEngine e;
  auto c = greeted(e);
  c->send(ts::request(2, ts::kWaitMethod, wait_params(2000)));
  c->send(ts::request(3, ts::kWaitMethod, wait_params(1000)));
  ASSERT_TRUE(e.clock->wait_for_sleepers(2));
  e.clock->advance(1s);
  auto first = c->next();
  ASSERT_NE(as_response(first), nullptr);
  EXPECT_EQ(as_response(first)->id, 3u);
  e.clock->advance(1s);
  auto second = c->next();
  ASSERT_NE(as_response(second), nullptr);
  EXPECT_EQ(as_response(second)->id, 2u);
}

TEST(IpcServer, WithSixtyFourAnswersInFlightTheNextRequestWaits) {
  ServedEngine e;
  auto c = greeted(e);
  c->send(ts::request(2, ts::kWaitMethod, wait_params(1)));
  for (std::uint32_t id = 3; id <= 66; ++id) c->send(ts::request(id, ts::kWaitMethod, wait_params(3'600'000)));
  ASSERT_TRUE(e.clock->wait_for_sleepers(64));
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(e.engine->calls().size(), 1u + 64u);  // hello and 64 answers
  e.clock->advance(1ms);
  auto done = c->next();
  ASSERT_NE(as_response(done), nullptr);
  EXPECT_EQ(as_response(done)->id, 2u);
  EXPECT_TRUE(ts::eventually([&] { return e.engine->calls().size() == 1u + 65u; }));
}

TEST(IpcServer, ErrorTextsAreCutAtACharacterBoundaryAndOversizedResultsRefused) {
  ServedEngine e;
  auto c = greeted(e);
  // 510 ASCII bytes and then two-byte characters: byte 512 would split one.
  std::string text(511, 'a');
  while (text.size() < 600) text += "\xc3\xa9";
  struct Case {
    std::uint32_t id;
    pipc::MapEntries params;
    std::uint16_t method;
    std::uint32_t code;
    std::optional<std::string> message;
  };
  std::vector<Case> cases;
  cases.push_back({2, {{1, Value::uint(302)}, {2, Value::text(text)}}, ts::kFailMethod, 302, text.substr(0, 511)});
  cases.push_back({3, {{1, Value::uint(302)}, {2, Value::text(std::string(600, 'b'))}}, ts::kFailMethod, 302,
                   std::string(512, 'b')});
  cases.push_back({4, {{1, Value::uint(0x8005)}}, ts::kFailMethod, 0x8005, std::nullopt});
  cases.push_back({5, {{1, Value::uint(1'048'576)}}, ts::kSizedMethod, 6, "the result exceeds the IPC message limit"});
  cases.push_back({6, {}, 999, 0x8003, std::nullopt});
  for (auto& k : cases) {
    c->send(ts::request(k.id, k.method, std::move(k.params)));
    auto reply = c->next();
    auto* err = as_error(reply);
    ASSERT_NE(err, nullptr) << k.id;
    EXPECT_EQ(err->id, k.id);
    EXPECT_EQ(err->code, k.code) << k.id;
    EXPECT_EQ(err->message, k.message) << k.id;
  }
  // The connection goes on.
  c->send(ts::request(9, 1));
  EXPECT_NE(as_response(c->next()), nullptr);
}

TEST(IpcServer, AfterHelloABadFrameOrAResponseClosesWithoutAReply) {
  ServedEngine e;
  const auto response = IpcMessage{IpcMessage::Response{4, std::nullopt}}.frame();
  const std::vector<std::vector<std::uint8_t>> cases = {
      std::vector<std::uint8_t>(response->bytes().begin(), response->bytes().end()),
      {0, 0, 0, 1, 0xff},
      ts::length_prefix(1'048'577),
  };
  for (const auto& bytes : cases) {
    auto c = greeted(e);
    c->send_bytes(bytes);
    EXPECT_TRUE(c->ends_with_nothing());
  }
}

TEST(IpcServer, ASubscriberThatNeverReadsLosesOnlyProgressEventsUntilAnotherFrameOverflows) {
  ServedEngine e({}, 64 * 1024);
  auto c = greeted(e);
  c->send(ts::request(2, 50, {{1, Value::array({Value::uint(6), Value::uint(11)})}}));
  ASSERT_NE(as_response(c->next()), nullptr);
  auto outbox_ref = e.engine->session(0)->client().outbox;
  auto& outbox = *outbox_ref;

  pipc::events::TransferProgress progress;
  progress.peer_id.text = std::string(32, 'p');
  for (int i = 0; i < 5'000; ++i) e.engine->bus.publish(pipc::IpcEvent{progress});
  EXPECT_FALSE(outbox.is_closed());
  EXPECT_LE(outbox.queued_bytes(), 64u * 1024 + 200);

  e.engine->bus.publish(pipc::IpcEvent{pipc::events::ConditionChanged{pipc::Condition::StorageFailure, true}});
  EXPECT_TRUE(outbox.is_closed());
  // The writer, stuck on a socket nobody reads, notices and the connection ends.
  ASSERT_TRUE(ts::eventually([&] {
    e.clock->advance(250ms);
    return e.engine->session(0) == nullptr;
  }));
  for (;;) {
    auto m = c->next();
    if (!m) break;
    EXPECT_NE(std::get_if<IpcMessage::Event>(&m->body), nullptr);
  }
}

TEST(IpcServer, StoppingWhileARequestRunsEndsWithinTheGraceAndRemovesTheSocket) {
  ServedEngine e;
  auto c = greeted(e);
  c->send(ts::request(2, ts::kWaitMethod, wait_params(3'600'000)));
  ASSERT_TRUE(e.clock->wait_for_sleepers(1));
  RawClient waiting(e.endpoint.socket);  // never says hello
  ASSERT_TRUE(e.clock->wait_for_sleepers(2));  // accepted: its first-message time runs

  const auto start = e.clock->now();
  e.stop();
  // The client that never said hello is aborted at 4 s; the clock moves in 100 ms steps.
  EXPECT_GE(e.clock->now() - start, 4s);
  EXPECT_LE(e.clock->now() - start, 6s);
  EXPECT_FALSE(std::filesystem::exists(e.endpoint.socket));
  EXPECT_TRUE(c->ends_with_nothing());
  EXPECT_TRUE(waiting.ends_with_nothing());
}

TEST(IpcServer, AnAnswerKeepsTheRequestIdAndAnAbsentResult) {
  auto outbox = weftline_core::ipc::Outbox::create();
  weftline_core::ipc::serve::answer(*outbox, 42, std::optional<Value>{});
  auto frame = outbox->try_pop();
  ASSERT_TRUE(frame);
  auto m = IpcMessage::decode(frame->bytes().subspan(4));
  ASSERT_TRUE(m);
  auto* r = std::get_if<IpcMessage::Response>(&m->body);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->id, 42u);
  EXPECT_FALSE(r->result);
}
