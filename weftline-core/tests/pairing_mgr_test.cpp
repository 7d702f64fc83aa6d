// The pairing registry on its own: real invitations over a real state.db, events read back from
// a client's outbox as the wire carries them.
#include "weftline_core/engine/pairing_mgr.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "bus_support.hpp"
#include "db_support.hpp"
#include "session_support.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_core/engine/events.hpp"
#include "weftline_core/pairing/handshake.hpp"
#include "weftline_core/pairing/race.hpp"
#include "weftline_crypto/noise.hpp"

namespace weftline_core::test {
namespace {

namespace pm = engine::pairing_mgr;
namespace pipc = weftline_protocol::ipc;
using weftline_core::ipc::ApiError;
using pairing::PairingError;
using weftline_protocol::error::ErrorCode;

// The state table below builds its expected errors from these texts. Two of the refusals share the
// code PolicyDenied and differ in their text alone.
constexpr std::string_view kNoSas = "no SAS is waiting for a decision on this handle";
constexpr std::string_view kRejectToEnd = "the pairing is in progress; reject the SAS to end it";
constexpr std::string_view kDecided = "the SAS was decided already";

// Fills the whole handle with one number, so handles sort by that number and `bytes[0]` gives it
// back, which the listing test uses.
pm::HandleId id_of(std::uint8_t n) {
  pm::HandleId h{};
  h.fill(n);
  return h;
}

// Holds one real registry with a real database and event bus, but time comes from a virtual clock
// that moves when a test advances it. Work spawned on `rt` runs on its worker threads, beside the
// test's own thread.
class Registry : public ::testing::Test {
 protected:
  // The initialiser may use `dir` because `dir` is declared before `db`; swapping the two members
  // would open the database in a directory not yet constructed.
  Registry() : db(std::make_shared<db::dbq::SharedStateDb>(open_db(dir))) {
    client = bus->open_client();
    // Every subscription bit is set and a minor above 3 is agreed, so an empty outbox in a test
    // means nothing was published rather than something filtered out.
    client.subscription->set(0xFFFF'FFFF);
    (void)client.minor->agree(5);
  }

  // Builds an invitation that lives 180 s of virtual time from now. This expiry is separate from
  // the number the tests hand to `insert`, which is what the listing shows as `expires_at`.
  std::shared_ptr<pairing::Inviter> invitation() {
    pairing::InviterConfig cfg{.local_info = {},
                               .identity = std::make_shared<const weftline_crypto::identity::StaticKeypair>(keypair(3)),
                               .capability = pairing::Secret<16>(std::array<std::uint8_t, 16>{}),
                               .expiry = clock->now() + std::chrono::seconds(180),
                               .store = pairing::SqlitePairingStore(rt.blocking_executor(), db),
                               .clocks = pairing::LinkClocks{clock},
                               .link_limits = {},
                               .handshake_limits = {},
                               .exchange_limits = {},
                               .admission_limits = {}};
    return std::make_shared<pairing::Inviter>(std::move(cfg));
  }
  // A joiner's task that waits until it is aborted.
  weftline_async::TaskHandle<void> parked_join() {
    // The clock goes in as a parameter, not a capture: parameters are kept in the coroutine's
    // frame, while captures live in the lambda object, which is gone once this statement ends.
    return weftline_async::spawn(rt.executor(),
                                 [](std::shared_ptr<weftline_async::VirtualClock> c) -> boost::asio::awaitable<void> {
                                   // No test here advances the clock by more than 180 s, so the
                                   // hour does not run out and the task ends through an abort.
                                   co_await c->sleep_for(std::chrono::hours(1));
                                 }(clock));
  }
  template <class T>
  T block_on(boost::asio::awaitable<T> a) {
    // Runs the awaitable on the runtime's workers and holds the test thread until the result is
    // there.
    return weftline_async::block_on(rt.executor(), std::move(a));
  }
  pm::SasDetails details() { return {"123456", std::string(32, 'f'), "Laptop", 99}; }
  // Draining empties the outbox, so a call returns what was published since the call before. Tests
  // throw away one result to start from a clean slate before the step they measure.
  std::vector<pipc::IpcEvent> events() { return drain(*client.outbox); }
  std::vector<std::uint16_t> kinds() {
    std::vector<std::uint16_t> out;
    for (const auto& e : events()) out.push_back(e.kind());
    return out;
  }

  weftline_async::Runtime rt{{.workers = 2}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  TempDir dir;
  std::shared_ptr<db::dbq::SharedStateDb> db;
  std::shared_ptr<engine::events::EventBus> bus = std::make_shared<engine::events::EventBus>();
  engine::events::Client client;
  std::vector<pm::HandleId> withdrawn;
  // Declared last and so destroyed first, while the bus and the `withdrawn` vector its hook writes
  // to still exist.
  pm::PairingManager mgr{bus, [this](pm::HandleId h) { withdrawn.push_back(h); }};
};

// Drives a handle into `state` the way the pairing code does.
enum class Reach { Waiting, WaitingConsumed, Dialing, Bound, SasPending, SasDecided, Confirmed };

// Brings a fresh handle into each state twice, once to try confirm and once to try cancel, because
// a call that succeeds changes the state the other one would have met.
TEST_F(Registry, ConfirmAndCancelInEveryState) {
  struct Case {
    const char* name;
    Reach reach;
    bool inviter;
    std::optional<ApiError> confirm;  // none: succeeds
    std::optional<ApiError> cancel;
    bool cancel_ends;  // cancel publishes a pairing-done 205
  };
  const ApiError proto(ErrorCode::ProtocolViolation, std::string(kNoSas));
  const ApiError in_progress(ErrorCode::PolicyDenied, std::string(kRejectToEnd));
  const ApiError decided(ErrorCode::PolicyDenied, std::string(kDecided));
  // Confirm succeeds in one state, sas pending. Cancel succeeds there too but publishes no end: it
  // sends false through the decision channel, as a rejected SAS does. A decided SAS refuses cancel
  // with a different text depending on whether it was rejected or confirmed.
  const Case cases[] = {
      {"waiting", Reach::Waiting, true, proto, std::nullopt, true},
      {"waiting, consumed", Reach::WaitingConsumed, true, proto, in_progress, false},
      {"dialing", Reach::Dialing, false, proto, std::nullopt, true},
      {"bound", Reach::Bound, false, proto, in_progress, false},
      {"sas pending", Reach::SasPending, false, std::nullopt, std::nullopt, false},
      {"sas decided", Reach::SasDecided, false, proto, decided, false},
      {"confirmed", Reach::Confirmed, false, proto, in_progress, false},
  };
  std::uint8_t n = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const bool confirm_first : {true, false}) {
      const auto id = id_of(n++);
      // Set for the states that have shown a SAS; it keeps the receiving end open so that the
      // answer can be read back after the call.
      std::optional<weftline_async::OneshotReceiver<bool>> decision;
      std::shared_ptr<pairing::Inviter> inv;
      if (c.inviter) {
        inv = invitation();
        ASSERT_TRUE(mgr.insert(id, inv, pm::Role::Inviter, 1000));
        if (c.reach == Reach::WaitingConsumed) {
          // The capability is used up on the invitation itself, with no call on the manager. The
          // refusal of cancel therefore has to follow the invitation's own state.
          ASSERT_TRUE(inv->consume());
        }
      } else {
        ASSERT_TRUE(mgr.insert(id, parked_join(), pm::Role::Joiner, std::nullopt));
        if (c.reach != Reach::Dialing) {
          // Taking the gate is what moves a joiner from dialing to bound.
          ASSERT_TRUE(mgr.take_gate(id));
        }
        // This comparison leans on the order of `Reach`: SasPending, SasDecided and Confirmed must
        // stay its last three values, or a state would be set up without its SAS.
        if (c.reach >= Reach::SasPending) {
          auto [tx, rx] = weftline_async::make_oneshot<bool>();
          mgr.show_sas(id, details(), std::move(tx));
          decision.emplace(std::move(rx));
        }
        if (c.reach == Reach::SasDecided) {
          ASSERT_TRUE(mgr.confirm(id, false));
        }
        if (c.reach == Reach::Confirmed) {
          ASSERT_TRUE(mgr.confirm(id, true));
        }
      }
      (void)events();
      if (confirm_first) {
        auto r = mgr.confirm(id, true);
        // Turns success into an empty optional, so that one comparison covers both the accepted
        // and the refused rows of the table.
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.confirm);
        if (c.reach == Reach::SasPending) {
          EXPECT_EQ(block_on(decision->recv()), true);
          // Earlier handles were cleared at the end of their pass, so the last entry is the one
          // just confirmed.
          EXPECT_EQ(mgr.list().back().state, pipc::PairingState::Confirmed);
        }
      } else {
        auto r = mgr.cancel(id);
        EXPECT_EQ(r ? std::nullopt : std::optional(r.error()), c.cancel);
        const auto got = events();
        if (c.cancel_ends) {
          ASSERT_EQ(got.size(), 1u);
          const auto& done = std::get<pipc::events::PairingDone>(got[0].event);
          // 205 is also the code that `code_of` gives for a cancelled pairing, so a user's cancel
          // reads the same on the wire whichever path reports it.
          EXPECT_EQ(done.error_code, 205u);
          EXPECT_FALSE(done.relay_class);
          EXPECT_TRUE(mgr.list().empty() || mgr.list().back().handle.bytes != id);
          // The dialing case ends here too but has no invitation to look at.
          if (inv) {
            EXPECT_FALSE(inv->is_open());
          }
        } else {
          EXPECT_TRUE(got.empty());
        }
        if (c.reach == Reach::SasPending) {
          EXPECT_EQ(block_on(decision->recv()), false);
        }
      }
      // Without this the used-up invitation of one pass would still be registered, and the next
      // pass's insert of an inviter would be refused as a pairing in progress.
      mgr.cancel_all();
      (void)events();
    }
  }
}

// A bound join refuses both calls, which makes it the state to check that a refusal leaves no
// trace: the whole listing is compared before and after, and the outbox must stay empty.
TEST_F(Registry, UnknownHandlesAreNotFoundAndRefusalsChangeNothing) {
  EXPECT_EQ(mgr.confirm(id_of(9), true).error(), ApiError::not_found());
  EXPECT_EQ(mgr.cancel(id_of(9)).error(), ApiError::not_found());
  ASSERT_TRUE(mgr.insert(id_of(1), parked_join(), pm::Role::Joiner, std::nullopt));
  ASSERT_TRUE(mgr.take_gate(id_of(1)));
  const auto before = mgr.list();
  (void)events();
  EXPECT_FALSE(mgr.cancel(id_of(1)));
  EXPECT_FALSE(mgr.confirm(id_of(1), true));
  EXPECT_EQ(mgr.list(), before);
  EXPECT_TRUE(events().empty());
  mgr.cancel_all();
}

TEST_F(Registry, ListsInCreationOrderAndShowsFieldsByState) {
  // Handles whose bytes sort the other way round from their creation.
  for (std::uint8_t n : {std::uint8_t{9}, std::uint8_t{5}, std::uint8_t{7}, std::uint8_t{1}}) {
    ASSERT_TRUE(mgr.insert(id_of(n), parked_join(), pm::Role::Joiner, std::nullopt));
  }
  auto inv = invitation();
  ASSERT_TRUE(mgr.insert(id_of(3), inv, pm::Role::Inviter, 777));
  mgr.set_relay_class(id_of(3), 1);
  std::vector<std::uint8_t> order;
  // The first byte identifies the handle. Sorting by bytes would give 1, 3, 5, 7, 9 instead of the
  // creation order expected below.
  for (const auto& p : mgr.list()) order.push_back(p.handle.bytes[0]);
  EXPECT_EQ(order, (std::vector<std::uint8_t>{9, 5, 7, 1, 3}));
  const auto invite = mgr.list().back();
  // The listing gives back the 777 passed to `insert`, not a time worked out from the invitation's
  // own 180 s.
  EXPECT_EQ(invite.expires_at, 777u);
  EXPECT_EQ(invite.relay_class, pipc::PairRelayClass::Unreachable);
  EXPECT_EQ(mgr.relay_class(id_of(3)), 1);

  // SAS details show in sas and confirmed; the SAS text only in sas.
  ASSERT_TRUE(mgr.take_gate(id_of(9)));
  auto [tx, rx] = weftline_async::make_oneshot<bool>();
  mgr.show_sas(id_of(9), details(), std::move(tx));
  // Handle 9 was created first, so it stays at the front although four others follow and its own
  // state has changed.
  auto sas = mgr.list().front();
  EXPECT_EQ(sas.sas, "123456");
  EXPECT_EQ(sas.remote_name, "Laptop");
  EXPECT_EQ(sas.decision_deadline, 99u);
  // This joiner was inserted without an expiry; its decision deadline is a separate field.
  EXPECT_FALSE(sas.expires_at);
  ASSERT_TRUE(mgr.confirm(id_of(9), true));
  auto confirmed = mgr.list().front();
  EXPECT_FALSE(confirmed.sas);
  EXPECT_EQ(confirmed.remote_fingerprint, std::string(32, 'f'));
  mgr.cancel_all();
}

// Follows two questions that differ once the capability is used: `open_invite` still answers for a
// consumed invitation until its time is up, while `is_open_invitation` says no at once.
TEST_F(Registry, OpenInviteFollowsTheInvitationsLife) {
  auto inv = invitation();
  ASSERT_TRUE(mgr.insert(id_of(1), inv, pm::Role::Inviter, 1));
  EXPECT_TRUE(mgr.open_invite());
  EXPECT_TRUE(mgr.is_open_invitation(id_of(1)));
  ASSERT_TRUE(inv->consume());
  EXPECT_TRUE(mgr.open_invite());  // consumed still answers
  EXPECT_FALSE(mgr.is_open_invitation(id_of(1)));
  // Lands exactly on the expiry set by `invitation()`, so the check below also fixes the boundary:
  // at 180 s the invitation is already over.
  clock->advance(std::chrono::seconds(180));
  EXPECT_FALSE(mgr.open_invite());  // past the capability's life

  auto second = invitation();
  // Refused while the first one's capability is consumed; nothing changes.
  auto refused = mgr.insert(id_of(2), second, pm::Role::Inviter, 1);
  // The first invitation has expired by now, yet being consumed it still holds the place. It is
  // `finish` below that frees it, not the passing of time.
  EXPECT_EQ(refused.error(), ApiError(ErrorCode::PolicyDenied, "a pairing is in progress"));
  EXPECT_EQ(mgr.list().size(), 1u);
  mgr.finish(id_of(1), pm::PairingOutcome::failure(7));
  EXPECT_FALSE(mgr.open_invite());

  auto third = invitation();
  ASSERT_TRUE(mgr.insert(id_of(3), third, pm::Role::Inviter, 1));
  auto fourth = invitation();
  auto replaced = mgr.insert(id_of(4), fourth, pm::Role::Inviter, 1);
  ASSERT_TRUE(replaced);
  // An invitation nobody has used gives way to a new one, and `insert` returns its handle so the
  // caller knows which was replaced.
  EXPECT_EQ(*replaced, id_of(3));
  // Replacing does not remove the old entry, so it can still be cancelled; the newer invitation
  // must remain the open one afterwards.
  ASSERT_TRUE(mgr.cancel(id_of(3)));
  EXPECT_FALSE(mgr.is_open_invitation(id_of(3)));
  EXPECT_EQ(mgr.open_invite()->first, id_of(4));
  ASSERT_TRUE(mgr.cancel(id_of(4)));
  EXPECT_FALSE(mgr.open_invite());
  // Every ended invitation had its private clipboard write withdrawn.
  EXPECT_EQ(withdrawn, (std::vector<pm::HandleId>{id_of(1), id_of(3), id_of(4)}));
}

// The gate is where a join's claim and the user's cancel meet: whichever comes first decides, and
// the other is turned away.
TEST_F(Registry, TheGateBindsOnceAndNeverAfterCancel) {
  ASSERT_TRUE(mgr.insert(id_of(1), parked_join(), pm::Role::Joiner, std::nullopt));
  (void)events();
  EXPECT_TRUE(mgr.take_gate(id_of(1)));
  EXPECT_FALSE(mgr.take_gate(id_of(1)));
  // Two calls, one event: the refused second call publishes nothing.
  EXPECT_EQ(kinds(), (std::vector<std::uint16_t>{8}));
  ASSERT_TRUE(mgr.insert(id_of(2), parked_join(), pm::Role::Joiner, std::nullopt));
  ASSERT_TRUE(mgr.cancel(id_of(2)));
  // The race test below depends on this refusal to keep a cancelled join from being won by a late
  // answer.
  EXPECT_FALSE(mgr.take_gate(id_of(2)));
  auto inv = invitation();
  ASSERT_TRUE(mgr.insert(id_of(3), inv, pm::Role::Inviter, 1));
  EXPECT_FALSE(mgr.take_gate(id_of(3)));  // not a joiner
  mgr.cancel_all();
}

TEST_F(Registry, CancelAllClosesDecisionsAbortsJoinsAndPublishesNothing) {
  // The test keeps its own handle to the task so that it can join it after the registry has let
  // go.
  auto join = parked_join();
  ASSERT_TRUE(mgr.insert(id_of(1), join, pm::Role::Joiner, std::nullopt));
  ASSERT_TRUE(mgr.take_gate(id_of(1)));
  auto [tx, rx] = weftline_async::make_oneshot<bool>();
  mgr.show_sas(id_of(1), details(), std::move(tx));
  auto inv = invitation();
  ASSERT_TRUE(mgr.insert(id_of(2), inv, pm::Role::Inviter, 1));
  (void)events();
  // Unlike `cancel`, this ends a bound pairing with its SAS still undecided as well, and it does
  // so without telling clients or withdrawing clipboard writes.
  mgr.cancel_all();
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(mgr.list().empty());
  EXPECT_FALSE(block_on(rx.recv()));    // closed: a rejection
  EXPECT_FALSE(block_on(join.join()));  // aborted
  EXPECT_FALSE(inv->is_open());
  EXPECT_TRUE(withdrawn.empty());
}

TEST_F(Registry, EventsOfSasRelayClassAndFinish) {
  auto inv = invitation();
  ASSERT_TRUE(mgr.insert(id_of(1), inv, pm::Role::Inviter, 5));
  // A relay class change reaches clients of minor 3 or more only; an equal class nothing.
  auto old = bus->open_client();
  // The old client subscribes to everything as well, so its agreed minor is the one reason left
  // for it to receive nothing.
  old.subscription->set(0xFFFF'FFFF);
  (void)old.minor->agree(2);
  (void)events();
  mgr.set_relay_class(id_of(1), 3);
  mgr.set_relay_class(id_of(1), 3);
  EXPECT_EQ(kinds(), (std::vector<std::uint16_t>{8}));
  EXPECT_TRUE(drain(*old.outbox).empty());
  // show_sas before the progress hook ran: details kept, the state stays waiting.
  auto [tx, rx] = weftline_async::make_oneshot<bool>();
  // The handle is still waiting, so this covers the SAS arriving ahead of the progress step.
  mgr.show_sas(id_of(1), details(), std::move(tx));
  EXPECT_EQ(kinds(), (std::vector<std::uint16_t>{2}));
  EXPECT_EQ(mgr.list()[0].state, pipc::PairingState::Waiting);
  // After binding, a new class is stored but not shown.
  mgr.advance(id_of(1), pm::ProgressStep::Bound);
  mgr.advance(id_of(1), pm::ProgressStep::Bound);  // repeated: nothing
  EXPECT_EQ(kinds(), (std::vector<std::uint16_t>{8}));
  mgr.set_relay_class(id_of(1), 1);
  EXPECT_TRUE(events().empty());
  // The stored class 1 is not lost by being hidden here. It can still leave with the final event.
  EXPECT_FALSE(mgr.list()[0].relay_class);
  // The class goes out with 110 only; a second finish publishes nothing.
  mgr.finish(id_of(1), pm::PairingOutcome::failure(110, 1));
  mgr.finish(id_of(1), pm::PairingOutcome::failure(110, 1));
  auto got = events();
  // One event for two finishes: a client must not see the same pairing end twice.
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(std::get<pipc::events::PairingDone>(got[0].event).relay_class, pipc::PairRelayClass::Unreachable);
  // Finishing also closes the decision left open by `show_sas`, so a task waiting on it is
  // released.
  EXPECT_FALSE(block_on(rx.recv()));
  ASSERT_TRUE(mgr.insert(id_of(2), invitation(), pm::Role::Inviter, 5));
  (void)events();
  // The same class 1 as before but with code 205, so the class must be left out of the event.
  mgr.finish(id_of(2), pm::PairingOutcome::failure(205, 1));
  got = events();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_FALSE(std::get<pipc::events::PairingDone>(got[0].event).relay_class);
  // show_sas on a missing handle closes the decision at once.
  auto [tx2, rx2] = weftline_async::make_oneshot<bool>();
  mgr.show_sas(id_of(7), details(), std::move(tx2));
  // The sender was moved into the call. Were it kept for an unknown handle, this receive would
  // wait forever.
  EXPECT_FALSE(block_on(rx2.recv()));
  EXPECT_TRUE(events().empty());
}

// ---- a join's claim at its attempts' handshake deadline ----

// Polls `done` for up to 10 s of real time.
bool eventually(const std::function<bool()>& done) {
  // Polls real time because the workers make progress in real time, whatever the virtual clock
  // says: 1000 rounds of 10 ms give the 10 s.
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more look, for a condition that came true during the last sleep.
  return done();
}

// A direct attempt of the race without its QUIC dial and exchange: the real initiator handshake
// over an in-memory stream, its end mapped as a direct attempt maps it; `ended` counts the ends.
boost::asio::awaitable<pairing::race::End> handshake_only(weftline_transport::ByteStream stream, std::uint64_t number,
                                                          pairing::Identity own, weftline_protocol::uri::PairingUri link,
                                                          std::shared_ptr<pairing::race::ClaimRecord> claim,
                                                          std::shared_ptr<pairing::joiner::BindingGate> engine_gate,
                                                          pairing::SqlitePairingStore store, pairing::LinkClocks clocks,
                                                          std::shared_ptr<std::atomic<int>> ended) {
  // Joins the race's shared claim and the registry's gate under this attempt's number, which is
  // what ends up as the claim's winner.
  auto gate = std::make_shared<pairing::race::AttemptGate>(std::move(claim), std::move(engine_gate), number);
  const auto start = clocks.clock->now();
  auto shaking = pairing::initiate(stream, std::move(own), link, gate, std::move(store), start, clocks);
  auto shaken = co_await std::move(shaking);
  // Counted as soon as the handshake is over, whether it succeeded or not, so the test can wait
  // for an attempt's end without waiting for the whole race.
  ++*ended;
  if (shaken) co_return pairing::race::End::paired({"winner", "Desk", *shaken->remote_static}, std::nullopt);
  // An unanswered handshake becomes a plain failed end, while other errors are carried along in
  // theirs.
  if (shaken.error().kind() == PairingError::Kind::NoAuthenticatedAnswer) co_return pairing::race::End::failed();
  co_return pairing::race::End::fail_with(std::move(shaken.error()));
}

// The inviter's answer to the stream-kind byte and message 1 waiting in `from`: message 2 under
// `inviter`'s key, as one frame.
std::vector<std::uint8_t> message_two(Pipe& from, const weftline_crypto::identity::StaticKeypair& inviter) {
  std::vector<std::uint8_t> m1;
  {
    // The attempt writes to this pipe from a worker thread, so reading and clearing happen under
    // the pipe's lock.
    std::lock_guard held(from.mutex);
    // Skips three bytes: the stream-kind byte and the two-byte frame length. Of the 35 bytes an
    // attempt sends first, 32 are left, the ephemeral key that opens an XX handshake.
    for (std::size_t i = 3; i < from.bytes.size(); ++i) m1.push_back(std::to_integer<std::uint8_t>(from.bytes[i]));
    from.bytes.clear();
  }
  namespace noise = weftline_crypto::noise;
  // The false makes this side the responder, which is why it reads message 1 before it writes
  // message 2.
  auto hs = noise::Handshake::create(noise::pattern_xx, false, inviter.private_key().bytes(), std::nullopt).value();
  EXPECT_TRUE(hs.read_message(m1));
  auto m2 = hs.write_message(weftline_protocol::message::XxPayload::encode({})).value();
  // The length goes out in two bytes, high byte first: a message of 300 bytes starts with 1 and
  // 44.
  std::vector<std::uint8_t> frame{static_cast<std::uint8_t>(m2.size() >> 8), static_cast<std::uint8_t>(m2.size())};
  frame.insert(frame.end(), m2.begin(), m2.end());
  return frame;
}

// Puts `bytes` into `to`; `wake` false leaves them there with their reader not yet woken, as
// bytes that have just arrived.
void deliver(Pipe& to, const std::vector<std::uint8_t>& bytes, bool wake) {
  {
    std::lock_guard held(to.mutex);
    for (auto b : bytes) to.bytes.push_back(std::byte{b});
  }
  // Signalled after the lock is released, so the woken reader does not run straight into it.
  if (wake) to.readable.notify_one();
}

// Two direct attempts: the first one's message 2 arrives exactly at its handshake deadline,
// while the second still waits for its own. The late answer claims nothing, so the join stays
// dialing: the second attempt can still win it, or the user can still cancel it.
TEST_F(Registry, AMessageTwoAtTheHandshakeDeadlineLeavesTheJoinOpen) {
  namespace race = pairing::race;
  const auto inviter = keypair(3);
  const auto joiner = std::make_shared<const weftline_crypto::identity::StaticKeypair>(keypair(5));
  // The addresses just give the race two candidates to start; the starter below ignores them and
  // picks its in-memory stream by index.
  const std::vector<race::Address> candidates = {{boost::asio::ip::make_address("10.0.0.1"), 1},
                                                 {boost::asio::ip::make_address("10.0.0.2"), 1}};
  std::uint8_t round = 0;
  for (const bool cancel : {false, true}) {
    SCOPED_TRACE(cancel ? "the user cancels" : "the second attempt answers");
    const auto id = id_of(++round);
    ASSERT_TRUE(mgr.insert(id, parked_join(), pm::Role::Joiner, std::nullopt));
    auto link = std::make_shared<weftline_protocol::uri::PairingUri>();
    link->pk = inviter.public_key();
    // Both rounds share one database, so a repeated code could be taken for one already used.
    link->cap.mutable_bytes()[0] = round;  // a code of its own
    auto pairs = std::make_shared<std::array<StreamPair, 2>>();
    auto claim = std::make_shared<race::ClaimRecord>();
    auto ended = std::make_shared<std::atomic<int>>(0);
    // The registry is the fixture's; the gate only borrows it.
    auto engine_gate = std::make_shared<pm::EngineGate>(
        id, std::shared_ptr<pm::PairingManager>(std::shared_ptr<void>(), &mgr), clock->now(), clock);
    race::Starters starters;
    // Captures shared pointers by value, so the streams, the claim and the counter live as long as
    // the race may still start attempts.
    starters.direct = [=, this](std::uint64_t n, std::size_t i, race::Address) {
      return handshake_only((*pairs)[i].a(), n, joiner, link->clone(), claim, engine_gate,
                            pairing::SqlitePairingStore(rt.blocking_executor(), db), pairing::LinkClocks{clock}, ended);
    };
    auto racing = weftline_async::spawn(
        rt.executor(), race::run(candidates, starters, claim, std::make_shared<std::atomic<std::uint32_t>>(0), clock));
    // The first attempt starts at 0 ms and has sent message 1; the second at 250 ms.
    const auto written = [&](std::size_t i) {
      std::lock_guard held((*pairs)[i].ab->mutex);
      return (*pairs)[i].ab->written;
    };
    // 35 bytes are the stream-kind byte, two length bytes and the 32 bytes of message 1.
    const auto sent_one = [&](std::size_t i) { return eventually([&] { return written(i) == 35; }); };
    ASSERT_TRUE(sent_one(0));  // so its deadline and the race's next start are armed
    clock->advance(std::chrono::milliseconds(250));
    ASSERT_TRUE(sent_one(1));

    // The first attempt reads message 2's length; the message itself has just arrived (its
    // read not yet woken) when the handshake's deadline passes.
    auto& late = *(*pairs)[0].ba;
    const auto m2 = message_two(*(*pairs)[0].ab, inviter);
    // The length goes alone and with a wake-up, so that the attempt reads it and settles down to
    // wait for the message body.
    deliver(late, {m2.begin(), m2.begin() + 2}, true);
    // An empty pipe proves the length was taken. Sending the rest sooner could let a single read
    // find the whole frame, and the deadline would no longer fall between the two parts.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard held(late.mutex);
      return late.bytes.empty();
    }));
    deliver(late, {m2.begin() + 2, m2.end()}, false);
    // 250 + 14,750 ms brings the clock to 15,000 ms, the first attempt's deadline. The second
    // began at 250 ms, so it has 250 ms left, and the clock does not move again in this round.
    clock->advance(std::chrono::milliseconds(14'750));
    ASSERT_TRUE(eventually([&] { return *ended == 1; }));
    // That something does not happen cannot be polled for, so this waits a fixed real time.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a late claim would come by now
    {
      std::lock_guard held(claim->mutex);
      EXPECT_FALSE(claim->claimed);
    }
    EXPECT_EQ(mgr.list().at(0).state, pipc::PairingState::Dialing);
    EXPECT_EQ(written(0), 35u);  // no message 3

    if (cancel) {
      // Succeeds because the join is still dialing; had the late answer bound it, cancel would be
      // refused.
      ASSERT_TRUE(mgr.cancel(id));
    }
    // The second attempt's answer, within its own deadline.
    deliver(*(*pairs)[1].ba, message_two(*(*pairs)[1].ab, inviter), true);
    const bool finished = eventually([&] { return racing.is_finished(); });
    // Stops the task before the assertion can leave the test, since its gate merely borrows the
    // fixture's registry.
    if (!finished) racing.abort();
    ASSERT_TRUE(finished) << "the race still waits";
    auto result = block_on(racing.join()).value();
    if (cancel) {
      // The cancelled handle's gate refuses the claim: nothing is claimed and nobody answered.
      EXPECT_EQ(result.outcome.error().kind(), PairingError::Kind::NoAuthenticatedAnswer);
      std::lock_guard held(claim->mutex);
      EXPECT_FALSE(claim->claimed);
    } else {
      ASSERT_TRUE(result.outcome) << result.outcome.error().message();
      EXPECT_EQ(result.outcome->first.peer_id, "winner");
      // The winning claim passed through the engine gate, which moved the registry's entry from
      // dialing to bound.
      EXPECT_EQ(mgr.list().at(0).state, pipc::PairingState::Bound);
      std::lock_guard held(claim->mutex);
      // Attempts are numbered from 0, so 1 is the second one.
      EXPECT_EQ(claim->winner, 1u);
    }
    // The next round reads its handle at index 0, which needs an empty registry.
    mgr.cancel_all();
  }
}

TEST(PairingCodes, EveryErrorKindMapsToItsWireCode) {
  using K = PairingError::Kind;
  // A peer's code is passed on when it is one like 112, but 60'000 becomes the general 7. The
  // three ways a SAS can be rejected share 114, so the code does not tell who refused.
  const std::pair<PairingError, std::uint32_t> cases[] = {
      {PairingError::no_authenticated_answer(), 110},
      {PairingError::code_already_used(), 111},
      {PairingError::interrupted(), 7},
      {PairingError::timed_out(), 7},
      {PairingError::peer_ended(112), 112},
      {PairingError::peer_ended(60'000), 7},
      {PairingError::aborted(ErrorCode::SasRejected), 114},
      {PairingError::sas_rejected_locally(), 114},
      {PairingError::sas_rejected_by_peer(), 114},
      {PairingError::capability_consumed(), 111},
      {PairingError::capability_expired(), 110},
      {PairingError::cancelled(), 205},
      {PairingError::too_many_sessions(), 303},
      {PairingError::too_many_invalid_proofs(), 303},
      {PairingError::state(db::StateError::io_other("disk")), 302},
  };
  std::set<K> seen;
  for (const auto& [error, code] : cases) {
    EXPECT_EQ(pm::code_of(error), code) << error.message();
    seen.insert(error.kind());
  }
  // Fifteen rows give fourteen kinds, because the two `peer_ended` rows share one.
  EXPECT_EQ(seen.size(), 14u);
}

TEST(PairingSlotTtl, FollowsTheTimeLeft) {
  using namespace std::chrono_literals;
  // Part seconds round up, 29.4 s to 30, so the slot does not end before the invitation.
  EXPECT_EQ(pm::slot_ttl(29'400ms, 180), 30u);
  // The second argument is the upper limit: 200 s left is cut to 180.
  EXPECT_EQ(pm::slot_ttl(200s, 180), 180u);
  EXPECT_EQ(pm::slot_ttl(300ms, 180), 1u);
  // Time already past still gives 1, the lowest value, rather than zero or a negative number
  // wrapped into a huge unsigned one.
  EXPECT_EQ(pm::slot_ttl(-5s, 180), 1u);
}

}  // namespace
}  // namespace weftline_core::test
