// The engine pumps fed through the services' own channels, over a real state.db, and peer
// publication and the discovery refresh they start.
#include "bus_support.hpp"
#include "engine_support.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_core/engine/pump.hpp"
#include "weftline_log/log.hpp"

namespace weftline_core::test {
namespace {

namespace pipc = weftline_protocol::ipc;
namespace msg = weftline_protocol::message;
using engine::conditions::Condition;
using weftline_protocol::cbor::Value;

seams::event::SessionUp up(std::string peer, std::uint64_t session, bool relayed) {
  seams::event::SessionUp e;
  e.peer = std::move(peer);
  e.session = session;
  e.relayed = relayed;
  return e;
}

// In the hand-over table below, a true other_live is what adds the hub resync.
seams::event::SessionDown down(std::string peer, std::uint64_t session, bool other_live) {
  seams::event::SessionDown e;
  e.peer = std::move(peer);
  e.session = session;
  e.other_live = other_live;
  return e;
}

// Polls about every millisecond for at least 20 s before giving up. The predicate runs many times,
// so one that uses up what it looks at, such as a wake-up or a drained queue, must return true or
// store the result the moment it finds something.
template <class F>
bool eventually(F pred) {
  for (int i = 0; i < 20000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return false;
}

// Runs an engine on fake services with two stored peers. Tests push events into the services'
// channels and then look at the fakes' shared log, the dialers' wake-ups, the conditions or a
// subscribed client's outbox. The pumps work on their own, so a test first waits for a sign that
// an event was handled before it checks that something did not happen.
class EnginePumps : public EngineFixture {
 protected:
  void SetUp() override {
    weftline_log::set_filter(*weftline_log::Filter::parse("debug"));
    add_peer('a');
    add_peer('b');
    // Peer b gets no secret on purpose: the tests that expect one peer in the discovery table
    // count on a being the only one.
    set_secret('a');
    auto o = options();
    o.discovery = engine::DiscoveryMode::System;
    ASSERT_TRUE(start(std::move(o)));
    inner = engine->inner();
  }
  // Puts the global filter back, since SetUp turned on debug for the whole process.
  void TearDown() override { weftline_log::set_filter(weftline_log::Filter::info()); }

  // A failed ASSERT in a helper returns from the helper alone, so the test itself goes on after
  // it.
  void hub(seams::AppEvent ev) { ASSERT_TRUE(fakes->hub_events->try_send(std::move(ev))); }
  // A later event through the same pump: once it is handled, everything before it was.
  void settle_hub() {
    // The number grows with each call, so the wait cannot be met by a marker left in the log by an
    // earlier one.
    const auto marker = "zz" + std::to_string(++settled);
    hub(up(marker, 99, false));
    // The transfers come after the clipboard in the hand-over, so their line shows that the marker
    // has passed both.
    ASSERT_TRUE(fakes->log->wait_for("transfers up " + marker));
  }
  int settled = 0;
  // Asking uses up the pending wake-up. Tests therefore call this once and drop the answer to
  // clear an old wake-up, and a second call without a new event gives false. A peer without a
  // dialer makes at() throw.
  bool woken(char peer) {
    std::lock_guard l(inner->dialers_mutex);
    return inner->dialers.at(peer_id(peer)).wake->try_notified();
  }
  std::shared_ptr<weftline_core::ipc::Outbox> subscriber(std::uint16_t minor, std::vector<std::uint64_t> kinds) {
    auto c = inner->events->open_client();
    c.minor->agree(minor);
    std::uint32_t mask = 0;
    // Bit k stands for event kind k, so kinds 7, 11 and 12 give 128 + 2048 + 4096 = 6272. Kinds
    // must stay below 32.
    for (auto k : kinds) mask |= 1u << k;
    c.subscription->set(mask);
    // The fixture keeps the client, so the subscription does not end when this helper returns.
    clients.push_back(c);
    return c.outbox;
  }
  std::vector<std::string> after(const std::string& first) {
    auto lines = fakes->log->lines();
    auto it = std::find(lines.begin(), lines.end(), first);
    return it == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(it, lines.end());
  }

  std::shared_ptr<engine::Inner> inner;
  std::vector<engine::events::Client> clients;
};

// The rows run against one engine, one after another, so the link state left at the end comes from
// all of them together.
TEST_F(EnginePumps, HubEventsReactThenHandOverInOrder) {
  const auto a = peer_id('a');
  struct Case {
    const char* what;
    std::function<seams::AppEvent()> event;
    std::vector<std::string> handed;  // log lines from the first hand-over on, before the settling event
  };
  const std::vector<Case> cases{
      {"up", [&] { return up(a, 1, true); }, {"clipboard up " + a, "transfers up " + a}},
      {"down without resync", [&] { return down(a, 1, false); }, {"clipboard down " + a, "transfers down " + a}},
      {"down with resync",
       [&] { return down(a, 2, true); },
       {"clipboard down " + a, "transfers down " + a, "hub resync " + a}},
      {"clipboard item",
       [&] {
         return seams::event::Inbound{a, msg::Message(msg::ClipboardItem{})};
       },
       {"clipboard message " + a}},
      {"other message",
       [&] {
         return seams::event::Inbound{a, msg::Message(msg::TransferCancel{})};
       },
       {"transfers message " + a}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Emptied before each event, so what is left after settling belongs to this row.
    fakes->log->clear();
    hub(c.event());
    settle_hub();
    auto lines = fakes->log->lines();
    // Takes out the settling marker's own lines and the discovery lines, which are not part of the
    // hand-over order being checked.
    lines.erase(std::remove_if(lines.begin(), lines.end(),
                               [](const std::string& l) {
                                 return l.find(" up zz") != std::string::npos || l.starts_with("discovery");
                               }),
                lines.end());
    // The whole list is compared, so a message that also reached the wrong service would fail here
    // too.
    EXPECT_EQ(lines, c.handed);
  }
  // Session 1 came up and went down again, and the two messages after that do not bring the link
  // back.
  EXPECT_EQ(inner->sessions.state(a), pipc::LinkState::Offline);
  // A relayed session gives Relay; the same event with relayed false gives Direct, as the
  // publishing test below shows.
  hub(up(a, 3, true));
  settle_hub();
  EXPECT_EQ(inner->sessions.state(a), pipc::LinkState::Relay);
}

// Data chunks that queued behind a hand-over go to the transfers together, at most a batch at a
// time, and any other event keeps its place between them.
TEST_F(EnginePumps, WaitingDataChunksGoTogetherAndOtherEventsKeepTheirPlace) {
  const auto a = peer_id('a');
  // Must be in place before the first event, since that event is meant to get stuck in the
  // transfers' hand-over.
  fakes->transfer_gate = std::make_shared<weftline_async::Notify>();
  const auto chunk = [&] { return seams::event::Inbound{a, msg::Message(msg::TransferData{0, {1}})}; };
  hub(up("gate", 98, false));
  // The fake logs this line before it waits at the gate, so from here on the pump is known to be
  // held and new events can only queue up.
  ASSERT_TRUE(fakes->log->wait_for("transfers up gate"));
  fakes->log->clear();
  for (int i = 0; i < 3; ++i) hub(chunk());
  hub(seams::event::Inbound{a, msg::Message(msg::TransferCancel{})});
  // Two more than a batch holds, so the run has to split into one full batch and a rest of 2.
  for (std::size_t i = 0; i < engine::pump::kChunkBatch + 2; ++i) hub(chunk());
  // One notification is enough: the hand-overs after the first are not held again.
  fakes->transfer_gate->notify_one();
  settle_hub();
  auto lines = fakes->log->lines();
  std::erase_if(lines, [](const std::string& l) { return !l.starts_with("transfers") || l.find(" zz") != std::string::npos; });
  // The first three chunks stop at the cancel although the batch has room, because joining them
  // with later chunks would move data past another event. Expecting them in one batch needs
  // kChunkBatch to be at least 3.
  const std::vector<std::string> handed{"transfers chunks 3 " + a, "transfers message " + a,
                                        "transfers chunks " + std::to_string(engine::pump::kChunkBatch) + " " + a,
                                        "transfers chunks 2 " + a};
  EXPECT_EQ(lines, handed);
}

TEST_F(EnginePumps, HubEventLogTextsAndWakeUps) {
  weftline_log::CaptureSink capture;
  const auto a = peer_id('a');
  (void)woken('a');
  // A failed attempt wakes the dialer, a session coming up does not, and a session going down
  // does. Each step settles first, so the check for no wake-up is not merely too early.
  hub(seams::event::AttemptFailed{a, seams::EndCause::refused(3)});
  settle_hub();
  EXPECT_TRUE(woken('a'));
  hub(up(a, 1, false));
  settle_hub();
  EXPECT_FALSE(woken('a'));
  hub(down(a, 1, false));
  settle_hub();
  EXPECT_TRUE(woken('a'));
  // These six go in together and are settled once; the order of their log lines is checked at the
  // end.
  hub(seams::event::PeerError{a, 7});
  hub(seams::event::Warning{{seams::SessionWarning::Kind::ClockSkew, 1, 2}, a});
  hub(seams::event::Warning{{seams::SessionWarning::Kind::PossibleDowngrade, 0, 0}, a});
  hub(seams::event::UnknownInitiator{});
  hub(seams::event::RelayHostMismatch{a});
  hub(seams::event::RefusedByPeer{a});
  settle_hub();
  EXPECT_TRUE(woken('a'));
  EXPECT_TRUE(fakes->log->wait_for("discovery peers 1"));  // the refresh after a refusal
  std::vector<std::string> seen;
  // Debug is on for every target, so records from elsewhere in the engine have to be left out.
  for (auto& r : capture.records())
    if (r.target == "weftline_core::engine::pump")
      seen.push_back(std::string(weftline_log::level_name(r.level)) + " " + r.message);
  // The list is exact and in the order sent. It also shows that the sessions going up and down
  // above add no lines of the pump's own.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "DEBUG connection attempt ended: Refused",
                      "DEBUG peer reported error 7",
                      "WARN session warning: ClockSkew { peer_ms: 1, local_ms: 2 }",
                      "WARN session warning: PossibleDowngrade",
                      "DEBUG refused an unknown initiator",
                      "WARN a peer supplied a relay with a different host",
                      "WARN a peer refused this device; it must be paired again",
                  }));
}

TEST_F(EnginePumps, SessionChangesPublishThePeer) {
  auto outbox = subscriber(5, {1});
  hub(up(peer_id('a'), 1, false));
  // Publication runs behind the event, so the test waits for bytes in the outbox before draining
  // it.
  ASSERT_TRUE(eventually([&] { return outbox->queued_bytes() > 0; }));
  auto events = drain(*outbox);
  ASSERT_EQ(events.size(), 1u);
  const auto& info = std::get<pipc::events::Peer>(events[0].event).peer;
  EXPECT_EQ(info.peer_id.text, peer_id('a'));
  EXPECT_EQ(info.link, pipc::LinkState::Direct);
}

// Every transfer event wakes the reconcile. This device's own 302 raises the storage alarm, a
// 302 the peer reported does not, and received data stored here clears it.
TEST_F(EnginePumps, TransferEventsRaiseStorageFailureOnlyForThisDevices302AndWakeReconcile) {
  namespace event = transfer::model::event;
  struct Case {
    const char* what;
    seams::TransferEvent ev;
    bool alarm;  // afterwards
  };
  const auto a = peer_id('a');
  // The alarm column gives the state after the row, not what the row does, so the order matters.
  // The change and the delivery expect true only because the 302 before them is still standing,
  // and stored data then clears it.
  const std::vector<Case> cases = {
      {"303 here", event::Failed{a, {}, 303}, false},
      {"302 from the peer", event::Failed{a, {}, 302, true}, false},
      {"302 here", event::Failed{a, {}, 302}, true},
      {"a change", event::Changed{a, {}}, true},
      {"a file delivered to the peer", event::Delivered{a, {}}, true},
      {"received data stored", event::Stored{a, {}}, false},
      {"302 here again", event::Failed{a, {}, 302}, true},
      {"a file received", event::Received{a, "/f", {}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)inner->reconcile_wake.try_notified();
    ASSERT_TRUE(fakes->transfer_events->try_send(c.ev));
    // The alarm is read straight after the wake-up with no further wait, so the pump has to update
    // the condition before it wakes the reconcile.
    EXPECT_TRUE(eventually([&] { return inner->reconcile_wake.try_notified(); }));
    EXPECT_EQ(inner->conditions->is_active(Condition::StorageFailure), c.alarm);
  }
}

TEST_F(EnginePumps, ClipboardEvents) {
  auto outbox = subscriber(5, {7, 11, 12});
  auto send = [&](seams::ClipboardEvent ev) { ASSERT_TRUE(fakes->clipboard_events->try_send(std::move(ev))); };
  // Raised by hand so that the received item below has an alarm to clear.
  inner->conditions->set(Condition::StorageFailure, true);
  // A drop for policy reasons adds no event to the expected list, while the later drop for storage
  // raises the alarm.
  send(seams::clipboard_event::Dropped{seams::DropReason::Policy, peer_id('a')});
  send(seams::clipboard_event::Received{true, 5, {9}, -4, peer_id('a')});
  send(seams::clipboard_event::Dropped{seams::DropReason::Storage, peer_id('a')});
  send(seams::clipboard_event::Sent{5, {peer_id('a')}, {peer_id('b')}});
  // Sent last, so once its condition is active the pump has worked through the earlier events.
  send(seams::clipboard_event::BackendStatus{true});
  ASSERT_TRUE(eventually([&] { return inner->conditions->is_active(Condition::ClipboardBackendFailed); }));
  auto events = drain(*outbox);
  // The variant index starts at 0 and the subscription's kinds at 1, so the two are brought in
  // line here.
  std::vector<std::size_t> kinds;
  for (auto& e : events) kinds.push_back(e.event.index() + 1);
  // the test's raise; then cleared, received, raised again, sent, backend failed
  EXPECT_EQ(kinds, (std::vector<std::size_t>{11, 11, 7, 11, 12, 11}));
  // Removes the test's own raise. After this, index 0 is the clearing, 1 the received item, 2 the
  // second raise and 3 the sent item.
  events.erase(events.begin());
  const auto& received = std::get<pipc::events::ClipboardReceived>(events[1].event);
  // The item came with the time -4, which cannot be sent as an unsigned value and becomes 0.
  EXPECT_EQ(received.received_at, 0u);
  EXPECT_EQ(received.item_id->bytes[0], 9);
  EXPECT_EQ(std::get<pipc::events::ConditionChanged>(events[0].event).active, false);
  EXPECT_EQ(std::get<pipc::events::ConditionChanged>(events[2].event).active, true);
  EXPECT_EQ(std::get<pipc::events::ClipboardSent>(events[3].event).not_sent_to.at(0).text, peer_id('b'));
}

TEST_F(EnginePumps, StoreNotes) {
  auto outbox = subscriber(5, {1});
  (void)woken('a');
  inner->stores->note(db::dbq::stores::NoteKind::Relay, peer_id('a'));
  EXPECT_TRUE(fakes->log->wait_for("relay wake"));
  EXPECT_TRUE(woken('a'));  // the peer's relay may be its first way in
  // Peer b still has no stored secret, so the refreshed table holds a alone and the count stays 1.
  inner->stores->note(db::dbq::stores::NoteKind::DiscoverySecret, peer_id('b'));
  EXPECT_TRUE(fakes->log->wait_for("discovery peers 1"));
  ASSERT_TRUE(eventually([&] { return outbox->queued_bytes() > 0; }));
  const auto peer_of = [](const pipc::IpcEvent& e) { return std::get<pipc::events::Peer>(e.event).peer.peer_id.text; };
  auto first = drain(*outbox);
  // One event, for b, shows that the relay note for a woke things but published nothing.
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(peer_of(first[0]), peer_id('b'));
  // Drained before the next note, so a late drain cannot take both at once.
  inner->stores->note(db::dbq::stores::NoteKind::NeedsRepair, peer_id('a'));
  std::vector<pipc::IpcEvent> next;
  // The predicate drains the outbox itself and keeps what it took, so events found in the
  // successful pass are still there to check.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : drain(*outbox)) next.push_back(std::move(e));
    return !next.empty();
  }));
  ASSERT_EQ(next.size(), 1u);
  EXPECT_EQ(peer_of(next[0]), peer_id('a'));
}

