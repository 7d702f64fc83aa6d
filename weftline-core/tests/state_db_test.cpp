#include "weftline_core/db/state_db.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "db_support.hpp"
#include "weftline_core/db/schema.hpp"

namespace weftline_core::test {
namespace {

using db::StateDb;
using db::sqlite::Connection;
using db::sqlite::OpenFlags;
using error::StateError;
using Kind = StateError::Kind;

// "name TYPE notnull default pk" of every column, in order.
std::vector<std::string> columns_of(Connection& c, std::string_view table) {
  std::vector<std::string> out;
  auto st = c.prepare(fmt::format("SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo('{}')", table));
  EXPECT_TRUE(st);
  while (*st->step()) {
    out.push_back(fmt::format("{} {} {} {} {}", *st->column_text(0), *st->column_text(1), *st->column_int(2),
                              st->column_opt_text(3)->value_or("-"), *st->column_int(4)));
  }
  return out;
}

std::vector<std::string> schema_objects(Connection& c) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT type, name, tbl_name FROM sqlite_schema WHERE name NOT LIKE 'sqlite_%' ORDER BY rowid");
  while (*st->step()) out.push_back(fmt::format("{} {} {}", *st->column_text(0), *st->column_text(1), *st->column_text(2)));
  return out;
}

std::vector<std::string> index_sql(Connection& c) {
  std::vector<std::string> out;
  auto st = c.prepare("SELECT sql FROM sqlite_schema WHERE type = 'index' AND sql IS NOT NULL ORDER BY name");
  while (*st->step()) out.push_back(*st->column_text(0));
  return out;
}

// The CHECK constraints of a table as its stored CREATE TABLE text writes them, in order, with
// comments dropped and every run of white space read as one blank.
std::vector<std::string> checks_of(Connection& c, std::string_view table) {
  auto st = c.prepare("SELECT sql FROM sqlite_schema WHERE type = 'table' AND name = ?1");
  EXPECT_TRUE(st && st->bind(1, table) && *st->step());
  const std::string sql = *st->column_text(0);
  std::string flat;
  for (std::size_t i = 0; i < sql.size(); ++i) {
    if (sql.compare(i, 2, "--") == 0) {
      i = sql.find('\n', i);
      if (i == std::string::npos) break;
    }
    const bool space = std::isspace(static_cast<unsigned char>(sql[i])) != 0;
    if (space && (flat.empty() || flat.back() == ' ')) continue;
    flat.push_back(space ? ' ' : sql[i]);
  }
  std::vector<std::string> out;
  for (auto at = flat.find("CHECK ("); at != std::string::npos; at = flat.find("CHECK (", at + 1)) {
    int depth = 0;
    std::size_t end = at + 6;
    for (; end < flat.size(); ++end) {
      if (flat[end] == '(') ++depth;
      if (flat[end] == ')' && --depth == 0) break;
    }
    out.push_back(flat.substr(at, end + 1 - at));
  }
  return out;
}

// "from -> table(to) on_delete" of every foreign key of a table.
std::vector<std::string> foreign_keys_of(Connection& c, std::string_view table) {
  std::vector<std::string> out;
  auto st = c.prepare(fmt::format("SELECT \"from\", \"table\", \"to\", on_delete FROM pragma_foreign_key_list('{}')", table));
  while (*st->step()) {
    out.push_back(fmt::format("{} -> {}({}) {}", *st->column_text(0), *st->column_text(1), *st->column_text(2),
                              *st->column_text(3)));
  }
  return out;
}

// The constraints of every table, as the file format states them.
const std::map<std::string, std::vector<std::string>> kChecks = {
    {"meta", {}},
    {"relays",
     {"CHECK (shared IN (0, 1))", "CHECK (provisioned IN (0, 1) AND (provisioned = 0 OR shared = 0))"}},
    {"peers",
     {"CHECK (length(peer_id) = 32)", "CHECK (length(static_public) = 32)",
      "CHECK (status IN ('trusted', 'revoked', 'needs_repair'))", "CHECK (accept_mode IN ('ask', 'auto', 'deny'))",
      "CHECK (clip_send IN (0, 1))", "CHECK (clip_receive IN (0, 1))",
      "CHECK (platform IS NULL OR platform BETWEEN 0 AND 255)"}},
    {"used_pairing_codes", {"CHECK (length(cap_hash) = 32)"}},
    {"peer_addresses", {"CHECK (source IN ('pairing', 'mdns', 'observed'))"}},
    {"incoming_transfers",
     {"CHECK (length(transfer_id) = 16)", "CHECK (file_size >= 0)", "CHECK (length(part_id) = 16)",
      "CHECK (received_offset BETWEEN 0 AND file_size)",
      "CHECK (state IN ('pending_accept', 'receiving', 'paused', 'verifying', 'completed', 'cancelled', 'failed'))",
      "CHECK (sender_paused IN (0, 1))", "CHECK (receiver_paused IN (0, 1))",
      "CHECK (receiver_pause_reason IN ('user', 'space'))",
      "CHECK ((receiver_paused = 0) = (receiver_pause_reason IS NULL))"}},
    {"outgoing_transfers",
     {"CHECK (length(transfer_id) = 16)", "CHECK (file_size >= 0)",
      "CHECK (state IN ('hashing', 'queued', 'offered', 'pending_accept', 'sending', 'paused', 'awaiting_verify', "
      "'completed', 'cancelled', 'failed'))",
      "CHECK (sender_paused IN (0, 1))", "CHECK (receiver_paused IN (0, 1))"}},
};
const std::map<std::string, std::vector<std::string>> kForeignKeys = {
    {"peer_addresses", {"peer_id -> peers(peer_id) CASCADE"}},
    {"incoming_transfers", {"peer_id -> peers(peer_id) NO ACTION"}},
    {"outgoing_transfers", {"peer_id -> peers(peer_id) NO ACTION"}},
};

void expect_format_constraints(Connection& c) {
  for (const auto& [table, checks] : kChecks) {
    EXPECT_EQ(checks_of(c, table), checks) << table;
    const auto fk = kForeignKeys.find(table);
    EXPECT_EQ(foreign_keys_of(c, table), fk == kForeignKeys.end() ? std::vector<std::string>{} : fk->second)
        << table;
  }
}

const std::vector<std::string> kTables = {"meta",           "relays",             "peers",
                                          "used_pairing_codes", "peer_addresses", "incoming_transfers",
                                          "outgoing_transfers"};

TEST(StateDbSchema, FreshDatabaseHasExactlyTheVersion3Layout) {
  TempDir dir;
  auto db = open_db(dir);
  auto& c = db.connection();

  EXPECT_EQ(schema_objects(c), (std::vector<std::string>{
                                   "table meta meta", "table relays relays", "index one_shared_relay relays",
                                   "table peers peers", "table used_pairing_codes used_pairing_codes",
                                   "table peer_addresses peer_addresses", "table incoming_transfers incoming_transfers",
                                   "table outgoing_transfers outgoing_transfers",
                                   "index incoming_by_state incoming_transfers",
                                   "index outgoing_by_state outgoing_transfers"}));
  EXPECT_EQ(index_sql(c), (std::vector<std::string>{
                              "CREATE INDEX incoming_by_state ON incoming_transfers(state, expires_at)",
                              "CREATE UNIQUE INDEX one_shared_relay ON relays(shared) WHERE shared = 1",
                              "CREATE INDEX outgoing_by_state ON outgoing_transfers(state, expires_at)"}));
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM sqlite_schema WHERE type = 'table' AND sql LIKE '%) STRICT'"), 7);

  const std::map<std::string, std::vector<std::string>> expected = {
      {"meta", {"key TEXT 1 - 1", "value ANY 1 - 0"}},
      {"relays",
       {"id INTEGER 0 - 1", "url TEXT 1 - 0", "access_token_enc BLOB 1 - 0", "shared INTEGER 1 0 0",
        "added_at INTEGER 1 - 0", "provisioned INTEGER 1 0 0", "token_expires_at INTEGER 0 - 0"}},
      {"peers",
       {"peer_id TEXT 1 - 1", "static_public BLOB 1 - 0", "display_name TEXT 1 - 0", "alias TEXT 0 - 0",
        "status TEXT 1 - 0", "paired_at INTEGER 1 - 0", "revoked_at INTEGER 0 - 0", "last_seen_at INTEGER 0 - 0",
        "discovery_secret_enc BLOB 0 - 0", "relay_rendezvous_key_enc BLOB 0 - 0", "supplied_relay_url TEXT 0 - 0",
        "supplied_relay_token_enc BLOB 0 - 0", "accept_mode TEXT 1 'ask' 0", "max_file_size INTEGER 0 - 0",
        "max_incomplete_bytes INTEGER 0 - 0", "max_pending_transfers INTEGER 1 8 0", "clip_send INTEGER 1 1 0",
        "clip_receive INTEGER 1 0 0", "secrets_update_acked INTEGER 1 0 0", "peer_update_applied INTEGER 1 0 0",
        "platform INTEGER 0 - 0"}},
      {"used_pairing_codes", {"cap_hash BLOB 1 - 1", "expires_at INTEGER 1 - 0"}},
      {"peer_addresses",
       {"peer_id TEXT 1 - 1", "address TEXT 1 - 2", "source TEXT 1 - 0", "last_success_at INTEGER 0 - 0"}},
      {"incoming_transfers",
       {"peer_id TEXT 1 - 1", "transfer_id BLOB 1 - 2", "file_name TEXT 1 - 0", "file_size INTEGER 1 - 0",
        "hash_alg INTEGER 1 - 0", "expected_hash BLOB 1 - 0", "chunk_size INTEGER 1 - 0", "mime_type TEXT 0 - 0",
        "part_id BLOB 1 - 0", "destination_dir TEXT 0 - 0", "part_path TEXT 0 - 0", "final_path TEXT 0 - 0",
        "received_offset INTEGER 1 0 0", "state TEXT 1 - 0", "sender_paused INTEGER 1 0 0",
        "receiver_paused INTEGER 1 0 0", "receiver_pause_reason TEXT 0 - 0", "reason_code INTEGER 0 - 0",
        "created_at INTEGER 1 - 0", "updated_at INTEGER 1 - 0", "last_activity_at INTEGER 1 - 0",
        "expires_at INTEGER 1 - 0"}},
      {"outgoing_transfers",
       {"transfer_id BLOB 1 - 1", "peer_id TEXT 1 - 0", "source_path TEXT 1 - 0", "file_name TEXT 1 - 0",
        "file_size INTEGER 1 - 0", "source_mtime_ns INTEGER 1 - 0", "hash_alg INTEGER 1 - 0",
        "file_hash BLOB 0 - 0", "chunk_size INTEGER 1 - 0", "acked_offset INTEGER 1 0 0", "state TEXT 1 - 0",
        "sender_paused INTEGER 1 0 0", "receiver_paused INTEGER 1 0 0", "reason_code INTEGER 0 - 0",
        "created_at INTEGER 1 - 0", "updated_at INTEGER 1 - 0", "last_activity_at INTEGER 1 - 0",
        "expires_at INTEGER 1 - 0"}},
  };
  // (SQLite reports the primary-key columns of STRICT tables as NOT NULL.)
  for (const auto& [table, cols] : expected) EXPECT_EQ(columns_of(c, table), cols) << table;
  // The UNIQUE constraints beyond the primary keys.
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM pragma_index_list('relays') WHERE \"unique\" AND origin = 'u'"), 1);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM pragma_index_list('peers') WHERE \"unique\" AND origin = 'u'"), 1);
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM pragma_index_list('incoming_transfers') WHERE origin = 'u'"), 1);
  expect_format_constraints(c);
}

