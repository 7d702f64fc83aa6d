/*
 * Drives the bridge's request loop against a scripted engine and checks which method numbers and
 * parameters reach the engine and how its answers and errors come back to the caller. A test
 * builds a LoopRig, registers answers by method number, calls start, then sends commands through
 * the handle and blocks on each reply with run. The loop refreshes its state from the engine as
 * soon as it starts, so answers to the start-up methods, and a changed hello, have to be in place
 * before start. Handlers record parameters under a mutex and the test reads them back with sent,
 * while the engine's calls give the order of requests and the sink shows which states were
 * reported.
 */
#include <gtest/gtest.h>

#include <future>

#include "bridge_fixtures.hpp"
#include "host_fixture.hpp"
#include "quillmar_desktop/engine_bridge/loop.hpp"
#include "scripted_engine.hpp"
#include "weftline_protocol/ipc/settings_params.hpp"

namespace {

using namespace bridge_test;
namespace model = quillmar_desktop::engine_bridge::model;
namespace ts = weftline_core::test_support;
using weftline_core::ipc::DispatchOutcome;
using weftline_protocol::cbor::Value;
using weftline_protocol::ipc::MapEntries;
namespace settings = weftline_protocol::settings;

// A request loop over a scripted engine through the in-process client. Every request's
// parameters are kept as a Value per method code.
struct LoopRig {
  // Members are destroyed in reverse order, so the runtime goes last, after the task, channel ends
  // and engine that depend on it. The order below matters for construction too: the engine is
  // created from the clock, and ctx copies the sink.
  weftline_async::Runtime rt;
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::shared_ptr<ts::ScriptedEngine> engine = ts::ScriptedEngine::create(clock);
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  bridge::BridgeContext ctx{std::make_shared<model::SharedSnapshot>(), std::make_shared<model::SharedActivityLog>(),
                            sink};
  // Guards params, which the handlers fill from the loop's side while the test thread reads it.
  std::mutex mutex;
  std::map<std::uint16_t, std::vector<Value>> params;
  std::optional<bridge::EngineBridge> handle;
  std::optional<weftline_async::Sender<bridge::BridgeRequest>> tx;  // for requests built by hand
  std::optional<weftline_async::TaskHandle<bridge::LoopOutcome>> task;
  // What method 3 reports: setting 1 is true by default, which is why a toggle is expected to send
  // false.
  std::vector<settings::SettingItem> stored{{1, settings::SettingValue::Bool(true), settings::SettingSource::Default}};

  // Answers `method` with `result` (or the error) and records its parameters.
  void answer(std::uint16_t method, std::function<DispatchOutcome()> result) {
    // The handler keeps a pointer to the rig and its own copies of the method and result function.
    // A test that registers a method the constructor already answered counts on the later
    // registration taking over.
    engine->on(method, [this, method, result](ts::ScriptedEngine::Session&,
                                              MapEntries p) -> boost::asio::awaitable<DispatchOutcome> {
      {
        // The parameters are recorded before the result is made, so a result function can look at
        // the very request it answers through sent. The lock ends with this block because sent
        // takes the same non-recursive mutex; calling result with it held would deadlock.
        std::lock_guard lock(mutex);
        params[method].push_back(Value::map(std::move(p)));
      }
      co_return result();
    });
  }
  // The value is copied for each call, so one registration can answer the same method any number
  // of times.
  static std::function<DispatchOutcome()> value(Value v) {
    return [v] { return DispatchOutcome(std::optional<Value>(v)); };
  }
  // Takes the raw number instead of an enumerator, so a test can send codes the client has no name
  // for. 999 is used that way and comes back as text such as "error 999".
  static std::function<DispatchOutcome()> error(std::uint16_t code) {
    return [code] {
      return DispatchOutcome(std::unexpected(weftline_core::ipc::ApiError(
          static_cast<weftline_protocol::error::ErrorCode>(code))));
    };
  }
  // Returns a copy, so the caller can read it after the lock is gone. Only methods registered
  // through answer are recorded; for the others the lookup creates an empty list, so check the
  // size before calling front or back.
  std::vector<Value> sent(std::uint16_t method) {
    std::lock_guard lock(mutex);
    return params[method];
  }

  // Gives the start-up refresh empty but well-formed lists. The shapes differ: methods 10 and 31
  // wrap the array in a map under key 1, while 70 and 24 answer with a bare array, so a map there
  // counts as malformed.
  LoopRig() {
    answer(10, value(Value::map({{1, Value::array({})}})));
    answer(70, value(Value::array({})));
    answer(24, value(Value::array({})));
    answer(31, value(Value::map({{1, Value::array({})}})));
    // Reads stored when the request arrives, not when the answer is registered.
    answer(3, [this] {
      return DispatchOutcome(std::optional<Value>(Value::map({{1, weftline_protocol::ipc::settings_map_to_value(stored)}})));
    });
    // A settings change is acknowledged but not applied to stored, so later reads still give
    // setting 1 as true.
    answer(4, value(Value::null()));
  }