TEST_F(EnginePumps, MdnsResultsReplaceAddressesBeforeWaking) {
  // Counts the mDNS rows of peer a alone, so addresses from another source or peer cannot hide a
  // missed replacement.
  const auto count_mdns = [&] {
    return local->db
        ->with_db([](db::StateDb& d) -> db::StateResult<std::int64_t> {
          return query_int(d.connection(), "SELECT count(*) FROM peer_addresses WHERE source = 'mdns' AND peer_id = '" +
                                               peer_id('a') + "'");
        })
        .value();
  };
  const auto ep = [](const char* ip, std::uint16_t port) {
    return asio::ip::udp::endpoint(asio::ip::make_address(ip), port);
  };
  (void)woken('a');
  ASSERT_TRUE(fakes->discovery_events->try_send(
      seams::discovery_event::Seen{peer_id('a'), {ep("192.168.1.5", 47017), ep("fe80::1", 47017)}}));
  // The wake-up is the sign to look: the rows are counted right after it, so they must be written
  // before the dialer is woken, or it would dial old addresses.
  ASSERT_TRUE(eventually([&] { return woken('a'); }));
  EXPECT_EQ(count_mdns(), 2);
  ASSERT_TRUE(fakes->discovery_events->try_send(seams::discovery_event::Seen{peer_id('a'), {ep("192.168.1.6", 1)}}));
  ASSERT_TRUE(eventually([&] { return woken('a'); }));
  // The new sighting replaces the earlier two addresses; adding to them would give 3.
  EXPECT_EQ(count_mdns(), 1);
  ASSERT_TRUE(fakes->discovery_events->try_send(seams::discovery_event::Gone{peer_id('a')}));
  ASSERT_TRUE(eventually([&] { return count_mdns() == 0; }));
  // Losing the addresses gives the dialer nothing new to try, so it is left asleep.
  EXPECT_FALSE(woken('a'));
  // A failed write wakes nothing; the pump carries on.
  sql("ALTER TABLE peer_addresses RENAME TO gone");
  ASSERT_TRUE(fakes->discovery_events->try_send(seams::discovery_event::Seen{peer_id('a'), {ep("10.0.0.1", 2)}}));
  // Waits until the write has failed; putting the table back sooner could let it succeed.
  ASSERT_TRUE(eventually([&] { return inner->conditions->is_active(Condition::StorageFailure); }));
  sql("ALTER TABLE gone RENAME TO peer_addresses");
  // Peer b's event follows the failed one through the same channel, so once b is woken the missing
  // wake-up for a is final.
  ASSERT_TRUE(fakes->discovery_events->try_send(seams::discovery_event::Seen{peer_id('b'), {ep("10.0.0.2", 2)}}));
  ASSERT_TRUE(eventually([&] { return woken('b'); }));
  EXPECT_FALSE(woken('a'));
}

