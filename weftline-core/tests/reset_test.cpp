/*
 * Exercises the device reset, which plans with `reset::preview` and deletes with `reset::run`,
 * against real files in a temporary directory and a fake credential store. The usual path is to
 * build a device, take the preview, hand its confirmation to the run, and compare the reported
 * removals with what is left on disk and in the store. Options capture the fake store that is
 * current when they are made, so a test that swaps the store must do so first or set the backend
 * again. Option hooks stop a run at a numbered step or change the disk between plan and removal.
 * Separate tests cover database classification and message texts.
 */
#include "weftline_core/reset/reset.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "fake_credential_store.hpp"
#include "fake_key_store.hpp"
#include "key_testing.hpp"
#include "reset/survey.hpp"
#include "temp_dir.hpp"
#include "virtual_clock.hpp"
#include "weftline_core/db/sqlite.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_core/state/state.hpp"
#include "weftline_crypto/identity.hpp"

namespace fs = std::filesystem;
namespace keystore = weftline_core::keystore;
namespace reset = weftline_core::reset;
namespace ts = weftline_core::test_support;
using reset::DbState;
using reset::Refusal;
using reset::ResetError;
using reset::StoreKind;

namespace {

// Two different partial file names, so that a test can tell which search found a file: `populate`
// puts this one in Downloads, where a transfer row points to it, and the other in the state
// directory's own `incoming` folder.
const std::string kPart1 = ".quillmar-00000000000000000000000000000001.part";
const std::string kPart2 = ".quillmar-00000000000000000000000000000002.copy";

// Replaces existing content, since the stream truncates on open. The parent folder has to exist: a
// failed open is not reported here, and a test would notice it later as a missing file.
void touch(const fs::path& p, std::string_view text = "x") { std::ofstream(p) << text; }

// Creates the database when it is missing. A failed assertion here ends this helper and not the
// calling test, so the caller goes on with a half-prepared database; the failed batch is printed
// to make that visible.
void sql(const fs::path& db, const char* statements) {
  auto c = weftline_core::db::sqlite::Connection::open(db.string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->execute_batch(statements)) << statements;
}

// A device on the OS key store (a fake Secret Service) with a state, two peers, an unfinished
// incoming transfer into a folder of the user's and the leftovers a crash may leave.
class ResetTest : public ::testing::Test {
 protected:
  // The folders are made in the constructor body, after the member initializers below have worked
  // out their paths.
  ResetTest() {
    fs::create_directories(dir);
    fs::create_directories(downloads);
  }

  // The backend lambda holds its own copy of the shared pointer. Options made earlier therefore
  // keep handing out the old store after a test assigns a new one to `creds`.
  reset::ResetOptions options(bool keep_identity = false) const {
    reset::ResetOptions o;
    o.state_dir = dir;
    o.keep_identity = keep_identity;
    auto store = creds;
    o.os_store_backend = [store] { return store; };
    return o;
  }

  // Opens the directory as a normal start would, which makes the keys and `state.db`. The opened
  // state is a local and is gone when the method returns, so a later reset does not meet it still
  // open; the fingerprint is kept for comparison.
  void make_state() {
    keystore_os_store = std::make_shared<weftline_core::keystore::os::OsKeyStore>(creds);
    auto opened = weftline_core::state::LocalState::open_stepped(dir, *keystore_os_store);
    ASSERT_TRUE(opened) << opened.error().error.message();
    identity_fingerprint = opened->identity.fingerprint();
  }

  void populate() {
    make_state();
    // The row belongs to the peer named by 32 times 'b', and its `part_path` lies in Downloads,
    // outside the state directory. Without this row the preview would have no lead to that file.
    const std::string insert_transfer =
        "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, "
        "chunk_size, part_id, destination_dir, part_path, state, created_at, updated_at, last_activity_at, "
        "expires_at) VALUES ('" +
        std::string(32, 'b') + "', zeroblob(16), 'f', 1, 1, x'00', 1, randomblob(16), '" + downloads.string() +
        "', '" + (downloads / kPart1).string() + "', 'receiving', 0, 0, 0, 0);";
    // Bee is inserted before Ant but paired later (2 against 1), so a preview that simply returned
    // insertion order would fail the check on the peer list. The transfer comes last because it
    // refers to Bee.
    const std::string statements =
        "INSERT INTO meta(key, value) VALUES ('display_name', 'Desk');"
        "INSERT INTO peers(peer_id, static_public, display_name, alias, status, paired_at) VALUES "
        "('" + std::string(32, 'b') + "', randomblob(32), 'Bee', NULL, 'trusted', 2),"
        "('" + std::string(32, 'a') + "', randomblob(32), 'Ant', 'my ant', 'revoked', 1);" +
        insert_transfer;
    // Must follow `make_state`, which creates the tables these inserts need.
    sql(dir / "state.db", statements.c_str());
    // Left empty on purpose: a write-ahead log without frames has nothing to replay, so the rows
    // just written to the database stay as they are while the file still has to be listed and
    // removed.
    touch(dir / "state.db-wal", "");
    touch(dir / "state.db-shm", "");
    touch(dir / "state.db.bak-v2");
    touch(dir / "state.db.creating");
    touch(dir / "keys.cbor.tmp");
    fs::create_directories(dir / "incoming");
    fs::create_directories(dir / "outgoing");
    touch(dir / "incoming" / kPart2);
    // This photo and the report below are bystanders. They sit beside partial files in folders the
    // reset searches, and the run test checks that both survive.
    touch(dir / "incoming" / "photo.jpg");
    touch(downloads / kPart1);
    touch(downloads / "report.pdf");
  }