  // Spawns the client and the loop. With expect_running it returns only after the sink has seen
  // the event below, so tests can take the calls and states so far as their baseline. Pass false
  // when the refresh is meant to fail, since the event would then never come.
  void start(bool expect_running = true) {
    auto [sender, rx] = weftline_async::unbounded_channel<bridge::BridgeRequest>();
    // This copy must be made before the sender is moved into the handle. Both feed the same
    // channel, so requests sent by hand and through the handle keep their order.
    tx.emplace(sender);
    handle.emplace(ctx.snapshot, ctx.log, std::move(sender), clock);
    // The lambda captures nothing and takes its data as parameters, because parameters are kept in
    // the coroutine frame. Captures would live in the temporary closure, which is gone once this
    // statement ends while the coroutine still runs.
    task.emplace(weftline_async::spawn(
        rt.executor(),
        [](LoopRig* self, weftline_async::Receiver<bridge::BridgeRequest> requests) -> boost::asio::awaitable<bridge::LoopOutcome> {
          auto attached = weftline_core::ipc::client::Client::attach_local(self->engine->open(), self->rt.executor(),
                                                                          self->clock);
          auto hello = attached.client.hello("test");
          auto greeted = co_await std::move(hello);
          // Without an agreed hello the loop is never entered and the task ends with a default
          // outcome.
          if (!greeted) co_return bridge::LoopOutcome{};
          bridge::LoopEnv env{self->ctx, self->clock, self->rt.blocking_executor(), {}, false, {}, std::nullopt};
          auto loop = bridge::request_loop(env, attached.client, attached.events, requests);
          // The environment, client, events and receiver all live in this coroutine's frame, so
          // awaiting the loop here keeps them alive until it finishes.
          co_return co_await std::move(loop);
        }(this, std::move(rx))));
    if (expect_running) {
      EXPECT_TRUE(sink->wait_for("engine-transfers-reset"));
    }
  }

  // The engine's hello agrees on `minor` instead of the client's.
  void hello_at(std::uint16_t minor) {
    engine->on(0, [minor](ts::ScriptedEngine::Session&, MapEntries) -> boost::asio::awaitable<DispatchOutcome> {
      const weftline_protocol::ipc::PeerId peer{ts::kEnginePeer};
      weftline_protocol::ipc::HelloResult h{1, minor, "0.8.6", peer, "scripted", true};
      co_return std::optional<Value>(h.to_value());
    });
  }

  template <class A>
  auto run(A awaitable) {
    return weftline_async::block_on(rt.executor(), std::move(awaitable));
  }

