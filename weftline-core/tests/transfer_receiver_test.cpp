// The receiver on its own: offers, data, checkpoints, promotion, control, recovery and
// retention, against a real state.db and real folders.
#include <gtest/gtest.h>

#include "bus_support.hpp"
#include "transfer_support.hpp"
#include "weftline_core/engine/reconcile.hpp"
#include "weftline_core/transfer/filename.hpp"

namespace weftline_core::test::transfer {
namespace {

using model::InState;
using model::StreamRoute;
using tr::Out;
using tr::receiver::Receiver;

constexpr std::uint32_t kMiB = 1024 * 1024;

// Takes the digest as an argument instead of computing it, so a test can repeat a transfer id with
// a digest that does not fit.
msg::TransferOpen offer_of(TransferIdBytes tid, std::string name, std::uint64_t size, model::Digest hash,
                           std::uint32_t chunk = kMiB, bool resume = false) {
  return msg::TransferOpen{tid, std::move(name), size, hash, chunk, resume, std::nullopt};
}

// What one answer on the offer's stream says: "ack:<offset>", "ack", "cancel:<code>",
// "error:<code>", "fin" or "pause".
std::string answer(const Out& out, std::size_t i = 0) {
  // Too few messages give "none" instead of failing, which lets a test expect silence, as for a
  // repeated chunk.
  if (out.outbound.size() <= i) return "none";
  const auto& m = out.outbound[i].message;
  // An answer without an offset is what a new offer gets in ask mode, where it still waits for
  // acceptance; in auto mode the same offer gets "ack:0".
  if (auto* a = m.get<msg::TransferAnswer>()) return a->acked_offset ? fmt::format("ack:{}", *a->acked_offset) : "ack";
  if (auto* c = m.get<msg::TransferCancel>()) return fmt::format("cancel:{}", c->reason);
  if (auto* e = m.get<msg::ErrorReport>()) return fmt::format("error:{}", e->code);
  if (m.get<msg::TransferDone>()) return "fin";
  if (m.get<msg::TransferPause>()) return "pause";
  if (m.get<msg::TransferReady>()) return "ready";
  return "other";
}

// One receiving device with one peer, a clock set by hand and the bytes of the latest offer. A
// test calls open, passes chunk results to settle so that their checkpoint jobs run, then calls
// on_fin and finishes the promotion. rx is initialised from dev, so dev must stay declared before
// it.
struct Rx {
  explicit Rx(std::string_view mode = "auto", std::string_view cols = "", std::string_view vals = "") {
    dev.add_peer(peer, mode, cols, vals);
    reset();
  }
  // A new receiver over the same device; sessions 1 and 2 carry frames of 1 MiB + 32, so 1 MiB
  // chunks fit.
  void reset(tr::receiver::Limits limits = {}) {
    // A new receiver knows no sessions, so both are announced again. Tests that swap dev.shared.fs
    // call reset afterwards, because the constructor already made a receiver with the old one.
    rx = dev.make_receiver(limits);
    model::SessionLimits big;
    big.max_frame = kMiB + 32;
    rx.on_session_up(1, big);
    rx.on_session_up(2, big);
  }
  std::optional<model::Incoming> row(TransferIdBytes tid) { return *rx.get(peer, tid); }
  Out open(TransferIdBytes tid, std::uint64_t size, std::uint32_t chunk = kMiB, std::uint32_t stream = 1,
           std::uint64_t session = 1, std::string name = "file.bin") {
    // Seeding the pattern with the id makes a second open with the same id and size produce the
    // same bytes and digest, so it counts as the same offer. data is replaced each time: chunk
    // sends from the latest open.
    data = pattern(size, tid[0]);
    auto out = rx.on_open(now, peer, session, stream, offer_of(tid, name, size, b3(data), chunk));
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::move(*out) : Out{};
  }
  Out chunk(std::uint64_t offset, std::size_t len, std::uint32_t stream = 1, std::uint64_t session = 1) {
    if (offset + len > data.size()) data.resize(offset + len);  // a peer may send beyond the file
    std::vector<std::uint8_t> b(data.begin() + static_cast<std::ptrdiff_t>(offset),
                                data.begin() + static_cast<std::ptrdiff_t>(offset + len));
    auto out = rx.on_data(now, session, stream, msg::TransferData{offset, std::move(b)});
    EXPECT_TRUE(out) << out.error().message();
    return out ? std::move(*out) : Out{};
  }
  // Runs the checkpoint jobs of `out` and answers the acknowledgements that follow.
  Out settle(Out out) {
    Out acks;
    // A finished checkpoint may hand back another job, so the loop goes on until the queue is
    // empty instead of taking just the jobs it started with.
    while (!out.checkpoints.empty()) {
      auto job = std::move(out.checkpoints.front());
      out.checkpoints.erase(out.checkpoints.begin());
      auto next = rx.finish_checkpoint(job, tr::receiver::CheckpointOutcome::of(job.run()));
      EXPECT_TRUE(next) << next.error().message();
      if (!next) break;
      for (auto& c : next->checkpoints) out.checkpoints.push_back(std::move(c));
      // These jobs have just been queued; merging them too would return moved-from jobs to the
      // caller.
      next->checkpoints.clear();
      acks.merge(std::move(*next));
    }
    // The messages out already held come last, behind the acknowledgements, and answer() looks at
    // the first message unless told otherwise.
    acks.merge(std::move(out));
    return acks;
  }
  std::vector<std::string> incoming_names() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(dev.incoming())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }

  Device dev{'b'};
  std::string peer = peer_of('a');
  Receiver rx = dev.make_receiver();
  // Handed to on_open, on_data, end_data and poll, and moved by tests alone. Ages of rows in the
  // retention tests follow dev.clock instead, so moving one does not move the other.
  Instant now{std::chrono::hours(1)};
  std::vector<std::uint8_t> data;
};

// Each case gets a fresh device, and the limits are tried both on the bound and one step past it.
// The resume case shows the order: under a deny policy it answers 200, not 303, so the check for
// an unknown transfer comes first.
TEST(ReceiverOffer, AdmissionChecksRunInOrderAtTheirBounds) {
  struct Case {
    const char* what;
    std::string mode = "auto";
    std::string cols, vals;
    std::uint64_t size = 10;
    std::uint32_t chunk = kMiB;
    bool resume = false;
    std::function<void(Rx&)> before;
    std::string expected;
  };
  // Must equal the margin of the Device's receiver: for 4,000 bytes, 5,024 free bytes are enough
  // and 5,023 are not.
  const std::uint64_t margin = 1024;
  std::vector<Case> cases{
      {"chunk 4095", "auto", "", "", 10, 4095, false, nullptr, "cancel:2"},
      {"chunk 4096", "auto", "", "", 10, 4096, false, nullptr, "ack:0"},
      {"chunk max_frame - 31", "auto", "", "", 10, kMiB + 1, false, nullptr, "cancel:2"},
      {"chunk max_frame - 32", "auto", "", "", 10, kMiB, false, nullptr, "ack:0"},
      {"resume flag on an unknown transfer, before the policy", "deny", "", "", 10, kMiB, true, nullptr, "cancel:200"},
      {"deny", "deny", "", "", 10, kMiB, false, nullptr, "cancel:303"},
      {"size 2^63", "auto", "", "", 1ULL << 63, kMiB, false, nullptr, "cancel:303"},
      {"maximum size", "auto", ", max_file_size", ", 500", 500, kMiB, false, nullptr, "ack:0"},
      {"maximum size + 1", "auto", ", max_file_size", ", 500", 501, kMiB, false, nullptr, "cancel:303"},
      {"ninth open offer, even of size 0", "ask", "", "", 0, kMiB, false,
       [](Rx& r) {
         // Ids 100 to 107 on streams 10 to 17 leave id 1 and stream 1 to the offer under test.
         // With size 0 the offers add no bytes, so the count of open offers alone refuses the
         // ninth.
         for (std::uint8_t i = 0; i < 8; ++i) r.open(tid_of(static_cast<std::uint8_t>(100 + i)), 0, kMiB, 10 + i);
       },
       "cancel:301"},
      {"incomplete bytes exactly", "ask", ", max_incomplete_bytes", ", 1000", 900, kMiB, false,
       [](Rx& r) { r.open(tid_of(100), 100, kMiB, 10); }, "ack"},
      {"incomplete bytes + 1", "ask", ", max_incomplete_bytes", ", 1000", 901, kMiB, false,
       [](Rx& r) { r.open(tid_of(100), 100, kMiB, 10); }, "cancel:301"},
      {"free space of margin + size", "auto", "", "", 4000, kMiB, false,
       [&](Rx& r) { r.dev.space->bytes = margin + 4000; }, "ack:0"},
      {"free space of margin + size - 1", "auto", "", "", 4000, kMiB, false,
       [&](Rx& r) { r.dev.space->bytes = margin + 4000 - 1; }, "cancel:300"},
      {"auto mode with max_streams open", "auto", "", "", 10, kMiB, false,
       [](Rx& r) {
         // In auto mode an admitted offer keeps its stream, and four use up the limit. The fifth
         // gets an error instead of a cancel and leaves no row.
         for (std::uint8_t i = 0; i < 4; ++i) r.open(tid_of(static_cast<std::uint8_t>(100 + i)), 10, kMiB, 10 + i);
       },
       "error:6"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rx r(c.mode, c.cols, c.vals);
    if (c.before) c.before(r);
    const auto before = r.dev.count("SELECT count(*) FROM incoming_transfers");
    auto out = r.rx.on_open(r.now, r.peer, 1, 1, offer_of(tid_of(1), "a.txt", c.size, {}, c.chunk, c.resume));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(answer(*out), c.expected);
    const bool refused = c.expected.starts_with("cancel") || c.expected.starts_with("error");
    EXPECT_EQ(r.dev.count("SELECT count(*) FROM incoming_transfers"), before + (refused ? 0 : 1));
    if (refused) {
      EXPECT_TRUE(out->outbound[0].finish);
      // Holds in the max_streams case too, where four transfers are already admitted: admission
      // alone creates no staging file, the first data does.
      EXPECT_TRUE(r.incoming_names().empty());
    }
  }
}

TEST(ReceiverOffer, ASessionWithoutLimitsTakesChunksUpTo1048544) {
  Rx r;
  // Session 99 was never announced with on_session_up, so a built-in limit applies: 1,048,576 - 32
  // = 1,048,544, the same 32 bytes of overhead as for announced sessions.
  auto refused = r.rx.on_open(r.now, r.peer, 99, 1, offer_of(tid_of(1), "a", 10, {}, 1'048'545));
  EXPECT_EQ(answer(*refused), "cancel:2");
  auto admitted = r.rx.on_open(r.now, r.peer, 99, 2, offer_of(tid_of(1), "a", 10, {}, 1'048'544));
  EXPECT_EQ(answer(*admitted), "ack:0");
}

TEST(ReceiverOffer, AnUnknownPeerIsAnError) {
  Rx r;
  auto out = r.rx.on_open(r.now, peer_of('z'), 1, 1, offer_of(tid_of(1), "a", 10, {}));
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "peer not found or not trusted");
}

TEST(ReceiverOffer, ARepeatedOfferIsAnsweredByTheRowsState) {
  Rx r("ask");
  auto first = r.open(tid_of(1), 5000);
  EXPECT_EQ(answer(first), "ack");
  EXPECT_TRUE(first.outbound[0].finish);
  EXPECT_EQ(answer(r.open(tid_of(1), 5000, kMiB, 2)), "ack");

  // The same offer under a name that sanitises alike is no conflict; another digest is.
  auto same = r.rx.on_open(r.now, r.peer, 1, 3, offer_of(tid_of(1), "file.bin ", 5000, b3(r.data)));
  EXPECT_EQ(answer(*same), "ack");
  auto other = r.rx.on_open(r.now, r.peer, 1, 3, offer_of(tid_of(1), "file.bin", 5000, {}));
  EXPECT_EQ(answer(*other), "cancel:201");

  struct Case {
    const char* sql;
    std::string expected;
  };
  // The cases edit one shared row in turn, and a column not named keeps its value. The failed row
  // clears reason_code to show the 302 that stands in when none is stored; the cancelled one
  // repeats its stored 205.
  const std::vector<Case> cases{
      {"state = 'completed', final_path = '/x'", "fin"},
      {"state = 'failed', reason_code = NULL", "cancel:302"},
      {"state = 'cancelled', reason_code = 205", "cancel:205"},
      {"state = 'verifying'", "ack:5000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    r.dev.sql(fmt::format("UPDATE incoming_transfers SET {}", c.sql));
    auto out = r.rx.on_open(r.now, r.peer, 1, 4, offer_of(tid_of(1), "file.bin", 5000, b3(r.data)));
    ASSERT_TRUE(out);
    EXPECT_EQ(answer(*out), c.expected);
    // A verifying row acknowledges the full 5,000 bytes and keeps the stream open, as its result
    // is still to come.
    EXPECT_EQ(out->outbound[0].finish, !c.expected.starts_with("ack:"));
  }
}

TEST(ReceiverOffer, ARepeatedOfferOnANewSessionSupersedesTheOldStreamAndResumes) {
  Rx r;
  const std::uint64_t size = 10 * kMiB;
  auto out = r.open(tid_of(1), size);
  EXPECT_EQ(answer(out), "ack:0");
  // Six chunks stay under the 8 MiB that trigger a checkpoint, so nothing is recorded until the
  // poll two seconds later makes the job.
  for (std::uint64_t off = 0; off < 6 * kMiB; off += kMiB) r.settle(r.chunk(off, kMiB));
  auto polled = r.rx.poll(r.now + std::chrono::seconds(2));
  ASSERT_TRUE(polled);
  r.settle(std::move(*polled));
  auto row = r.row(tid_of(1));
  ASSERT_TRUE(row && row->part_path);
  // 5,000,000 bytes recorded, a staging file of 6,000,000 bytes, 1 MiB chunks: resume at 4 MiB.
  r.dev.sql("UPDATE incoming_transfers SET received_offset = 5000000");
  // The smaller of the two sizes counts, 5,000,000, rounded down to whole chunks: 4 * 1,048,576 =
  // 4,194,304.
  std::filesystem::resize_file(*row->part_path, 6'000'000);

  auto again = r.rx.on_open(r.now, r.peer, 2, 7, offer_of(tid_of(1), "file.bin", size, b3(r.data)));
  ASSERT_TRUE(again) << again.error().message();
  ASSERT_EQ(again->outbound.size(), 2u);
  EXPECT_EQ(answer(*again, 0), "error:207");
  EXPECT_EQ(again->outbound[0].route, model::OutRoute(StreamRoute{1, 1}));
  EXPECT_EQ(answer(*again, 1), "ack:4194304");
  // The staging file is cut back to the offset given to the sender, so the bytes sent next land
  // right at its end.
  EXPECT_EQ(std::filesystem::file_size(*row->part_path), 4'194'304u);
  EXPECT_EQ(r.row(tid_of(1))->state, InState::Receiving);
  // The old stream is gone: its data is dropped.
  EXPECT_TRUE(r.chunk(4 * kMiB, kMiB).empty());
}

TEST(ReceiverData, ChunksFollowTheOffsetRules) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::uint64_t, std::size_t>> chunks;  // the last one is judged
    std::string expected;
  };
  const std::uint64_t size = 2'500'000;
  // 2,500,000 is two full chunks of 1,048,576 plus 402,848, so a chunk must start at a multiple of
  // 1 MiB and be full unless it is the last, which must have exactly the remaining length. One
  // byte more, 402,849, cancels.
  const std::vector<Case> cases{
      {"full, full, then the short last", {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, 402'848}}, "ack:2500000"},
      {"short in the middle", {{0, kMiB}, {kMiB, 1000}}, "cancel:202"},
      {"misaligned", {{0, kMiB}, {kMiB + 1, 1000}}, "cancel:202"},
      {"a gap", {{0, kMiB}, {2 * kMiB, 402'848}}, "cancel:202"},
      {"beyond the last chunk", {{0, kMiB}, {3 * kMiB, 1000}}, "cancel:202"},
      {"running past the size", {{0, kMiB}, {kMiB, kMiB}, {2 * kMiB, 402'849}}, "cancel:202"},
      {"a repeat is ignored", {{0, kMiB}, {0, kMiB}}, "none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rx r;
    r.open(tid_of(1), size);
    Out last;
    for (const auto& [off, len] : c.chunks) last = r.settle(r.chunk(off, len));
    EXPECT_EQ(answer(last), c.expected);
    if (c.expected == "cancel:202") {
      // A chunk that breaks the rules ends the transfer for good: the staging file goes and the
      // row keeps 202.
      EXPECT_TRUE(r.incoming_names().empty());
      EXPECT_EQ(r.row(tid_of(1))->state, InState::Cancelled);
      EXPECT_EQ(r.row(tid_of(1))->reason_code, 202u);
    }
  }
}

TEST(ReceiverData, AnEmptyOrOverlongChunkClosesTheSession) {
  // A length of 0 or above the chunk size closes the session and sends nothing on the stream. The
  // row is untouched, unlike after a wrong offset, which cancels the transfer.
  for (std::size_t len : {std::size_t{0}, std::size_t{kMiB + 1}}) {
    Rx r;
    r.open(tid_of(1), 3 * kMiB);
    r.data.resize(kMiB + 1);
    auto out = r.chunk(0, len);
    ASSERT_EQ(out.closes.size(), 1u);
    EXPECT_EQ(out.closes[0], (model::SessionClose{1, 2}));
    EXPECT_TRUE(out.outbound.empty());
    EXPECT_EQ(r.row(tid_of(1))->state, InState::Receiving);
  }
}

TEST(ReceiverData, AnEndOfDataBeforeEveryByteIsDurableCancels) {
  Rx r;
  r.open(tid_of(1), 2 * kMiB);
  r.settle(r.chunk(0, kMiB));
  auto out = r.chunk(kMiB, kMiB);  // the last checkpoint is still in flight
  ASSERT_EQ(out.checkpoints.size(), 1u);
  // All 2 MiB have arrived, but the job covering them has not run, so the durable offset is short
  // of the size and the end of data comes too early.
  auto fin = r.rx.on_fin(1, 1, tid_of(1));
  ASSERT_TRUE(fin);
  EXPECT_EQ(answer(*fin), "cancel:202");
  EXPECT_TRUE(r.incoming_names().empty());
  // The late checkpoint result finds nothing to acknowledge.
  auto late = r.rx.finish_checkpoint(out.checkpoints[0], {});
  ASSERT_TRUE(late);
  EXPECT_TRUE(late->empty());
}

// A chunk's write runs outside the receiver's lock, so other steps may end or restart its
// stream before the write's outcome comes back.
TEST(ReceiverData, AWritesOutcomeAfterItsStreamEndedOrBeganAnewIsDropped) {
  // Stops after begin_data and returns the write, so a test can put other calls between it and run
  // or end_data. Nothing is answered yet, as the write has not run.
  const auto begin = [](Rx& r, std::uint64_t offset, std::uint64_t session = 1) {
    std::vector<std::uint8_t> b(r.data.begin() + static_cast<std::ptrdiff_t>(offset),
                                r.data.begin() + static_cast<std::ptrdiff_t>(offset + kMiB));
    auto step = r.rx.begin_data(session, 1, msg::TransferData{offset, std::move(b)});
    EXPECT_TRUE(step && step->write && step->out.empty());
    return step ? std::move(step->write) : std::nullopt;
  };
  {
    SCOPED_TRACE("cancelled by the user while the write was out");
    Rx r;
    r.open(tid_of(1), 3 * kMiB);
    auto w = begin(r, 0);
    ASSERT_TRUE(w);
    // The stream's running hash is lent out: a second write would hash without it.
    auto second = r.rx.begin_data(1, 1, msg::TransferData{0, std::vector<std::uint8_t>(kMiB)});
    EXPECT_FALSE(second);
    ASSERT_TRUE(r.rx.user_cancel(r.peer, tid_of(1)));
    // The write still runs, as one already under way on another thread would, and must not bring
    // the removed staging file back.
    w->run();
    auto late = r.rx.end_data(r.now, std::move(*w));
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->empty());
    EXPECT_EQ(r.row(tid_of(1))->state, InState::Cancelled);
    EXPECT_TRUE(r.incoming_names().empty());
  }
  {
    SCOPED_TRACE("offered again on a new session while the write was out");
    Rx r;
    const std::uint64_t size = 3 * kMiB;
    r.open(tid_of(1), size);
    r.settle(r.chunk(0, kMiB));
    ASSERT_TRUE(r.rx.poll(r.now + std::chrono::seconds(3)));
    auto w = begin(r, kMiB);
    ASSERT_TRUE(w);
    auto again = r.rx.on_open(r.now, r.peer, 2, 1, offer_of(tid_of(1), "file.bin", size, b3(r.data)));
    ASSERT_TRUE(again);
    // The chunk being written does not count: the new stream starts at 1 MiB, where that write
    // began. The message at index 0 goes to the old stream.
    EXPECT_EQ(answer(*again, 1), fmt::format("ack:{}", kMiB));
    w->run();
    // The transfer is active again and expects data at the very offset of this write, so the
    // outcome has to be matched to its old stream. Counted for the new one, it would advance an
    // offset for which that stream has received nothing.
    auto late = r.rx.end_data(r.now, std::move(*w));
    ASSERT_TRUE(late);
    EXPECT_TRUE(late->empty());
    // The new stream goes on from the durable offset and ends with the whole file.
    r.now += std::chrono::seconds(10);
    for (std::uint64_t off = kMiB; off < size; off += kMiB) r.settle(r.chunk(off, kMiB, 1, 2));
    auto fin = r.rx.on_fin(2, 1, tid_of(1));
    ASSERT_TRUE(fin);
    auto job = std::move(fin->promotions.at(0));
    auto outcome = job.run();
    ASSERT_TRUE(r.rx.finish_promotion(std::move(job), outcome));
    EXPECT_EQ(r.row(tid_of(1))->state, InState::Completed);
    EXPECT_EQ(read_bytes(r.dev.incoming() / "file.bin"), r.data);
  }
}

// Records the file-system calls that make data durable, in order.
class RecordingFs final : public tr::fs::NativeFs {
 public:
  // Handles are wrapped so that sync and read_at reach the owner's log and counters; the owner
  // must outlive them.
  struct File final : tr::fs::FsFile {
    File(std::unique_ptr<tr::fs::FsFile> f, RecordingFs& o) : inner(std::move(f)), owner(o) {}
    tr::fs::IoResult<std::size_t> read_at(std::uint64_t off, std::span<std::uint8_t> b) override {
      ++owner.reads;
      return inner->read_at(off, b);
    }
    tr::fs::IoResult<std::size_t> write_at(std::uint64_t off, std::span<const std::uint8_t> d) override {
      return inner->write_at(off, d);
    }
    tr::fs::IoResult<std::uint64_t> len() override { return inner->len(); }
    tr::fs::IoResult<void> set_len(std::uint64_t n) override { return inner->set_len(n); }
    tr::fs::IoResult<void> sync() override {
      owner.log.push_back("sync");
      return inner->sync();
    }
    std::optional<tr::fs::Time> modified() override { return inner->modified(); }
    tr::fs::IoResult<std::unique_ptr<tr::fs::FsFile>> try_clone() override {
      auto c = inner->try_clone();
      if (!c) return std::unexpected(c.error());
      // A clone reports to the same owner; otherwise a sync made through a clone would be missing
      // from the log.
      return std::make_unique<File>(std::move(*c), owner);
    }
    std::unique_ptr<tr::fs::FsFile> inner;
    RecordingFs& owner;
  };
  tr::fs::IoResult<tr::fs::Opened> wrap(tr::fs::IoResult<tr::fs::Opened> o) {
    if (o) o->file = std::make_unique<File>(std::move(o->file), *this);
    return o;
  }
  tr::fs::IoResult<tr::fs::Opened> create_new(const path& p) override { return wrap(NativeFs::create_new(p)); }
  tr::fs::IoResult<tr::fs::Opened> open_existing(const path& p) override { return wrap(NativeFs::open_existing(p)); }
  tr::fs::IoResult<tr::fs::Opened> open_read(const path& p) override {
    ++opened_for_reading;
    return wrap(NativeFs::open_read(p));
  }
  tr::fs::IoResult<void> sync_dir(const path& d) override {
    log.push_back("sync_dir");
    return NativeFs::sync_dir(d);
  }
  std::expected<void, tr::fs::PromoteError> rename_no_replace(const path& a, const path& b,
                                                              weftline_core::detail::RenameStrategy s,
                                                              const tr::fs::CrashCheck& c) override {
    log.push_back("rename");
    return NativeFs::rename_no_replace(a, b, s, c);
  }
  std::vector<std::string> log;
  int reads = 0;
  int opened_for_reading = 0;
};

TEST(ReceiverData, CheckpointsComeEvery8MiBAndAcknowledgeOnlyWhatIsSyncedAndRecorded) {
  Rx r;
  auto rfs = std::make_shared<RecordingFs>();
  r.dev.shared.fs = rfs;
  r.reset();
  // 20 MiB + 5 bytes give checkpoints at 8 MiB, at 16 MiB and at the end, 20,971,525, where the
  // last one is due although just over 4 MiB are new.
  const std::uint64_t size = 20 * kMiB + 5;
  r.open(tid_of(1), size);
  std::vector<std::uint64_t> acked;
  std::vector<std::uint64_t> recorded;
  std::vector<model::TransferEvent> events;
  for (std::uint64_t off = 0; off < size; off += kMiB) {
    auto out = r.chunk(off, static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - off)));
    if (off + kMiB < 8 * kMiB) {
      EXPECT_TRUE(out.checkpoints.empty()) << off;
    }
    for (auto& job : out.checkpoints) {
      rfs->log.push_back(fmt::format("job:{}", job.offset));
      auto done = r.rx.finish_checkpoint(job, tr::receiver::CheckpointOutcome::of(job.run()));
      ASSERT_TRUE(done);
      const auto row = r.row(tid_of(1));
      for (std::size_t i = 0; i < done->outbound.size(); ++i) {
        const auto a = answer(*done, i);
        ASSERT_TRUE(a.starts_with("ack:"));
        acked.push_back(std::stoull(a.substr(4)));
        // Never an offset that is not recorded.
        EXPECT_LE(acked.back(), row->received_offset);
      }
      recorded.push_back(row->received_offset);
      for (auto& e : done->events) events.push_back(std::move(e));
      ASSERT_TRUE(done->checkpoints.empty());
    }
  }
  EXPECT_EQ(acked, (std::vector<std::uint64_t>{8 * kMiB, 16 * kMiB, size}));
  EXPECT_EQ(recorded, acked);
  // The folder is synced once, after the first sync of the file: that makes the staging file's new
  // directory entry durable. Later checkpoints write to the same file, whose name is already on
  // disk, so they need the file sync alone.
  EXPECT_EQ(rfs->log, (std::vector<std::string>{"job:8388608", "sync", "sync_dir", "job:16777216", "sync",
                                                "job:20971525", "sync"}));
  EXPECT_EQ(r.rx.active(r.peer, tid_of(1))->durable_offset, size);
  // The first checkpoint tells that this device's received data reaches its disk again.
  EXPECT_EQ(events, (std::vector<model::TransferEvent>{model::event::Stored{r.peer, tid_of(1)}}));
  // The later checkpoints' commits do not wait for the disk; every other commit still does.
  EXPECT_EQ(r.dev.count("PRAGMA synchronous"), 2);  // FULL
}

TEST(ReceiverData, UnsyncedDataIsCheckpointedByThePollAfterTwoSeconds) {
  Rx r;
  r.open(tid_of(1), 10 * kMiB);
  EXPECT_TRUE(r.chunk(0, kMiB).checkpoints.empty());
  // The wait is measured against the time given to on_data: 1,999 ms produce no job, 2,000 ms
  // produce one. Without this a slow or stalled transfer would stay unacknowledged until 8 MiB or
  // the end.
  auto early = r.rx.poll(r.now + std::chrono::milliseconds(1999));
  ASSERT_TRUE(early);
  EXPECT_TRUE(early->checkpoints.empty());
  auto due = r.rx.poll(r.now + std::chrono::seconds(2));
  ASSERT_TRUE(due);
  ASSERT_EQ(due->checkpoints.size(), 1u);
  auto acks = r.settle(std::move(*due));
  EXPECT_EQ(answer(acks), fmt::format("ack:{}", kMiB));
  auto status = r.rx.status(r.peer, tid_of(1));
  EXPECT_EQ(status->code, 2);
  EXPECT_EQ(status->offset, kMiB);
}

TEST(ReceiverData, AFreshFileIsPromotedOnItsRunningDigestWithoutReadingIt) {
  Rx r;
  auto rfs = std::make_shared<RecordingFs>();
  r.dev.shared.fs = rfs;
  r.reset();
  const std::uint64_t size = 3 * kMiB + 17;
  r.open(tid_of(1), size);
  for (std::uint64_t off = 0; off < size; off += kMiB) {
    r.settle(r.chunk(off, static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - off))));
  }
  auto fin = r.rx.on_fin(1, 1, tid_of(1));
  ASSERT_TRUE(fin);
  ASSERT_EQ(fin->promotions.size(), 1u);
  auto job = std::move(fin->promotions[0]);
  // The stream began at offset 0, so its running hash has seen the whole file and the digest is
  // already compared when the data ends; the job has just the move left.
  EXPECT_TRUE(job.verified);
  // Drops the checkpoint entries, leaving the calls of the promotion alone.
  rfs->log.clear();
  auto outcome = job.run();
  EXPECT_EQ(rfs->reads, 0);
  EXPECT_EQ(rfs->opened_for_reading, 0);
  // The rename needs the folder sync after it, or a power loss could undo the new name.
  EXPECT_EQ(rfs->log, (std::vector<std::string>{"rename", "sync_dir"}));
  auto done = r.rx.finish_promotion(std::move(job), outcome);
  ASSERT_TRUE(done);
  EXPECT_EQ(answer(*done), "fin");
  EXPECT_EQ(read_bytes(r.dev.incoming() / "file.bin"), r.data);
  EXPECT_EQ(r.incoming_names(), std::vector<std::string>{"file.bin"});
  EXPECT_EQ(r.row(tid_of(1))->state, InState::Completed);
}

TEST(ReceiverData, AResumedFileIsPromotedOnTheRehashDigest) {
  Rx r;
  auto rfs = std::make_shared<RecordingFs>();
  r.dev.shared.fs = rfs;
  r.reset();
  const std::uint64_t size = 4 * kMiB + 3;
  r.open(tid_of(1), size);
  r.settle(r.chunk(0, kMiB));
  ASSERT_TRUE(r.rx.poll(r.now + std::chrono::seconds(3)));  // nothing unsynced: no job
  ASSERT_TRUE(r.rx.on_session_down(1));
  ASSERT_EQ(r.row(tid_of(1))->state, InState::Paused);
  auto again = r.rx.on_open(r.now, r.peer, 2, 1, offer_of(tid_of(1), "file.bin", size, b3(r.data)));
  EXPECT_EQ(answer(*again), fmt::format("ack:{}", kMiB));
  const auto* a = r.rx.active(r.peer, tid_of(1));
  // The new stream starts at 1 MiB, so hashing its data alone cannot yield the digest of the whole
  // file; the stored prefix has to be read again, which rehash_due announces.
  ASSERT_TRUE(a && a->rehash_due);
  r.now += std::chrono::seconds(10);
  for (std::uint64_t off = kMiB; off < size; off += kMiB) {
    r.settle(r.chunk(off, static_cast<std::size_t>(std::min<std::uint64_t>(kMiB, size - off)), 1, 2));
  }
  EXPECT_TRUE(r.rx.active(r.peer, tid_of(1))->rehash);
  auto fin = r.rx.on_fin(2, 1, tid_of(1));
  ASSERT_TRUE(fin);
  auto job = std::move(fin->promotions.at(0));
  // Unlike for a fresh file, the digest is not settled at the end of data: the job takes the
  // re-hash along and checks the result in run.
  EXPECT_FALSE(job.verified);
  ASSERT_TRUE(job.resume_hash);
  // The re-hash may already have opened the file, so the count starts again for the job itself.
  rfs->opened_for_reading = 0;
  auto outcome = job.run();
  EXPECT_EQ(rfs->opened_for_reading, 0);  // the re-hash thread's digest, no full hash
  ASSERT_TRUE(r.rx.finish_promotion(std::move(job), outcome));
  EXPECT_EQ(read_bytes(r.dev.incoming() / "file.bin"), r.data);
}

TEST(ReceiverData, AMismatchedDigestFailsWith203AndRemovesTheStagingFile) {
  Rx r;
  r.open(tid_of(1), kMiB + 10);
  r.data.back() ^= 1;  // what arrives differs from what was offered
  r.settle(r.chunk(0, kMiB));
  r.settle(r.chunk(kMiB, 10));
  // The byte count is right, so on_fin still hands out a promotion; the changed last byte shows in
  // the digest, and the row fails when the promotion is finished.
  auto fin = r.rx.on_fin(1, 1, tid_of(1));
  auto job = std::move(fin->promotions.at(0));
  auto outcome = job.run();
  auto done = r.rx.finish_promotion(std::move(job), outcome);
  ASSERT_TRUE(done);
  EXPECT_EQ(answer(*done), "cancel:203");
  EXPECT_TRUE(r.incoming_names().empty());
  EXPECT_EQ(r.row(tid_of(1))->reason_code, 203u);
}

TEST(ReceiverData, ATakenNameGivesACollisionNameAndLeavesTheOtherFileAlone) {
  // With size 0 the file already there and the one received are both empty, so equal content must
  // not pass for the receiver's own file. No chunk is sent then, and on_fin alone leads to the
  // promotion.
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{3000}}) {
    SCOPED_TRACE(size);
    Rx r;
    write_bytes(r.dev.incoming() / "photo.jpg", pattern(size == 0 ? 0 : 10, 99));
    const auto before = read_bytes(r.dev.incoming() / "photo.jpg");
    r.open(tid_of(1), size, kMiB, 1, 1, "photo.jpg");
    if (size > 0) r.settle(r.chunk(0, size));
    auto fin = r.rx.on_fin(1, 1, tid_of(1));
    ASSERT_TRUE(fin) << fin.error().message();
    auto job = std::move(fin->promotions.at(0));
    auto first = job.run();
    EXPECT_EQ(first.kind, tr::promote::PromoteOutcome::Kind::Exists);
    // A taken name is an outcome, not an error: finish_promotion answers it with a new job for the
    // same data under a collision name.
    auto retry = r.rx.finish_promotion(std::move(job), first);
    ASSERT_TRUE(retry);
    auto again = std::move(retry->promotions.at(0));
    EXPECT_EQ(again.final_path(), r.dev.incoming() / "photo (1).jpg");
    auto done = r.rx.finish_promotion(std::move(again), again.run());
    ASSERT_TRUE(done);
    EXPECT_EQ(read_bytes(r.dev.incoming() / "photo.jpg"), before);
    EXPECT_EQ(read_bytes(r.dev.incoming() / "photo (1).jpg"), r.data);
    EXPECT_EQ(r.incoming_names(), (std::vector<std::string>{"photo (1).jpg", "photo.jpg"}));
  }
}

TEST(ReceiverControl, UserOperationsFollowTheirStateTables) {
  struct Case {
    const char* what;
    std::string setup;  // SQL applied to the row
    std::function<tr::TResult<Out>(Rx&)> op;
    std::string expected;  // an error text, or the first answer
    std::string state_after;
  };
  auto pause = [](Rx& r) { return r.rx.user_pause(r.peer, tid_of(1)); };
  auto resume = [](Rx& r) { return r.rx.user_resume(r.peer, tid_of(1)); };
  auto cancel = [](Rx& r) { return r.rx.user_cancel(r.peer, tid_of(1)); };
  // Two results are easy to miss: resuming sends "ready" but leaves the row paused, and cancelling
  // a verifying row sends the cancel while the state stays, because a promotion under way still
  // has to end.
  const std::vector<Case> cases{
      {"pause a pending offer", "state = 'pending_accept'", pause, "operation not allowed in state not receiving",
       "pending_accept"},
      {"pause one paused for space", "state = 'paused', receiver_paused = 1, receiver_pause_reason = 'space'", pause,
       "pause", "paused"},
      {"resume one paused by the sender", "state = 'paused', sender_paused = 1", resume,
       "operation not allowed in state not paused by the receiver", "paused"},
      {"resume one paused by the user", "state = 'paused', receiver_paused = 1, receiver_pause_reason = 'user'",
       resume, "ready", "paused"},
      {"cancel a completed one", "state = 'completed'", cancel, "operation not allowed in state already finished",
       "completed"},
      {"cancel a paused one", "state = 'paused'", cancel, "cancel:205", "cancelled"},
      {"cancel a verifying one", "state = 'verifying'", cancel, "cancel:205", "verifying"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Ask mode keeps the offer pending, so no data stream interferes; the SQL then puts the row
    // into the state under test, which the operation reads from the database.
    Rx r("ask");
    r.open(tid_of(1), 3000);
    r.dev.sql(fmt::format("UPDATE incoming_transfers SET {}", c.setup));
    auto out = c.op(r);
    EXPECT_EQ(out ? answer(*out) : out.error().message(), c.expected);
    EXPECT_EQ(model::text(r.row(tid_of(1))->state), c.state_after);
  }
  {
    SCOPED_TRACE("unknown transfer");
    Rx r;
    EXPECT_EQ(r.rx.user_pause(r.peer, tid_of(9)).error().message(), "transfer not found");
  }
}

TEST(ReceiverControl, ResumingNeedsTheRemainingBytesPlusTheMargin) {
  Rx r;
  r.open(tid_of(1), 3 * kMiB);
  r.settle(r.chunk(0, kMiB));
  ASSERT_TRUE(r.rx.user_pause(r.peer, tid_of(1)));
  EXPECT_EQ(r.row(tid_of(1))->receiver_pause, model::PauseReason::User);
  // One of 3 MiB is stored, so 2 MiB plus the margin must be free. The first round starts from a
  // pause by the user, the second from the space pause the first left behind; both report a change
  // and end paused for space.
  for (int attempt = 0; attempt < 2; ++attempt) {
    r.dev.space->bytes = 2 * kMiB + r.dev.margin - 1;
    auto out = r.rx.user_resume(r.peer, tid_of(1));
    ASSERT_TRUE(out);
    ASSERT_EQ(out->events.size(), 1u);
    EXPECT_EQ(out->events[0], model::TransferEvent(model::event::Changed{r.peer, tid_of(1)}));
    EXPECT_EQ(r.row(tid_of(1))->receiver_pause, model::PauseReason::Space);
  }
  r.dev.space->bytes = 2 * kMiB + r.dev.margin;
  auto out = r.rx.user_resume(r.peer, tid_of(1));
  EXPECT_EQ(answer(*out), "ready");
  EXPECT_FALSE(r.row(tid_of(1))->receiver_pause);
}

TEST(ReceiverControl, ACancelDuringVerificationEndsTheRowWhenThePromotionEnds) {
  Rx r;
  r.open(tid_of(1), 5000);
  r.settle(r.chunk(0, 5000));
  auto fin = r.rx.on_fin(1, 1, tid_of(1));
  auto job = std::move(fin->promotions.at(0));
  // The job is already handed out and may be renaming the file, so the cancel is announced to the
  // sender at once while the row keeps verifying.
  auto cancel = r.rx.user_cancel(r.peer, tid_of(1));
  EXPECT_EQ(answer(*cancel), "cancel:205");
  EXPECT_EQ(r.row(tid_of(1))->state, InState::Verifying);
  EXPECT_FALSE(r.rx.awaits_verification(r.peer, tid_of(1)));
  auto outcome = job.run();  // the promotion went ahead anyway
  ASSERT_EQ(outcome.kind, tr::promote::PromoteOutcome::Kind::Promoted);
  // finish_promotion applies the pending cancel: it removes the file that was just promoted and
  // ends the row with 205.
  auto done = r.rx.finish_promotion(std::move(job), outcome);
  ASSERT_TRUE(done);
  EXPECT_EQ(r.row(tid_of(1))->state, InState::Cancelled);
  EXPECT_EQ(r.row(tid_of(1))->reason_code, 205u);
  EXPECT_TRUE(r.incoming_names().empty());
}

TEST(ReceiverControl, SenderCancelsAndPausesAct) {
  Rx r;
  r.open(tid_of(1), 5000);
  // These two codes from the sender are ignored and leave the transfer receiving, whereas 999
  // further down cancels it and is stored as it came.
  for (std::uint32_t code : {200u, 301u}) {
    auto out = r.rx.on_cancel(r.peer, std::nullopt, msg::TransferCancel{tid_of(1), code, std::nullopt});
    EXPECT_TRUE(out && out->empty());
    EXPECT_EQ(r.row(tid_of(1))->state, InState::Receiving);
  }
  // A pause that names another transfer but arrives on this stream acts on this one.
  ASSERT_TRUE(r.rx.on_pause(r.peer, StreamRoute{1, 1}, tid_of(42)));
  EXPECT_EQ(r.row(tid_of(1))->state, InState::Paused);
  EXPECT_TRUE(r.row(tid_of(1))->sender_paused);
  auto out = r.rx.on_cancel(r.peer, std::nullopt, msg::TransferCancel{tid_of(1), 999, std::nullopt});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->events.at(0), model::TransferEvent(model::event::Cancelled{r.peer, tid_of(1), 999}));
  EXPECT_EQ(r.row(tid_of(1))->reason_code, 999u);
}

TEST(ReceiverRecovery, VerifyingRowsAreSettledCaseByCase) {
  struct Case {
    const char* what;
    bool part;
    std::string final_kind;  // "", "same", "placeholder", "old-empty", "other", "match"
    bool with_final_path = true;
    std::string expected_state;
    std::string expected_final;  // file name holding the data afterwards, or ""
  };
  // The rows stand for stops at different points of a promotion: the staging file alone before the
  // move, both names for one file in the middle of it, the final file alone after it. A foreign
  // file sends the data to a collision name, and without a staging file the row fails unless the
  // final file matches.
  const std::vector<Case> cases{
      {"part only", true, "", true, "completed", "file.bin"},
      {"part and own placeholder", true, "placeholder", true, "completed", "file.bin"},
      {"part and same file", true, "same", true, "completed", "file.bin"},
      {"part and a foreign file", true, "other", true, "completed", "file (1).bin"},
      {"final only, matching", false, "match", true, "completed", "file.bin"},
      {"final only, foreign", false, "other", true, "failed", ""},
      {"neither", false, "", true, "failed", ""},
      {"no final path, part", true, "", false, "completed", "file.bin"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rx r;
    const std::uint64_t size = 5000;
    r.open(tid_of(1), size);
    r.settle(r.chunk(0, size));
    auto row = *r.row(tid_of(1));
    const path part = *row.part_path;
    const path final = r.dev.incoming() / "file.bin";
    r.dev.sql(fmt::format("UPDATE incoming_transfers SET state = 'verifying', final_path = {}, updated_at = {}",
                          c.with_final_path ? fmt::format("'{}'", final.string()) : "NULL", r.dev.clock->ms.load()));
    // A hard link makes both names the same file, which recovery must not take for a foreign one;
    // a collision name would be given without need.
    if (c.final_kind == "same") std::filesystem::create_hard_link(part, final);
    if (c.final_kind == "placeholder") write_bytes(final, {});
    if (c.final_kind == "other") write_bytes(final, pattern(10, 3));
    if (c.final_kind == "match") std::filesystem::copy_file(part, final);
    if (!c.part) std::filesystem::remove(part);
    Receiver fresh = r.dev.make_receiver();
    auto out = fresh.recover();
    ASSERT_TRUE(out) << out.error().message();
    std::vector<tr::promote::PromotionJob> jobs = std::move(out->promotions);
    // recover hands out jobs, and finishing one can yield another, as when the name is taken; the
    // loop runs until none is left.
    while (!jobs.empty()) {
      auto job = std::move(jobs.back());
      jobs.pop_back();
      auto outcome = job.run();
      auto next = fresh.finish_promotion(std::move(job), outcome);
      ASSERT_TRUE(next) << next.error().message();
      for (auto& j : next->promotions) jobs.push_back(std::move(j));
    }
    const auto after = *fresh.get(r.peer, tid_of(1));
    EXPECT_EQ(model::text(after->state), c.expected_state);
    if (!c.expected_final.empty()) {
      EXPECT_EQ(read_bytes(r.dev.incoming() / c.expected_final), r.data);
    }
    for (const auto& name : r.incoming_names()) EXPECT_FALSE(tr::fsops::parse_temp_name(name)) << name;
  }
}

TEST(ReceiverRecovery, AVerifyingRowWithACancelEndsCancelledRemovingOnlyItsOwnFinalFile) {
  // The hard link makes the final file this transfer's own; the other run puts a file with
  // different bytes, an hour older, under that name.
  for (bool same : {true, false}) {
    SCOPED_TRACE(same);
    Rx r;
    r.open(tid_of(1), 5000);
    r.settle(r.chunk(0, 5000));
    const path part = *r.row(tid_of(1))->part_path;
    const path final = r.dev.incoming() / "file.bin";
    if (same) {
      std::filesystem::create_hard_link(part, final);
    } else {
      write_bytes(final, pattern(7, 4));
      std::filesystem::last_write_time(final, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
    }
    // A verifying row that carries a reason code is one whose cancel came while the promotion ran.
    r.dev.sql(fmt::format("UPDATE incoming_transfers SET state = 'verifying', reason_code = 205, final_path = '{}'",
                          final.string()));
    Receiver fresh = r.dev.make_receiver();
    auto out = fresh.recover();
    ASSERT_TRUE(out);
    EXPECT_EQ(out->events.at(0), model::TransferEvent(model::event::Cancelled{r.peer, tid_of(1), 205}));
    EXPECT_EQ((*fresh.get(r.peer, tid_of(1)))->state, InState::Cancelled);
    // The file linked to the staging file is the receiver's own and goes; the foreign one stays,
    // although the row names its path. The staging file goes in both runs.
    EXPECT_EQ(std::filesystem::exists(final), !same);
    EXPECT_FALSE(std::filesystem::exists(part));
  }
}

TEST(ReceiverRecovery, PartialFilesAreCutToTheDurablePrefixAndStraysSwept) {
  Rx r;
  const std::uint64_t size = 10 * kMiB;
  r.open(tid_of(1), size);
  for (std::uint64_t off = 0; off < 3 * kMiB; off += kMiB) r.settle(r.chunk(off, kMiB));
  auto polled = r.rx.poll(r.now + std::chrono::seconds(5));
  ASSERT_TRUE(polled);
  r.settle(std::move(*polled));
  const path part = *r.row(tid_of(1))->part_path;
  std::filesystem::resize_file(part, 3 * kMiB + 500);  // bytes beyond what was recorded
  // Recovery goes by the recorded offset, 2,621,440, and rounds it down to whole chunks: 2 *
  // 1,048,576 = 2,097,152. File and row are both cut to that, so the sender can continue at a
  // chunk boundary.
  r.dev.sql("UPDATE incoming_transfers SET received_offset = 2621440");  // 2.5 MiB recorded
  // A staging name needs exactly 32 characters in the middle. The names with 31 and 33 do not
  // parse as the receiver's own, so the sweep leaves them alone.
  const std::string stray = ".quillmar-" + std::string(32, 'a') + ".part";
  const std::string odd = ".quillmar-" + std::string(31, 'a') + ".part";
  const std::string longer = ".quillmar-" + std::string(33, 'a') + ".copy";
  for (const auto& n : {stray, odd, longer}) write_bytes(r.dev.incoming() / n, {});
  Receiver fresh = r.dev.make_receiver();
  ASSERT_TRUE(fresh.recover());
  const auto row = *fresh.get(r.peer, tid_of(1));
  EXPECT_EQ(row->state, InState::Paused);
  // The stop is no pause by the receiver, so no reason is set, and ready_for_resync below lists
  // the transfer as one to go on with.
  EXPECT_FALSE(row->receiver_pause);
  EXPECT_EQ(row->received_offset, 2 * kMiB);
  EXPECT_EQ(std::filesystem::file_size(part), 2 * kMiB);
  const auto names = r.incoming_names();
  EXPECT_EQ(std::count(names.begin(), names.end(), stray), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), odd), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), longer), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), part.filename().string()), 1);
  auto ready = fresh.ready_for_resync(r.peer, {});
  EXPECT_EQ(*ready, std::vector<TransferIdBytes>{tid_of(1)});
}