  ts::TempDir tmp;
  // `dir` and `downloads` are built from `tmp`, so `tmp` has to stay declared before them; members
  // are initialized in declaration order.
  fs::path dir = tmp.path() / "state";
  fs::path downloads = tmp.path() / "Downloads";
  std::shared_ptr<ts::FakeCredentialStore> creds = std::make_shared<ts::FakeCredentialStore>();
  std::shared_ptr<weftline_core::keystore::os::OsKeyStore> keystore_os_store;
  std::string identity_fingerprint;
};

// Keeps the order of the input, so comparing the result with a list checks the order of removal as
// well as the set of files.
std::vector<std::string> names(const std::vector<fs::path>& paths, const fs::path& base) {
  std::vector<std::string> out;
  for (const auto& p : paths) out.push_back(fs::relative(p, base).string());
  return out;
}

}  // namespace

TEST_F(ResetTest, PreviewListsWhatAPopulatedDirectoryHolds) {
  populate();
  auto p = reset::preview(options());
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->refusal);
  EXPECT_EQ(p->db, DbState::Valid);
  EXPECT_EQ(p->store, StoreKind::Os);
  EXPECT_EQ(p->device_name, "Desk");
  EXPECT_EQ(p->fingerprint, identity_fingerprint);
  EXPECT_TRUE(p->can_keep_identity);
  EXPECT_EQ(p->key_check, reset::KeyCheck::Verifies);
  EXPECT_FALSE(p->key_file_next_to_os_store);
  ASSERT_EQ(p->peers.size(), 2u);
  EXPECT_EQ(p->peers[0], (reset::PeerSummary{"Ant", "revoked", "my ant"}));
  EXPECT_EQ(p->peers[1], (reset::PeerSummary{"Bee", "trusted", std::nullopt}));
  EXPECT_EQ(p->unfinished_transfers, 1u);
  EXPECT_FALSE(p->only_default_incoming_searched);
  EXPECT_EQ(p->key_store_entries, (std::vector<std::string>{"identity", "state-key"}));
  // The order is part of the contract: leftovers first, then the partial files, then `state.db`,
  // and its two side files last. The partial files have to be looked up while the database that
  // points to them can still be read.
  EXPECT_EQ(names(p->files, tmp.path()),
            (std::vector<std::string>{"state/keys.cbor.tmp", "state/state.db.bak-v2", "state/state.db.creating",
                                      "state/incoming/" + kPart2, "Downloads/" + kPart1, "state/state.db",
                                      "state/state.db-wal", "state/state.db-shm"}));
  // Stays zero although `incoming` holds two files, because these options do not ask for the
  // transfer folders to be emptied.
  EXPECT_EQ(p->folder_contents, 0u);
  EXPECT_EQ(p->confirmation.store, StoreKind::Os);

  // The preview changed nothing.
  EXPECT_TRUE(fs::exists(dir / "state.db.creating"));
  EXPECT_EQ(creds->texts("identity").size(), 1u);

  // Another state key does not open the database's check value.
  ASSERT_TRUE(weftline_core::keystore::os::OsKeyStore(creds).replace_state_key(ts::key_of(9)));
  auto other_key = reset::preview(options());
  ASSERT_TRUE(other_key);
  EXPECT_EQ(other_key->key_check, reset::KeyCheck::DoesNotVerify);
}

TEST_F(ResetTest, RunRemovesEverythingInOrderAndASecondRunHasNothingToDo) {
  populate();
  auto p = reset::preview(options());
  ASSERT_TRUE(p);
  bool told = false;
  auto o = options();
  o.before_changes = [&] { told = true; };
  auto r = reset::run(o, p->confirmation);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(told);
  EXPECT_FALSE(r->nothing_to_remove);
  EXPECT_TRUE(r->part_files_left.empty());
  // Both store entries are reported as one joined line, and it comes before the files. The rest
  // must equal the preview's list, in the same order, so the preview is an exact promise of what
  // the run does.
  std::vector<std::string> expected = {"identity, state-key"};
  for (const auto& f : p->files) expected.push_back(f.string());
  EXPECT_EQ(r->removed, expected);
  // `symlink_status` looks at the name itself. Plain `exists` would follow a link and take a
  // dangling one for a removed file.
  for (const auto& f : p->files) EXPECT_FALSE(fs::exists(fs::symlink_status(f))) << f;
  EXPECT_TRUE(creds->texts("identity").empty());
  EXPECT_TRUE(creds->texts("state-key").empty());
  // Files that are not partial files stay.
  EXPECT_TRUE(fs::exists(dir / "incoming" / "photo.jpg"));
  EXPECT_TRUE(fs::exists(downloads / "report.pdf"));

  // The earlier confirmation is still accepted although the contents it was given for are gone. It
  // names the directory, store and form, so repeating a finished reset is harmless and ends as
  // nothing to remove.
  auto again = reset::run(options(), p->confirmation);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->nothing_to_remove);
  EXPECT_TRUE(again->removed.empty());

  // The next start makes a new device.
  keystore_os_store = std::make_shared<weftline_core::keystore::os::OsKeyStore>(creds);
  auto opened = weftline_core::state::LocalState::open_stepped(dir, *keystore_os_store);
  ASSERT_TRUE(opened);
  EXPECT_NE(opened->identity.fingerprint(), identity_fingerprint);
}