  // The task works through a raw pointer to this rig, so it is aborted here, before the members it
  // uses are destroyed. The task is absent if start was never called.
  ~LoopRig() {
    if (task) task->abort();
  }
};

TEST(RequestLoop, SubscribesToEveryKindInOrderAndRefreshesFromTheEngine) {
  LoopRig rig;
  rig.start();
  // The whole list is compared, so an extra, missing or reordered start-up call fails the test.
  // Method 0 is the hello and 1 the status request.
  EXPECT_EQ(rig.engine->calls(), (std::vector<std::uint16_t>{0, 50, 1, 10, 70, 24, 31, 3}));
  const auto s = rig.ctx.snapshot->snapshot();
  EXPECT_EQ(s.phase, model::Phase::Running);
  EXPECT_EQ(s.engine_version, "0.8.6");
  EXPECT_EQ(s.own->name, "scripted");
  // The full refresh asks for incoming transfers without a page limit.
  EXPECT_EQ(rig.sent(31).front(), Value::map({{1, Value::uint(1)}}));
}

TEST(RequestLoop, AFailedRefreshStepLosesTheConnection) {
  struct Case {
    std::uint16_t method;
    std::function<DispatchOutcome()> answer;
  };
  // Each case breaks one step of the refresh, either with a map where a bare array is expected or
  // with an engine error.
  const std::vector<Case> cases{
      {70, LoopRig::value(Value::map({}))},
      {24, LoopRig::value(Value::map({}))},
      // An engine error without a text is a failed step like any other, never an empty list.
      {24, LoopRig::error(0x8003)},
      {31, LoopRig::error(0x8003)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    LoopRig rig;
    rig.answer(c.method, c.answer);
    // The refresh fails, so the event that start normally waits for would not arrive.
    rig.start(false);
    // Joining blocks, so it runs on a second thread and the test can give up after 30 seconds.
    // Aborting the task then makes the join return without an outcome, and the test fails instead
    // of hanging.
    auto joined = std::async(std::launch::async, [&rig] { return rig.run(rig.task->join()); });
    if (joined.wait_for(30s) != std::future_status::ready) rig.task->abort();  // it went on: fails below
    auto outcome = joined.get();
    EXPECT_TRUE(outcome);
    if (!outcome) continue;
    EXPECT_EQ(outcome->kind, bridge::LoopOutcome::Kind::Lost);
    // The steps before the broken one succeeded, yet no state may be reported from a refresh that
    // did not complete.
    EXPECT_TRUE(rig.sink->states().empty());
  }
}

TEST(RequestLoop, TransferTrustAndClipboardRequestsSendExactParameters) {
  LoopRig rig;
  rig.answer(31, [&rig] {
    // The refresh's own listing (no page limit) ends at once; the page the user asks for has more.
    const bool paged = rig.sent(31).back().as_map()->size() == 1 && rig.sent(31).back().as_map()->front().key == 10;
    MapEntries page;
    page.push_back({1, Value::array({})});
    if (paged) page.push_back({2, Value::bytes(std::vector<std::uint8_t>{0x00, 0xab})});
    return DispatchOutcome(std::optional<Value>(Value::map(std::move(page))));
  });
  rig.answer(32, LoopRig::error(999));
  rig.answer(12, LoopRig::error(999));
  rig.answer(71, LoopRig::error(0x8004));
  rig.answer(41, LoopRig::error(0x8005));
  rig.start();
  auto& h = *rig.handle;

  auto page = rig.run(h.transfers(bridge::transfers::List{}));
  ASSERT_TRUE(page);
  // The continuation bytes reach the caller as hex with leading zeros kept: 0x00 0xab becomes
  // "00ab".
  EXPECT_EQ(std::get<bridge::TransferPageAnswer>(*page).next, "00ab");
  EXPECT_EQ(rig.sent(31).back(), Value::map({{10, Value::uint(100)}}));

  auto accept = rig.run(h.transfers(bridge::transfers::Accept{peer_id('a'), transfer_id(1), std::nullopt}));
  ASSERT_FALSE(accept);
  // An unnamed code reads differently by command: 999 becomes "E_UNKNOWN" for a transfer but
  // "error 999" for the trust command below.
  EXPECT_EQ(accept.error(), (bridge::TransferCommandError{bridge::TransferCommandError::Kind::Refused, "E_UNKNOWN"}));

  auto revoke = rig.run(h.trust(bridge::trust::Revoke{peer_id('a')}));
  ASSERT_FALSE(revoke);
  EXPECT_EQ(revoke.error(), (bridge::TrustCommandError{bridge::TrustCommandError::Kind::Refused, "error 999"}));

  auto add = rig.run(h.trust(bridge::trust::RelayAdd{"wss://r/", weftline_protocol::secret::SecretBytes(std::vector<std::uint8_t>{1, 2}), true}));
  ASSERT_FALSE(add);
  EXPECT_EQ(add.error().code, "E_IPC_INVALID_PARAMS");
  EXPECT_EQ(rig.sent(71).back(),
            Value::map({{1, Value::text("wss://r/")}, {2, Value::bytes(std::vector<std::uint8_t>{1, 2})},
                        {3, Value::boolean(true)}}));

  auto get = rig.run(h.clipboard_settings(bridge::clipboard::Get{}));
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().kind, bridge::ClipboardCommandError::Kind::NotFound);

  // An empty patch is refused before anything is sent.
  const auto set_calls = rig.sent(4).size();
  auto empty = rig.run(h.clipboard_settings(bridge::clipboard::SetSettings{}));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, bridge::ClipboardCommandError::Kind::Invalid);
  bridge::clipboard::SettingsPatch dir_only;
  dir_only.incoming_dir = "/home/u/In";
  ASSERT_TRUE(rig.run(h.clipboard_settings(bridge::clipboard::SetSettings{dir_only})));
  ASSERT_EQ(rig.sent(4).size(), set_calls + 1);
  // Only the field that was set travels, under key 5 of the inner map; unset fields are left out
  // instead of being sent as null.
  EXPECT_EQ(rig.sent(4).back(), Value::map({{1, Value::map({{5, Value::text("/home/u/In")}})}}));

  // A path that is not UTF-8 is refused, never converted.
  bridge::clipboard::SettingsPatch bad;
  // The byte 0xff never occurs in valid UTF-8, so this path has no faithful text form.
  bad.incoming_dir = std::string("/home/u/\xff");
  auto refused = rig.run(h.clipboard_settings(bridge::clipboard::SetSettings{bad}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, bridge::ClipboardCommandError::Kind::Invalid);
  // The escape ends at the dot, which is not a hex digit, so the path holds exactly one invalid
  // byte, 0xfe.
  auto send = rig.run(h.transfers(bridge::transfers::Send{peer_id('a'), std::string("/tmp/\xfe.txt")}));
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error().kind, bridge::TransferCommandError::Kind::Invalid);
  EXPECT_TRUE(rig.sent(30).empty());

  // The toggle reads setting 1 and sends its opposite.
  ASSERT_TRUE(rig.run(h.clipboard_settings(bridge::clipboard::ToggleClipboardSync{})));
  EXPECT_EQ(rig.sent(4).back(), Value::map({{1, Value::map({{1, Value::boolean(false)}})}}));
}

