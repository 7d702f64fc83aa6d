// File names, the no-replace rename and its fallbacks, promotion outcomes, the resume re-hash,
// and the transfer rows against a real state.db.
#include <fcntl.h>

#include <gtest/gtest.h>

#include "transfer_support.hpp"
#include "weftline_core/transfer/filename.hpp"
#include "weftline_core/transfer/fsops.hpp"
#include "weftline_core/transfer/promote.hpp"
#include "weftline_core/transfer/rehash.hpp"
#include "weftline_core/transfer/rows.hpp"

namespace weftline_core::test::transfer {
namespace {

using tr::filename::sanitize;
using tr::filename::with_collision_suffix;
using tr::fs::PromoteError;
using tr::promote::PromoteOutcome;
using namespace std::chrono_literals;

// Beyond replacing characters, the table fixes two kinds of reserved name. Windows device names
// get an underscore, judged by the part before the first dot and without regard to case or
// trailing spaces, while COM0, COM10 and console.txt pass. A name starting with the staging prefix
// gets one too, so a received file cannot pass for a staging file; that match is case-sensitive.
TEST(FileNames, SanitizeCollisionAndStagingExamples) {
  // The limit is 240 bytes, not characters. 300 letters plus .txt keep 236 + 4. An overlong
  // extension is itself cut to 32 bytes with its dot, which leaves 208 for the stem. After 239
  // letters a two-byte character would end at 241, so it is dropped whole rather than split.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"", "file"},
      {"   ", "file"},
      {"...", "file"},
      {" . ", "file"},
      {"report:final?.pdf", "report_final_.pdf"},
      {"a/b\\c", "a_b_c"},
      {"tab\there", "tab_here"},
      {"evil\u202Etxt.exe", "evil_txt.exe"},
      {"  notes.txt  ", "notes.txt"},
      {"photo.jpg. . .", "photo.jpg"},
      {".hidden", ".hidden"},
      {"../../etc/passwd", ".._.._etc_passwd"},
      {"..", "file"},
      {"nul\x01", "nul_"},
      {"CON", "_CON"},
      {"con.txt", "_con.txt"},
      {"con .txt", "_con .txt"},
      {"Com1.tar.gz", "_Com1.tar.gz"},
      {"lpt\u00b3.doc", "_lpt\u00b3.doc"},
      {"con.", "_con"},
      {"COM0", "COM0"},
      {"COM10", "COM10"},
      {"console.txt", "console.txt"},
      {".con", ".con"},
      {".quillmar-0123.part", "_.quillmar-0123.part"},
      {".QUILLMAR-x", ".QUILLMAR-x"},
      {"Cafe\u0301.txt", "Caf\u00e9.txt"},  // NFC
      {std::string(240, 'x'), std::string(240, 'x')},
      {std::string(300, 'a') + ".txt", std::string(236, 'a') + ".txt"},
      {std::string(250, 'a') + "." + std::string(40, 'b'), std::string(208, 'a') + "." + std::string(31, 'b')},
      {std::string(241, 'z'), std::string(240, 'z')},
      {std::string(239, 'z') + "\u00e9", std::string(239, 'z')},
      {std::string(239, 'z') + " y", std::string(239, 'z')},  // the cut ends in a space, which goes
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(sanitize(in), out) << in;
  // The input is 206 + 4 + 40 = 250 bytes with a run of spaces near the cut. Only the upper bound
  // is checked here, not where the name ends.
  const std::string cut = sanitize(std::string(206, 'z') + "    " + std::string(40, 'y'));
  EXPECT_LE(cut.size(), 240u);

  // The number goes before the last dot, so archive.tar.gz is split at .gz. A leading dot starts
  // no extension, which is why .bashrc gets its suffix at the end. Index 0 means the plain name.
  EXPECT_EQ(with_collision_suffix("photo.jpg", 1), "photo (1).jpg");
  EXPECT_EQ(with_collision_suffix("archive.tar.gz", 2), "archive.tar (2).gz");
  EXPECT_EQ(with_collision_suffix(".bashrc", 3), ".bashrc (3)");
  EXPECT_EQ(with_collision_suffix("README", 4), "README (4)");
  EXPECT_EQ(with_collision_suffix("README", 0), "README");

  model::PartIdBytes id{};
  // Every byte gets its own value, a0 up to af, so a wrong byte order or a lost digit in the
  // hexadecimal text would show.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xa0 + i);
  const auto staging = tr::filename::staging_name(id, tr::fsops::TempKind::Partial);
  EXPECT_EQ(staging, ".quillmar-a0a1a2a3a4a5a6a7a8a9aaabacadaeaf.part");
  EXPECT_EQ(tr::fsops::parse_temp_name(staging)->part_id, id);
  // A copy's name is as long as a partial file's: 10 bytes of prefix, 32 hexadecimal digits and 5
  // bytes of ending.
  EXPECT_EQ(tr::filename::staging_name(id, tr::fsops::TempKind::Copy).size(), 47u);
}

// A rename whose system calls a test scripts: each call logs itself and answers from a table.
struct ScriptedCalls {
  // Calls in the order they were tried, including those that were made to fail.
  std::vector<std::string> log;
  std::map<std::string, int> fail;  // call name -> errno
  // A clock that moves only when sleep is called, so retries lasting seconds take no real time and
  // give exact numbers.
  std::chrono::steady_clock::time_point clock{};
  std::vector<std::int64_t> waits;