TEST_F(ResetTest, ACrashAfterAnyStepIsFinishedByTheNextRun) {
  // Step 2 is left out because it belongs to the form that keeps the identity, and
  // `KeepIdentityReplacesOnlyTheStateKey` stops there.
  for (int step : {0, 1, 3, 4, 5}) {
    SCOPED_TRACE(static_cast<int>(step));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // A new store for each round, assigned before `populate` and `options` because both take
    // whatever `creds` holds at that moment. Entries from the previous round would otherwise mix
    // with the new device.
    creds = std::make_shared<ts::FakeCredentialStore>();
    populate();
    auto o = options();
    o.empty_transfer_folders = step == 3;  // step 3 exists only when folders are emptied
    auto p = reset::preview(o);
    ASSERT_TRUE(p);
    // Returning true from the hook ends the run right at that step, with the changes made so far
    // left in place, as a crash would leave them.
    o.step_hook = [step](std::uint8_t at) { return at == step; };
    auto crashed = reset::run(o, p->confirmation);
    ASSERT_FALSE(crashed);
    EXPECT_EQ(crashed.error().message(), "simulated crash");
    EXPECT_TRUE(creds->texts("identity").empty());  // the key store went first
    // Steps 0, 1 and 3 stop before the database is removed. From step 4 on this refusal is not
    // expected, so the check is limited to the earlier ones.
    if (step < 4) {
      // Keys gone, state.db still there: the open sequence refuses the directory.
      auto store = std::make_shared<weftline_core::keystore::os::OsKeyStore>(creds);
      auto opened = weftline_core::state::LocalState::open_stepped(dir, *store);
      ASSERT_FALSE(opened);
      EXPECT_EQ(opened.error().step, weftline_core::state::OpenStep::Keys);
    }
    // The second run reuses the same options, including the folder setting, and the same
    // confirmation. Just the hook is cleared, or it would stop at the same place again.
    o.step_hook = nullptr;
    auto finished = reset::run(o, p->confirmation);
    ASSERT_TRUE(finished) << finished.error().message();
    // The crashed run had already emptied the key store, so the finishing run must not claim that
    // removal a second time.
    EXPECT_EQ(std::count(finished->removed.begin(), finished->removed.end(), "identity, state-key"), 0);
    EXPECT_FALSE(fs::exists(dir / "state.db"));
    EXPECT_FALSE(fs::exists(dir / "state.db-wal"));
  }
}

TEST_F(ResetTest, KeepIdentityReplacesOnlyTheStateKey) {
  populate();
  auto p = reset::preview(options(true));
  ASSERT_TRUE(p);
  // Nothing is deleted from the key store in this form. The state key is replaced in place, and so
  // it appears in the run's report and not in this list.
  EXPECT_TRUE(p->key_store_entries.empty());
  // Copied before the run, because the entry it is compared with is overwritten there.
  const std::string old_state_key = creds->texts("state-key").at(0);
  auto r = reset::run(options(true), p->confirmation);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->removed.at(0), "state-key (replaced)");
  EXPECT_EQ(r->kept_fingerprint, identity_fingerprint);
  EXPECT_NE(creds->texts("state-key").at(0), old_state_key);
  EXPECT_FALSE(fs::exists(dir / "state.db"));
  auto store = std::make_shared<weftline_core::keystore::os::OsKeyStore>(creds);
  auto opened = weftline_core::state::LocalState::open_stepped(dir, *store);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->identity.fingerprint(), identity_fingerprint);

  // Step 2 comes right after the replacement.
  opened = std::unexpected(weftline_core::state::OpenFailure{weftline_core::error::StateError::locked(),
                                                               weftline_core::state::OpenStep::Lock});
  auto o = options(true);
  o.step_hook = [](std::uint8_t at) { return at == 2; };
  // The reopen above made a new `state.db`, so this run has something to reset and can reach step
  // 2 once more.
  auto crashed = reset::run(o, reset::preview(options(true))->confirmation);
  ASSERT_FALSE(crashed);
  EXPECT_EQ(crashed.error().kind(), ResetError::Kind::SimulatedCrash);
  // The next run keeps the same identity and finishes.
  auto finished = reset::run(options(true), reset::preview(options(true))->confirmation);
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_EQ(finished->kept_fingerprint, identity_fingerprint);
}