// The peer events a client at each minor receives.
class Publication : public EnginePumps {
 protected:
  // Draining empties the outboxes, so each call counts just the events since the call before, in
  // the order the clients were opened.
  std::vector<std::size_t> counts(std::vector<std::shared_ptr<weftline_core::ipc::Outbox>>& outs) {
    std::vector<std::size_t> n;
    for (auto& o : outs) n.push_back(drain(*o).size());
    return n;
  }
  // Runs the publication to its end, so the counts can be read at once without polling.
  void publish(char id) { block_on(engine::Inner::publish_peer(inner, peer_id(id))); }
};

TEST_F(Publication, UnknownUnchangedAndPlatformOnlyChanges) {
  std::vector<std::shared_ptr<weftline_core::ipc::Outbox>> outs;
  // The columns of the counts below follow these minors: 0, 1, 3 and 4.
  for (std::uint16_t m : std::initializer_list<std::uint16_t>{0, 1, 3, 4}) outs.push_back(subscriber(m, {1}));
  publish('x');
  EXPECT_EQ(counts(outs), (std::vector<std::size_t>{0, 0, 0, 0}));
  // A peer that is not stored must leave no entry behind in the record of published peers.
  EXPECT_TRUE(inner->published.empty());
  sql("UPDATE peers SET platform = 0 WHERE peer_id = '" + peer_id('a') + "'");
  publish('a');
  publish('a');
  // Publishing an unchanged peer again still sends it, hence 2 events for each client.
  EXPECT_EQ(counts(outs), (std::vector<std::size_t>{2, 2, 2, 2}));
  sql("UPDATE peers SET platform = 7 WHERE peer_id = '" + peer_id('a') + "'");
  publish('a');
  // A change of platform alone reaches the client at minor 4 and none of the older ones.
  EXPECT_EQ(counts(outs), (std::vector<std::size_t>{0, 0, 0, 1}));
  // With the name changed as well, there is something new for the older clients too, and all four
  // get the event.
  sql("UPDATE peers SET platform = 1, display_name = 'Renamed' WHERE peer_id = '" + peer_id('a') + "'");
  publish('a');
  EXPECT_EQ(counts(outs), (std::vector<std::size_t>{1, 1, 1, 1}));
}

