#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <map>

#include <gtest/gtest.h>

#include "fake_key_store.hpp"
#include "key_testing.hpp"
#include "temp_dir.hpp"
#include "weftline_core/keystore/file_key_store.hpp"
#include "weftline_core/state/state.hpp"
#include "weftline_crypto/identity.hpp"

extern char** environ;

namespace keystore = weftline_core::keystore;
namespace state = weftline_core::state;
namespace ts = weftline_core::test_support;
using state::LocalState;
using state::OpenStep;
using StateErrorKind = weftline_core::error::StateError::Kind;

namespace {

std::string peer_id_of(const LocalState& s) { return weftline_crypto::identity::peer_id(s.identity.public_key()); }

// "<step> <message>" of a failed open, or "opened".
std::string outcome(const std::expected<LocalState, state::OpenFailure>& r) {
  if (r) return "opened";
  return std::to_string(static_cast<int>(r.error().step)) + " " + r.error().error.message();
}

std::string open_with_file_store(const std::filesystem::path& dir) {
  keystore::FileKeyStore store(dir / "keys.cbor");
  return outcome(LocalState::open_stepped(dir, store));
}

}  // namespace

TEST(StateDir, FollowsXdgDataHomeThenHome) {
  using Env = std::map<std::string, std::string>;
  const auto dir_for = [](Env env) {
    auto r = state::state_dir([&](std::string_view name) -> std::optional<std::string> {
      auto it = env.find(std::string(name));
      if (it == env.end()) return std::nullopt;
      return it->second;
    });
    return r ? r->string() : "error: " + r.error();
  };
  EXPECT_EQ(dir_for({{"HOME", "/home/a"}}), "/home/a/.local/share/quillmar");
  EXPECT_EQ(dir_for({{"HOME", "/home/a"}, {"XDG_DATA_HOME", "/data"}}), "/data/quillmar");
  EXPECT_EQ(dir_for({{"HOME", "/home/a"}, {"XDG_DATA_HOME", "data"}}), "/home/a/.local/share/quillmar");
  EXPECT_EQ(dir_for({{"HOME", "/home/a"}, {"XDG_DATA_HOME", ""}}), "/home/a/.local/share/quillmar");
  EXPECT_EQ(dir_for({}), "error: HOME is not set");
  EXPECT_EQ(dir_for({{"HOME", ""}}), "error: HOME is not set");
  EXPECT_EQ(dir_for({{"HOME", "home/a"}, {"XDG_DATA_HOME", "x"}}), "error: HOME is not set");
  EXPECT_EQ(dir_for({{"XDG_DATA_HOME", "/data"}}), "/data/quillmar");
}

TEST(OpenSequence, FirstStartMakesAPrivateDirectoryAndKeysTheSecondReusesThem) {
  ts::TempDir home;
  auto dir = state::state_dir([&](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return home.path().string();
    return std::nullopt;
  });
  ASSERT_TRUE(dir);
  keystore::FileKeyStore store(*dir / "keys.cbor");

  const mode_t old_mask = ::umask(0);  // a permissive mask must not widen the directory
  auto first = LocalState::open_stepped(*dir, store);
  ::umask(old_mask);
  ASSERT_TRUE(first) << outcome(first);
  EXPECT_EQ(ts::mode_of(*dir), 0700u);
  EXPECT_EQ(std::filesystem::file_size(*dir / "engine.lock"), 0u);
  EXPECT_EQ(ts::mode_of(*dir / "engine.lock"), 0600u);
  EXPECT_EQ(ts::file_bytes(*dir / "keys.cbor").size(), 73u);
  EXPECT_TRUE(first->lock.held());
  const std::string peer = peer_id_of(*first);

  // The lock keeps a second open out, from this process too, and is released with the state.
  EXPECT_EQ(open_with_file_store(*dir), "2 another engine instance owns the state directory");
  first = std::unexpected(state::OpenFailure{weftline_core::error::StateError::locked(), OpenStep::Lock});

  auto second = LocalState::open_stepped(*dir, store);
  ASSERT_TRUE(second) << outcome(second);
  EXPECT_EQ(peer_id_of(*second), peer);
}

TEST(OpenSequence, DirectoryStepsAndTheirFailures) {
  ts::TempDir tmp;
  const auto dir = tmp.path() / "state";
  std::filesystem::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  ASSERT_EQ(open_with_file_store(dir), "opened");
  EXPECT_EQ(ts::mode_of(dir), 0700u);

  const auto file = tmp.path() / "file";
  std::ofstream(file) << "x";
  EXPECT_EQ(open_with_file_store(file), "0 I/O error: File exists");
  EXPECT_EQ(open_with_file_store(file / "below"), "0 I/O error: Not a directory");

  // A directory of another owner cannot be made private.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  const auto foreign = tmp.path() / "foreign";
  std::filesystem::create_directory(foreign);
  ::chmod(foreign.c_str(), 0755);
  EXPECT_EQ(ts::run_as_other_user(tmp.path(), [&] { return open_with_file_store(foreign); }),
            "1 I/O error: Operation not permitted");
}