// Cancel, pause and resume each go to their own method with the transfer's reference (id,
// peer, direction + 1), and a refusal keeps the engine's code.
TEST(RequestLoop, ControlSendsTheTransferReferenceToItsMethod) {
  namespace pipc = weftline_protocol::ipc;
  using bridge::transfers::Action;
  struct Case {
    const char* name;
    Action action;
    pipc::Direction direction;
    std::uint16_t method;
    std::optional<const char*> refused;  // the code of the engine's refusal
  };
  const std::vector<Case> cases{
      {"cancel an incoming transfer", Action::Cancel, pipc::Direction::Incoming, 33, std::nullopt},
      {"pause an outgoing one", Action::Pause, pipc::Direction::Outgoing, 34, std::nullopt},
      {"resume, refused", Action::Resume, pipc::Direction::Incoming, 35, "E_NOT_FOUND"},
  };
  LoopRig rig;
  rig.answer(33, LoopRig::value(Value::null()));
  rig.answer(34, LoopRig::value(Value::null()));
  rig.answer(35, LoopRig::error(0x8005));
  rig.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = rig.run(rig.handle->transfers(bridge::transfers::Control{peer_id('a'), transfer_id(7), c.direction, c.action}));
    if (c.refused) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error(), (bridge::TransferCommandError{bridge::TransferCommandError::Kind::Refused, *c.refused}));
    } else {
      ASSERT_TRUE(reply);
    }
    // Each case uses a method of its own, so one entry means the command was sent once and not
    // repeated, even when refused. The check also keeps front from being called on an empty list.
    ASSERT_EQ(rig.sent(c.method).size(), 1u);
    EXPECT_EQ(rig.sent(c.method).front(),
              Value::map({{1, Value::bytes(std::span<const std::uint8_t>(transfer_id(7).bytes))},
                          {2, Value::text(peer_id('a'))},
                          {3, Value::uint(c.direction == pipc::Direction::Incoming ? 1 : 2)}}));
  }
}

TEST(RequestLoop, SetDisplayNameRefreshesTheStatusBeforeItsReply) {
  LoopRig rig;
  rig.answer(2, LoopRig::value(Value::null()));
  rig.start();
  const auto states = rig.sink->states().size();
  const auto calls = rig.engine->calls().size();
  ASSERT_TRUE(rig.run(rig.handle->trust(bridge::trust::SetDisplayName{"New"})));
  // Exactly one status request and one state report, both before the reply arrived.
  const auto after = rig.engine->calls();
  // Skipping the first `calls` entries leaves out the start-up requests. What remains must be the
  // name change (2) followed by the status request (1), in that order.
  EXPECT_EQ(std::vector<std::uint16_t>(after.begin() + static_cast<long>(calls), after.end()),
            (std::vector<std::uint16_t>{2, 1}));
  EXPECT_EQ(rig.sink->states().size(), states + 1);
}

TEST(RequestLoop, StatusAffectingEventsWithinTheDelayMakeOneStatusRequest) {
  LoopRig rig;
  rig.start();
  // Counts every status request so far, the start-up one included, so the result is only useful as
  // a difference.
  const auto statuses = [&] {
    auto c = rig.engine->calls();
    return std::count(c.begin(), c.end(), std::uint16_t{1});
  };
  const auto before = statuses();
  // The flag alternates true, false, true, so each event changes the condition and brings a state
  // report of its own.
  for (int i = 0; i < 3; ++i)
    rig.engine->bus.publish(weftline_protocol::ipc::IpcEvent{weftline_protocol::ipc::events::ConditionChanged{
        weftline_protocol::ipc::Condition::ClipboardBackendFailed, i % 2 == 0}});
  ASSERT_TRUE(rig.sink->wait_for("engine-state", 4));  // the refresh, then three condition changes
  // The loop must already be sleeping on its delay before the clock moves. Advancing earlier would
  // move the time before the timer was set, and the delayed status request might then never fire.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.clock->advance(std::chrono::milliseconds(500));
  ASSERT_TRUE(rig.sink->wait_for("engine-state", 5));
  // Three events, one request: the later ones joined the delay that was already running.
  EXPECT_EQ(statuses(), before + 1);
}

TEST(RequestLoop, ResetRequestsAreRefusedWhileAttachedAndRetryIsIgnored) {
  LoopRig rig;
  rig.start();
  // A retry has no reply to wait for. That it was ignored shows in the two requests after it still
  // being answered by an attached loop.
  rig.handle->retry();
  auto preview = rig.run(rig.handle->reset_preview(false));
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().kind, bridge::ResetCommandError::Kind::NotApplicable);
  auto here = rig.run(rig.handle->start_here());
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().kind, bridge::StartHereError::Kind::NotApplicable);
}

}  // namespace