TEST_F(ResetTest, RefusalsProtectTheWrongStoreAndDirectory) {
  // An OS entry and no state.db: maybe the wrong directory.
  creds->add("identity", std::string(64, 'a'));
  auto p = reset::preview(options());
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->refusal);
  EXPECT_EQ(p->refusal->kind, Refusal::Kind::OsEntriesWithoutState);
  EXPECT_TRUE(p->files.empty());
  auto refused = reset::run(options(), p->confirmation);
  ASSERT_FALSE(refused);
  // The run repeats the refusal with the preview's own text even though a confirmation was passed,
  // so a caller that ignores the refusal gains nothing by it.
  EXPECT_EQ(refused.error().message(), p->refusal->message());
  EXPECT_EQ(creds->texts("identity").size(), 1u);
  auto named = options();
  // Naming the store states that the user means the OS store, and that lifts this refusal as well
  // as the key file one below.
  named.os_store_named = true;
  auto named_preview = reset::preview(named);
  ASSERT_TRUE(named_preview && !named_preview->refusal);

  // A key file beside the selected OS store.
  touch(dir / "keys.cbor");
  auto beside = reset::preview(options());
  ASSERT_TRUE(beside && beside->refusal);
  EXPECT_EQ(beside->refusal->kind, Refusal::Kind::KeyFileNextToOsStore);
  EXPECT_EQ(reset::run(options(), beside->confirmation).error().message(), beside->refusal->message());
  EXPECT_TRUE(fs::exists(dir / "keys.cbor"));
  // Named, the run removes the key file after the OS entries.
  auto r = reset::run(named, reset::preview(named)->confirmation);
  ASSERT_TRUE(r) << r.error().message();
  // The joined label names both entries although just `identity` had been added. It stands for
  // clearing the store and does not list what was found there. The key file is given by its full
  // path because here it is an extra file and not the selected store.
  EXPECT_EQ(r->removed, (std::vector<std::string>{"identity, state-key", (dir / "keys.cbor").string()}));

  // state.db that is a directory: foreign, with the full path in the message.
  fs::create_directories(dir / "state.db");
  auto foreign = reset::preview(named);
  ASSERT_TRUE(foreign && foreign->refusal);
  EXPECT_EQ(foreign->db, DbState::Foreign);
  EXPECT_EQ(foreign->refusal->message(),
            (dir / "state.db").string() +
                " is not an quillmar database (it is not a regular file); nothing was changed. Move the file away");
  // Taken away again, otherwise the next case would be refused for the foreign database.
  fs::remove(dir / "state.db");

  // Keeping an identity that is not usable.
  creds->add("identity", std::string(64, 'A'));
  // The store is not named and there is no `state.db`, so `OsEntriesWithoutState` would fit here
  // as well. The unusable identity wins.
  auto keep = reset::preview(options(true));
  ASSERT_TRUE(keep && keep->refusal);
  EXPECT_EQ(keep->refusal->message(),
            "the identity entry is malformed, so the identity cannot be kept; nothing was changed. Run the full reset "
            "(without --keep-identity)");
}

TEST_F(ResetTest, ConfirmationMustMatchTheRun) {
  populate();
  auto p = reset::preview(options());
  ASSERT_TRUE(p);
  // Three copies, each wrong in exactly one field, so that a run which forgot to compare one of
  // them would be caught by that copy.
  auto other_form = p->confirmation;
  other_form.keep_identity = true;
  auto other_store = p->confirmation;
  other_store.store = StoreKind::File;
  auto other_dir = p->confirmation;
  other_dir.state_dir = tmp.path() / "elsewhere";
  for (const auto& c : {other_form, other_store, other_dir}) {
    auto r = reset::run(options(), c);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "the reset was not confirmed for this device and form; nothing was changed");
  }
  EXPECT_TRUE(fs::exists(dir / "state.db"));
  EXPECT_EQ(creds->texts("identity").size(), 1u);

  // Trailing and doubled slashes name the same directory.
  auto same = p->confirmation;
  // The directory is compared as a path and not as text. This run also succeeds after three
  // rejected ones, which shows that those left the device fit to be reset.
  same.state_dir = fs::path(tmp.path().string() + "//state/");
  EXPECT_TRUE(reset::run(options(), same));
}