  // Hands out calls that run the real operation unless the table names an error, so files truly
  // move on disk. They hold a pointer to this object, which must therefore outlive them. Only
  // renameat2, link and rename consult the table; unlink and claim are logged and then run.
  weftline_core::detail::RenameCalls calls() {
    auto real = weftline_core::detail::RenameCalls::native();
    weftline_core::detail::RenameCalls c;
    // Logs before looking for a scripted error, so a refused call still appears in the log. A
    // scripted failure returns its errno without touching the disk.
    auto wrap2 = [this](std::string name, auto fn) {
      return [this, name, fn](const path& a, const path& b) {
        log.push_back(name);
        if (auto it = fail.find(name); it != fail.end()) return it->second;
        return fn(a, b);
      };
    };
    c.rename_noreplace = wrap2("renameat2", real.rename_noreplace);
    c.link = wrap2("link", real.link);
    c.rename = wrap2("rename", real.rename);
    c.unlink = [this, real](const path& a) {
      log.push_back("unlink");
      return real.unlink(a);
    };
    c.create_exclusive = [this, real](const path& a) {
      log.push_back("claim");
      return real.create_exclusive(a);
    };
    c.now = [this] { return clock; };
    // Records the wait and advances the clock by the same amount, which is how the retry loop
    // under test sees time pass.
    c.sleep = [this](std::chrono::milliseconds d) {
      waits.push_back(d.count());
      clock += d;
    };
    return c;
  }
};

// Each case makes one step fail with an errno that says the method is not supported here and
// expects the next method. A link leaves two names, so the old one must be unlinked. The claim
// creates an empty placeholder, and the rename over it also takes the source name away, so that
// path logs no unlink.
TEST(NoReplaceRename, NeverReplacesAndFallsBackThroughLinkAndClaim) {
  struct Case {
    const char* what;
    std::map<std::string, int> fail;
    std::vector<std::string> log;
  };
  const std::vector<Case> cases{
      {"renameat2", {}, {"renameat2"}},
      {"EINVAL gives link then unlink", {{"renameat2", EINVAL}}, {"renameat2", "link", "unlink"}},
      {"ENOSYS likewise", {{"renameat2", ENOSYS}}, {"renameat2", "link", "unlink"}},
      {"a link refused with EPERM claims, then renames",
       {{"renameat2", EINVAL}, {"link", EPERM}},
       {"renameat2", "link", "claim", "rename"}},
      {"EMLINK likewise", {{"renameat2", EOPNOTSUPP}, {"link", EMLINK}}, {"renameat2", "link", "claim", "rename"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir d;
    write_bytes(d / "from", pattern(10));
    ScriptedCalls s;
    s.fail = c.fail;
    // The strategy is Exclusive in every case; moving on to link or claim is the function's own
    // answer to the scripted error.
    auto r = tr::fsops::rename_no_replace_via(d / "from", d / "to", weftline_core::detail::RenameStrategy::Exclusive,
                                              nullptr, s.calls());
    ASSERT_TRUE(r);
    EXPECT_EQ(s.log, c.log);
    EXPECT_FALSE(std::filesystem::exists(d / "from"));
    EXPECT_EQ(read_bytes(d / "to"), pattern(10));

    // Onto a taken name every form answers Exists and leaves both files alone.
    write_bytes(d / "again", pattern(5, 2));
    // The same errors are scripted again, so each method meets the taken name along its own path.
    // The two files differ in length and content, so a replaced target would be noticed.
    ScriptedCalls s2;
    s2.fail = c.fail;
    auto taken = tr::fsops::rename_no_replace_via(
        d / "again", d / "to", weftline_core::detail::RenameStrategy::Exclusive, nullptr, s2.calls());
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().kind, PromoteError::Kind::Exists);
    EXPECT_EQ(read_bytes(d / "to"), pattern(10));
    EXPECT_EQ(read_bytes(d / "again"), pattern(5, 2));
  }
}

TEST(NoReplaceRename, ARenameDeniedAgainAndAgainIsRetriedForAboutNineSecondsThenGivenUp) {
  TempDir d;
  write_bytes(d / "from", pattern(10));
  ScriptedCalls s;
  // Only the rename is refused. The claim before it succeeds, so there is a placeholder to clean
  // up when the function gives up.
  s.fail = {{"rename", EACCES}};
  auto r = tr::fsops::claim_and_rename_with(d / "from", d / "to", nullptr, s.calls());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, PromoteError::Kind::Io);
  // Retried while at most 9 whole seconds have passed: about 10 s in all.
  EXPECT_EQ(s.waits,
            (std::vector<std::int64_t>{100, 200, 400, 800, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000, 1000}));
  EXPECT_FALSE(std::filesystem::exists(d / "to"));  // the placeholder is removed
  EXPECT_TRUE(std::filesystem::exists(d / "from"));
}

TEST(NoReplaceRename, AClaimThatSomeoneElseFilledIsLeftAlone) {
  TempDir d;
  write_bytes(d / "from", pattern(10));
  ScriptedCalls s;
  auto calls = s.calls();
  // Returning 0 reports a successful claim although the file already holds three bytes. The
  // success of the claim is therefore not enough: the placeholder has to be found still empty
  // before anything is renamed over it.
  calls.create_exclusive = [&](const path& p) {
    write_bytes(p, pattern(3, 5));  // another writer got there first and wrote into it
    return 0;
  };
  auto r = tr::fsops::claim_and_rename_with(d / "from", d / "to", nullptr, calls);
  ASSERT_FALSE(r);
  // The answer is Exists and not Io: the name counts as taken, just as if the claim itself had
  // been refused.
  EXPECT_EQ(r.error().kind, PromoteError::Kind::Exists);
  EXPECT_EQ(read_bytes(d / "to"), pattern(3, 5));
}

// Builds a job with the real file system and a plain crash hook. The part id and the collision
// index keep their defaults, and a test that needs others sets them afterwards. An empty file has
// no partial file, so part is nullopt for it.
tr::promote::PromotionJob job_for(const path& dir, std::string name, std::optional<path> part, std::uint64_t size,
                                   model::Digest expected) {
  tr::promote::PromotionJob job;
  job.dir = dir;
  job.name = std::move(name);
  job.part_path = std::move(part);
  job.crash = std::make_shared<model::CrashHook>();
  job.fs = std::make_shared<tr::fs::NativeFs>();
  job.size = size;
  job.expected = expected;
  return job;
}

TEST(Promotion, LengthAndDigestDecideTheOutcome) {
  TempDir d;
  const auto bytes = pattern(5000);
  struct Case {
    const char* what;
    std::size_t on_disk;
    bool wrong_digest;
    PromoteOutcome::Kind expected;
  };
  const std::vector<Case> cases{
      {"exact", 5000, false, PromoteOutcome::Kind::Promoted},
      {"one byte short", 4999, false, PromoteOutcome::Kind::Io},
      {"one byte long", 5001, false, PromoteOutcome::Kind::HashMismatch},
      {"wrong digest", 5000, true, PromoteOutcome::Kind::HashMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The content on disk varies in length, while the job always states 5000 bytes and the digest
    // of the 5000-byte pattern. A file that is too short is reported as Io, one that is too long
    // as HashMismatch.
    auto content = pattern(c.on_disk);
    // Written anew in each round, because a successful promotion moves the partial file away.
    write_bytes(d / "part", content);
    auto expected = b3(bytes);
    // One flipped bit is enough to make the digest wrong while the length stays right.
    if (c.wrong_digest) expected[0] ^= 1;
    // The case's text doubles as the file name, so each round has a free target and no outcome is
    // hidden by Exists.
    auto job = job_for(d.path(), c.what, d / "part", 5000, expected);
    const auto outcome = job.run();
    EXPECT_EQ(outcome.kind, c.expected);
    EXPECT_EQ(std::filesystem::exists(d / c.what), c.expected == PromoteOutcome::Kind::Promoted);
  }
  // Written out as a literal so that the helper b3 is held against a fixed value and not only
  // against itself.
  const std::string empty_digest = "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262";
  EXPECT_EQ(fmt::format("{:02x}", fmt::join(b3({}), "")), empty_digest);
  EXPECT_EQ(job_for(d.path(), "empty", std::nullopt, 0, b3({})).run().kind, PromoteOutcome::Kind::Promoted);
  EXPECT_EQ(std::filesystem::file_size(d / "empty"), 0u);
  // The digest is compared even when there are no bytes to read, so an empty file with the digest
  // of other content is refused.
  EXPECT_EQ(job_for(d.path(), "empty2", std::nullopt, 0, b3(bytes)).run().kind, PromoteOutcome::Kind::HashMismatch);
  // The name empty was taken by the promotion above; an empty file does not replace an existing
  // one either.
  EXPECT_EQ(job_for(d.path(), "empty", std::nullopt, 0, b3({})).run().kind, PromoteOutcome::Kind::Exists);
}

// A destination on another volume: the partial file cannot be renamed there.
class OtherVolumeFs final : public tr::fs::NativeFs {
 public:
  std::expected<void, PromoteError> rename_no_replace(const path& from, const path& to,
                                                      weftline_core::detail::RenameStrategy s,
                                                      const tr::fs::CrashCheck& c) override {
    // Only a source named part is refused. The staging copy has another name, so its rename goes
    // through to the real file system, as it would within the target volume.
    if (from.filename() == "part") return std::unexpected(PromoteError::cross_device());
    return NativeFs::rename_no_replace(from, to, s, c);
  }
  tr::fs::IoResult<tr::fs::Opened> create_new(const path& p) override {
    // Counts attempts, successful or not, so that a test can tell a reused copy from one written
    // again.
    ++created;
    return NativeFs::create_new(p);
  }
  int created = 0;
};

TEST(Promotion, AnotherVolumeGetsASyncedCopyThatServesTheNextAttempt) {
  TempDir d;
  const auto bytes = pattern(3000);
  write_bytes(d / "part", bytes);
  // Occupies the wanted name, so the first run gets as far as a finished copy and then fails on
  // the name alone.
  write_bytes(d / "photo.jpg", pattern(4, 8));
  auto fs = std::make_shared<OtherVolumeFs>();
  auto job = job_for(d.path(), "photo.jpg", d / "part", bytes.size(), b3(bytes));
  job.fs = fs;
  // A fixed part id makes the name of the staging copy predictable, so the test can look for it.
  job.part_id.fill(0xab);
  const path copy = d / tr::filename::staging_name(job.part_id, tr::fsops::TempKind::Copy);
  // The partial file cannot be renamed, so it is copied into the target folder, and the copy's own
  // rename then meets the taken name. The copy is kept for another attempt instead of being thrown
  // away.
  EXPECT_EQ(job.run().kind, PromoteOutcome::Kind::Exists);
  EXPECT_TRUE(job.keep_copy);
  EXPECT_EQ(read_bytes(copy), bytes);
  EXPECT_EQ(fs->created, 1);
  // The same job runs again with the next index, which turns photo.jpg into photo (1).jpg. Success
  // consumes the copy and also removes the partial file, which the failed cross-volume rename had
  // left in place.
  job.collision_index = 1;
  const auto done = job.run();
  ASSERT_EQ(done.kind, PromoteOutcome::Kind::Promoted);
  EXPECT_EQ(fs->created, 1);  // the copy was reused, not written again
  EXPECT_EQ(read_bytes(d / "photo (1).jpg"), bytes);
  EXPECT_EQ(read_bytes(d / "photo.jpg"), pattern(4, 8));
  EXPECT_FALSE(std::filesystem::exists(copy));
  EXPECT_FALSE(std::filesystem::exists(d / "part"));
}

TEST(ResumeHash, FollowsTheWatermarkAndStopsWhenDropped) {
  TempDir d;
  const auto bytes = pattern(3 * 1024 * 1024 + 7);
  write_bytes(d / "f", bytes);
  auto f = tr::fs::NativeFs().open_read(d / "f");
  ASSERT_TRUE(f);
  // With a total of 0 there is nothing to hash, and no handle is returned.
  EXPECT_FALSE(tr::rehash::ResumeHash::start(*f->file, 0, 0));
  {
    // The total is the whole file, but the watermark starts at 0, so hashing may go only as far as
    // advance has allowed. wait is called after the watermark has reached the total; before that
    // the hash could not finish.
    auto h = tr::rehash::ResumeHash::start(*f->file, bytes.size(), 0);
    ASSERT_TRUE(h);
    h->advance(1024 * 1024);
    h->advance(bytes.size());
    auto r = h->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, bytes.size());
    EXPECT_EQ(r->digest, b3(bytes));
  }
  {
    // A file shorter than its total: done with fewer bytes, so the promotion hashes again.
    auto h = tr::rehash::ResumeHash::start(*f->file, bytes.size() + 10, bytes.size() + 10);
    auto r = h->wait();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->count, bytes.size());
  }
  // Dropping a handle whose thread waits for the watermark returns at once.
  auto waiting = tr::rehash::ResumeHash::start(*f->file, bytes.size(), 0);
  ASSERT_TRUE(waiting);
  waiting.reset();
}

// One device with a real database and one registered peer. Both members are initialised before the
// constructor body runs, so peer is ready for add_peer although it is declared after dev.
struct RowsDb {
  RowsDb() { dev.add_peer(peer); }
  // Runs a callable with the open connection and hands back its result, so a test sees a row
  // function's own value or error.
  template <typename F>
  auto q(F&& f) {
    return dev.shared.with_db(std::forward<F>(f));
  }
  // A valid open row that tests alter as needed. n becomes the first byte of the transfer id,
  // which is how the paging tests recognise rows, and n + 100 keeps the part id different from it.
  // All activity times equal created, and the row expires one unit later.
  model::Incoming incoming(std::uint8_t n, std::int64_t created) {
    model::Incoming r;
    r.peer_id = peer;
    r.transfer_id = tid_of(n);
    r.file_name = "f";
    r.file_size = 1000;
    r.chunk_size = 4096;
    r.part_id = tid_of(static_cast<std::uint8_t>(n + 100));
    r.state = model::InState::Receiving;
    r.created_at = r.updated_at = r.last_activity_at = created;
    r.expires_at = created + 1;
    return r;
  }
  Device dev{'b'};
  std::string peer = peer_of('a');
};

TEST(TransferRows, RefusedValuesFailTheWholeListOrTheWrite) {
  RowsDb db;
  for (std::uint8_t i = 1; i <= 2; ++i) {
    ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_insert(c, db.incoming(i, i)); }));
  }
  struct Case {
    const char* sql;
    std::string text;
  };
  // Each update breaks one column. 4294967296 is 2^32, one more than 32 bits hold; x'00' is a hash
  // of one byte where 32 are expected; and later is no known pause reason. The second text must
  // appear in the error, so the message has to point to the bad column.
  const std::vector<Case> cases{
      {"hash_alg = 2", "hash_alg"},
      {"chunk_size = 4294967296", "chunk_size"},
      {"expected_hash = x'00'", "hash length"},
      {"receiver_paused = 1, receiver_pause_reason = 'later'", "pause reason"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sql);
    // Lets SQLite store values that the table's CHECK constraints would refuse, so that the
    // reading code has to find them.
    db.dev.sql("PRAGMA ignore_check_constraints = ON");
    // Only the row created at 2 is broken. The other stays valid, and yet the list must fail as a
    // whole rather than skip the bad row.
    db.dev.sql(fmt::format("UPDATE incoming_transfers SET {} WHERE created_at = 2", c.sql));
    auto all = db.q([](tr::rows::Conn& conn) { return tr::rows::incoming_all(conn); });
    ASSERT_FALSE(all);
    EXPECT_EQ(all.error().kind(), tr::TransferError::Kind::Database);
    EXPECT_NE(all.error().message().find(c.text), std::string::npos) << all.error().message();
    // Puts valid values back; otherwise the next case might report this one's error.
    db.dev.sql("UPDATE incoming_transfers SET hash_alg = 1, chunk_size = 4096, expected_hash = zeroblob(32), "
               "receiver_paused = 0, receiver_pause_reason = NULL");
  }
  // Negative numbers read as 0.
  db.dev.sql("UPDATE incoming_transfers SET received_offset = -5, reason_code = -1 WHERE created_at = 1");
  auto one = db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_get(c, db.peer, tid_of(1)); });
  EXPECT_EQ((*one)->received_offset, 0u);
  EXPECT_FALSE((*one)->reason_code);

  auto big = db.incoming(3, 3);
  // 2^63 is one more than the largest signed 64-bit integer SQLite stores. It is refused instead
  // of wrapping to a negative number, and the count below shows that no row was written.
  big.file_size = 1ULL << 63;
  auto refused = db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_insert(c, big); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "source file is unusable: value does not fit SQLite INTEGER");
  EXPECT_EQ(db.dev.count("SELECT count(*) FROM incoming_transfers"), 2);

  ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_delete(c, db.peer, tid_of(1)); }));
  // A save updates an existing row and does not insert one, so saving after the delete fails and
  // cannot bring the transfer back.
  auto gone = db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_save(c, db.incoming(1, 1)); });
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message(), "transfer not found");
}

