// The branches the other engine kinds use, each once through a fake file system: running out of
// space while writing, confined sources, volatile sources, limited storage and the owned-file
// sweep.
#include <gtest/gtest.h>

#include "transfer_support.hpp"
#include "weftline_core/transfer/fsops.hpp"

namespace weftline_core::test::transfer {
namespace {

using model::InState;
using model::OutState;
using model::StreamRoute;
using tr::Out;

// Real file operations with switches a test can flip while a transfer runs: a write limit, a full
// flag, a table of source names. create_new and open_existing wrap the handle they return, which
// is how the limit reaches writes made later through an open file.
class FakeFs final : public tr::fs::NativeFs {
 public:
  // Refers to its owner instead of copying the limit, so a changed space_for_writes also acts on
  // files already open. In return the FakeFs must outlive the handles it gave out.
  struct File final : tr::fs::FsFile {
    File(std::unique_ptr<tr::fs::FsFile> f, FakeFs& o) : inner(std::move(f)), owner(o) {}
    tr::fs::IoResult<std::size_t> read_at(std::uint64_t off, std::span<std::uint8_t> b) override {
      return inner->read_at(off, b);
    }
    tr::fs::IoResult<std::size_t> write_at(std::uint64_t off, std::span<const std::uint8_t> d) override {
      // The limit is compared with the end offset in this one file, not with a sum over files. At
      // 524,288, a chunk of that size at offset 0 passes and the next, ending at 1,048,576, is
      // refused whole before the inner file sees a byte.
      if (off + d.size() > owner.space_for_writes) return std::unexpected(error::IoError::from_errno(ENOSPC));
      return inner->write_at(off, d);
    }
    tr::fs::IoResult<std::uint64_t> len() override { return inner->len(); }
    tr::fs::IoResult<void> set_len(std::uint64_t n) override { return inner->set_len(n); }
    tr::fs::IoResult<void> sync() override { return inner->sync(); }
    std::optional<tr::fs::Time> modified() override { return inner->modified(); }
    tr::fs::IoResult<std::unique_ptr<tr::fs::FsFile>> try_clone() override {
      auto c = inner->try_clone();
      if (!c) return std::unexpected(c.error());
      // A clone left unwrapped would write past the limit.
      return std::make_unique<File>(std::move(*c), owner);
    }
    std::unique_ptr<tr::fs::FsFile> inner;
    FakeFs& owner;
  };
  tr::fs::IoResult<tr::fs::Opened> create_new(const path& p) override {
    // Fails before the disk is touched, so no empty file is left behind.
    if (full) return std::unexpected(error::IoError::from_errno(ENOSPC));
    auto o = NativeFs::create_new(p);
    if (o) o->file = std::make_unique<File>(std::move(o->file), *this);
    return o;
  }
  tr::fs::IoResult<tr::fs::Opened> open_existing(const path& p) override {
    auto o = NativeFs::open_existing(p);
    if (o) o->file = std::make_unique<File>(std::move(o->file), *this);
    return o;
  }
  std::optional<std::string> source_name(const path& p) override {
    auto it = names.find(p.string());
    if (it == names.end()) return std::nullopt;
    return it->second;
  }
  bool storage_full() override { return full; }
  // Deleting a received file frees the storage.
  tr::fs::IoResult<void> remove_file(const path& p) override {
    auto r = NativeFs::remove_file(p);
    // A staging name does not count as a received file, so removing one leaves the storage full,
    // and so does a removal that fails.
    if (r && !tr::fsops::parse_temp_name(p.filename().string())) full = false;
    return r;
  }
  bool limited_storage() override { return limited; }