namespace {

using namespace bridge_test;
using weftline_core::ipc::DispatchOutcome;
using weftline_protocol::cbor::Value;

// Builds an engine invitation with a 16-byte handle whose first byte tells invitations apart, and
// 99 as the expiry. A first byte of 1 gives the hex handle "01" followed by thirty zeros.
Value invitation(std::uint8_t first, std::string link) {
  std::vector<std::uint8_t> handle(16, 0);
  handle[0] = first;
  return Value::map({{1, Value::bytes(std::move(handle))}, {2, Value::text(std::move(link))}, {3, Value::uint(99)}});
}

TEST(RequestLoop, PairingRequestsSendTheirParametersAndMapErrors) {
  LoopRig rig;
  int invites = 0;
  rig.answer(20, [&invites] {
    // Answers depend on the turn: the first two are normal invitations, the third is a refusal and
    // the fourth has a link of 3000 characters. The largest QR code holds 2953 bytes, so that one
    // cannot be drawn.
    ++invites;
    if (invites == 3) return DispatchOutcome(std::unexpected(weftline_core::ipc::ApiError(
                             weftline_protocol::error::ErrorCode::PolicyDenied)));
    if (invites == 4) return DispatchOutcome(std::optional<Value>(invitation(4, std::string(3000, 'x'))));
    return DispatchOutcome(std::optional<Value>(invitation(static_cast<std::uint8_t>(invites), "https://pair.quillmar.app/#x")));
  });
  rig.answer(23, LoopRig::value(Value::null()));
  // Fifteen bytes, one fewer than the sixteen of a handle, so that the join below gets a reply it
  // cannot accept.
  rig.answer(21, LoopRig::value(Value::map({{1, Value::bytes(std::vector<std::uint8_t>(15, 1))}})));
  rig.start();
  auto& h = *rig.handle;

  auto first = rig.run(h.pairing(bridge::pairing::Invite{}));
  ASSERT_TRUE(first);
  const auto& inv = std::get<bridge::Invitation>(*first);
  EXPECT_EQ(inv.handle, "01000000000000000000000000000000");
  EXPECT_EQ(inv.expires_at, 99u);
  // The path starts in the top left corner with a run seven modules wide and one high, the top
  // edge of a QR finder pattern. A margin inside the path would shift these numbers.
  EXPECT_TRUE(inv.qr.path.starts_with("M0 0h7v1h-7z"));
  EXPECT_FALSE(inv.can_copy);  // not an engine of this application
  // An invite without options sends an empty map. Key 2 appears only when the caller sets the
  // option, and an explicit false is still sent, as the next request shows.
  EXPECT_EQ(rig.sent(20).back(), Value::map({}));

  ASSERT_TRUE(rig.run(h.pairing(bridge::pairing::Invite{false})));
  EXPECT_EQ(rig.sent(20).back(), Value::map({{2, Value::boolean(false)}}));

  auto busy = rig.run(h.pairing(bridge::pairing::Invite{}));
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error(), (bridge::PairingCommandError{bridge::PairingCommandError::Kind::Engine, "E_POLICY_DENIED"}));

  // Too long for any QR code: the new invitation is cancelled by its handle.
  auto too_long = rig.run(h.pairing(bridge::pairing::Invite{}));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind, bridge::PairingCommandError::Kind::NotApplicable);
  // Exactly one cancellation: the two invitations that could be shown stay valid, and only the
  // fourth, whose handle starts with 4, is withdrawn.
  ASSERT_EQ(rig.sent(23).size(), 1u);
  std::vector<std::uint8_t> cancelled(16, 0);
  cancelled[0] = 4;
  EXPECT_EQ(rig.sent(23).back(), Value::map({{1, Value::bytes(cancelled)}}));

  auto joined = rig.run(h.pairing(bridge::pairing::Join{weftline_protocol::secret::SecretString(std::string("https://pair.quillmar.app/#j"))}));
  ASSERT_FALSE(joined);
  EXPECT_EQ(joined.error().kind, bridge::PairingCommandError::Kind::NotApplicable);

  auto copy = rig.run(h.pairing(bridge::pairing::CopyLink{}));
  ASSERT_FALSE(copy);
  EXPECT_EQ(copy.error().kind, bridge::PairingCommandError::Kind::CopyUnavailable);

  // A policy change carries each of its six parts that is set, and only those.
  rig.answer(13, LoopRig::value(Value::null()));
  bridge::PolicyChange change;
  // Having no limit is a value that is set and sent, unlike a part left unset, which is not sent
  // at all.
  change.max_incomplete_bytes = weftline_protocol::ipc::kNoLimit;
  change.max_pending_transfers = 3;
  change.clip_send = false;
  change.clip_receive = true;
  ASSERT_TRUE(rig.run(h.pairing(bridge::pairing::SetPolicy{"p", change})));
  // The expected map is built with the protocol type's own encoder, so this checks which parts are
  // carried and not their key numbers.
  weftline_protocol::ipc::PeerPolicy expected;
  expected.max_incomplete_bytes = weftline_protocol::ipc::kNoLimit;
  expected.max_pending_transfers = 3;
  expected.clip_send = false;
  expected.clip_receive = true;
  EXPECT_EQ(rig.sent(13).back(), Value::map({{1, Value::text("p")}, {2, expected.to_value()}}));
}

}  // namespace