// The first id byte of each row of one incoming page.
std::vector<std::uint8_t> page_ids(RowsDb& db, const tr::rows::PageQuery& q) {
  auto r = db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_page(c, q); });
  EXPECT_TRUE(r) << r.error().message();
  std::vector<std::uint8_t> ids;
  // A failed query gives an empty list, but the check above has already failed the test, so an
  // expected empty page cannot hide an error.
  if (r)
    for (const auto& row : *r) ids.push_back(row.transfer_id[0]);
  return ids;
}

TEST(TransferRows, PagingByKeyHandlesItsEdges) {
  RowsDb db;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    // Two rows share the time 10 and three share 20, so the order within one time has to come from
    // the id.
    ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_insert(c, db.incoming(i, i <= 2 ? 10 : 20)); }));
  }
  auto page = [&](const tr::rows::PageQuery& q) { return page_ids(db, q); };
  tr::rows::PageQuery q;
  // Larger than a signed 64-bit integer, so it must work as no limit and not turn into a negative
  // or refused value.
  q.limit = UINT64_MAX;
  q.side = 1;
  EXPECT_EQ(page(q), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  q.limit = 2;
  EXPECT_EQ(page(q), (std::vector<std::uint8_t>{1, 2}));
  // The cursor is the last row already seen, as time, side and id, and the page starts strictly
  // after it. Row 2 is left out, and rows 3 and 4 fill the limit of two.
  q.cursor = tr::rows::PageCursor{10, 1, tid_of(2)};
  EXPECT_EQ(page(q), (std::vector<std::uint8_t>{3, 4}));
  q.cursor = tr::rows::PageCursor{10, 0, tid_of(9)};  // from the other direction: all of this side at 10 follow
  EXPECT_EQ(page(q), (std::vector<std::uint8_t>{1, 2}));
  // Side 2 sorts after this list's side 1, so every row at time 10 counts as already seen, even
  // with the lowest id in the cursor. The page goes on with time 20.
  q.cursor = tr::rows::PageCursor{10, 2, tid_of(0)};
  EXPECT_EQ(page(q), (std::vector<std::uint8_t>{3, 4}));
  // A negative cursor time does not mean from the beginning: the page is empty although all rows
  // are later than -1.
  q.cursor = tr::rows::PageCursor{-1, 1, tid_of(0)};
  EXPECT_TRUE(page(q).empty());
  q.cursor.reset();
  q.peer = peer_of('q');
  EXPECT_TRUE(page(q).empty());
}