  std::uint64_t space_for_writes = UINT64_MAX;
  std::map<std::string, std::string> names;
  bool full = false;
  bool limited = false;
};

struct Side {
  explicit Side(char self, char other, std::string_view mode = "auto") : dev(self), peer(peer_of(other)) {
    dev.add_peer(peer, mode);
    // fs is declared last but initialised before this body runs. The tests make their receiver or
    // sender after the constructor, so these start on the fake.
    dev.shared.fs = fs;
  }
  Device dev;
  std::string peer;
  std::shared_ptr<FakeFs> fs = std::make_shared<FakeFs>();
};

// The digest comes from data while the size is passed separately. With chunks of 524,288 bytes the
// first test's file is exactly three chunks.
msg::TransferOpen offer(TransferIdBytes tid, std::uint64_t size, const std::vector<std::uint8_t>& data) {
  return msg::TransferOpen{tid, "f.bin", size, b3(data), 524'288, false, std::nullopt};
}

TEST(TransferKinds, RunningOutOfSpaceWhileWritingPausesForSpaceUntilItReturns) {
  Side b('b', 'a');
  auto rx = b.dev.make_receiver();
  const auto data = pattern(3 * 524'288);
  b.fs->space_for_writes = 524'288;
  ASSERT_TRUE(rx.on_open({}, b.peer, 1, 1, offer(tid_of(1), data.size(), data)));
  auto first = rx.on_data({}, 1, 1, msg::TransferData{0, {data.begin(), data.begin() + 524'288}});
  ASSERT_TRUE(first);
  auto full = rx.on_data({}, 1, 1, msg::TransferData{524'288, {data.begin() + 524'288, data.begin() + 1'048'576}});
  // ENOSPC from the write does not come back as an error: on_data succeeds and answers with a
  // pause, and the row keeps the reason.
  ASSERT_TRUE(full) << full.error().message();
  ASSERT_EQ(full->outbound.size(), 1u);
  EXPECT_TRUE(full->outbound[0].message.get<msg::TransferPause>());
  EXPECT_EQ(full->events.at(0), model::TransferEvent(model::event::Changed{b.peer, tid_of(1)}));
  auto row = **rx.get(b.peer, tid_of(1));
  EXPECT_EQ(row.state, InState::Paused);
  EXPECT_EQ(row.receiver_pause, model::PauseReason::Space);
  EXPECT_EQ(row.received_offset, 524'288u);  // what was written was made durable first

  // One of three chunks is stored, so 2 * 524,288 = 1,048,576 bytes are missing. Resuming needs
  // those plus the margin; one byte less yields nothing. This check goes by dev.space, not by
  // space_for_writes, which still stands at one chunk.
  b.dev.space->bytes = 2 * 524'288 + b.dev.margin - 1;
  auto still = rx.recheck_space();
  ASSERT_TRUE(still);
  EXPECT_TRUE(still->empty());
  b.dev.space->bytes = 2 * 524'288 + b.dev.margin;
  auto back = rx.recheck_space();
  ASSERT_TRUE(back);
  ASSERT_EQ(back->outbound.size(), 1u);
  EXPECT_TRUE(back->outbound[0].message.get<msg::TransferReady>());
  EXPECT_FALSE((*rx.get(b.peer, tid_of(1)))->receiver_pause);
}

TEST(TransferKinds, ConfinedSourcesMustLieBelowTheRoot) {
  Side a('a', 'b');
  const path root = a.dev.dir.path() / "outgoing";
  std::filesystem::create_directories(root / "sub");
  write_bytes(root / "sub" / "in.txt", pattern(10));
  write_bytes(a.dev.dir.path() / "out.txt", pattern(10));
  // The link lies below the root and its target does not, so comparing path texts would let it
  // pass; the same goes for the path with ".." below.
  std::filesystem::create_symlink(a.dev.dir.path() / "out.txt", root / "link.txt");
  auto tx = tr::sender::Sender::with_rules(a.dev.make_sender(), tr::sender::Rules{root, false});
  auto ok = tx.add_file(a.peer, root / "sub" / "in.txt");
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->second.hashes.at(0).root, root);
  EXPECT_EQ(std::get<tr::sender::HashOutcome::Hashed>(ok->second.hashes.at(0).run().value).size, 10u);
  for (const path& p : {a.dev.dir.path() / "out.txt", root / "link.txt", root / "sub", root / ".." / "out.txt"}) {
    auto refused = tx.add_file(a.peer, p);
    ASSERT_FALSE(refused) << p;
    EXPECT_TRUE(refused.error().message().starts_with("source file is unusable: ")) << refused.error().message();
  }
}

TEST(TransferKinds, VolatileSourcesPauseAtRestartAndTakeANewSource) {
  Side a('a', 'b');
  const path src = a.dev.dir.path() / "export-1";
  write_bytes(src, pattern(100));
  // The row takes its name from source_name, because the path itself would give "export-1".
  a.fs->names[src.string()] = "photo.jpg";
  auto tx = tr::sender::Sender::with_rules(a.dev.make_sender(), tr::sender::Rules{std::nullopt, true});
  auto added = tx.add_file(a.peer, src);
  ASSERT_TRUE(added) << added.error().message();
  const auto tid = added->first;
  ASSERT_TRUE(tx.finish_hash({}, tid, added->second.hashes.at(0).run()));
  EXPECT_EQ((*tx.row(tid))->file_name, "photo.jpg");
  EXPECT_EQ((*tx.row(tid))->source_path, src);  // stored as given

  a.fs->names.clear();  // exports do not survive a restart
  // A second sender over the same device stands for the restarted program: it knows the transfer
  // through the stored row.
  auto fresh = tr::sender::Sender::with_rules(a.dev.make_sender(), tr::sender::Rules{std::nullopt, true});
  ASSERT_TRUE(fresh.recover());
  EXPECT_EQ((*fresh.row(tid))->state, OutState::Paused);
  const path again = a.dev.dir.path() / "export-2";
  std::filesystem::copy_file(src, again);
  // A copy gets a fresh modification time; setting it back makes the new source match the first in
  // content, size and time.
  std::filesystem::last_write_time(again, std::filesystem::last_write_time(src));
  a.fs->names[again.string()] = "photo.jpg";
  fresh.on_session_up(a.peer, 1, {});
  auto attached = fresh.attach_source({}, tid, again);
  ASSERT_TRUE(attached) << attached.error().message();
  ASSERT_EQ(attached->offers.size(), 1u);
  EXPECT_TRUE(attached->offers[0].open.flag);
  EXPECT_EQ(fresh.attach_source({}, tid, again).error().message(),
            "operation not allowed in state the source is not unavailable");
}

TEST(TransferKinds, LimitedStorageRefusesWhenFullAndMakesRoomFromCompletedRows) {
  Side b('b', 'a');
  b.fs->limited = true;
  b.fs->full = true;
  auto rx = b.dev.make_receiver();
  rx.owns_received_files = true;
  const auto data = pattern(10);
  // Storage is full and there is no completed row to give up, so the offer is refused at once.
  auto refused = rx.on_open({}, b.peer, 1, 1, offer(tid_of(1), 10, data));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->outbound.at(0).message.get<msg::TransferCancel>()->reason, 301u);

  const path old_file = b.dev.incoming() / "old.bin";
  write_bytes(old_file, pattern(5));
  b.dev.sql(fmt::format(
      "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, "
      "part_id, final_path, state, created_at, updated_at, last_activity_at, expires_at) VALUES ('{}', randomblob(16), "
      "'old.bin', 5, 1, zeroblob(32), 4096, randomblob(16), '{}', 'completed', 1, 1, 1, 9000000000000000)",
      b.peer, old_file.string()));
  // full is still set; the completed row, whose file could be deleted, is what now lets the offer
  // in.
  auto admitted = rx.on_open({}, b.peer, 1, 2, offer(tid_of(2), 10, data));
  ASSERT_TRUE(admitted);
  EXPECT_TRUE(admitted->outbound.at(0).message.get<msg::TransferAnswer>());

  // Creating the partial file runs out of space: the oldest completed row and its file make room.
  auto out = rx.on_data({}, 1, 2, msg::TransferData{0, data});
  // create_new fails while full is set; removing old.bin clears the flag, and the creation then
  // succeeds within the same on_data call.
  ASSERT_TRUE(out) << out.error().message();
  // The 10 bytes are the whole file, so its checkpoint is due at once.
  EXPECT_EQ(out->checkpoints.size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(old_file));
  EXPECT_EQ(b.dev.count("SELECT count(*) FROM incoming_transfers WHERE state = 'completed'"), 0);
  EXPECT_EQ((*rx.get(b.peer, tid_of(2)))->state, InState::Receiving);
}

TEST(TransferKinds, ReceiversThatOwnTheirFilesSweepUnknownFilesAtRecovery) {
  for (bool owns : {false, true}) {
    SCOPED_TRACE(owns);
    Side b('b', 'a');
    const path kept = b.dev.incoming() / "kept.bin";
    write_bytes(kept, pattern(5));
    write_bytes(b.dev.incoming() / "stray.bin", pattern(5));
    b.dev.sql(fmt::format(
        "INSERT INTO incoming_transfers (peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
        "chunk_size, part_id, final_path, state, created_at, updated_at, last_activity_at, expires_at) VALUES ('{}', "
        "randomblob(16), 'kept.bin', 5, 1, zeroblob(32), 4096, randomblob(16), '{}', 'completed', 1, 1, 1, "
        "9000000000000000)",
        b.peer, kept.string()));
    auto rx = b.dev.make_receiver();
    rx.owns_received_files = owns;
    ASSERT_TRUE(rx.recover());
    EXPECT_TRUE(std::filesystem::exists(kept));
    // kept.bin stays in both runs because a row names it as its final path. stray.bin has no row,
    // yet goes only when the receiver owns the folder's files; otherwise it may belong to the
    // user.
    EXPECT_EQ(std::filesystem::exists(b.dev.incoming() / "stray.bin"), !owns);
  }
}

}  // namespace
}  // namespace weftline_core::test::transfer