TEST_F(ResetTest, LockedDirectoryAndMissingDirectory) {
  populate();
  auto lock = weftline_core::state::lock::EngineLock::acquire(dir);
  ASSERT_TRUE(lock);
  auto p = reset::preview(options());  // the preview takes no lock
  ASSERT_TRUE(p);
  auto r = reset::run(options(), p->confirmation);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "another engine instance owns the state directory");
  // Needed only for cleanup of the lock taken above; the rest of the test works on a directory
  // that does not exist.
  lock->release();

  // No directory and an empty store: nothing to do, nothing created.
  auto o = options();
  o.state_dir = tmp.path() / "none";
  creds = std::make_shared<ts::FakeCredentialStore>();
  auto store = creds;
  // `options()` ran before `creds` was replaced, so its backend still returns the old store with
  // the populated device's entries. It is set again here to hand out the empty one.
  o.os_store_backend = [store] { return store; };
  auto none = reset::preview(o);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->db, DbState::Missing);
  // A missing database gives a definite zero. That differs from a damaged one, where the count is
  // unknown and the optional is empty.
  EXPECT_EQ(none->unfinished_transfers, 0u);
  EXPECT_FALSE(none->only_default_incoming_searched);
  auto nothing = reset::run(o, none->confirmation);
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->nothing_to_remove);
  EXPECT_FALSE(fs::exists(o.state_dir));
}

TEST_F(ResetTest, LinksAreNeverFollowed) {
  // Not `populate`, which would create `incoming` as a real folder and leave no room for the link.
  make_state();
  // `incoming` is a link to a folder of the user's, and a link inside the real outgoing
  // folder points at another.
  const auto victim = tmp.path() / "victim";
  fs::create_directories(victim / "sub");
  touch(victim / kPart1);
  touch(victim / "sub" / "keep.txt");
  fs::create_directory_symlink(victim, dir / "incoming");
  fs::create_directories(dir / "outgoing");
  fs::create_directory_symlink(victim / "sub", dir / "outgoing" / "linked");
  touch(dir / "outgoing" / "file");

  auto o = options();
  o.empty_transfer_folders = true;
  auto p = reset::preview(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->folder_contents, 2u);  // outgoing's two entries; the linked incoming is not read
  auto r = reset::run(o, p->confirmation);
  ASSERT_TRUE(r) << r.error().message();
  // Both files lie behind links, one in `incoming` and one in `outgoing`. Removal may take the
  // link away but must not reach through it.
  EXPECT_TRUE(fs::exists(victim / kPart1));
  EXPECT_TRUE(fs::exists(victim / "sub" / "keep.txt"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "outgoing" / "linked")));

  // Without emptying, partial files are searched in incoming only when it is a real folder.
  make_state();
  auto plain = reset::preview(options());
  ASSERT_TRUE(plain);
  EXPECT_TRUE(std::none_of(plain->files.begin(), plain->files.end(),
                           [&](const fs::path& f) { return f.filename() == kPart1; }));
}

TEST_F(ResetTest, PartialFileThatCannotBeRemovedIsReportedNotFatal) {
  populate();
  auto p = reset::preview(options());
  ASSERT_TRUE(p);
  // The folder is swapped for a link after the plan was made: the removal does not follow it,
  // reports the file as left over, and the reset still succeeds.
  auto o = options();
  // Runs after the run has started and before it removes anything, which opens the gap this test
  // needs. The planned path still leads to the real file through the new link, so a plain removal
  // by path would delete it.
  o.before_changes = [&] {
    fs::rename(downloads, tmp.path() / "real-downloads");
    fs::create_directory_symlink(tmp.path() / "real-downloads", downloads);
  };
  auto run = reset::run(o, p->confirmation);
  ASSERT_TRUE(run) << run.error().message();
  // The file is reported under the path that was planned, not under its new place in
  // `real-downloads`.
  EXPECT_EQ(run->part_files_left, std::vector<fs::path>{downloads / kPart1});
  EXPECT_TRUE(fs::exists(tmp.path() / "real-downloads" / kPart1));
}