// Times before 1970 list as 0, then by id; the peer and open-state filters; the open counts
// agree with the open lists.
TEST(TransferRows, PagingClampsTimesFiltersByPeerAndStateAndCountsOpenRows) {
  RowsDb db;
  const std::string other = peer_of('c');
  db.dev.add_peer(other);
  struct Row {
    std::uint8_t id;
    std::int64_t created;
    model::InState state;
    bool other_peer;
  };
  // Clamped to 0, rows 2, 3 and 4 tie and follow by id, then comes row 1 at 5. Sorted by the
  // stored times, row 4 at -1 would come before row 3 at 0, so the expected order tells the two
  // apart.
  for (const Row& r : std::vector<Row>{{1, 5, model::InState::Receiving, false},
                                       {2, -7, model::InState::Completed, false},
                                       {3, 0, model::InState::Receiving, true},
                                       {4, -1, model::InState::Paused, false}}) {
    auto row = db.incoming(r.id, r.created);
    row.state = r.state;
    if (r.other_peer) row.peer_id = other;
    ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_insert(c, row); }));
  }
  auto page = [&](const tr::rows::PageQuery& q) { return page_ids(db, q); };
  tr::rows::PageQuery q;
  q.limit = UINT64_MAX;
  q.side = 1;
  q.all = true;
  EXPECT_EQ(page(q), (std::vector<std::uint8_t>{2, 3, 4, 1}));
  // The cursor carries the clamped time. Row 4 must still follow it, although its stored time of
  // -1 is smaller than the cursor's 0.
  q.cursor = tr::rows::PageCursor{0, 1, tid_of(2)};
  EXPECT_EQ(page(q), (std::vector<std::uint8_t>{3, 4, 1}));
  q.cursor.reset();
  q.peer = other;
  EXPECT_EQ(page(q), (std::vector<std::uint8_t>{3}));
  q.peer.reset();
  // Without all, finished rows are left out, so the completed row 2 disappears while the paused
  // row 4 stays.
  q.all = false;
  EXPECT_EQ(page(q), (std::vector<std::uint8_t>{3, 4, 1}));

  auto open = db.q([](tr::rows::Conn& c) { return tr::rows::incoming_active(c); });
  auto counted = db.q([](tr::rows::Conn& c) { return tr::rows::incoming_active_total(c); });
  ASSERT_TRUE(open && counted);
  EXPECT_EQ(*counted, open->size());
  EXPECT_EQ(*counted, 3u);
  auto none = db.q([](tr::rows::Conn& c) { return tr::rows::outgoing_active_total(c); });
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
}