TEST_F(Publication, OnePeersEventsKeepTheirOrder) {
  auto out = subscriber(5, {1});
  for (int i = 1; i <= 6; ++i) {
    sql(fmt::format("UPDATE peers SET display_name = 'Name {}' WHERE peer_id = '{}'", i, peer_id('a')));
    // Not waited for, so several publications may be under way at once and one may already read a
    // later name than the one just set.
    engine::Inner::spawn_publish_peer(inner, peer_id('a'));
  }
  std::vector<std::string> names;
  ASSERT_TRUE(eventually([&] {
    for (auto& e : drain(*out)) names.push_back(std::get<pipc::events::Peer>(e.event).peer.name);
    return names.size() == 6;
  }));
  // Repeats are allowed, since a late read may give "Name 3" twice, but no name may step back.
  // Comparing as text works because the numbers have one digit; "Name 10" would sort before "Name
  // 2".
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << fmt::format("{}", fmt::join(names, ","));
  EXPECT_EQ(names.back(), "Name 6");
}

TEST_F(Publication, RefreshTakesTrustedPeersWithASecretOneRefreshAtATime) {
  add_peer('r', "revoked");
  set_secret('r');
  // a: trusted with a secret; b: trusted without; r: revoked.
  block_on(engine::Inner::refresh_discovery(inner));
  {
    // The fakes are written to by the engine's threads, hence the lock. Its block ends before the
    // next refresh, which needs the same table list.
    std::lock_guard l(fakes->tables_mutex);
    ASSERT_EQ(fakes->peer_tables.size(), 1u);
    EXPECT_EQ(fakes->peer_tables[0], std::vector<std::string>{peer_id('a')});
  }
  // The first refresh holds its place until its command is queued; a second one, reading a newly
  // paired peer, queues after it.
  fakes->first_table_gate = std::make_shared<weftline_async::Notify>();
  fakes->log->clear();
  auto first = weftline_async::spawn(rt.executor(), engine::Inner::refresh_discovery(inner));
  // By now the first refresh has read its peers without n and is held at the gate.
  ASSERT_TRUE(fakes->log->wait_for("discovery peers entered"));
  add_peer('n');
  set_secret('n');
  auto second = weftline_async::spawn(rt.executor(), engine::Inner::refresh_discovery(inner));
  // The second refresh should show nothing while it is held back, and there is no event to wait
  // for, so it gets 100 ms in which a wrong entry would appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(fakes->log->lines(), std::vector<std::string>{"discovery peers entered"});
  fakes->first_table_gate->notify_one();
  ASSERT_TRUE(block_on(first.join()));
  ASSERT_TRUE(block_on(second.join()));
  std::lock_guard l(fakes->tables_mutex);
  // The last table must include n. If the two refreshes overlapped, the older list could arrive
  // last and the new peer would be missing from discovery.
  EXPECT_EQ(fakes->peer_tables.back(), (std::vector<std::string>{peer_id('a'), peer_id('n')}));
}