namespace {

using namespace bridge_test;
using weftline_core::ipc::DispatchOutcome;
using weftline_protocol::cbor::Value;
namespace pipc = weftline_protocol::ipc;

// Answers `method` with each of `answers` in turn.
void answer_in_turn(LoopRig& rig, std::uint16_t method, std::vector<std::function<DispatchOutcome()>> answers) {
  // The position is shared through a pointer because the lambda is copied into function objects
  // and its call operator is const; all copies must advance the same count. A request beyond the
  // list makes at throw, so list one answer for every request the test causes, start-up included.
  auto next = std::make_shared<std::size_t>(0);
  rig.answer(method, [answers, next] { return answers.at((*next)++)(); });
}

Value relay_record() {
  pipc::RelayInfo r;
  r.url = "wss://relay.example/";
  r.status = pipc::RelayLinkStatus::Connected;
  return r.to_value_at(5);
}

TEST(RequestLoop, RelayProvisionCarriesInformationExactlyForARegisteredRelay) {
  LoopRig rig;
  // Key 1 is the outcome (0 registered, 1 rate limited) and key 2 the relay. The answers come in
  // the order of the requests below: two consistent ones, two that contradict themselves and one
  // engine error.
  answer_in_turn(rig, 73,
                 {LoopRig::value(Value::map({{1, Value::uint(0)}, {2, relay_record()}})),
                  LoopRig::value(Value::map({{1, Value::uint(1)}})),
                  LoopRig::value(Value::map({{1, Value::uint(0)}})),  // registered without its relay
                  LoopRig::value(Value::map({{1, Value::uint(1)}, {2, relay_record()}})), LoopRig::error(999)});
  rig.start();
  auto provision = [&] { return rig.run(rig.handle->relay_provision("wss://relay.example/")); };

  auto registered = provision();
  ASSERT_TRUE(registered);
  EXPECT_EQ(registered->outcome, pipc::ProvisionOutcome::Registered);
  ASSERT_TRUE(registered->relay);
  EXPECT_EQ(registered->relay->url, "wss://relay.example/");
  EXPECT_TRUE(registered->relay->connected);
  EXPECT_EQ(rig.sent(73).back(), Value::map({{1, Value::text("wss://relay.example/")}}));

  auto limited = provision();
  ASSERT_TRUE(limited);
  EXPECT_EQ(limited->outcome, pipc::ProvisionOutcome::RateLimited);
  EXPECT_FALSE(limited->relay);

  // Takes the third and fourth answers: registered without a relay, and rate limited with one.
  // Neither is passed on in part; both are reported as Disconnected.
  for (int inconsistent = 0; inconsistent < 2; ++inconsistent) {
    auto r = provision();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, bridge::TrustCommandError::Kind::Disconnected);
  }
  auto refused = provision();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (bridge::TrustCommandError{bridge::TrustCommandError::Kind::Refused, "error 999"}));
}

// Leaving out the lists leaves the size and both recipient lists unset. Passing empty lists sets
// them to empty, a different answer: sent to nobody, as opposed to sent without figures.
Value send_result(pipc::ClipSendOutcome outcome, std::optional<std::pair<std::vector<char>, std::vector<char>>> lists) {
  pipc::ClipSendCurrentResult r;
  r.outcome = outcome;
  if (lists) {
    r.size = 5;
    // Emplacing first makes the list present even when the loop below adds nothing to it.
    r.sent_to.emplace();
    r.not_sent_to.emplace();
    for (char c : lists->first) r.sent_to->push_back(pipc::PeerId{peer_id(c)});
    for (char c : lists->second) r.not_sent_to->push_back(pipc::PeerId{peer_id(c)});
  }
  return r.to_value();
}

TEST(RequestLoop, SendCurrentMapsTheEngineOutcome) {
  using O = pipc::ClipSendOutcome;
  struct Case {
    const char* name;
    Value answer;
    std::optional<std::uint8_t> outcome;  // none: disconnected
  };
  // One recipient is enough for 0, even if another was refused. An engine outcome of Sent that
  // reached nobody becomes 2 if someone was refused and 4 if no one is named at all. Sent without
  // its lists cannot be judged, so it counts as a malformed reply.
  const std::vector<Case> cases{
      {"sent to one", send_result(O::Sent, std::pair{std::vector<char>{'a'}, std::vector<char>{'b'}}), 0},
      {"sent to nobody, one refused", send_result(O::Sent, std::pair{std::vector<char>{}, std::vector<char>{'b'}}), 2},
      {"sent to nobody named", send_result(O::Sent, std::pair{std::vector<char>{}, std::vector<char>{}}), 4},
      {"nothing to send", send_result(O::NothingToSend, std::nullopt), 1},
      {"too large", send_result(O::TooLarge, std::pair{std::vector<char>{}, std::vector<char>{'a'}}), 2},
      {"unavailable", send_result(O::Unavailable, std::nullopt), 3},
      {"sent without its figures", send_result(O::Sent, std::nullopt), std::nullopt},
  };
  LoopRig rig;
  std::vector<std::function<DispatchOutcome()>> answers;
  // The answers are queued in the order of the cases and the loop below asks in that same order,
  // so the nth request gets the nth case's answer.
  for (const auto& c : cases) answers.push_back(LoopRig::value(c.answer));
  answer_in_turn(rig, 42, answers);
  rig.start();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = rig.run(rig.handle->clipboard_settings(bridge::clipboard::SendCurrent{{peer_id('a'), peer_id('b')}}));
    if (!c.outcome) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().kind, bridge::ClipboardCommandError::Kind::Disconnected);
      continue;
    }
    ASSERT_TRUE(reply);
    EXPECT_EQ(std::get<bridge::SendCurrentAnswer>(*reply).outcome, *c.outcome);
  }
  EXPECT_EQ(rig.sent(42).front(),
            Value::map({{1, Value::array({Value::text(peer_id('a')), Value::text(peer_id('b'))})}}));
}