TEST(ReceiverRetention, OffersExpireAfterADayAndRowsAfterAWeek) {
  Rx r("ask");
  r.open(tid_of(1), 10);
  auto& ms = r.dev.clock->ms;
  const std::int64_t t0 = ms.load();
  // A day is 86,400,000 ms: one millisecond earlier the offer still stands, at the full day it is
  // cancelled with 206. The cancelled row is then found gone after another 604,800,000 ms, which
  // is seven days.
  ms = t0 + 86'400'000 - 1;
  ASSERT_TRUE(r.rx.retention());
  EXPECT_EQ(r.row(tid_of(1))->state, InState::PendingAccept);
  ms = t0 + 86'400'000;
  ASSERT_TRUE(r.rx.retention());
  EXPECT_EQ(r.row(tid_of(1))->state, InState::Cancelled);
  EXPECT_EQ(r.row(tid_of(1))->reason_code, 206u);
  ms = ms.load() + 604'800'000;
  ASSERT_TRUE(r.rx.retention());
  EXPECT_FALSE(r.row(tid_of(1)));
}

TEST(ReceiverRetention, FinishedRowsAreCappedPerPeerAndTheDesktopKeepsItsFiles) {
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns);
    Rx r;
    tr::receiver::Limits small;
    // Three completed and two failed rows against limits of 2 and 1 leave three rows, the oldest
    // of each kind being dropped.
    small.keep_completed = 2;
    small.keep_failed = 1;
    r.reset(small);
    // Set after reset, which replaces the receiver and with it this flag.
    r.rx.owns_received_files = owns;
    // updated_at runs from 11 to 13, so the lowest id is the oldest; the far expires_at keeps
    // expiry out of the test.
    for (std::uint8_t i = 1; i <= 3; ++i) {
      const path f = r.dev.incoming() / fmt::format("f{}", i);
      write_bytes(f, {});
      r.dev.sql(fmt::format(
          "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
          "chunk_size, part_id, final_path, state, created_at, updated_at, last_activity_at, expires_at) VALUES "
          "('{}', x'000000000000000000000000000000{:02x}', 'f', 0, 1, zeroblob(32), 4096, randomblob(16), '{}', 'completed', 1, {}, "
          "1, 9000000000000000)",
          r.peer, i, f.string(), 10 + i));
    }
    for (std::uint8_t i = 4; i <= 5; ++i) {
      r.dev.sql(fmt::format(
          "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
          "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) VALUES "
          "('{}', x'000000000000000000000000000000{:02x}', 'f', 0, 1, zeroblob(32), 4096, randomblob(16), 'failed', 1, {}, 1, "
          "9000000000000000)",
          r.peer, i, 10 + i));
    }
    ASSERT_TRUE(r.rx.retention());
    TransferIdBytes oldest{};
    oldest[15] = 1;
    TransferIdBytes oldest_failed{};
    oldest_failed[15] = 4;
    EXPECT_FALSE(r.row(oldest));
    EXPECT_FALSE(r.row(oldest_failed));
    EXPECT_EQ(r.dev.count("SELECT count(*) FROM incoming_transfers"), 3);
    // The row of f1 goes in both runs, its file only when the receiver owns it.
    EXPECT_EQ(std::filesystem::exists(r.dev.incoming() / "f1"), !owns);
    EXPECT_TRUE(std::filesystem::exists(r.dev.incoming() / "f2"));
  }
}

