// Two-sided transfers: a sender on one device and a receiver on another, joined by the test
// router, with real state.db files and real folders.
#include <gtest/gtest.h>

#include "transfer_support.hpp"

namespace weftline_core::test::transfer {
namespace {

using model::CrashPoint;
using model::InState;
using model::OutState;

// Two devices that know each other as peers. The mode goes only to b's entry for a, so it governs
// what the receiving side does with an offer: with "auto" the first test finishes without an
// accept, with "ask" the offer waits. State lives in the devices, so a test can destroy a sender
// and a receiver and make new ones over the same data.
struct Pair {
  Pair(std::string_view mode = "auto") {
    a.add_peer(b.self_id);
    b.add_peer(a.self_id, mode);
  }
  // Keeps the content in bytes as well as on disk, so a test compares the arrived file with what
  // was written last. A second call replaces the expected content.
  path source(std::string_view name, std::size_t size, std::uint32_t seed = 7) {
    bytes = pattern(size, seed);
    const path p = a.dir.path() / std::string(name);
    write_bytes(p, bytes);
    return p;
  }
  // Lists whatever lies in the folder, staging files included, so a comparison with one name also
  // proves that nothing else stayed behind. Directory iteration has no fixed order, hence the
  // sort.
  std::vector<std::string> incoming_names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(b.incoming())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  Device a{'a'};
  Device b{'b'};
  std::vector<std::uint8_t> bytes;
};

TEST(TransferFlow, AFileArrivesWholeUnderItsNameAndBothSidesFinish) {
  Pair p;
  auto sender = p.a.make_sender();
  auto receiver = p.b.make_receiver();
  Router r(sender, p.a.self_id, receiver, p.b.self_id);
  r.up();
  const path src = p.source("report.pdf", 2'500'000);
  auto added = sender.add_file(p.b.self_id, src);
  ASSERT_TRUE(added) << added.error().message();
  // The id is copied out first because the next line moves the whole result into the router.
  const TransferIdBytes tid = added->first;
  ASSERT_TRUE(r.take(std::move(added), true)) << r.error->message();

  EXPECT_EQ(p.incoming_names(), std::vector<std::string>{"report.pdf"});
  EXPECT_EQ(read_bytes(p.b.incoming() / "report.pdf"), p.bytes);
  auto out_row = sender.row(tid);
  ASSERT_TRUE(out_row && *out_row);
  EXPECT_EQ((*out_row)->state, OutState::Completed);
  EXPECT_EQ((*out_row)->acked_offset, 2'500'000u);
  auto in_row = receiver.get(p.a.self_id, tid);
  ASSERT_TRUE(in_row && *in_row);
  EXPECT_EQ((*in_row)->state, InState::Completed);
  EXPECT_EQ((*in_row)->final_path, p.b.incoming() / "report.pdf");
  EXPECT_EQ(r.sender_events.back(), model::TransferEvent(model::event::Delivered{p.b.self_id, tid}));
  EXPECT_EQ(r.receiver_events.back(),
            model::TransferEvent(model::event::Received{p.a.self_id, p.b.incoming() / "report.pdf", tid}));
  // Checkpoints acknowledge only durable offsets, rising, the last one the size.
  ASSERT_FALSE(r.acks.empty());
  // is_sorted accepts equal neighbours, so a repeated offset passes and a falling one fails.
  EXPECT_TRUE(std::is_sorted(r.acks.begin(), r.acks.end()));
  EXPECT_EQ(r.acks.back(), 2'500'000u);
}

TEST(TransferFlow, AnOfferWaitsForTheUserAndContinuesAfterAcceptance) {
  Pair p("ask");
  auto sender = p.a.make_sender();
  auto receiver = p.b.make_receiver();
  Router r(sender, p.a.self_id, receiver, p.b.self_id);
  r.up();
  auto added = sender.add_file(p.b.self_id, p.source("notes.txt", 70'000));
  ASSERT_TRUE(added);
  const TransferIdBytes tid = added->first;
  ASSERT_TRUE(r.take(std::move(added), true));
  ASSERT_EQ(r.receiver_events.size(), 1u);
  EXPECT_EQ(r.receiver_events[0], model::TransferEvent(model::event::Offered{p.a.self_id, "notes.txt", tid, 70'000}));
  EXPECT_EQ((*sender.row(tid))->state, OutState::PendingAccept);
  EXPECT_TRUE(p.incoming_names().empty());

  // The test does not create this folder; the file can be read from it only if the transfer makes
  // it.
  const path chosen = p.b.dir.path() / "chosen";
  // The flag names the side whose output is being routed: true for the sender's, false for the
  // receiver's, as here.
  ASSERT_TRUE(r.take(receiver.accept(p.a.self_id, tid, chosen), false));
  EXPECT_EQ(read_bytes(chosen / "notes.txt"), p.bytes);
  EXPECT_EQ((*sender.row(tid))->state, OutState::Completed);
  EXPECT_TRUE(p.incoming_names().empty());
}

TEST(TransferFlow, AnEmptyFileIsCreatedWithoutAPartialFile) {
  Pair p;
  auto sender = p.a.make_sender();
  auto receiver = p.b.make_receiver();
  Router r(sender, p.a.self_id, receiver, p.b.self_id);
  r.up();
  auto added = sender.add_file(p.b.self_id, p.source("empty", 0));
  ASSERT_TRUE(added);
  const TransferIdBytes tid = added->first;
  ASSERT_TRUE(r.take(std::move(added), true)) << r.error->message();
  EXPECT_EQ(p.incoming_names(), std::vector<std::string>{"empty"});
  EXPECT_EQ((*sender.row(tid))->state, OutState::Completed);
}

// A stop anywhere leaves rows and files that recovery continues from: the file arrives whole,
// once, and no staging file stays behind.
TEST(TransferFlow, ARestartAtAnyCrashPointEndsWithTheSameFile) {
  struct Case {
    CrashPoint point;
    bool on_receiver;
    int skip;                     // occurrences to let pass first
    bool change_source = false;   // the source shrinks while it is sent
  };
  const std::vector<Case> cases{
      {CrashPoint::BeforeOpen, false, 0},
      {CrashPoint::AfterOpenSent, false, 0},
      {CrashPoint::MidChunk, true, 5},
      {CrashPoint::BeforeAckPersistence, true, 1},
      {CrashPoint::AfterAckPersistence, true, 1},
      {CrashPoint::BeforeFin, false, 0},
      {CrashPoint::PromotionStart, true, 0},
      {CrashPoint::PromotionAfterRename, true, 0},
      {CrashPoint::PromotionBeforeCommit, true, 0},
      {CrashPoint::PromotionAfterLink, true, 0},
      {CrashPoint::PromotionAfterPlaceholder, true, 0},
      {CrashPoint::SourceChangedBeforeCommit, false, 0, true},
      {CrashPoint::SourceChangedAfterCommit, false, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(model::text(c.point)));
    Pair p;
    const path src = p.source("movie.mkv", 4 * 1024 * 1024 + 12345);
    tr::receiver::Limits small;
    // One byte under 1 MiB, so that data adding up to exactly 1 MiB passes the limit however the
    // comparison treats equality.
    small.checkpoint_bytes = 1024 * 1024 - 1;  // a checkpoint every two chunks
    // Stops once, at the chosen point, after letting skip occurrences pass. With skip 1 the first
    // call finds left at 1 and passes, the second finds 0 and stops. The hook stays installed
    // during the restart, and fired is what lets recovery run through the same point undisturbed.
    class SkipThenStop final : public model::CrashHook {
     public:
      SkipThenStop(CrashPoint p, int skip) : point(p), left(skip) {}
      bool crash_at(CrashPoint q) override {
        // Other points return before the count is touched, so they do not use up a skip.
        if (q != point || fired) return false;
        if (left-- > 0) return false;
        fired = true;
        return true;
      }
      CrashPoint point;
      int left;
      bool fired = false;
    };
    auto hook = std::make_shared<SkipThenStop>(c.point, c.skip);
    (c.on_receiver ? p.b : p.a).shared.crash = hook;
    // This point and the next belong to the fallback forms of the rename, so the strategy is
    // forced on the receiving device; otherwise the point might not be reached and the check of
    // fired would fail.
    if (c.point == CrashPoint::PromotionAfterLink)
      p.b.shared.rename_strategy = weftline_core::detail::RenameStrategy::LinkThenUnlink;
    if (c.point == CrashPoint::PromotionAfterPlaceholder) {
      p.b.shared.rename_strategy = weftline_core::detail::RenameStrategy::ClaimThenRename;
    }
    TransferIdBytes tid{};
    {
      // This scope is the life of the first run. Its end destroys the router, receiver and sender,
      // and only what the devices hold is left for the second run.
      auto sender = p.a.make_sender();
      auto receiver = p.b.make_receiver(small);
      Router r(sender, p.a.self_id, receiver, p.b.self_id);
      r.up();
      if (c.change_source) {
        // Swaps the source for a shorter one, 3,145,827 bytes instead of 4,206,649, just before a
        // read. The expected bytes change with it, since the new content must arrive in the end.
        // The callback clears itself so that the swap happens once.
        r.before_read = [&] {
          p.bytes = pattern(3 * 1024 * 1024 + 99, 11);
          write_bytes(src, p.bytes);
          r.before_read = nullptr;
        };
      }
      auto added = sender.add_file(p.b.self_id, src);
      ASSERT_TRUE(added);
      tid = added->first;
      // An injected crash comes back as an error from the router, so this call has to fail, and
      // with the text of the chosen point.
      EXPECT_FALSE(r.take(std::move(added), true));
      ASSERT_TRUE(r.error);
      EXPECT_EQ(r.error->message(), fmt::format("injected crash at {}", model::text(c.point)));
      EXPECT_TRUE(hook->fired);
    }
    // Both sides start again over the same state.db files and folders.
    auto sender = p.a.make_sender();
    auto receiver = p.b.make_receiver(small);
    Router r(sender, p.a.self_id, receiver, p.b.self_id, 2);
    // Both recoveries run before the link comes up, so the rows checked below show what recovery
    // alone made of them, before the resync moves more data.
    ASSERT_TRUE(r.take(receiver.recover(), false)) << r.error->message();
    ASSERT_TRUE(r.take(sender.recover(), true)) << r.error->message();
    auto open_rows = receiver.list_active();
    ASSERT_TRUE(open_rows);
    for (const auto& row : *open_rows) {
      EXPECT_NE(row.state, InState::Receiving);
      if (row.state == InState::Paused && row.part_path) {
        // The partial file holds exactly the durable prefix, floored to the chunk size.
        EXPECT_EQ(std::filesystem::file_size(*row.part_path), row.received_offset);
        // The file's 4,206,649 bytes are an odd number, so a complete file does not end on an even
        // chunk boundary; that is why the full size is allowed beside whole multiples.
        EXPECT_TRUE(row.received_offset == row.file_size || row.received_offset % row.chunk_size == 0);
      }
    }
    r.up();
    // The resync is played by hand in its order: the sender's offers and cancels go out, the
    // sender is told that the resync is over, then each transfer the receiver reports as ready is
    // handed to the sender.
    auto plan = sender.resync_plan(r.now, p.b.self_id, {});
    ASSERT_TRUE(plan) << plan.error().message();
    tr::Out resync;
    for (auto& offer : plan->offers) resync.offers.push_back(tr::OfferOpen{p.b.self_id, std::move(offer)});
    for (auto& cancel : plan->cancels) resync.control(p.b.self_id, std::move(cancel));
    ASSERT_TRUE(r.run(std::move(resync), true)) << r.error->message();
    ASSERT_TRUE(r.take(sender.on_resynced(r.now, p.b.self_id), true)) << r.error->message();
    auto ready = receiver.ready_for_resync(p.a.self_id, {});
    ASSERT_TRUE(ready);
    for (const auto& id : *ready) ASSERT_TRUE(r.take(sender.on_ready(r.now, p.b.self_id, id), true));
    // A transfer cancelled with a source change returns as a new one; either way one copy arrives.
    EXPECT_EQ(p.incoming_names(), std::vector<std::string>{"movie.mkv"});
    EXPECT_EQ(b3(read_bytes(p.b.incoming() / "movie.mkv")), b3(p.bytes));
    // Only completed rows are counted, so a transfer cancelled because its source changed may
    // remain beside its successor without breaking the count.
    EXPECT_EQ(p.b.count("SELECT count(*) FROM incoming_transfers WHERE state = 'completed'"), 1);
    EXPECT_EQ(p.a.count("SELECT count(*) FROM outgoing_transfers WHERE state = 'completed'"), 1);
  }
}

}  // namespace
}  // namespace weftline_core::test::transfer