TEST(ResetDb, ClassificationAndUri) {
  ts::TempDir tmp;
  const auto& dir = tmp.path();
  namespace d = weftline_core::reset::detail;
  EXPECT_EQ(d::classify_db(dir)->state, DbState::Missing);
  // The SQLite header is 100 bytes long, so 99 bytes cannot hold one and count as torn. The 200
  // bytes below are long enough to be judged by content, and they fail as foreign.
  ts::write_bytes(dir / "state.db", std::vector<std::uint8_t>(99, 'x'));
  EXPECT_EQ(d::classify_db(dir)->state, DbState::Torn);
  ts::write_bytes(dir / "state.db", std::vector<std::uint8_t>(200, 'x'));
  EXPECT_EQ(d::classify_db(dir)->state, DbState::Foreign);
  EXPECT_EQ(d::classify_db(dir)->foreign_reason, "it is not an SQLite database");
  fs::remove(dir / "state.db");
  sql(dir / "state.db", "PRAGMA user_version = 0;");  // a database without tables
  {
    // Setting `user_version` to 0 changes nothing and may leave the file empty. Creating and
    // dropping a table forces real pages out, which the size check confirms, so this case tests a
    // well-formed database without tables and not a short file.
    auto c = weftline_core::db::sqlite::Connection::open((dir / "state.db").string(),
                                                          SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    ASSERT_TRUE(c && c->execute_batch("CREATE TABLE t(x); DROP TABLE t;"));
  }
  ASSERT_GE(fs::file_size(dir / "state.db"), 100u);
  EXPECT_EQ(d::classify_db(dir)->state, DbState::Torn);
  sql(dir / "state.db", "CREATE TABLE other(x);");
  EXPECT_EQ(d::classify_db(dir)->foreign_reason, "a database without the quillmar schema");
  // Adds the table that the previous case lacked, so the classification gets as far as the
  // version, and 4 counts as newer.
  sql(dir / "state.db", "CREATE TABLE meta(key, value); PRAGMA user_version = 4;");
  EXPECT_EQ(d::classify_db(dir)->state, DbState::Newer);
  // Corrupt pages behind a good header.
  {
    std::fstream f(dir / "state.db", std::ios::in | std::ios::out | std::ios::binary);
    // Overwrites bytes 100 to 3099 and leaves the 100-byte header alone. The version in it still
    // reads 4, yet the result is `Damaged` and not `Newer`. Opening for both reading and writing
    // keeps the file from being truncated.
    f.seekp(100);
    f << std::string(3000, '\xFF');
  }
  EXPECT_EQ(d::classify_db(dir)->state, DbState::Damaged);

  // In a URI a bare `?` would start the query and `#` the fragment, so they become %3F and %23,
  // and `%` itself becomes %25. Slashes stay as separators, and the two UTF-8 bytes are escaped
  // one by one. `immutable=1` makes SQLite open the file without locking or change detection.
  EXPECT_EQ(d::sqlite_uri_of("/a b/c\\d%e?f#g/\xC3\xA9"), "file:/a%20b/c%5Cd%25e%3Ff%23g/%C3%A9?immutable=1");
  EXPECT_EQ(d::sqlite_uri_of("C:/x"), "file:C:/x?immutable=1");

  // A file name with a backslash is opened as itself.
  const auto odd = dir / "odd\\name";
  fs::create_directories(odd);
  sql(odd / "state.db", "CREATE TABLE meta(key, value);");
  // Also shows that a `meta` table with `user_version` left at 0 is enough to count as valid.
  EXPECT_EQ(d::classify_db(odd)->state, DbState::Valid);
}

TEST_F(ResetTest, UnreachableStoreAndDamagedDatabase) {
  populate();
  // A Secret Service that never answers: refused after the time limit, in virtual time.
  auto clock = std::make_shared<ts::VirtualClock>();
  auto release = std::make_shared<std::promise<void>>();
  auto o = options();
  o.clock = clock;
  // The future is shared because the backend is stored as a copyable function and a plain future
  // cannot be copied. The store is captured by value, since this call may still be waiting after
  // the preview has given up on it.
  o.os_store_backend = [released = release->get_future().share(), store = creds]() -> std::shared_ptr<
                                                                                        weftline_core::keystore::os::CredentialStore> {
    released.wait();
    return store;
  };
  // The preview blocks until the clock moves, so it needs its own thread. Waiting for the waiter
  // before advancing matters: a jump made earlier could pass before the time limit was being
  // watched.
  auto pending = std::async(std::launch::async, [&] { return reset::preview(o); });
  clock->await_waiter();
  clock->advance(std::chrono::seconds(5));
  auto p = pending.get();
  // Comes after the result has been fetched, so the answer can only come from the time limit.
  // Releasing the promise then lets the blocked backend call return.
  release->set_value();
  ASSERT_TRUE(p);
  ASSERT_TRUE(p->refusal);
  EXPECT_EQ(p->refusal->message(),
            "the key store cannot be reached (no answer within the time limit); nothing was changed. Start inside the "
            "user's session or unlock the key store, and try again");
  EXPECT_EQ(p->db, DbState::Valid);  // what the directory shows is still reported
  EXPECT_EQ(p->peers.size(), 2u);
  // A refused preview plans no removals, even though it has read the peers from the database.
  EXPECT_TRUE(p->files.empty());

  // Corrupt pages behind a good header: damaged, not scanned, only incoming searched.
  fs::remove(dir / "state.db-wal");
  fs::remove(dir / "state.db-shm");
  {
    // Same damage as in the classification test: the header stays readable and the pages after it
    // do not.
    std::fstream f(dir / "state.db", std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f << std::string(3000, '\xFF');
  }
  auto damaged = reset::preview(options());
  ASSERT_TRUE(damaged) << damaged.error().message();
  EXPECT_EQ(damaged->db, DbState::Damaged);
  EXPECT_FALSE(damaged->unfinished_transfers);
  EXPECT_TRUE(damaged->only_default_incoming_searched);
  EXPECT_EQ(damaged->key_check, reset::KeyCheck::Unknown);
  // That file's location is recorded only in the database, so once the rows cannot be read it
  // cannot be found. This is what `only_default_incoming_searched` tells the user.
  EXPECT_TRUE(std::none_of(damaged->files.begin(), damaged->files.end(),
                           [&](const fs::path& f) { return f.filename() == kPart1; }));
  // Damage is no reason to refuse: the reset does not need the contents of `state.db` in order to
  // remove it.
  EXPECT_TRUE(reset::run(options(), damaged->confirmation));
  EXPECT_FALSE(fs::exists(dir / "state.db"));
}

TEST(ResetMessages, EveryVariantHasItsExactText) {
  // Builds a refusal with empty fields and `Missing` as the entry state, then lets `fill` set what
  // the case needs. That default is why `IdentityNotUsable` with `nothing` reads "the identity
  // entry is missing".
  const auto refused = [](Refusal::Kind kind, auto&& fill) {
    Refusal r{kind, {}, {}, {}, reset::EntryState::Missing};
    fill(r);
    return ResetError::refused(std::move(r));
  };
  const auto nothing = [](Refusal&) {};
  struct Case {
    ResetError error;
    std::string message;
  };
  const Case cases[] = {
      {refused(Refusal::Kind::KeyStoreUnreachable, [](Refusal& r) { r.detail = "Platform failure: no bus"; }),
       "the key store cannot be reached (Platform failure: no bus); nothing was changed. Start inside the user's "
       "session or unlock the key store, and try again"},
      {refused(Refusal::Kind::ForeignDatabase,
               [](Refusal& r) {
                 r.db_path = "/s/state.db";
                 r.reason = "a database without the quillmar schema";
               }),
       "/s/state.db is not an quillmar database (a database without the quillmar schema); nothing was changed. Move "
       "the file away"},
      {refused(Refusal::Kind::IdentityNotUsable, nothing),
       "the identity entry is missing, so the identity cannot be kept; nothing was changed. Run the full reset "
       "(without --keep-identity)"},
      {refused(Refusal::Kind::IdentityNotUsable, [](Refusal& r) { r.entry = reset::EntryState::NotReadable; }),
       "the identity entry is not readable, so the identity cannot be kept; nothing was changed. Run the full reset "
       "(without --keep-identity)"},
      {refused(Refusal::Kind::KeyFileNextToOsStore, nothing),
       "the state directory holds a key file (keys.cbor) but the OS key store is selected; this is most likely a "
       "device that uses the key file. Nothing was changed. Name the store: --keystore file resets the key file "
       "device, --keystore os resets the OS store (and removes the key file)"},
      {refused(Refusal::Kind::OsEntriesWithoutState, nothing),
       "the OS key store holds an entry but the state directory has no state.db: this may be the wrong directory, "
       "and the OS entries are shared by every state directory of this user. Nothing was changed. Name the store "
       "with --keystore os to reset it anyway"},
      {ResetError::locked(), "another engine instance owns the state directory"},
      {ResetError::not_confirmed(), "the reset was not confirmed for this device and form; nothing was changed"},
      {ResetError::unfinished("read-back found: x"),
       "the reset did not finish: read-back found: x; the device refuses to start until the reset has been run "
       "again"},
      {ResetError::state(weftline_core::error::StateError::random_failure()), "random number generator failure"},
      {ResetError::simulated_crash(), "simulated crash"},
  };
  // The texts are compared whole because users act on them, including the command options they
  // name. A changed wording has to be changed here too.
  for (const auto& c : cases) EXPECT_EQ(c.error.message(), c.message);
}

namespace {

// A host key store that answers every change with success and keeps what it holds.
class StickyStore final : public keystore::KeyStore {
 public:
  // Answers with the same fixed keys whatever was done before. After a deletion both entries
  // therefore still seem present, and after a replacement the state key reads as `key_of(2)` and
  // not as the new key.
  std::expected<std::optional<keystore::Key32>, weftline_core::error::StateError> read(keystore::KeyEntry e) override {
    return std::optional(ts::key_of(e == keystore::KeyEntry::Identity ? 1 : 2));
  }
  std::expected<void, weftline_core::error::StateError> create_both(const keystore::Key32&,
                                                                    const keystore::Key32&) override {
    return {};
  }
  std::expected<void, weftline_core::error::StateError> create_entry(keystore::KeyEntry,
                                                                     const keystore::Key32&) override {
    return {};
  }
  std::expected<void, weftline_core::error::StateError> delete_all() override { return {}; }
  // Drops the key it is given but reports success, so just reading the entry back can reveal the
  // failure.
  std::expected<void, weftline_core::error::StateError> replace_state_key(const keystore::Key32&) override {
    return {};
  }
  bool is_os_store() const override { return false; }
};

}  // namespace

TEST_F(ResetTest, KeyStoreFailuresLeaveTheResetUnfinished) {
  // Four bytes, too short for a database header, so the directory counts as holding a torn
  // database and the run still has a file to remove.
  touch(dir / "state.db", "torn");
  const auto with_host = [&](std::shared_ptr<keystore::KeyStore> store, bool keep_identity) {
    auto o = options(keep_identity);
    o.host_key_store = std::move(store);
    return o;
  };

  // The key store refuses the deletion: nothing else is touched.
  auto failing = std::make_shared<ts::FakeKeyStore>();
  failing->put(keystore::KeyEntry::Identity, ts::key_of(1));
  // The failure is set for deletion alone, so the preview can still read the store and does not
  // refuse.
  failing->fail(ts::FakeKeyStore::Op::DeleteAll, weftline_core::error::StateError::key_store_unreachable("locked"));
  auto o = with_host(failing, false);
  auto p = reset::preview(o);
  ASSERT_TRUE(p && !p->refusal);
  EXPECT_EQ(p->store, StoreKind::Host);
  auto r = reset::run(o, p->confirmation);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "the reset did not finish: the key store operation failed (OS key store unreachable: locked); the device "
            "refuses to start until the reset has been run again");
  EXPECT_TRUE(fs::exists(dir / "state.db"));

  // The store claims success but still holds its entries: the read-back says so, after the
  // files are gone.
  for (bool keep : {false, true}) {
    // The run in the previous round removed the file despite ending in an error, so it is put back
    // to check the same thing for the other form.
    touch(dir / "state.db", "torn");
    o = with_host(std::make_shared<StickyStore>(), keep);
    r = reset::run(o, reset::preview(o)->confirmation);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(),
              std::string("the reset did not finish: read-back found: ") +
                  (keep ? "the state-key entry does not read back as the new key"
                        : "the identity entry is still there; the state-key entry is still there") +
                  "; the device refuses to start until the reset has been run again");
    EXPECT_FALSE(fs::exists(dir / "state.db"));
  }
}