TEST(ReceiverRetention, AdmissionKeeps999FailedRowsBeforeEachNewOffer) {
  Rx r;
  tr::receiver::Limits small;
  // With room for 3, pruning first cuts the four finished rows to 2, so that the new row makes 3.
  // The rows with updated_at 1 and 2 go, and 3 is the lowest left.
  small.terminal_room = 3;
  r.reset(small);
  for (std::uint8_t i = 1; i <= 4; ++i) {
    r.dev.sql(fmt::format(
        "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
        "chunk_size, part_id, state, created_at, updated_at, last_activity_at, expires_at) VALUES "
        "('{}', x'000000000000000000000000000000{:02x}', 'f', 0, 1, zeroblob(32), 4096, randomblob(16), 'cancelled', 1, {}, 1, "
        "9000000000000000)",
        r.peer, 200 + i, i));
  }
  r.open(tid_of(1), 10);
  EXPECT_EQ(r.dev.count("SELECT count(*) FROM incoming_transfers WHERE state = 'cancelled'"), 2);
  EXPECT_EQ(r.dev.count("SELECT min(updated_at) FROM incoming_transfers WHERE state = 'cancelled'"), 3);
}

TEST(ReceiverNames, AnOfferedNameWithAnInvalidByteIsStoredAsValidText) {
  Rx r("ask");
  // The byte e9 followed by a space is no valid UTF-8 and becomes U+FFFD. The bytes e2 80 ae are
  // valid, but encode U+202E, which reverses the display direction, and become an underscore.
  auto out = r.rx.on_open(r.now, r.peer, 1, 1, offer_of(tid_of(1), std::string("caf\xe9 \xe2\x80\xae.txt"), 10, {}));
  ASSERT_TRUE(out) << out.error().message();
  const auto row = r.row(tid_of(1));
  ASSERT_TRUE(row);
  EXPECT_EQ(row->file_name, "caf\uFFFD _.txt");
  ASSERT_EQ(out->events.size(), 1u);
  EXPECT_EQ(std::get<model::event::Offered>(out->events[0]).file_name, "caf\uFFFD _.txt");
}


