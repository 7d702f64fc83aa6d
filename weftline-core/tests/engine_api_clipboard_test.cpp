// The clipboard methods on a real engine and a real clipboard engine over a temporary state.db,
// with an in-memory system clipboard and a recording road to the peers.
#include <map>
#include <set>

#include "clipboard/digest.hpp"
#include "engine_support.hpp"
#include "weftline_clipboard/testing/fake_clipboard.hpp"
#include "weftline_core/clipboard/native.hpp"
#include "weftline_core/engine/api/session.hpp"
#include "weftline_core/engine/conditions.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace weftline_core::test {
namespace {

using weftline_protocol::cbor::Value;
using Entries = weftline_protocol::ipc::MapEntries;
using weftline_core::ipc::ApiError;
using weftline_protocol::error::ErrorCode;
namespace pipc = weftline_protocol::ipc;
namespace clip = weftline_core::clipboard;
using weftline_clipboard::testing::FakeClipboard;

// Takes the place of the hub that carries messages to peers. A send by peer id is recorded in
// order and answered with the code set for that peer in answers, or kHubSent if there is none.
// Sends on a named session succeed without being recorded, so sent holds sends by peer id only.
class Road final : public clip::ClipboardHub {
 public:
  asio::awaitable<std::uint8_t> send(std::string peer, weftline_protocol::message::Message) override {
    // There is no co_await between taking the lock and co_return, so the mutex is never held
    // across a suspension.
    std::lock_guard lock(m);
    sent.push_back(peer);
    co_return answers.contains(peer) ? answers[peer] : clip::kHubSent;
  }
  asio::awaitable<std::uint8_t> send_on_session(std::uint64_t, std::uint32_t, weftline_protocol::message::Message,
                                                bool) override {
    co_return clip::kHubSent;
  }
  void close_session(std::uint64_t, std::uint32_t) override {}
  std::mutex m;
  std::vector<std::string> sent;
  std::map<std::string, std::uint8_t> answers;
};

// Both are valid peer ids of 32 characters; they are also the keys by which Road records and
// answers.
const std::string A(32, 'a'), B(32, 'b');

Value peers(std::vector<std::string> ids) {
  std::vector<Value> out;
  for (auto& id : ids) out.push_back(Value::text(std::move(id)));
  return Value::array(std::move(out));
}

class ClipApi : public EngineFixture {
 protected:
  // The fakes are set up before start(), because the engine is built from them. A null clipboard
  // leaves the options as options() made them, which is how the last test runs without a backend.
  // The ASSERT macros return from the function they stand in, so this helper has to return void.
  void start_with(std::shared_ptr<FakeClipboard> clipboard) {
    fakes->real_clipboard = true;
    fakes->clipboard_road = road;
    auto o = options();
    if (clipboard) o.clipboard = std::make_shared<clip::NativeBackend>(clipboard);
    auto started = start(std::move(o));
    ASSERT_TRUE(started) << started.error().message();
    clipboard_engine = engine->inner()->clipboard->handle();
    ASSERT_TRUE(clipboard_engine);
    session = engine->session();
  }
  // Agrees the IPC minor for the session; key 1 is the major, key 2 the minor and key 3 the
  // client's name. Call it after start_with(), which creates the session, and before methods that
  // need a minor above 0.
  void hello(std::uint64_t minor) {
    ASSERT_TRUE(call(0, {{1, Value::uint(1)}, {2, Value::uint(minor)}, {3, Value::text("test")}}));
  }
  ipc::DispatchOutcome call(std::uint16_t method, Entries params = {}) {
    return block_on(session->dispatch(method, std::move(params)));
  }
  // A trusted peer that takes and gives clipboard text.
  void trust(const std::string& peer) {
    // The 64 repeated digits make a 32-byte key blob, 0xaa for A and 0xbb for B, so the two peers
    // have different keys.
    sql("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at, clip_send, clip_receive) VALUES ('" +
        peer + "', x'" + std::string(64, peer[0] == 'a' ? 'a' : 'b') + "', 'p', 'trusted', 1, 1, 1)");
  }
  // Trust alone makes a peer known, not reachable. Only after this call does the clipboard engine
  // count the peer as connected, with limit as the largest text in bytes that it takes.
  void connect(std::uint64_t session_id, const std::string& peer, std::uint64_t limit) {
    weftline_protocol::caps::EffectiveLimits l;
    l.clipboard_limit = limit;
    l.clipboard = true;
    clipboard_engine->session_up(session_id, peer, l);
  }
  // Reads the clock under the core's own lock; the result stays 0 if the callback does not run.
  std::uint64_t hlc() const {
    std::uint64_t v = 0;
    clipboard_engine->inner()->lock.if_sound([&](clip::ClipboardCore& c) { v = c.hlc(); });
    return v;
  }
  // Calls method 42 and decodes its answer. A refusal or an empty answer is reported through
  // EXPECT and then decoded from an empty map, so the caller gets a result to look at and the test
  // goes on. Tests that expect a refusal use call(42) directly.
  pipc::ClipSendCurrentResult send_current(Entries params = {}) {
    auto r = call(42, std::move(params));
    EXPECT_TRUE(r) << (r ? "" : r.error().message.value_or(std::to_string(r.error().wire_code())));
    auto decoded = pipc::ClipSendCurrentResult::from_value(r && *r ? std::move(**r) : Value::map({}));
    EXPECT_TRUE(decoded);
    return decoded ? *decoded : pipc::ClipSendCurrentResult{};
  }