TEST_F(ResetTest, KeyFileDeviceIsResetWithItsFiles) {
  keystore::FileKeyStore file_store(dir / "keys.cbor");
  // The opened state is a temporary and ends with this statement, so the directory is free again
  // before the reset.
  ASSERT_TRUE(weftline_core::state::LocalState::open_stepped(dir, file_store));
  // A temporary key file with a second name: unlinked, never overwritten.
  ts::write_bytes(dir / "keys.cbor.tmp", std::vector<std::uint8_t>(73, 0x5A));
  // Both names share one content. If the reset wrote over the file before unlinking it, `saved`
  // would change too, and the comparison at the end of the test would show it.
  fs::create_hard_link(dir / "keys.cbor.tmp", tmp.path() / "saved");

  auto o = options();
  o.use_key_file = true;
  auto p = reset::preview(o);
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_FALSE(p->refusal);
  // With the key file as the selected store, `keys.cbor` is a store entry and is reported by its
  // bare name. It is therefore missing from the file list, where its temporary file does appear.
  EXPECT_EQ(p->key_store_entries, std::vector<std::string>{"keys.cbor"});
  EXPECT_EQ(names(p->files, dir), (std::vector<std::string>{"keys.cbor.tmp", "state.db"}));
  auto r = reset::run(o, p->confirmation);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->removed, (std::vector<std::string>{"keys.cbor", (dir / "keys.cbor.tmp").string(),
                                                   (dir / "state.db").string()}));
  EXPECT_FALSE(fs::exists(dir / "keys.cbor"));
  EXPECT_FALSE(fs::exists(dir / "keys.cbor.tmp"));
  EXPECT_EQ(ts::file_bytes(tmp.path() / "saved"), std::vector<std::uint8_t>(73, 0x5A));
}