// Crafted offers from a peer: whatever the name, new entries appear only directly in the
// incoming folder, under a sanitised, collision or staging name, and never beyond the offered size.
TEST(ReceiverBadInput, CraftedNamesNeverLeaveTheIncomingFolder) {
  Rx r;
  std::filesystem::create_directories(r.dev.dir.path() / "sibling");
  write_bytes(r.dev.dir.path() / "sibling" / "keep", pattern(3));
  const auto before = tree(r.dev.dir.path());
  // The explicit length keeps the part behind the NUL, which a plain literal would lose. The names
  // with ".." or slashes try to leave the folder; "CON" and "LPT1" are device names on Windows.
  const std::vector<std::string> names{
      "../escape.txt", "/etc/passwd", "..\\..\\win.ini", "..", std::string("nul\0byte", 8), "ctl\x07\x1b[2J",
      "bidi\u202Egnp.exe", "CON", "LPT1.txt", std::string(255, 'n'), ".quillmar-00000000000000000000000000000000.part",
      "../sibling/keep", "keep"};
  // Serves as transfer id, stream and pattern seed, so the 13 transfers stay apart. Sizes run from
  // 101 to 113, which is the bound 100 + names.size() checked at the end.
  std::uint8_t n = 1;
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    const std::uint64_t size = 100 + n;
    r.data = pattern(size, n);
    auto out = r.rx.on_open(r.now, r.peer, 1, n, offer_of(tid_of(n), name, size, b3(r.data)));
    ASSERT_TRUE(out) << out.error().message();
    ASSERT_EQ(answer(*out), "ack:0");
    r.settle(r.chunk(0, size, n));
    auto fin = r.rx.on_fin(1, n, tid_of(n));
    ASSERT_TRUE(fin);
    auto job = std::move(fin->promotions.at(0));
    auto done = r.rx.finish_promotion(std::move(job), job.run());
    ASSERT_TRUE(done);
    EXPECT_EQ(answer(*done), "fin");
    ++n;
  }
  for (const auto& entry : tree(r.dev.dir.path())) {
    // SQLite may add files beside the database, such as state.db-wal, hence the prefix.
    if (before.contains(entry) || entry.starts_with("state.db")) continue;
    ASSERT_TRUE(entry.starts_with("incoming/")) << entry;
    const std::string name = entry.substr(9);
    EXPECT_EQ(name.find('/'), std::string::npos) << entry;
    EXPECT_FALSE(tr::fsops::parse_temp_name(name)) << entry;
    EXPECT_LE(std::filesystem::file_size(r.dev.dir.path() / entry), 100u + names.size()) << entry;
  }
  EXPECT_EQ(read_bytes(r.dev.dir.path() / "sibling" / "keep"), pattern(3));
  // A name in the form of a staging file gets a leading underscore; kept as offered, the received
  // file could be taken for a stray by a later recovery.
  EXPECT_TRUE(std::filesystem::exists(r.dev.incoming() / "_.quillmar-00000000000000000000000000000000.part"));
  EXPECT_TRUE(std::filesystem::exists(r.dev.incoming() / "_CON"));
}