TEST(OpenSequence, LockFileThatIsNotARegularFileIsRefusedAtOnce) {
  ts::TempDir tmp;
  ::chmod(tmp.path().c_str(), 0700);
  ASSERT_EQ(::mkfifo((tmp.path() / "engine.lock").c_str(), 0600), 0);
  EXPECT_EQ(open_with_file_store(tmp.path()), "2 I/O error: engine.lock is not a regular file");
}

TEST(OpenSequence, DatabaseAndKeyFailuresNameTheirStep) {
  ts::TempDir tmp;
  const auto& dir = tmp.path();

  // A text file under the database's name is refused before any key is made.
  std::ofstream(dir / "state.db") << std::string(200, 't');
  EXPECT_EQ(open_with_file_store(dir),
            "4 state.db is not an quillmar database (it is not an SQLite database); move the file away");
  EXPECT_FALSE(std::filesystem::exists(dir / "keys.cbor"));
  std::filesystem::remove(dir / "state.db");

  // Make a state, then lose its keys.
  ASSERT_EQ(open_with_file_store(dir), "opened");
  std::filesystem::rename(dir / "keys.cbor", dir / "keys.saved");

  const std::string missing =
      "3 state.db exists but the key store lacks an entry; refusing to create a new identity (restore the entry, or "
      "run `quillmar reset`)";
  EXPECT_EQ(open_with_file_store(dir), missing);
  ts::FakeKeyStore os_store;  // an empty OS key store
  EXPECT_EQ(outcome(LocalState::open_stepped(dir, os_store)), missing);

  // A key file lies in the directory while the OS key store is selected.
  std::filesystem::rename(dir / "keys.saved", dir / "keys.cbor");
  auto unselected = LocalState::open_stepped(dir, os_store);
  ASSERT_FALSE(unselected);
  EXPECT_EQ(unselected.error().step, OpenStep::Keys);
  EXPECT_EQ(unselected.error().error.kind(), StateErrorKind::KeyFileNotSelected);
  // The same store, not the OS one: the error stays.
  os_store.os_ = false;
  EXPECT_EQ(outcome(LocalState::open_stepped(dir, os_store)), missing);

  // Keys that do not open the database: KeyMismatch at the database step, refined the same way.
  os_store.os_ = true;
  os_store.put(keystore::KeyEntry::Identity, ts::key_of(1));
  os_store.put(keystore::KeyEntry::StateKey, ts::key_of(2));
  auto mismatch = LocalState::open_stepped(dir, os_store);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().step, OpenStep::Database);
  EXPECT_EQ(mismatch.error().error.kind(), StateErrorKind::KeyFileNotSelected);

  // Every failure left the lock free.
  auto lock = weftline_core::state::lock::EngineLock::acquire(dir);
  EXPECT_TRUE(lock);
}

TEST(OpenSequence, RandomFailureReportsItsOwnStep) {
  ts::TempDir tmp;
  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  const auto result = open_with_file_store(tmp.path());
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
  EXPECT_EQ(result, "5 random number generator failure");
}

// Another process holds the directory: the open fails at the lock. When that process is
// killed, even while a program it started still runs, the lock is gone with it.
TEST(OpenSequence, LockDiesWithItsProcessNotWithItsChildren) {
  ts::TempDir tmp;
  const auto dir = tmp.path() / "state";
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t engine = ::fork();
  if (engine == 0) {
    ::close(fds[0]);
    keystore::FileKeyStore store(dir / "keys.cbor");
    auto opened = LocalState::open_stepped(dir, store);
    if (!opened) ::_exit(1);
    pid_t child = 0;
    char sleep_path[] = "/bin/sleep";
    char seconds[] = "60";
    char* argv[] = {sleep_path, seconds, nullptr};
    if (::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ) != 0) ::_exit(2);
    if (::write(fds[1], &child, sizeof child) != sizeof child) ::_exit(3);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  pid_t child = 0;
  ASSERT_EQ(::read(fds[0], &child, sizeof child), static_cast<ssize_t>(sizeof child));
  ::close(fds[0]);

  EXPECT_EQ(open_with_file_store(dir), "2 another engine instance owns the state directory");

  ::kill(engine, SIGKILL);
  ::waitpid(engine, nullptr, 0);
  EXPECT_EQ(::kill(child, 0), 0);  // the spawned program still runs
  EXPECT_EQ(open_with_file_store(dir), "opened");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}