TEST(TransferRows, CheckpointsAndCancelsChangeOnlyOpenRows) {
  RowsDb db;
  auto row = db.incoming(1, 1);
  row.part_path = "/in/.part";
  ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_insert(c, row); }));
  // Returns whether a row was changed. A database error fails the test on its own, so false means
  // that the row was not open for a checkpoint.
  auto cp = [&](std::uint64_t off, std::optional<path> p) {
    auto r = db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_checkpoint(c, db.peer, tid_of(1), off, 5, 6, p); });
    EXPECT_TRUE(r) << r.error().message();
    return r && *r;
  };
  EXPECT_TRUE(cp(100, std::nullopt));
  auto got = *db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_get(c, db.peer, tid_of(1)); });
  // A checkpoint without a path keeps the stored one and moves only the offset.
  EXPECT_EQ(got->part_path, path("/in/.part"));
  EXPECT_EQ(got->received_offset, 100u);
  // A row being verified takes no more checkpoints: the next call changes nothing and reports that
  // without an error.
  db.dev.sql("UPDATE incoming_transfers SET state = 'verifying'");
  EXPECT_FALSE(cp(200, std::nullopt));

  // A path that is not UTF-8 is stored with U+FFFD.
  model::Outgoing out;
  out.transfer_id = tid_of(7);
  out.peer_id = db.peer;
  // The byte e9 alone is not valid UTF-8, so the path read back differs from the one put in.
  out.source_path = std::string("/tmp/caf\xe9");
  out.file_name = "caf";
  out.state = model::OutState::Completed;
  out.reason_code = 9;
  ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::outgoing_insert(c, out); }));
  auto back = *db.q([&](tr::rows::Conn& c) { return tr::rows::outgoing_get(c, tid_of(7)); });
  EXPECT_EQ(back->source_path, path("/tmp/caf\uFFFD"));
  // The transfer is already completed, so the cancel reports false and the old reason 9 must
  // survive instead of 205.
  EXPECT_FALSE(*db.q([&](tr::rows::Conn& c) { return tr::rows::outgoing_cancel_if_open(c, tid_of(7), 205, 1, 2); }));
  EXPECT_EQ((*db.q([&](tr::rows::Conn& c) { return tr::rows::outgoing_get(c, tid_of(7)); }))->reason_code, 9u);
}