TEST(ReceiverBadInput, AnotherPeersIdsReachNothing) {
  Rx r;
  r.dev.add_peer(peer_of('c'));
  r.open(tid_of(1), 5000);
  const std::string other = peer_of('c');
  // The id exists, but under the other peer: transfers are found by peer and id together. The
  // foreign calls succeed with nothing to send and change nothing, and status reports offset 0.
  auto cancel = r.rx.on_cancel(other, std::nullopt, msg::TransferCancel{tid_of(1), 205, std::nullopt});
  EXPECT_TRUE(cancel && cancel->empty());
  auto pause = r.rx.on_pause(other, std::nullopt, tid_of(1));
  EXPECT_TRUE(pause && pause->empty());
  auto status = r.rx.status(other, tid_of(1));
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(status->offset, 0u);
  auto ready = r.rx.ready_for_resync(other, {});
  EXPECT_TRUE(ready->empty());
  EXPECT_EQ(r.row(tid_of(1))->state, InState::Receiving);
  // Data on a stream that is not the transfer's is dropped.
  auto stray = r.rx.on_data(r.now, 1, 77, msg::TransferData{0, pattern(10)});
  EXPECT_TRUE(stray && stray->empty());
}


// A peer's name with invalid bytes reaches a local client as a record it can decode: the name
// is sanitised before it is stored, so the final path is valid text too.
TEST(ReceiverNames, AReceivedFileNameWithAnInvalidByteReachesAClientIntact) {
  Rx r;
  const std::string offered("r\xe9sum\xff.pdf");
  r.data = pattern(3000, 1);
  auto out = r.rx.on_open(r.now, r.peer, 1, 1, offer_of(tid_of(1), offered, 3000, b3(r.data)));
  ASSERT_TRUE(out);
  r.settle(r.chunk(0, 3000));
  auto fin = r.rx.on_fin(1, 1, tid_of(1));
  auto job = std::move(fin->promotions.at(0));
  ASSERT_TRUE(r.rx.finish_promotion(std::move(job), job.run()));
  const auto row = *r.row(tid_of(1));
  ASSERT_EQ(row.state, InState::Completed);

  engine::events::EventBus bus;
  auto client = bus.open_client();
  client.minor->agree(5);
  client.subscription->set(engine::events::Subscription::mask_of({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12}));
  engine::reconcile::IncomingView view{engine::EngineKind::Native, r.dev.incoming()};
  namespace ipc = weftline_protocol::ipc;
  // Builds the record from the stored row and sends it through the bus, so the checks below see
  // what a subscribed client takes from its outbox.
  bus.publish(ipc::IpcEvent{ipc::events::TransferChanged{engine::reconcile::incoming_info_of(row, view)}});
  const auto got = drain(*client.outbox);
  ASSERT_EQ(got.size(), 1u);
  const auto& info = std::get<ipc::events::TransferChanged>(got[0].event).transfer;
  EXPECT_EQ(info.file_name, "r\uFFFDsum\uFFFD.pdf");
  EXPECT_EQ(info.path, (r.dev.incoming() / "r\uFFFDsum\uFFFD.pdf").string());
  EXPECT_TRUE(std::filesystem::exists(r.dev.incoming() / "r\uFFFDsum\uFFFD.pdf"));
}