TEST(RequestLoop, ASendCurrentWhoseCallerHasGoneIsNeverSent) {
  LoopRig rig;
  rig.answer(41, LoopRig::value(Value::map({})));
  rig.start();
  auto [reply, receiver] = weftline_async::make_oneshot<bridge::ClipboardReply>();
  { auto gone = std::move(receiver); }  // the caller stops waiting before the loop takes the request
  // Built by hand because the handle offers no way here to drop the receiving end before the
  // request is queued.
  ASSERT_TRUE(rig.tx->try_send(bridge::BridgeRequest{
      bridge::request::Clipboard{bridge::clipboard::SendCurrent{{peer_id('a')}}, std::move(reply)}}));
  // Requests run in order: once a later one is answered, the first was dealt with.
  ASSERT_TRUE(rig.run(rig.handle->clipboard_settings(bridge::clipboard::Get{})));
  const auto calls = rig.engine->calls();
  // Looks at the engine's calls because method 42 has no recorded answer in this rig, so sent(42)
  // would be empty in any case.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::uint16_t{42}), 0);
}

TEST(RequestLoop, SendCurrentNeedsMinorFiveAndIsRefusedLocallyBelow) {
  LoopRig rig;
  // Must come before start, because the minor is agreed in the hello.
  rig.hello_at(4);
  rig.start();
  auto reply = rig.run(rig.handle->clipboard_settings(bridge::clipboard::SendCurrent{{peer_id('a')}}));
  ASSERT_FALSE(reply);
  // The refusal has the same form as one from the engine, Refused with a code, although method 42
  // was not called.
  EXPECT_EQ(reply.error(),
            (bridge::ClipboardCommandError{bridge::ClipboardCommandError::Kind::Refused, "E_IPC_UNKNOWN_METHOD"}));
  const auto calls = rig.engine->calls();
  EXPECT_EQ(std::count(calls.begin(), calls.end(), std::uint16_t{42}), 0);
}

// Describes the same transfer each time, varying only what decides whether its file may be
// revealed: direction, state and path.
Value transfer_record(pipc::Direction direction, pipc::TransferState state, std::optional<std::string> path) {
  pipc::TransferInfo t;
  t.transfer_id = transfer_id(1);
  t.direction = direction;
  t.peer_id = pipc::PeerId{peer_id('a')};
  t.file_name = "f.txt";
  t.file_size = 3;
  t.state = state;
  t.path = std::move(path);
  return t.to_value_at(5);
}

TEST(RequestLoop, SendNeedsASixteenByteIdAndRevealOnlyAFinishedIncomingFile) {
  using D = pipc::Direction;
  using S = pipc::TransferState;
  LoopRig rig;
  // The first id is valid, the second is a byte short, and the third has sixteen characters but is
  // text, so both length and type have to be checked. The fourth is an engine error with a
  // message.
  answer_in_turn(rig, 30,
                 {LoopRig::value(Value::map({{1, Value::bytes(std::vector<std::uint8_t>(16, 7))}})),
                  LoopRig::value(Value::map({{1, Value::bytes(std::vector<std::uint8_t>(15, 7))}})),
                  LoopRig::value(Value::map({{1, Value::text("0123456789abcdef")}})), [] {
                    return DispatchOutcome(std::unexpected(weftline_core::ipc::ApiError(
                        weftline_protocol::error::ErrorCode::IpcInvalidParams, "not a readable regular file")));
                  }});
  // One finished incoming file, then four answers that each fail for a single reason: outgoing,
  // still receiving, no path, and an engine error. The names in the loop at the end follow this
  // order.
  answer_in_turn(rig, 36,
                 {LoopRig::value(transfer_record(D::Incoming, S::Completed, "/home/u/In/f.txt")),
                  LoopRig::value(transfer_record(D::Outgoing, S::Completed, "/home/u/f.txt")),
                  LoopRig::value(transfer_record(D::Incoming, S::Receiving, "/home/u/In/f.txt.part")),
                  LoopRig::value(transfer_record(D::Incoming, S::Completed, std::nullopt)), LoopRig::error(0x8005)});
  rig.start();
  auto& h = *rig.handle;

  ASSERT_TRUE(rig.run(h.transfers(bridge::transfers::Send{peer_id('a'), "/home/u/f.txt"})));
  EXPECT_EQ(rig.sent(30).back(), Value::map({{1, Value::text(peer_id('a'))}, {2, Value::text("/home/u/f.txt")}}));
  for (int bad = 0; bad < 2; ++bad) {
    auto sent = rig.run(h.transfers(bridge::transfers::Send{peer_id('a'), "/home/u/f.txt"}));
    ASSERT_FALSE(sent);
    // A malformed reply is reported as Disconnected for this request only; the loop goes on to
    // serve the requests that follow.
    EXPECT_EQ(sent.error().kind, bridge::TransferCommandError::Kind::Disconnected);
  }
  // A refusal keeps the engine's own words beside its code.
  auto vanished = rig.run(h.transfers(bridge::transfers::Send{peer_id('a'), "/home/u/gone.txt"}));
  ASSERT_FALSE(vanished);
  EXPECT_EQ(vanished.error(), (bridge::TransferCommandError{bridge::TransferCommandError::Kind::Refused,
                                                            "E_IPC_INVALID_PARAMS", "not a readable regular file"}));

  auto reveal = [&] { return rig.run(h.transfers(bridge::transfers::Reveal{peer_id('a'), transfer_id(1)})); };
  auto shown = reveal();
  ASSERT_TRUE(shown);
  EXPECT_EQ(std::get<bridge::PathAnswer>(*shown).path, "/home/u/In/f.txt");
  // The request names the transfer as incoming.
  EXPECT_EQ(rig.sent(36).back(), Value::map({{1, Value::bytes(std::span<const std::uint8_t>(transfer_id(1).bytes))},
                                             {2, Value::text(peer_id('a'))},
                                             {3, Value::uint(1)}}));
  for (const char* why : {"outgoing", "unfinished", "without a path", "unknown to the engine"}) {
    SCOPED_TRACE(why);
    auto refused = reveal();
    ASSERT_FALSE(refused);
    // The engine answered the first three with a valid record, so the loop itself refuses them,
    // with the same code that the engine's 0x8005 gives in the last case. The caller cannot tell
    // the reasons apart.
    EXPECT_EQ(refused.error(),
              (bridge::TransferCommandError{bridge::TransferCommandError::Kind::Refused, "E_NOT_FOUND"}));
  }
}