// Every column of a row, for comparing a row with the one read back.
auto columns(const model::Incoming& r) {
  return std::tie(r.peer_id, r.transfer_id, r.file_name, r.file_size, r.expected_hash, r.chunk_size, r.mime_type,
                  r.part_id, r.destination_dir, r.part_path, r.final_path, r.received_offset, r.state, r.sender_paused,
                  r.receiver_pause, r.reason_code, r.created_at, r.updated_at, r.last_activity_at, r.expires_at);
}
// The tuple holds references, so the row must live as long as the comparison. A column added to
// the model has to be added here too, or the round trips below would not notice it.
auto columns(const model::Outgoing& r) {
  return std::tie(r.transfer_id, r.peer_id, r.source_path, r.file_name, r.file_size, r.source_mtime_ns, r.file_hash,
                  r.chunk_size, r.acked_offset, r.state, r.sender_paused, r.receiver_paused, r.reason_code,
                  r.created_at, r.updated_at, r.last_activity_at, r.expires_at);
}

// An insert writes every column; a save every column it may change, each into its own, and no
// other: every value differs from the one before.
TEST(TransferRows, InsertsAndSavesWriteEachColumnToItsOwnPlace) {
  RowsDb db;
  model::Incoming in;
  in.peer_id = db.peer;
  in.transfer_id = tid_of(1);
  in.file_name = "a.bin";
  in.file_size = 5000;
  in.expected_hash.fill(0x11);
  in.chunk_size = 8192;
  in.mime_type = "text/plain";
  in.part_id = tid_of(2);
  in.destination_dir = "/d";
  in.part_path = "/d/.p";
  in.final_path = "/d/a.bin";
  in.received_offset = 4096;
  in.state = model::InState::Receiving;
  in.sender_paused = true;
  in.receiver_pause = model::PauseReason::Space;
  in.reason_code = 9;
  in.created_at = 1;
  in.updated_at = 2;
  in.last_activity_at = 3;
  in.expires_at = 4;
  ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_insert(c, in); }));
  auto got_in = db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_get(c, db.peer, tid_of(1)); });
  ASSERT_TRUE(got_in && *got_in);
  EXPECT_EQ(columns(**got_in), columns(in));

  // The expected row after the save: the original with just those columns altered that an incoming
  // save may write.
  model::Incoming changed = in;
  changed.file_name = "b.bin";
  changed.destination_dir = "/e";
  changed.part_path = "/e/.p";
  changed.final_path = "/e/b.bin";
  changed.received_offset = 4500;
  changed.state = model::InState::Paused;
  changed.sender_paused = false;
  changed.receiver_pause = model::PauseReason::User;
  changed.reason_code = 7;
  changed.updated_at = 12;
  changed.last_activity_at = 13;
  changed.expires_at = 14;
  model::Incoming saved = changed;  // what a save leaves as it was
  // These differ from the stored row but must not reach it. The save gets this object, and the
  // result is compared with changed, so writing any of them would show.
  saved.file_size = 6000;
  saved.expected_hash.fill(0x33);
  saved.chunk_size = 4096;
  saved.mime_type = "image/png";
  saved.part_id = tid_of(3);
  saved.created_at = 11;
  auto r = db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_save(c, saved); });
  ASSERT_TRUE(r) << r.error().message();
  got_in = db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_get(c, db.peer, tid_of(1)); });
  ASSERT_TRUE(got_in && *got_in);
  EXPECT_EQ(columns(**got_in), columns(changed));

  model::Outgoing out;
  out.transfer_id = tid_of(4);
  out.peer_id = db.peer;
  out.source_path = "/s/a";
  out.file_name = "a";
  out.file_size = 5000;
  out.source_mtime_ns = 77;
  out.file_hash.emplace().fill(0x55);
  out.chunk_size = 8192;
  out.acked_offset = 4096;
  out.state = model::OutState::Sending;
  out.sender_paused = true;
  out.receiver_paused = true;
  out.reason_code = 3;
  out.created_at = 1;
  out.updated_at = 2;
  out.last_activity_at = 3;
  out.expires_at = 4;
  ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::outgoing_insert(c, out); }));
  auto got_out = db.q([&](tr::rows::Conn& c) { return tr::rows::outgoing_get(c, tid_of(4)); });
  ASSERT_TRUE(got_out && *got_out);
  EXPECT_EQ(columns(**got_out), columns(out));

  // An outgoing save writes more than an incoming one: source path, size, modification time, hash
  // and chunk size may change as well, so they belong to the expected row here.
  model::Outgoing moved = out;
  moved.source_path = "/s/b";
  moved.file_size = 6000;
  moved.source_mtime_ns = 88;
  moved.file_hash->fill(0x66);
  moved.chunk_size = 4096;
  moved.acked_offset = 0;
  moved.state = model::OutState::Paused;
  moved.sender_paused = false;
  moved.receiver_paused = false;
  moved.reason_code = 5;
  moved.updated_at = 12;
  moved.last_activity_at = 13;
  moved.expires_at = 14;
  model::Outgoing sent = moved;  // what a save leaves as it was
  // The row is found by its transfer id alone: another peer in the object neither hides the row
  // nor changes its stored peer.
  sent.peer_id = peer_of('c');
  sent.file_name = "b";
  sent.created_at = 11;
  ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::outgoing_save(c, sent); }));
  got_out = db.q([&](tr::rows::Conn& c) { return tr::rows::outgoing_get(c, tid_of(4)); });
  ASSERT_TRUE(got_out && *got_out);
  EXPECT_EQ(columns(**got_out), columns(moved));
  // A hash that is gone again is written as NULL.
  moved.file_hash.reset();
  ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::outgoing_save(c, moved); }));
  got_out = db.q([&](tr::rows::Conn& c) { return tr::rows::outgoing_get(c, tid_of(4)); });
  ASSERT_TRUE(got_out && *got_out);
  EXPECT_EQ(columns(**got_out), columns(moved));
}