// Stopped after a received file was deleted but before its row: the next run deletes the row,
// the file already being gone.
TEST(ReceiverRetention, AStopAfterTheFileDeleteIsFinishedByTheNextRun) {
  Rx r;
  r.rx.owns_received_files = true;
  const path f = r.dev.incoming() / "old.bin";
  write_bytes(f, pattern(5));
  // expires_at is 2, long past on the device clock, so retention picks the row up.
  r.dev.sql(fmt::format(
      "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
      "chunk_size, part_id, final_path, state, created_at, updated_at, last_activity_at, expires_at) VALUES ('{}', "
      "x'{}', 'old.bin', 5, 1, zeroblob(32), 4096, randomblob(16), '{}', 'completed', 1, 1, 1, 2)",
      r.peer, std::string(32, '1'), f.string()));
  // The file is deleted before the row. In the reverse order a stop in between would leave a file
  // no row points to, which no later run could find from the database.
  r.dev.crash->arm(model::CrashPoint::RetentionAfterFileDelete);
  auto stopped = r.rx.retention();
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().message(), "injected crash at RetentionAfterFileDelete");
  EXPECT_FALSE(std::filesystem::exists(f));
  EXPECT_EQ(r.dev.count("SELECT count(*) FROM incoming_transfers"), 1);
  Receiver fresh = r.dev.make_receiver();
  fresh.owns_received_files = true;
  // A file that is already gone must not count as a failure here, or the row could never be
  // removed.
  ASSERT_TRUE(fresh.retention());
  EXPECT_EQ(r.dev.count("SELECT count(*) FROM incoming_transfers"), 0);
}

}  // namespace
}  // namespace weftline_core::test::transfer