// Removal failures need permission bits that bind, so the reset runs as another user.
TEST_F(ResetTest, ReadOnlyFolderLeavesPartialFilesButStopsEmptying) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  for (const char* folder : {"incoming", "outgoing"}) fs::create_directories(dir / folder);
  touch(dir / "incoming" / kPart1);
  touch(dir / "outgoing" / "file");
  // The folders stay owned by root. With mode 0755 the other user can list them but not remove
  // names from them, and this is what makes each deletion inside fail.
  for (const char* folder : {"incoming", "outgoing"}) ::chmod((dir / folder).c_str(), 0755);
  // Changes the owner of the directory itself and not of what is inside. The other user can work
  // in it, while the two folders stay out of reach.
  ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);  // the state directory is the other user's

  // The body reports through the returned text and makes no assertions of its own, so one
  // comparison outside covers both runs and shows an unexpected error in full.
  auto out = ts::run_as_other_user(tmp.path(), [&] {
    auto o = options();
    o.use_key_file = true;
    auto p = reset::preview(o);
    if (!p) return "preview: " + p.error().message();
    auto partial = reset::run(o, p->confirmation);
    if (!partial) return "run: " + partial.error().message();
    std::string text = "left:";
    for (const auto& f : partial->part_files_left) text += " " + f.string();
    // The same file that was merely left over in the first run stops this one. Emptying the
    // folders is an explicit request, so a failure there makes the reset unfinished.
    o.empty_transfer_folders = true;
    auto emptied = reset::run(o, reset::preview(o)->confirmation);
    return text + "\n" + (emptied ? std::string("(emptied)") : emptied.error().message());
  });
  EXPECT_EQ(out, "left: " + (dir / "incoming" / kPart1).string() + "\nthe reset did not finish: " +
                     (dir / "incoming" / kPart1).string() +
                     " could not be removed (PermissionDenied); the device refuses to start until the reset has "
                     "been run again");
  // The run stopped at the file in `incoming` and `outgoing` still has its content.
  EXPECT_TRUE(fs::exists(dir / "outgoing" / "file"));
}