TEST(TransferRows, MakingRoomLeavesOneLessThanTheLimit) {
  RowsDb db;
  for (std::uint8_t i = 1; i <= 5; ++i) {
    auto r = db.incoming(i, i);
    r.state = model::InState::Failed;
    // Age runs against the order of insertion: row 1 gets 9 and row 5 gets 5. Deleting by
    // insertion order or by id would therefore remove the wrong row.
    r.updated_at = 10 - i;  // the last inserted is the oldest
    ASSERT_TRUE(db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_insert(c, r); }));
  }
  // The call deletes rows and returns how many, so each call below starts from what the one before
  // it left.
  auto room = [&](std::int64_t limit) {
    return *db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_make_room_for_terminal(c, db.peer, limit); });
  };
  // Five rows already fit under 7 - 1 = 6, so nothing goes. A limit of 5 leaves 4 and removes the
  // oldest, row 5. A limit of 0 cannot leave fewer than none, so the remaining 4 go.
  EXPECT_EQ(room(7), 0u);
  EXPECT_EQ(room(5), 1u);
  EXPECT_FALSE(*db.q([&](tr::rows::Conn& c) { return tr::rows::incoming_get(c, db.peer, tid_of(5)); }));
  EXPECT_EQ(room(0), 4u);
}

}  // namespace
}  // namespace weftline_core::test::transfer