TEST(StateDbSchema, SettingsAndMigrationsAreTheFormatsOwnTexts) {
  EXPECT_EQ(db::schema::connection_pragmas,
            "PRAGMA journal_mode = WAL;\nPRAGMA synchronous = FULL;\nPRAGMA foreign_keys = ON;\n"
            "PRAGMA trusted_schema = OFF;\nPRAGMA fullfsync = ON;\nPRAGMA checkpoint_fullfsync = ON;");
  ASSERT_EQ(db::schema::migrations.size(), 2u);
  EXPECT_EQ(db::schema::migrations[0].target, 2);
  EXPECT_EQ(db::schema::migrations[0].statements,
            "ALTER TABLE peers ADD COLUMN platform INTEGER CHECK (platform IS NULL OR platform BETWEEN 0 AND 255);");
  EXPECT_EQ(db::schema::migrations[1].target, 3);
  EXPECT_EQ(db::schema::migrations[1].statements,
            "ALTER TABLE relays ADD COLUMN provisioned INTEGER NOT NULL DEFAULT 0 CHECK (provisioned IN (0, 1) AND "
            "(provisioned = 0 OR shared = 0));\nALTER TABLE relays ADD COLUMN token_expires_at INTEGER;");
}

TEST(StateDbSchema, ConstraintsRefuseWhatTheFormatForbids) {
  TempDir dir;
  auto db = open_db(dir);
  auto& c = db.connection();
  const std::string pk32(64, 'a');
  auto peer = [&](std::string_view id, std::string_view pub_hex, std::string_view status) {
    return fmt::format(
        "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('{}', x'{}', 'n', '{}', 1)",
        id, pub_hex, status);
  };
  const std::string id_a(32, 'a'), id_b(32, 'b');
  exec(c, peer(id_a, pk32, "trusted"));
  exec(c, "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES ('wss://a', x'', 1, 1)");
  exec(c, "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES ('wss://b', x'', 0, 1)");
  exec(c, "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES ('wss://c', x'', 0, 1)");
  exec(c, fmt::format("INSERT INTO peer_addresses(peer_id, address, source) VALUES ('{}', '1.2.3.4:5', 'mdns')", id_a));

  const std::string xfer = fmt::format(
      "INSERT INTO incoming_transfers(peer_id, transfer_id, file_name, file_size, hash_alg, expected_hash, chunk_size, "
      "part_id, received_offset, state, receiver_paused, receiver_pause_reason, created_at, updated_at, "
      "last_activity_at, expires_at) VALUES ('{}', x'{}', 'f', 10, 1, x'00', 4, x'{}', {{}}, 'receiving', {{}}, {{}}, "
      "1, 1, 1, 1)",
      id_a, std::string(32, '1'), std::string(32, '2'));

  const std::pair<std::string, std::string> refused[] = {
      {"second shared relay", "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES ('wss://d', x'', 1, 1)"},
      {"provisioned and shared",
       "INSERT INTO relays(url, access_token_enc, shared, added_at, provisioned) VALUES ('wss://e', x'', 1, 1, 1)"},
      {"31-character peer id", peer(std::string(31, 'c'), std::string(64, 'c'), "trusted")},
      {"33-byte static key", peer(id_b, std::string(66, 'c'), "trusted")},
      {"unknown status", peer(id_b, std::string(64, 'c'), "friendly")},
      {"address of an unknown peer",
       fmt::format("INSERT INTO peer_addresses(peer_id, address, source) VALUES ('{}', 'x', 'mdns')", id_b)},
      {"paused without reason", fmt::format(fmt::runtime(xfer), 0, 1, "NULL")},
      {"reason without pause", fmt::format(fmt::runtime(xfer), 0, 0, "'user'")},
      {"offset beyond size", fmt::format(fmt::runtime(xfer), 11, 0, "NULL")},
      {"null meta value", "INSERT INTO meta(key, value) VALUES ('k', NULL)"},
      {"wrong type in a STRICT column",
       "INSERT INTO relays(url, access_token_enc, added_at) VALUES ('wss://f', 'text', 1)"},
  };
  for (const auto& [what, sql] : refused) {
    EXPECT_FALSE(c.execute_batch(sql)) << what;
  }
  exec(c, "INSERT INTO meta(key, value) VALUES ('t', 'text'), ('i', 5), ('b', x'00')");
  exec(c, fmt::format(fmt::runtime(xfer), 10, 1, "'space'"));
  EXPECT_FALSE(c.execute_batch(fmt::format("DELETE FROM peers WHERE peer_id = '{}'", id_a)))
      << "a peer with transfers stays";
  exec(c, "DELETE FROM incoming_transfers");
  exec(c, fmt::format("DELETE FROM peers WHERE peer_id = '{}'", id_a));
  EXPECT_EQ(query_int(c, "SELECT count(*) FROM peer_addresses"), 0);
}

