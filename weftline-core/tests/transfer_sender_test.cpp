// The sender on its own: files and hashing, the offer queue and back-off, acknowledgements,
// data runs, changed sources, control and upkeep.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "transfer_support.hpp"

namespace weftline_core::test::transfer {
namespace {

using model::OutState;
using model::StreamRoute;
using tr::Out;
using tr::sender::Sender;
using namespace std::chrono_literals;

// Each test builds its own Tx, so no rows, files or session pass between tests. It drives the
// sender by hand: the test runs the hash and read jobs itself and passes in the time, so nothing
// waits on a thread or a real clock.
struct Tx {
  Tx() {
    dev.add_peer(peer);
    limits.max_frame = 1'048'576;
  }
  // The limits are handed over as they stand at this call, so a test that changes them does so
  // first. Session 1 is also the first number in the StreamRoute and SessionClose values the tests
  // use.
  void up(std::uint64_t session = 1) { tx.on_session_up(peer, session, limits); }
  // The same name overwrites the earlier file, which a test can use to change a source. A
  // different seed gives files of equal size different contents.
  path file(std::string_view name, std::size_t size, std::uint32_t seed = 1) {
    const path p = dev.dir.path() / std::string(name);
    write_bytes(p, pattern(size, seed));
    return p;
  }
  // Adds a file and runs its hash job; answers the transfer id and the Out of finishing it.
  std::pair<TransferIdBytes, Out> add(const path& p) {
    auto added = tx.add_file(peer, p);
    EXPECT_TRUE(added) << added.error().message();
    Out out;
    // The jobs run right here, so a transfer whose file hashed well has left the hashing state
    // when add returns. With a session up and a slot free, its offer is already in the returned
    // Out; otherwise the row stays queued.
    for (auto& job : added->second.hashes) {
      auto done = tx.finish_hash(now, job.transfer_id, job.run());
      EXPECT_TRUE(done) << done.error().message();
      out.merge(std::move(*done));
    }
    return {added->first, std::move(out)};
  }
  // The outer dereference opens the result and the inner one the optional row, so the transfer
  // must exist. A test that expects no row looks at the optional itself.
  model::Outgoing row(TransferIdBytes tid) { return **tx.row(tid); }
  // Sets columns of one row, as time or a restart would have left them.
  void set(TransferIdBytes tid, std::string_view columns) {
    // The id becomes a blob literal with two hex digits a byte, so a byte of 10 is written as 0a
    // and keeps its leading zero. The update goes straight to the database, past the sender's own
    // methods.
    dev.sql(fmt::format("UPDATE outgoing_transfers SET {} WHERE transfer_id = x'{:02x}'", columns, fmt::join(tid, "")));
  }
  std::string state(TransferIdBytes tid) { return std::string(model::text(row(tid).state)); }