TEST_F(EngineFixture, RefreshWithoutDiscoveryReadsNothingIntoTheService) {
  set_secret('a');
  ASSERT_TRUE(start(options()));
  // Runs to its end before the check, so the empty table list is not just a matter of looking too
  // early.
  block_on(engine::Inner::refresh_discovery(engine->inner()));
  EXPECT_TRUE(fakes->peer_tables.empty());
}

// The network-change pump over a host interface source that the test changes.
class ChangingInterfaces final : public engine::netmon::InterfaceSource {
 public:
  // Shared, so the test can still change it after the source has moved into the engine, and atomic
  // because the watch may read it on another thread.
  std::shared_ptr<std::atomic<int>> generation = std::make_shared<std::atomic<int>>(0);
  engine::netmon::AddressSet addresses() override {
    return {{"eth0", asio::ip::make_address("10.0.0." + std::to_string(1 + generation->load()))}};
  }
  std::vector<engine::netmon::IpAddr> own_addresses() override { return {}; }
  std::vector<engine::netmon::NetInterface> interfaces() override { return {}; }
};

TEST_F(EngineFixture, NetworkChangesNotifyDiscoveryAndWakeEveryDialer) {
  for (const bool discovery : {true, false}) {
    SCOPED_TRACE(discovery ? "with discovery" : "without discovery");
    // The second round needs a new store, because the first one dropped its own at the end.
    if (!local) open_local();
    fakes = std::make_shared<FakeServices>();
    add_peer(discovery ? 'a' : 'b');
    auto clock = std::make_shared<weftline_async::VirtualClock>();
    auto source = std::make_unique<ChangingInterfaces>();
    auto generation = source->generation;
    auto o = options();
    o.clock = clock;
    o.discovery = discovery ? engine::DiscoveryMode::System : engine::DiscoveryMode::Off;
    o.network_watch = engine::NetworkWatch::host(std::move(source), std::chrono::seconds(5));
    auto e = start(std::move(o));
    ASSERT_TRUE(e);
    // Each round stores a single peer, so the first dialer is that peer's.
    const auto dial = engine->inner()->dialers.begin()->second.wake;
    // The watch must be asleep before the address changes, so that it has the old address to
    // compare with.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    EXPECT_FALSE(dial->try_notified());
    ++*generation;
    // Exactly the interval given to the watch, so it looks again once.
    clock->advance(std::chrono::seconds(5));
    ASSERT_TRUE(eventually([&] { return dial->try_notified(); }));
    auto lines = fakes->log->lines();
    // Read right after the dialer's wake-up, so discovery has to be told first. With discovery off
    // the dialers are woken all the same.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "discovery network"), discovery ? 1 : 0);
    // The engine is shut down and dropped before its store, which it uses while running.
    block_on(e->shutdown());
    engine.reset();
    local.reset();
  }
}

}  // namespace
}  // namespace weftline_core::test