TEST(StateDbOpen, CreatesACompleteDatabaseWithItsSettings) {
  TempDir dir;
  EXPECT_EQ(db::has_valid_state(dir.path()), false);
  {
    auto db = open_db(dir);
    auto& c = db.connection();
    EXPECT_EQ(*db.user_version(), 3);
    EXPECT_EQ(query_text(c, "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(query_int(c, "PRAGMA synchronous"), 2);
    EXPECT_EQ(query_int(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_int(c, "PRAGMA trusted_schema"), 0);
    EXPECT_EQ(query_int(c, "PRAGMA fullfsync"), 1);
    EXPECT_EQ(query_int(c, "PRAGMA checkpoint_fullfsync"), 1);
    EXPECT_EQ(c.cache_capacity(), 128u);
    EXPECT_EQ(query_text(c, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_int(c, "SELECT count(*) FROM pragma_foreign_key_check"), 0);
    EXPECT_EQ(query_int(c, "SELECT typeof(value) = 'blob' FROM meta WHERE key = 'state_key_check'"), 1);
    EXPECT_FALSE(std::filesystem::exists(dir / "state.db.creating"));

    // Every file descriptor the database holds is closed on exec.
    int ours = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      std::error_code ec;
      const auto target = std::filesystem::read_symlink(e.path(), ec);
      if (ec || !target.string().starts_with(dir.path().string())) continue;
      const int fd = std::stoi(e.path().filename().string());
      EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
      ++ours;
    }
    EXPECT_GE(ours, 1);
  }
  EXPECT_EQ(db::has_valid_state(dir.path()), true);
  // The same key opens it again, unchanged.
  auto again = StateDb::open(dir.path(), key_of(1));
  ASSERT_TRUE(again) << again.error().message();
}

TEST(StateDbOpen, KeyIsWipedOnEveryPath) {
  TempDir dir;
  auto key = key_of(7);
  ASSERT_TRUE(StateDb::open(dir.path(), std::move(key)));
  EXPECT_EQ(key, key_of(0));
  auto other = key_of(8);
  EXPECT_FALSE(StateDb::open(dir.path(), std::move(other)));
  EXPECT_EQ(other, key_of(0));
}

TEST(StateDbOpen, StaleCreationLeftoversAreRemovedFirst) {
  TempDir dir;
  for (auto name : {"state.db.creating", "state.db.creating-wal", "state.db.creating-shm"}) write_file(dir / name, "x");
  open_db(dir);
  for (auto name : {"state.db.creating", "state.db.creating-wal", "state.db.creating-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
  }

  // Leftovers that cannot be removed stop the open before anything else happens.
  TempDir stuck;
  std::filesystem::create_directories(stuck / "state.db.creating" / "x");
  auto r = StateDb::open(stuck.path(), key_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(stuck / "state.db"));
}

// A database that SQLite accepts but that is not ours, made with the test's own connection.
void make_foreign_db(const std::filesystem::path& path) {
  auto c = Connection::open(path.string(), OpenFlags::read_write_create());
  exec(*c, "CREATE TABLE notes(x TEXT); INSERT INTO notes VALUES ('hello');");
}

TEST(StateDbOpen, WhatIsFoundAtStateDbIsClassifiedAndLeftUntouched) {
  const std::string header("SQLite format 3\0", 16);
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> make;
    Kind kind;
    std::string message;
  };
  const Case cases[] = {
      {"a directory", [](const TempDir& d) { std::filesystem::create_directory(d / "state.db"); },
       Kind::ForeignDatabase, "state.db is not an quillmar database (it is not a regular file); move the file away"},
      {"text bytes", [](const TempDir& d) { write_file(d / "state.db", std::string(200, 'q')); },
       Kind::ForeignDatabase,
       "state.db is not an quillmar database (it is not an SQLite database); move the file away"},
      {"header then garbage",
       [&](const TempDir& d) { write_file(d / "state.db", header + std::string(4096, '\x7f')); }, Kind::Damaged,
       "state.db is damaged (restore a copy, or run `quillmar reset`)"},
      {"a foreign SQLite database", [](const TempDir& d) { make_foreign_db(d / "state.db"); }, Kind::ForeignDatabase,
       "state.db is not an quillmar database (a database without the quillmar schema); move the file away"},
      {"a newer schema",
       [](const TempDir& d) {
         open_db(d);
         auto c = Connection::open((d / "state.db").string(), OpenFlags::read_write_create());
         exec(*c, "PRAGMA user_version=4");
       },
       Kind::SchemaTooNew, "state.db schema version 4 is newer than supported version 3"},
      {"another state key", [](const TempDir& d) { open_db(d, 2); }, Kind::KeyMismatch,
       "state key does not match state.db (restore the matching state.db or key, or run `quillmar reset`)"},
      {"a short main file with a write-ahead log",
       [](const TempDir& d) {
         write_file(d / "state.db", "");
         write_file(d / "state.db-wal", std::string(4096, 'w'));
       },
       Kind::Damaged, "state.db is damaged (restore a copy, or run `quillmar reset`)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    const auto before = snapshot(dir.path());
    auto opened = StateDb::open(dir.path(), key_of(1));
    ASSERT_FALSE(opened);
    const auto err = db::explain_not_a_database(dir.path(), opened.error());
    EXPECT_EQ(err.kind(), c.kind);
    EXPECT_EQ(err.message(), c.message);
    EXPECT_EQ(snapshot(dir.path()), before);
  }
}

TEST(StateDbOpen, AbsentStatesAreReplaced) {
  struct Case {
    std::string name;
    std::function<void(const TempDir&)> make;
  };
  const Case cases[] = {
      {"a 0-byte file", [](const TempDir& d) { write_file(d / "state.db", ""); }},
      {"an empty SQLite database",
       [](const TempDir& d) {
         auto c = Connection::open((d / "state.db").string(), OpenFlags::read_write_create());
         exec(*c, "PRAGMA user_version=1; CREATE TABLE t(x); DROP TABLE t;");
       }},
      {"our schema without a state",
       [](const TempDir& d) {
         open_db(d);
         auto c = Connection::open((d / "state.db").string(), OpenFlags::read_write_create());
         exec(*c, "DELETE FROM meta");
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    EXPECT_EQ(db::has_valid_state(dir.path()), false);
    auto db = open_db(dir, 9);
    EXPECT_EQ(*db.user_version(), 3);
    EXPECT_TRUE(db.check_state_key());
  }
}

TEST(StateDbOpen, MissingCheckValueWithSecretsIsAKeyMismatch) {
  TempDir dir;
  open_db(dir);
  {
    auto c = Connection::open((dir / "state.db").string(), OpenFlags::read_write_create());
    exec(*c, "DELETE FROM meta; INSERT INTO relays(url, access_token_enc, added_at) VALUES ('wss://r', x'', 1)");
  }
  const auto before = snapshot(dir.path());
  EXPECT_EQ(db::has_valid_state(dir.path()), true);
  auto r = StateDb::open(dir.path(), key_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::KeyMismatch);
  EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(StateDbOpen, ACheckValueThatIsNotABlobIsAKeyMismatch) {
  TempDir dir;
  open_db(dir);
  {
    auto c = Connection::open((dir / "state.db").string(), OpenFlags::read_write_create());
    exec(*c, "UPDATE meta SET value = 'text' WHERE key = 'state_key_check'");
  }
  auto r = StateDb::open(dir.path(), key_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::KeyMismatch);
}

// Turns a fresh database into the shape of an older version: the columns that later
// migrations add are dropped again.
void downgrade(const std::filesystem::path& path, int version) {
  auto c = Connection::open(path.string(), OpenFlags::read_write_create());
  exec(*c, "ALTER TABLE relays DROP COLUMN token_expires_at; ALTER TABLE relays DROP COLUMN provisioned;");
  if (version < 2) exec(*c, "ALTER TABLE peers DROP COLUMN platform");
  exec(*c, fmt::format("PRAGMA user_version={}", version));
  exec(*c, fmt::format("INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) "
                       "VALUES ('{}', x'{}', 'old peer', 'trusted', 5)",
                       std::string(32, 'p'), std::string(64, '0')));
  exec(*c, "INSERT INTO relays(url, access_token_enc, shared, added_at) VALUES ('wss://old', x'01', 1, 6)");
  exec(*c, "PRAGMA wal_checkpoint(TRUNCATE)");
}

TEST(StateDbMigrate, OlderVersionsAreBackedUpAndMigratedToTheFreshLayout) {
  TempDir fresh_dir;
  auto fresh = open_db(fresh_dir);
  for (int version : {1, 2}) {
    SCOPED_TRACE(version);
    TempDir dir;
    open_db(dir);
    downgrade(dir / "state.db", version);
    const auto old_copy = read_file(dir / "state.db");
    // Leftovers of earlier runs that must go.
    write_file(dir / "state.db.bak-v7", "old backup");
    write_file(dir / fmt::format("state.db.bak-v{}.tmp", version), "half copy");
    write_file(dir / "state.db.bak-v", "too short a name is still a backup name");

    auto db = open_db(dir);
    EXPECT_EQ(*db.user_version(), 3);
    for (const auto& t : kTables) EXPECT_EQ(columns_of(db.connection(), t), columns_of(fresh.connection(), t)) << t;
    EXPECT_EQ(index_sql(db.connection()), index_sql(fresh.connection()));
    expect_format_constraints(db.connection());
    EXPECT_EQ(query_text(db.connection(), "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(query_int(db.connection(), "SELECT provisioned FROM relays"), 0);

    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
      const auto n = e.path().filename().string();
      if (n.starts_with("state.db.bak")) names.push_back(n);
    }
    EXPECT_EQ(names, std::vector<std::string>{fmt::format("state.db.bak-v{}", version)});

    // The backup is a complete copy of the old database: same version, same rows, same pages.
    const auto backup = dir / fmt::format("state.db.bak-v{}", version);
    auto b = Connection::open(backup.string(), OpenFlags::read_only());
    ASSERT_TRUE(b);
    EXPECT_EQ(query_int(*b, "PRAGMA user_version"), version);
    EXPECT_EQ(query_text(*b, "SELECT display_name FROM peers"), "old peer");
    EXPECT_EQ(query_text(*b, "PRAGMA integrity_check"), "ok");
    EXPECT_EQ(read_file(backup).size(), old_copy.size());
    EXPECT_EQ(query_int(*b, "SELECT count(*) FROM pragma_table_xinfo('relays') WHERE name = 'provisioned'"), 0);
  }
}

TEST(StateDbMigrate, AFailedBackupStopsBeforeAnyMigration) {
  TempDir dir;
  open_db(dir);
  downgrade(dir / "state.db", 1);
  // The backup cannot be renamed over a directory of its name.
  std::filesystem::create_directories(dir / "state.db.bak-v1" / "occupied");
  auto r = StateDb::open(dir.path(), key_of(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.db.bak-v1.tmp"));
  auto c = Connection::open((dir / "state.db").string(), OpenFlags::read_only());
  EXPECT_EQ(query_int(*c, "PRAGMA user_version"), 1);
}

TEST(StateDbMigrate, VersionZeroWithAStateGetsBothMigrationsWithoutBackup) {
  TempDir dir;
  open_db(dir);
  downgrade(dir / "state.db", 0);
  auto db = open_db(dir);
  EXPECT_EQ(*db.user_version(), 3);
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with("state.db.bak")) << e.path();
  }
}

TEST(StateDb, SealedValuesOpenOnlyInTheirPlace) {
  TempDir dir;
  auto db = open_db(dir);
  const std::vector<std::uint8_t> plain = {1, 2, 3};
  auto sealed = db.seal("meta", "value", "discovery_secret_enc", plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), plain.size() + 41);
  auto opened = db.open_sealed("meta", "value", "discovery_secret_enc", *sealed);
  ASSERT_TRUE(opened);
  EXPECT_TRUE(std::equal(plain.begin(), plain.end(), opened->bytes().begin(), opened->bytes().end()));
  EXPECT_FALSE(db.open_sealed("meta", "value", "state_key_check", *sealed));

  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto failed = db.seal("meta", "value", "x", plain);
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), Kind::RandomFailure);
}

TEST(StateDb, AfterCloseQueriesFailAndTheFileOpensAgain) {
  TempDir dir;
  auto db = open_db(dir);
  EXPECT_TRUE(db.close());
  auto v = db.connection().prepare("SELECT count(*) FROM peers");
  EXPECT_FALSE(v);
  EXPECT_FALSE(std::filesystem::exists(dir / "state.db-wal"));
  open_db(dir);
}

TEST(StateDb, ARandomFailureWhileCreatingLeavesNothing) {
  TempDir dir;
  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto r = StateDb::open(dir.path(), key_of(1));
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::RandomFailure);
  EXPECT_TRUE(snapshot(dir.path()).empty());
}

}  // namespace
}  // namespace weftline_core::test