TEST(RequestLoop, GetReadsTheItemAndRefusesAnEventIdOfAnotherLength) {
  LoopRig rig;
  const std::vector<std::uint8_t> id(16, 0xab);
  // A complete item, an empty map, an event id of fifteen bytes and one of sixteen characters sent
  // as text.
  answer_in_turn(
      rig, 41,
      {LoopRig::value(Value::map({{1, Value::text("hello")},
                                  {2, Value::text(peer_id('a'))},
                                  {3, Value::uint(1700000000000)},
                                  {4, Value::bytes(id)}})),
       LoopRig::value(Value::map({})),
       LoopRig::value(Value::map({{1, Value::text("hello")}, {4, Value::bytes(std::vector<std::uint8_t>(15, 1))}})),
       LoopRig::value(Value::map({{1, Value::text("hello")}, {4, Value::text(std::string(16, 'x'))}}))});
  rig.start();
  auto get = [&] { return rig.run(rig.handle->clipboard_settings(bridge::clipboard::Get{})); };

  auto item = get();
  ASSERT_TRUE(item);
  const auto& got = std::get<std::optional<bridge::ClipboardItem>>(*item);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text.view(), "hello");
  EXPECT_EQ(got->from, peer_id('a'));
  EXPECT_EQ(got->received_at, 1700000000000u);
  std::string hex;
  for (int i = 0; i < 16; ++i) hex += "ab";
  // Sixteen bytes of 0xab become 32 hex characters.
  EXPECT_EQ(got->event_id, hex);

  auto empty = get();
  ASSERT_TRUE(empty);
  // An empty map is a successful answer that holds no item, unlike the engine's 0x8005, which the
  // caller sees as a NotFound error.
  EXPECT_FALSE(std::get<std::optional<bridge::ClipboardItem>>(*empty));

  for (const char* why : {"15 bytes", "a text"}) {
    SCOPED_TRACE(why);
    auto bad = get();
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind, bridge::ClipboardCommandError::Kind::Disconnected);
  }
}

TEST(RequestLoop, ARefusedDisplayNameSendsNoStatusRequest) {
  LoopRig rig;
  rig.answer(2, LoopRig::error(0x8004));
  rig.start();
  const auto states = rig.sink->states().size();
  const auto calls = rig.engine->calls().size();
  // The 65-character name is not stopped on this side: method 2 appears in the calls below, and
  // the refusal is the engine's scripted 0x8004.
  auto named = rig.run(rig.handle->trust(bridge::trust::SetDisplayName{std::string(65, 'n')}));
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(),
            (bridge::TrustCommandError{bridge::TrustCommandError::Kind::Refused, "E_IPC_INVALID_PARAMS"}));
  const auto after = rig.engine->calls();
  // Only the name change itself was sent. A status request (1) follows a successful change, so its
  // absence here shows that the refusal ended the command.
  EXPECT_EQ(std::vector<std::uint16_t>(after.begin() + static_cast<long>(calls), after.end()),
            (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(rig.sink->states().size(), states);
  // The loop goes on.
  EXPECT_TRUE(rig.run(rig.handle->clipboard_settings(bridge::clipboard::ToggleClipboardSync{})));
}

}  // namespace