  std::shared_ptr<Road> road = std::make_shared<Road>();
  std::shared_ptr<FakeClipboard> fake = std::make_shared<FakeClipboard>();
  std::optional<clip::ClipboardEngine> clipboard_engine;
  std::shared_ptr<ipc::ClientSession> session;
};

TEST_F(ClipApi, SendChecksItsParametersAndTheSwitchBeforeAnyWork) {
  start_with(fake);
  hello(5);
  trust(A);
  // With a limit of 4, the 5-byte text "12345" below is too large for the only connected peer,
  // while "x" fits.
  connect(1, A, 4);
  EXPECT_TRUE(call(40, {{1, Value::text("")}}));  // an empty text is a text
  EXPECT_EQ(road->sent, std::vector<std::string>{A});
  struct Case {
    const char* what;
    Entries params;
    ApiError error;
  };
  std::vector<Case> cases;
  cases.push_back({"missing text", {}, ApiError::schema()});
  cases.push_back({"text not a text", {{1, Value::uint(1)}}, ApiError::schema()});
  cases.push_back({"empty peer list", {{1, Value::text("x")}, {2, Value::array({})}}, ApiError::schema()});
  cases.push_back({"short peer id", {{1, Value::text("x")}, {2, peers({"abc"})}}, ApiError::schema()});
  cases.push_back({"too large for everyone", {{1, Value::text("12345")}}, ApiError(ErrorCode::LimitExceeded)});
  // ApiError equality covers the message too, so each refusal must match in both code and text.
  for (auto& c : cases) {
    auto r = call(40, std::move(c.params));
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error(), c.error) << c.what;
  }
  // Only peers that are not connected: no result, nothing sent.
  EXPECT_TRUE(call(40, {{1, Value::text("x")}, {2, peers({B})}}));
  // The one entry is the empty text sent at the start: none of the refused calls, nor the call
  // that names the unconnected B, reached the road.
  EXPECT_EQ(road->sent.size(), 1u);

  // Sharing off: 303, and the clock stays where it was.
  const auto before = hlc();
  clipboard_engine->set_sync(false);
  auto off = call(40, {{1, Value::text("x")}});
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), ApiError(ErrorCode::PolicyDenied));
  // A clock stamp taken before the switch is checked would show here as a changed value.
  EXPECT_EQ(hlc(), before);
}

TEST_F(ClipApi, GetAnswersTheLatestReceivedItemByMinor) {
  start_with(fake);
  trust(A);
  hello(0);
  auto empty = call(41, {{1, Value::uint(7)}});  // minor 0 ignores key 1 of any type
  ASSERT_TRUE(empty && *empty);
  EXPECT_TRUE((*empty)->as_map()->empty());

  clip::ClipboardItem item{weftline_protocol::secret::SecretString(std::string_view("hi")), {},
                           std::uint64_t{1} << 20, clip::digest_of("hi")};
  item.id.fill(5);
  auto& in = *clipboard_engine->inner();
  // Hands the item to the receive step as if A had sent it, without a session or a message. The
  // outcome must be Accepted, or the reads below would find nothing.
  ASSERT_EQ(clip::receive_locked(in.lock, *in.runtime, nullptr, A, item, 100)->outcome, clip::ReceiveOutcome::Accepted);
  auto zero = call(41);
  ASSERT_TRUE(zero && *zero);
  std::set<std::uint64_t> keys;
  for (const auto& e : *(*zero)->as_map()) keys.insert(e.key);
  // At minor 0 the answer has these three keys and leaves out the item's id, which older clients
  // do not know.
  EXPECT_EQ(keys, (std::set<std::uint64_t>{1, 2, 3}));

  // A session agrees its minor only once, so minor 1 needs a new session. The received item
  // belongs to the engine and is still there.
  session = engine->session();
  hello(1);
  std::vector<std::uint8_t> id(16, 5), other(16, 6), short_id(15, 5);
  auto named = call(41, {{1, Value::bytes(id)}});
  ASSERT_TRUE(named && *named);
  // The same item now has four keys, the fourth being new with minor 1. Key 1 of the request names
  // the item by its 16-byte id: a different id is not found, and one of 15 bytes is a schema
  // error.
  EXPECT_EQ((*named)->as_map()->size(), 4u);
  auto mismatch = call(41, {{1, Value::bytes(other)}});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), ApiError::not_found());
  auto short_key = call(41, {{1, Value::bytes(short_id)}});
  ASSERT_FALSE(short_key);
  EXPECT_EQ(short_key.error(), ApiError::schema());
}