  // Members are initialised in the order they are declared, and tx is made from dev, so dev has to
  // stay above it.
  Device dev{'a'};
  std::string peer = peer_of('b');
  Sender tx = dev.make_sender();
  model::SessionLimits limits;
  // This moves only when a test assigns it. Row timestamps such as updated_at follow the device's
  // own clock in milliseconds instead, so tests about the age of rows change that clock or the
  // columns.
  Instant now{std::chrono::hours(1)};
};

// There is one entry for each offer, in order, so comparing with a one-element list also proves
// that exactly one offer was made.
std::vector<std::uint32_t> chunk_sizes(const Out& out) {
  std::vector<std::uint32_t> v;
  for (const auto& o : out.offers) v.push_back(o.open.chunk_size);
  return v;
}

TEST(SenderQueue, OffersUseTheSessionsChunkSizeAndWaitForASession) {
  Tx t;
  auto [tid, out] = t.add(t.file("a", 100));
  EXPECT_TRUE(out.offers.empty());  // no session yet
  EXPECT_EQ(t.state(tid), "queued");
  t.up();
  // The file was added before the session came up, so its offer comes from this call. In the
  // second half the session is up first, and finishing the hash makes the offer.
  auto pumped = t.tx.on_resynced(t.now, t.peer);
  ASSERT_TRUE(pumped);
  EXPECT_EQ(chunk_sizes(*pumped), std::vector<std::uint32_t>{524'288});
  EXPECT_EQ(t.state(tid), "offered");

  Tx small;
  small.limits.max_frame = 65'536;
  small.up();
  auto [tid2, out2] = small.add(small.file("b", 100));
  // A frame limit of 65,536 gives chunks 32 bytes smaller, 65,504, while the limit of 1,048,576
  // above gives 524,288, half the frame.
  EXPECT_EQ(chunk_sizes(out2), std::vector<std::uint32_t>{65'504});
}

TEST(SenderQueue, PausedRowsComeBeforeQueuedOnesWithinTheFreeSlots) {
  Tx t;
  // Two slots for four waiting rows, so the order of choice shows in which rows are offered. The
  // limit has to be set before up().
  t.limits.max_streams = 2;
  std::vector<TransferIdBytes> ids;
  for (int i = 0; i < 4; ++i) ids.push_back(t.add(t.file(fmt::format("f{}", i), 100, i)).first);
  // The row added last is the one paused, so its place at the front cannot come from being the
  // oldest.
  t.set(ids[3], "state = 'paused', acked_offset = 0");
  t.up();
  auto out = t.tx.on_resynced(t.now, t.peer);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->offers.size(), 2u);
  EXPECT_EQ(out->offers[0].open.transfer_id, ids[3]);
  EXPECT_TRUE(out->offers[0].open.flag);  // a paused row resumes
  EXPECT_FALSE(out->offers[1].open.flag);
}

TEST(SenderQueue, BackOffDoublesUpTo1800SecondsAndProbesWithOneOffer) {
  Tx t;
  t.up();
  auto [tid, out] = t.add(t.file("a", 100));
  auto [tid2, out2] = t.add(t.file("b", 100, 2));
  ASSERT_EQ(out.offers.size(), 1u);
  std::vector<std::int64_t> delays;
  for (int i = 0; i < 7; ++i) {
    // A cancel with code 301 does not end the transfer: the row goes back to queued and the peer's
    // whole queue is held until not_before.
    auto c = t.tx.on_cancel(t.now, t.peer, std::nullopt, tid, 301);
    ASSERT_TRUE(c);
    const auto* q = t.tx.queue(t.peer);
    ASSERT_TRUE(q && q->not_before && q->probing);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*q->not_before - t.now).count());
    EXPECT_EQ(t.state(tid), "queued");
    // Nothing is offered before the deadline; at it, one probe goes out.
    auto early = t.tx.poll(*q->not_before - 1ns);
    ASSERT_TRUE(early);
    EXPECT_TRUE(early->offers.empty());
    // Time moves to the deadline, so the next delay is measured from the next cancel and not
    // summed with this one: the second entry is 120, not 180.
    t.now = *q->not_before;
    auto probe = t.tx.poll(t.now);
    ASSERT_TRUE(probe);
    ASSERT_EQ(probe->offers.size(), 1u);
  }
  // The sixth doubling step would be 60 * 32 = 1920 seconds, which the limit cuts to 1800. The
  // seventh round shows that the delay then stays there.
  EXPECT_EQ(delays, (std::vector<std::int64_t>{60, 120, 240, 480, 960, 1800, 1800}));
  // An answer to a probe of the current epoch ends probing and frees the queue.
  const auto probed = t.tx.active(tid) ? tid : tid2;
  // The acknowledgement carries no offset, yet it still counts as an answer to the probe.
  auto ack = t.tx.on_ack(t.now, t.peer, StreamRoute{1, 9}, probed, std::nullopt);
  ASSERT_TRUE(ack);
  EXPECT_FALSE(t.tx.queue(t.peer)->probing);
}

// The file is four chunks of 524,288 bytes and the window is one chunk. The first acknowledgement
// binds the stream and sets the start, one chunk is sent, and the second acknowledgement is the
// one under test.
TEST(SenderData, AcknowledgementsOutsideTheRulesCloseTheSession) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> acks;
    bool closes;
  };
  // With a start of 0, 524,288 bytes have been sent when the second value arrives. So 1,048,576 is
  // aligned and inside the file but not yet sent, and 2,097,153 is one byte past the end. In the
  // third case the first acknowledgement names 524,288 as the start, which is accepted, and going
  // back to 0 is not. Repeating the same offset is harmless.
  const std::vector<Case> cases{
      {"beyond the size", {0, 2'097'153}, true},
      {"misaligned", {0, 1'048'577}, true},
      {"below an earlier one", {524'288, 0}, true},
      {"above what was sent", {0, 1'048'576}, true},
      {"equal to an earlier one", {0, 0}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tx t;
    t.limits.window = 524'288;  // one chunk in flight
    t.up();
    auto [tid, out] = t.add(t.file("a", 2'097'152));
    bool closed = false;
    for (std::size_t i = 0; i < c.acks.size(); ++i) {
      auto r = t.tx.on_ack(t.now, t.peer, StreamRoute{1, 5}, tid, c.acks[i]);
      ASSERT_TRUE(r) << r.error().message();
      // This is overwritten on each pass, so the value left after the loop belongs to the last
      // acknowledgement.
      closed = !r->closes.empty();
      if (closed) {
        EXPECT_EQ(r->closes[0], (model::SessionClose{1, 2}));
      }
      if (i == 0) {
        // A data run has four steps: begin_data picks the chunks, read_chunks reads them,
        // finish_data turns them into messages, and end_data, given the run's seq, releases the
        // transfer for its next run.
        auto run = t.tx.begin_data(tid);  // sends the window: one chunk
        ASSERT_TRUE(run);
        auto* job = std::get_if<tr::sender::ReadJob>(&run->value);
        ASSERT_TRUE(job);
        EXPECT_EQ(job->lengths.size(), 1u);
        auto sent = t.tx.finish_data(*job, tr::fs::read_chunks(*job->source, job->start, job->lengths));
        ASSERT_TRUE(sent);
        t.tx.end_data(tid, job->seq);
      }
    }
    EXPECT_EQ(closed, c.closes);
  }
}

TEST(SenderData, DataRunsHoldAtMost16ChunksWithinTheWindow) {
  Tx t;
  t.up();
  // Twenty full chunks and a tail of 5 bytes, so the run below is ended by its limit of 16 chunks
  // and not by the end of the file.
  const path p = t.file("a", 20 * 524'288 + 5);
  auto [tid, out] = t.add(p);
  ASSERT_TRUE(t.tx.on_ack(t.now, t.peer, StreamRoute{1, 5}, tid, 0));
  auto run = t.tx.begin_data(tid);
  auto* job = std::get_if<tr::sender::ReadJob>(&run->value);
  ASSERT_TRUE(job);
  EXPECT_EQ(job->lengths, std::vector<std::uint64_t>(16, 524'288));
  // A second run waits for the first.
  EXPECT_TRUE(std::holds_alternative<tr::sender::DataRun::Idle>(t.tx.begin_data(tid)->value));
  auto sent = t.tx.finish_data(*job, tr::fs::read_chunks(*job->source, job->start, job->lengths));
  ASSERT_TRUE(sent);
  ASSERT_EQ(sent->outbound.size(), 16u);
  const auto data = read_bytes(p);
  const auto* last = sent->outbound.back().message.get<msg::TransferData>();
  // The sixteenth chunk starts after fifteen others, at 7,864,320. Comparing its bytes with the
  // file as well catches data read from the wrong place.
  EXPECT_EQ(last->offset, 15u * 524'288);
  EXPECT_TRUE(std::equal(last->data.begin(), last->data.end(), data.begin() + 15 * 524'288));
  // Progress is stored without waiting for the disk, and every later commit waits again.
  ASSERT_TRUE(t.tx.on_ack(t.now, t.peer, StreamRoute{1, 5}, tid, 8u * 524'288));
  // Sixteen chunks were sent and eight are acknowledged: the row stores the confirmed 4,194,304
  // bytes, not the amount sent, and the transfer goes on sending.
  EXPECT_EQ(t.row(tid).acked_offset, 8u * 524'288);
  EXPECT_EQ(t.row(tid).state, model::OutState::Sending);
  EXPECT_EQ(t.dev.count("PRAGMA synchronous"), 2);  // FULL
}

// In all three cases the old transfer is cancelled with 204, the peer is told, and a new transfer
// for the same path starts with its hash. The cases differ in which call notices the change.
TEST(SenderData, ASourceChangedBeforeTheOfferAtTheFirstAckOrWhileSendingIsReplaced) {
  enum class When { BeforeOffer, FirstAck, WhileSending };
  for (When when : {When::BeforeOffer, When::FirstAck, When::WhileSending}) {
    SCOPED_TRACE(static_cast<int>(when));
    Tx t;
    const path p = t.file("a", 3 * 524'288);
    auto [tid, ignored] = t.add(p);
    Out out;
    if (when == When::BeforeOffer) {
      // The hash is finished but nothing has been offered, so on_resynced has to notice the new
      // contents when it is about to offer the row.
      write_bytes(p, pattern(100, 9));
      t.up();
      out = *t.tx.on_resynced(t.now, t.peer);
    } else {
      t.up();
      ASSERT_TRUE(t.tx.on_resynced(t.now, t.peer));
      if (when == When::FirstAck) {
        // The offer is out with the old digest and size. The first acknowledgement must find the
        // change before any data is sent.
        write_bytes(p, pattern(100, 9));
        out = *t.tx.on_ack(t.now, t.peer, StreamRoute{1, 5}, tid, 0);
      } else {
        ASSERT_TRUE(t.tx.on_ack(t.now, t.peer, StreamRoute{1, 5}, tid, 0));
        std::filesystem::resize_file(p, 100);  // the file shrank under the sender
        // begin_data still hands out a job although the file is now 100 bytes long. The change
        // comes to light in finish_data, from the result of the read.
        auto run = t.tx.begin_data(tid);
        auto* job = std::get_if<tr::sender::ReadJob>(&run->value);
        ASSERT_TRUE(job);
        out = *t.tx.finish_data(*job, tr::fs::read_chunks(*job->source, job->start, job->lengths));
      }
    }
    EXPECT_EQ(t.state(tid), "cancelled");
    EXPECT_EQ(t.row(tid).reason_code, 204u);
    ASSERT_EQ(out.hashes.size(), 1u);
    EXPECT_EQ(out.hashes[0].source, p);
    // The replacement has its own row, in hashing, while the old row stays behind as cancelled.
    EXPECT_EQ(t.dev.count("SELECT count(*) FROM outgoing_transfers WHERE state = 'hashing'"), 1);
    bool told = false;
    for (const auto& ob : out.outbound) {
      if (auto* c = ob.message.get<msg::TransferCancel>()) told = c->reason == 204 && c->transfer_id == tid;
    }
    EXPECT_TRUE(told);
  }
}

TEST(SenderControl, UserOperationsFollowTheirStateTables) {
  Tx t;
  t.up();
  auto [tid, out] = t.add(t.file("a", 100));
  // The transfer is offered at this point, and resume is meant for one that its own user paused.
  EXPECT_EQ(t.tx.user_resume(t.now, tid).error().message(), "operation not allowed in state not paused by the sender");
  ASSERT_TRUE(t.tx.on_ack(t.now, t.peer, StreamRoute{1, 5}, tid, 0));
  auto paused = t.tx.user_pause(t.now, tid);
  ASSERT_TRUE(paused);
  EXPECT_EQ(t.state(tid), "paused");
  ASSERT_EQ(paused->outbound.size(), 1u);
  EXPECT_TRUE(paused->outbound[0].message.get<msg::TransferPause>());
  EXPECT_EQ(paused->outbound[0].route, model::OutRoute(StreamRoute{1, 5}));
  // The pause goes out on the transfer's bound stream and finishes it, so the transfer needs a new
  // offer to continue.
  EXPECT_TRUE(paused->outbound[0].finish);
  auto resumed = t.tx.user_resume(t.now, tid);
  ASSERT_TRUE(resumed);
  // The session is up and a slot is free, so resuming offers the transfer at once, flagged as a
  // resume just like a row that was paused before the session.
  ASSERT_EQ(resumed->offers.size(), 1u);
  EXPECT_TRUE(resumed->offers[0].open.flag);
  auto cancelled = t.tx.user_cancel(t.now, tid);
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(t.row(tid).reason_code, 205u);
  EXPECT_EQ(t.tx.user_cancel(t.now, tid).error().message(), "operation not allowed in state already finished");
  EXPECT_EQ(t.tx.user_pause(t.now, tid).error().message(), "operation not allowed in state already finished");
  EXPECT_EQ(t.tx.user_pause(t.now, tid_of(9)).error().message(), "transfer not found");
  // The receiver's completion wins over a cancel the user made moments before.
  ASSERT_TRUE(t.tx.on_fin(t.now, t.peer, tid));
  EXPECT_EQ(t.state(tid), "completed");
}

TEST(SenderControl, ABoundStreamIsNeverTakenByAnotherTransfer) {
  Tx t;
  t.up();
  auto [x, ox] = t.add(t.file("x", 2 * 524'288));
  auto [y, oy] = t.add(t.file("y", 2 * 524'288, 2));
  ASSERT_TRUE(t.tx.on_ack(t.now, t.peer, StreamRoute{1, 5}, y, 0));
  ASSERT_TRUE(t.tx.active(x) && !t.tx.active(x)->binding);  // x is offered, not yet answered
  // A pause naming x arrives on y's stream: y keeps its stream and its acknowledgements count.
  ASSERT_TRUE(t.tx.on_pause(t.now, t.peer, StreamRoute{1, 5}, x));
  // A stream is bound by its first acknowledgement, here to y. The pause is accepted for x, but
  // the route it came on must not change the owner of that stream.
  EXPECT_EQ(t.tx.active(y)->binding, (StreamRoute{1, 5}));
  auto run = t.tx.begin_data(y);
  auto* job = std::get_if<tr::sender::ReadJob>(&run->value);
  ASSERT_TRUE(job);
  ASSERT_TRUE(t.tx.finish_data(*job, tr::fs::read_chunks(*job->source, job->start, job->lengths)));
  t.tx.end_data(y, job->seq);
  // This is where a lost binding would show: the acknowledgement on stream 5 has to reach y's row
  // and advance it by one of its two chunks.
  ASSERT_TRUE(t.tx.on_ack(t.now, t.peer, StreamRoute{1, 5}, y, 524'288));
  EXPECT_EQ(t.row(y).acked_offset, 524'288u);
}

TEST(SenderControl, AnUnansweredOfferReturnsToTheQueueAfter30Seconds) {
  Tx t;
  t.up();
  auto [tid, out] = t.add(t.file("a", 100));
  ASSERT_EQ(out.offers.size(), 1u);
  // One second before the limit the offer still stands. The limit itself counts as expired, so the
  // poll at exactly 30 seconds takes the offer back.
  ASSERT_TRUE(t.tx.poll(t.now + 29s));
  EXPECT_EQ(t.state(tid), "offered");
  auto later = t.tx.poll(t.now + 30s);
  ASSERT_TRUE(later);
  EXPECT_EQ(later->offers.size(), 1u);  // back to queued, then offered again by the pump
}

TEST(SenderResync, ACancelIsRepeatedUpTo86400000MsAfterItsLastChange) {
  Tx t;
  const auto edge = t.add(t.file("a", 100)).first;
  const auto older = t.add(t.file("b", 100, 2)).first;
  for (const auto& tid : {edge, older}) ASSERT_TRUE(t.tx.user_cancel(t.now, tid));
  const std::int64_t now_ms = t.dev.clock->ms.load();
  // The age is taken from the device's clock, not from t.now. A cancel exactly 86,400,000 ms old
  // is still repeated, and one a single millisecond older is left out.
  t.set(edge, fmt::format("updated_at = {}", now_ms - 86'400'000));
  t.set(older, fmt::format("updated_at = {}", now_ms - 86'400'001));
  auto plan = t.tx.resync_plan(t.now, t.peer, {});
  ASSERT_TRUE(plan) << plan.error().message();
  ASSERT_EQ(plan->cancels.size(), 1u);
  EXPECT_EQ(plan->cancels[0].transfer_id, edge);
  EXPECT_EQ(plan->cancels[0].reason, 205u);
}

// Without a session's limits a peer has four slots, less its transfers already open.
TEST(SenderResync, WithoutSessionLimitsAPeerGetsFourOffersLessItsOpenOnes) {
  Tx t;
  std::vector<TransferIdBytes> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(t.add(t.file(fmt::format("f{}", i), 100, i)).first);
  // Paused as after a restart, created in the order of `ids` (the plan takes the oldest first).
  const auto pause = [&](int from, int to) {
    for (int i = from; i < to; ++i) t.set(ids[i], fmt::format("state = 'paused', created_at = {}", i));
  };
  // up() is never called, so all six rows are still queued. Pausing two of them makes them
  // candidates for the plan.
  pause(0, 2);
  auto first = t.tx.resync_plan(t.now, t.peer, {});
  ASSERT_TRUE(first);
  // Four slots are free but only the two paused rows are offered: the plan leaves the four queued
  // ones alone.
  EXPECT_EQ(first->offers.size(), 2u);
  pause(2, 6);
  auto second = t.tx.resync_plan(t.now, t.peer, {});
  ASSERT_TRUE(second);
  // Four paused rows now compete for four slots less the two opened by the first plan, so two are
  // offered, the oldest first, and the last two stay paused.
  ASSERT_EQ(second->offers.size(), 2u);
  EXPECT_EQ(second->offers[0].transfer_id, ids[2]);
  EXPECT_EQ(second->offers[1].transfer_id, ids[3]);
  EXPECT_EQ(t.state(ids[4]), "paused");
  EXPECT_EQ(t.state(ids[5]), "paused");
}

TEST(SenderFiles, UnusableSourcesAreRefusedAtOnce) {
  Tx t;
  const path dir = t.dev.dir.path();
  // Opening a FIFO for reading normally waits for a writer, so the sender has to refuse it without
  // blocking or this test would hang. /dev/zero in the list below is the opposite case, a source
  // that never ends.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::filesystem::create_directory(dir / "folder");
  // The link points to a good regular file, so it is refused for being a link and not for what it
  // leads to.
  std::filesystem::create_symlink(t.file("target", 10), dir / "link");
  // In UTF-8 the byte e9 must be followed by two continuation bytes. Here a dot follows, so the
  // name is invalid although the file itself is readable.
  const path bad_name = dir / std::string("caf\xe9.txt");
  write_bytes(bad_name, pattern(10));
  struct Case {
    path p;
    std::string expected;
  };
  const std::vector<Case> cases{
      {dir / "fifo", "source file is unusable: not a readable regular file"},
      {"/dev/zero", "source file is unusable: not a readable regular file"},
      {dir / "folder", "source file is unusable: not a readable regular file"},
      {dir / "link", "source file is unusable: not a readable regular file"},
      {dir / "missing", "source file is unusable: not a readable regular file"},
      {bad_name, "source file is unusable: file name is not valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.p.string());
    auto r = t.tx.add_file(t.peer, c.p);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.expected);
  }
  EXPECT_EQ(t.tx.add_file(peer_of('z'), t.file("ok", 1)).error().message(), "peer not found or not trusted");
  // A refusal leaves no row behind, neither for a bad source nor for an unknown peer with a good
  // file.
  EXPECT_EQ(t.dev.count("SELECT count(*) FROM outgoing_transfers"), 0);
}

TEST(SenderFiles, AFileThatGrowsWhileHashingFailsWith204) {
  Tx t;
  const path p = t.file("a", 5000);
  auto added = t.tx.add_file(t.peer, p);
  ASSERT_TRUE(added);
  auto job = added->second.hashes.at(0);
  // The test takes the hash job apart: it opens the source and notes length and modification time
  // itself, so it can change the file at a chosen moment without racing a thread.
  auto opened = job.fs->open_source(std::nullopt, p);
  auto len = *opened->file->len();
  const auto mtime = tr::fs::mtime_ns(opened->file->modified());
  std::ofstream(p, std::ios::app) << "more";
  // The file has grown from 5000 to 5004 bytes since its length was noted, and the verdict is
  // given the old length and time to compare with the open file.
  auto outcome = tr::sender::HashJob::verdict(*opened->file, len, mtime, {}, len);
  auto done = t.tx.finish_hash(t.now, added->first, outcome);
  ASSERT_TRUE(done);
  // A change during hashing ends the transfer as failed. Once the hash is done, a changed source
  // is cancelled and replaced instead.
  EXPECT_EQ(t.state(added->first), "failed");
  EXPECT_EQ(done->events.at(0), model::TransferEvent(model::event::Failed{t.peer, added->first, 204}));
}

TEST(SenderFiles, ALargeFileHashedOnSeveralThreadsGivesTheSameDigest) {
  Tx t;
  // The sizes are built from the real part size, so the cases stay on the same boundaries if that
  // constant changes.
  constexpr std::size_t part = tr::sender::HashJob::Slices::kPart;
  struct Case {
    std::size_t size;
    std::size_t threads;
    std::uint64_t budget;
  };
  // Just over whole parts, an exact multiple (the last part is hashed in line), a ragged tail;
  // budgets below one part and above all of it.
  const std::vector<Case> cases{{3 * part + 1, 3, UINT64_MAX}, {2 * part, 2, 1'000'000},
                                {5 * part + 777, 4, 3 * part}, {5 * part + 777, 1, UINT64_MAX}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + " bytes on " + std::to_string(c.threads) + " threads");
    const auto bytes = pattern(c.size, static_cast<std::uint32_t>(c.size));
    const path p = t.dev.dir.path() / "large";
    write_bytes(p, bytes);
    auto added = t.tx.add_file(t.peer, p);
    ASSERT_TRUE(added);
    tr::sender::HashJob::Slices slices(added->second.hashes.at(0), c.threads);
    // step does a limited amount of work and answers true once the parts are done; finish is
    // called after that. A budget below one part must still make progress, or this loop would not
    // end.
    while (!slices.step(c.budget)) {
    }
    auto outcome = slices.finish();
    const auto* hashed = std::get_if<tr::sender::HashOutcome::Hashed>(&outcome.value);
    ASSERT_NE(hashed, nullptr);
    EXPECT_EQ(hashed->size, c.size);
    // The expected digest comes from hashing the whole buffer in one call, so parts joined in the
    // wrong order or a lost tail would show.
    EXPECT_EQ(hashed->digest, weftline_crypto::hash::blake3_256(bytes));
  }

  // A file cut short while its parts are read fails as a changed source.
  const path p = t.file("shrinks", 4 * part);
  auto added = t.tx.add_file(t.peer, p);
  ASSERT_TRUE(added);
  tr::sender::HashJob::Slices slices(added->second.hashes.at(0), 2);
  // Of four parts, the first is still whole, the second has 10 bytes and the last two are gone.
  // The steps must still come to an end, and finish reports the failure.
  std::filesystem::resize_file(p, part + 10);
  while (!slices.step(UINT64_MAX)) {
  }
  auto outcome = slices.finish();
  const auto* failed = std::get_if<tr::sender::HashOutcome::Failed>(&outcome.value);
  ASSERT_NE(failed, nullptr);
  EXPECT_EQ(failed->text, "source changed while hashing");
}

TEST(SenderUpkeep, RestartPausesWhatWasOnTheWireAndRetentionExpiresRows) {
  Tx t;
  t.up();
  auto [tid, out] = t.add(t.file("a", 100));
  auto [done, out2] = t.add(t.file("b", 100, 2));
  ASSERT_TRUE(t.tx.on_fin(t.now, t.peer, done));
  // A second sender on the same device stands in for the restarted program. It knows the transfers
  // only from the database, which is also why t.state sees what it writes.
  Sender fresh = t.dev.make_sender();
  auto rec = fresh.recover();
  ASSERT_TRUE(rec);
  EXPECT_EQ(t.state(tid), "paused");
  // That is seven days in milliseconds. After it the unfinished row is kept but marked failed with
  // 206, while the completed row is deleted.
  t.dev.clock->ms += 604'800'000;
  ASSERT_TRUE(fresh.retention());
  EXPECT_EQ(t.state(tid), "failed");
  EXPECT_EQ(t.row(tid).reason_code, 206u);
  EXPECT_FALSE(*fresh.row(done));
}

// A peer keeps its 10,000 latest completed rows and its 1,000 latest cancelled or failed ones;
// the oldest by last change go first, the lower transfer id first among rows changed at once.
TEST(SenderUpkeep, RetentionKeeps10000CompletedAnd1000EndedRowsPerPeer) {
  Tx t;
  const auto other = peer_of('c');
  t.dev.add_peer(other);
  // Rows changed in pairs at the same moment; within a pair the later row has the lower id
  // (the tag's letter, then n - i in 15 digits).
  const auto insert = [&](const std::string& peer, char tag, std::string_view state, int n) {
    // The state is pasted in as an SQL expression, so callers bring their own quotes or a CASE.
    // The far-off expires_at keeps expiry out of the way, leaving the row limits as the reason for
    // a deletion. The id is cast because SQLite never treats text as equal to a blob.
    t.dev.sql(fmt::format(
        "WITH RECURSIVE k(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM k WHERE i + 1 < {0}) "
        "INSERT INTO outgoing_transfers (transfer_id, peer_id, source_path, file_name, file_size, source_mtime_ns, "
        "hash_alg, chunk_size, state, created_at, updated_at, last_activity_at, expires_at) "
        "SELECT CAST(printf('{1}%015d', {0} - i) AS BLOB), '{2}', '/x', 'x', 0, 0, 1, 4096, {3}, 1, 1000 + i / 2, 1, "
        "9000000000000000 FROM k",
        n, tag, peer, state));
  };
  // One row too many. Rows i = 0 and i = 1 share the oldest time, 1000 + 0, and have the ids
  // ending in 10001 and 10000, so the tie decides and 10000 goes.
  insert(t.peer, 'c', "'completed'", 10'001);
  // The states alternate, giving 501 failed and 500 cancelled rows. Neither state exceeds 1,000
  // alone, so the one deletion proves that they share a limit.
  insert(t.peer, 'e', "CASE WHEN i % 2 = 0 THEN 'failed' ELSE 'cancelled' END", 1'001);
  // Exactly at the limit, so nothing goes. Were the limit shared between peers, the 2,001 ended
  // rows would lose far more than one.
  insert(other, 'o', "'failed'", 1'000);
  ASSERT_TRUE(t.tx.retention());
  const auto count = [&](const std::string& peer, std::string_view states) {
    return t.dev.count(
        fmt::format("SELECT count(*) FROM outgoing_transfers WHERE peer_id = '{}' AND state IN ({})", peer, states));
  };
  EXPECT_EQ(count(t.peer, "'completed'"), 10'000);
  EXPECT_EQ(count(t.peer, "'failed', 'cancelled'"), 1'000);
  EXPECT_EQ(count(other, "'failed'"), 1'000);
  const auto kept = [&](std::string_view id) {
    return t.dev.count(
        fmt::format("SELECT count(*) FROM outgoing_transfers WHERE transfer_id = CAST('{}' AS BLOB)", id));
  };
  // Of each oldest pair, the row with the lower id went.
  EXPECT_EQ(kept("c000000000010000"), 0);
  EXPECT_EQ(kept("c000000000010001"), 1);
  EXPECT_EQ(kept("e000000000001000"), 0);
  EXPECT_EQ(kept("e000000000001001"), 1);
}

}  // namespace
}  // namespace weftline_core::test::transfer