TEST_F(ClipApi, SendCurrentOutcomes) {
  start_with(fake);
  hello(5);
  trust(A);
  trust(B);
  using O = pipc::ClipSendOutcome;
  // Nothing on the clipboard; then the program's own private write.
  EXPECT_EQ(send_current().outcome, O::NothingToSend);
  // The engine remembers the text it wrote for pairing. When the same text later turns up as an
  // ordinary copy, it still counts as the program's own and is not sent, and no size is given.
  ASSERT_TRUE(block_on(clipboard_engine->write_private_for_pairing(
      weftline_protocol::secret::SecretString(std::string_view("pairing")), clip::PairingHandle{1})));
  fake->copy("pairing");  // the same text, now readable
  auto own = send_current();
  EXPECT_EQ(own.outcome, O::NothingToSend);
  EXPECT_FALSE(own.size);

  // No connected peer: sent, with empty lists.
  fake->copy("hello");
  auto alone = send_current();
  EXPECT_EQ(alone.outcome, O::Sent);
  // The size is the length of "hello" in bytes, given even though nobody received it.
  EXPECT_EQ(alone.size, 5u);
  EXPECT_TRUE(alone.sent_to->empty() && alone.not_sent_to->empty());

  // Too large for the only peer: outcome 2 with the peer.
  connect(1, A, 3);
  // The clipboard still holds "hello", and its 5 bytes are over A's limit of 3.
  auto big = send_current({{1, peers({A})}});
  EXPECT_EQ(big.outcome, O::TooLarge);
  ASSERT_EQ(big.not_sent_to->size(), 1u);
  EXPECT_EQ(big.not_sent_to->at(0).text, A);

  connect(2, B, 100);
  // Without a peer list the text goes to the connected peers. It is too large for A but fits B's
  // limit of 100, and one receiver is enough for the outcome Sent.
  auto both = send_current();
  EXPECT_EQ(both.outcome, O::Sent);
  ASSERT_EQ(both.sent_to->size(), 1u);
  EXPECT_EQ(both.sent_to->at(0).text, B);

  // An empty peer list is a schema error; sharing off is 303, with nothing sent.
  const auto sent_before = road->sent.size();
  auto bad = call(42, {{1, Value::array({})}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), ApiError::schema());
  clipboard_engine->set_sync(false);
  auto off = call(42);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error(), ApiError(ErrorCode::PolicyDenied));
  EXPECT_EQ(road->sent.size(), sent_before);
}

// A backend whose read reports only a size and no text, as for a text over the reading limit. The
// other methods do nothing, since the test only reads.
class OversizeClipboard final : public weftline_clipboard::Clipboard {
 public:
  weftline_clipboard::Capabilities capabilities() const override {
    return {true, true, true, weftline_clipboard::WatchMode::EventDriven, std::nullopt};
  }
  void start(std::shared_ptr<weftline_clipboard::ChangeSink>, bool) override {}
  void set_watching(bool) override {}
  weftline_clipboard::Classified read_text() override { return weftline_clipboard::Classified::oversize(2'000'000); }
  bool write_text(std::string_view) override { return false; }
  void clear_if_holds(weftline_clipboard::TextPredicate) override {}
  void stop() override {}
};

TEST_F(ClipApi, SendCurrentOfAnOversizeTextAndAnUnusableClipboard) {
  fakes->real_clipboard = true;
  fakes->clipboard_road = road;
  auto o = options();
  // start_with() takes only a FakeClipboard, so this test repeats its steps with its own backend.
  o.clipboard = std::make_shared<clip::NativeBackend>(std::make_shared<OversizeClipboard>());
  ASSERT_TRUE(start(std::move(o)));
  clipboard_engine = engine->inner()->clipboard->handle();
  session = engine->session();
  hello(5);
  auto r = send_current();
  EXPECT_EQ(r.outcome, pipc::ClipSendOutcome::TooLarge);
  // The size is the one the backend reported; no text was read that could be measured.
  EXPECT_EQ(r.size, 2'000'000u);
  EXPECT_TRUE(r.sent_to->empty() && r.not_sent_to->empty());

  // The backend-failed condition makes the clipboard unavailable.
  engine->inner()->conditions->set(engine::conditions::Condition::ClipboardBackendFailed, true);
  // The backend would still report an oversize text, so the change of outcome comes from the
  // condition alone, which is looked at first.
  EXPECT_EQ(send_current().outcome, pipc::ClipSendOutcome::Unavailable);
}

TEST_F(ClipApi, AStoredClockOfTheWrongTypeFailsTheStart) {
  // The row has to be there before start(), which loads the clock. A text in place of the number
  // ends the start with a state error instead of beginning again from zero.
  sql("INSERT INTO meta(key, value) VALUES ('clipboard_hlc', 'not a number')");
  fakes->real_clipboard = true;
  auto started = start(options());
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error().kind(), engine::EngineError::Kind::State);
}

TEST_F(ClipApi, WithoutABackendSendCurrentIsUnavailable) {
  start_with(nullptr);
  hello(5);
  auto r = send_current();
  EXPECT_EQ(r.outcome, pipc::ClipSendOutcome::Unavailable);
  EXPECT_FALSE(r.size);
}

}  // namespace
}  // namespace weftline_core::test
