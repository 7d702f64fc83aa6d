// Transfers between two test hosts, killed with SIGKILL at random moments and restarted: the
// file always ends whole and alone under its final name. And the receiver's durability seen from
// outside, through strace: the partial file and its folder are synced during the transfer, and
// the final rename refuses to replace, after the file's last sync and before the folder's. And
// a receiver whose incoming folder refuses new files: only that device raises its storage alarm.
//
// The hosts run as processes on loopback, trust each other as pairing leaves them, find each
// other through their stored addresses and are driven through engine.sock, as a client would.
// QUILLMAR_KILL_ROUNDS (default 3) and QUILLMAR_KILL_MIB (default 8) scale the kill harness;
// QUILLMAR_KILL_HOST names another build of the test host (an optimised one, for long runs).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <thread>

#include "host_engines.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"

namespace {

using namespace host_engines;
using weftline_protocol::cbor::Value;

constexpr auto kRoundLimit = seconds(180);

int env_or(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

// In one read: a byte at a time, a file of 256 MiB took half a minute under the sanitizers.
std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::vector<std::uint8_t> bytes(std::filesystem::file_size(p));
  std::ifstream(p, std::ios::binary).read(reinterpret_cast<char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return bytes;
}

const char* state_name(pipc::TransferState s) {
  static constexpr const char* kNames[] = {"unknown",  "pending_accept", "receiving", "paused",
                                           "verifying", "completed",     "cancelled", "failed",
                                           "hashing",   "offered",       "sending",   "awaiting_verify",
                                           "queued"};
  const auto i = static_cast<std::size_t>(s);
  return i < std::size(kNames) ? kNames[i] : "?";
}

// Two test hosts on loopback that trust each other: A sends, B accepts by itself into a fixed
// incoming folder.
class HostTransfers : public Engines {
 protected:
  // A sender and a receiver that accepts from it by itself into a fixed incoming folder.
  struct Pair {
    Node* a = nullptr;
    Node* b = nullptr;
    std::filesystem::path incoming;
    Value id = Value::null();
    std::filesystem::path final_file() const { return incoming / "payload.bin"; }
  };
  Pair make_pair(int round) {
    Pair p;
    p.a = &make("alpha" + std::to_string(round));
    p.b = &make("bravo" + std::to_string(round));
    trust(*p.a, *p.b);
    trust(*p.b, *p.a);
    {
      auto state = open(*p.b);
      EXPECT_TRUE(state.db.connection().execute_batch("UPDATE peers SET accept_mode = 'auto'"));
    }
    p.incoming = p.b->dir / "incoming";
    std::filesystem::create_directories(p.incoming);
    p.b->extra = {"--fixed-incoming", p.incoming.string()};
    return p;
  }
  // Both hosts running and linked.
  void start_pair(Pair& p) {
    start(*p.b);
    start(*p.a);
    ASSERT_TRUE(eventually([&] { return both_direct(*p.a, *p.b); }));
  }
  // A's transfer.send of `file` to B; the transfer's id goes to `p.id`.
  void send(Pair& p, const std::filesystem::path& file) {
    auto sent = ask(*p.a, p.a->api->client.call(client::Method::TransferSend,
                                                {{1, Value::text(p.b->id)}, {2, Value::text(file.string())}}));
    ASSERT_TRUE(sent && *sent && **sent && (***sent).as_map());
    p.id = (*(***sent).as_map())[0].value;
  }

  // The transfer's state as `at` lists it, or Unknown.
  pipc::TransferState state_at(Node& at, const Node& peer, const Value& id, pipc::Direction direction) {
    const auto code = static_cast<std::uint64_t>(direction) + 1;
    auto got = ask(at, at.api->client.call(client::Method::TransferGet,
                                           {{1, id}, {2, Value::text(peer.id)}, {3, Value::uint(code)}}));
    if (!got || !*got || !**got) return pipc::TransferState::Unknown;
    auto info = pipc::TransferInfo::from_value(***got, 0);
    return info ? info->state : pipc::TransferState::Unknown;
  }

  // Both rows completed within `limit`; otherwise the states each side went through.
  ::testing::AssertionResult both_completed(Pair& p, milliseconds limit = kRoundLimit) {
    std::string seen;
    pipc::TransferState last_a{}, last_b{};
    const auto done = eventually(
        [&] {
          const auto a = state_at(*p.a, *p.b, p.id, pipc::Direction::Outgoing);
          const auto b = state_at(*p.b, *p.a, p.id, pipc::Direction::Incoming);
          if (seen.empty() || a != last_a || b != last_b)
            seen += std::string("  sender ") + state_name(a) + ", receiver " + state_name(b) + "\n";
          last_a = a;
          last_b = b;
          return a == pipc::TransferState::Completed && b == pipc::TransferState::Completed;
        },
        limit);
    if (done) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "not both completed; the rows went through:\n" << seen;
  }
  // Whether the host's status lists the storage failure among its conditions.
  bool storage_alarm(Node& n) {
    auto s = ask(n, n.api->client.status());
    if (!s || !*s || !(*s)->conditions) return false;
    const auto& c = *(*s)->conditions;
    return std::find(c.begin(), c.end(), pipc::Condition::StorageFailure) != c.end();
  }
};

class KillNine : public HostTransfers {
 protected:
  void SetUp() override {
    if (const char* host = std::getenv("QUILLMAR_KILL_HOST")) host_program = host;
    const auto mib = static_cast<std::size_t>(env_or("QUILLMAR_KILL_MIB", 8));
    source = tmp.path() / "payload.bin";
    std::vector<std::uint8_t> bytes(mib << 20);
    std::mt19937_64 g(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const auto x = g();
      std::memcpy(bytes.data() + i, &x, 8);
    }
    std::ofstream(source, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    digest = weftline_crypto::hash::blake3_256(bytes);
  }

  // Both hosts running and linked, then A's transfer.send.
  void start_and_send(Pair& p) {
    start_pair(p);
    ASSERT_FALSE(HasFatalFailure());
    send(p, source);
  }

  // The final name is absent, or holds the whole correct file.
  void expect_final_absent_or_whole(const Pair& p) {
    if (!std::filesystem::exists(p.final_file())) return;
    EXPECT_EQ(weftline_crypto::hash::blake3_256(read_bytes(p.final_file())), digest);
  }
  // Exactly one file in the incoming folder: the source's bytes under its own name.
  void expect_one_whole_file(const Pair& p) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(p.incoming)) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"payload.bin"});
    EXPECT_EQ(weftline_crypto::hash::blake3_256(read_bytes(p.final_file())), digest);
  }

  std::filesystem::path source;
  std::array<std::uint8_t, 32> digest{};
};

TEST_F(KillNine, EitherSideKilledAtARandomMomentResumesToOneWholeFile) {
  // An undisturbed run gives the span the kill moments are spread over.
  milliseconds span{};
  {
    auto p = make_pair(0);
    start_and_send(p);
    ASSERT_FALSE(HasFatalFailure());
    const auto t0 = Clock::now();
    ASSERT_TRUE(both_completed(p));
    span = std::chrono::duration_cast<milliseconds>(Clock::now() - t0);
    expect_one_whole_file(p);
    stop_hard(*p.a);
    stop_hard(*p.b);
  }
  const int rounds = env_or("QUILLMAR_KILL_ROUNDS", 3);
  std::mt19937 g(static_cast<std::uint32_t>(env_or("QUILLMAR_KILL_SEED", 1)));
  int resumed = 0;
  for (int round = 1; round <= rounds; ++round) {
    // A tenth of the moments fall in the last tenth of the run.
    const double from = round % 10 == 0 ? 0.9 : 0.0;
    const auto at = milliseconds(static_cast<long>(static_cast<double>(span.count()) *
                                                   std::uniform_real_distribution<double>(from, 1.0)(g)));
    const bool kill_sender = round % 2 == 1;
    SCOPED_TRACE(::testing::Message() << "round " << round << " kills the " << (kill_sender ? "sender" : "receiver")
                                      << " at " << at.count() << " ms of " << span.count());
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    const int parts_before = result->total_part_count();
    auto p = make_pair(round);
    start_and_send(p);
    ASSERT_FALSE(HasFatalFailure());
    std::this_thread::sleep_for(at);
    Node& victim = kill_sender ? *p.a : *p.b;
    stop_hard(victim);
    expect_final_absent_or_whole(p);
    const auto restarted = Clock::now();
    start(victim);
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_TRUE(both_completed(p));
    std::printf("round %d: the %s killed at %lld ms, both completed %lld ms after its restart\n", round,
                kill_sender ? "sender" : "receiver", static_cast<long long>(at.count()),
                static_cast<long long>(std::chrono::duration_cast<milliseconds>(Clock::now() - restarted).count()));
    stop_hard(*p.a);
    stop_hard(*p.b);
    expect_one_whole_file(p);
    if (result->total_part_count() == parts_before) ++resumed;
    std::filesystem::remove_all(p.a->dir);
    std::filesystem::remove_all(p.b->dir);
  }
  std::printf("kill -9 harness: %d of %d rounds resumed to one whole file (%zu MiB, undisturbed run %lld ms)\n",
              resumed, rounds, static_cast<std::size_t>(std::filesystem::file_size(source) >> 20),
              static_cast<long long>(span.count()));
}

// One system call of the trace: its name and its text.
struct TraceCall {
  std::string name;
  std::string text;
};

std::vector<TraceCall> read_trace(const std::filesystem::path& p) {
  std::vector<TraceCall> out;
  std::ifstream in(p);
  std::string line;
  const std::regex start(R"(^\d+\s+(fsync|renameat2)\((.*))");
  std::smatch m;
  while (std::getline(in, line))
    if (std::regex_search(line, m, start)) out.push_back({m[1], m[2]});
  return out;
}

TEST_F(KillNine, TheReceiverSyncsPartAndFolderAndRenamesWithoutReplacingInOrder) {
  if (std::system("strace -V > /dev/null 2>&1") != 0) GTEST_SKIP() << "strace is not installed";
  const auto trace = tmp.path() / "receiver.trace";
  auto p = make_pair(0);
  p.b->wrapper = {"strace", "-f", "-y", "-qq", "-e", "trace=fsync,renameat2", "-o", trace.string()};
  start_and_send(p);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(both_completed(p));
  // Asked to stop, the host ends and strace with it, having written the whole trace.
  stop_asking(*p.b);
  expect_one_whole_file(p);

  const auto calls = read_trace(trace);
  const auto folder = "<" + p.incoming.string() + ">";
  const auto is_part = [&](const TraceCall& c) {
    return c.name == "fsync" && c.text.find("<" + (p.incoming / ".quillmar-").string()) != std::string::npos;
  };
  const auto is_folder = [&](const TraceCall& c) {
    return c.name == "fsync" && c.text.find(folder) != std::string::npos;
  };
  std::optional<std::size_t> rename;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const auto& c = calls[i];
    if (c.name == "renameat2" && c.text.find("RENAME_NOREPLACE") != std::string::npos &&
        c.text.find("\"" + p.final_file().string() + "\"") != std::string::npos)
      rename = i;
  }
  ASSERT_TRUE(rename) << "no renameat2 with RENAME_NOREPLACE onto the final name";
  std::optional<std::size_t> last_part, folder_before, folder_after;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    if (is_part(calls[i]) && i < *rename) last_part = i;
    if (is_folder(calls[i]) && i < *rename && !folder_before) folder_before = i;
    if (is_folder(calls[i]) && i > *rename && !folder_after) folder_after = i;
  }
  EXPECT_TRUE(last_part) << "the partial file was never synced";
  EXPECT_TRUE(folder_before) << "the folder was not synced during the transfer";
  ASSERT_TRUE(folder_after) << "the folder was not synced after the rename";
  // The file is not synced again once it carries its final name.
  const auto final_fd = "<" + p.final_file().string() + ">";
  for (std::size_t i = *rename + 1; i < calls.size(); ++i)
    EXPECT_FALSE(calls[i].name == "fsync" && calls[i].text.find(final_fd) != std::string::npos) << calls[i].text;
}

// Makes a folder refuse new entries while it lives: as root, through the immutable flag (root
// passes over permission bits); otherwise through them. False when neither can be set.
class Unwritable {
 public:
  explicit Unwritable(std::filesystem::path dir) : dir_(std::move(dir)) { sealed_ = set(true); }
  ~Unwritable() { release(); }
  Unwritable(const Unwritable&) = delete;
  Unwritable& operator=(const Unwritable&) = delete;
  void release() {
    if (sealed_) sealed_ = !set(false);
  }
  explicit operator bool() const { return sealed_; }

 private:
  bool set(bool on) {
    if (::geteuid() != 0) return ::chmod(dir_.c_str(), on ? 0500 : 0700) == 0;
    const int fd = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
  }
  std::filesystem::path dir_;
  bool sealed_ = false;
};

// The receiver cannot create its partial file: the transfer fails with 302 on both sides, yet
// only the receiver's storage failed, so only it shows the alarm; the sender learnt of the
// failure from the receiver's cancel. Once the folder takes files again, the receiver's next
// transfer clears the alarm.
TEST_F(HostTransfers, OnlyTheDeviceThatCouldNotWriteRaisesTheStorageAlarmAndItsNextReceiveClearsIt) {
  auto p = make_pair(0);
  start_pair(p);
  ASSERT_FALSE(HasFatalFailure());
  Unwritable sealed(p.incoming);
  if (!sealed) GTEST_SKIP() << "the incoming folder cannot be made unwritable here";
  const auto file = tmp.path() / "notes.bin";
  std::ofstream(file, std::ios::binary) << std::string(300'000, 'q');

  send(p, file);
  ASSERT_FALSE(HasFatalFailure());
  const auto failed = [&](Node& at, const Node& peer, pipc::Direction d) {
    return state_at(at, peer, p.id, d) == pipc::TransferState::Failed;
  };
  ASSERT_TRUE(eventually(
      [&] { return failed(*p.a, *p.b, pipc::Direction::Outgoing) && failed(*p.b, *p.a, pipc::Direction::Incoming); }));
  EXPECT_TRUE(eventually([&] { return storage_alarm(*p.b); }));
  // The sender's failure event reaches its pump within moments of the row; give it a second.
  EXPECT_FALSE(eventually([&] { return storage_alarm(*p.a); }, seconds(1)));

  sealed.release();
  send(p, file);
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(both_completed(p));
  EXPECT_TRUE(eventually([&] { return !storage_alarm(*p.b); }));
  EXPECT_FALSE(storage_alarm(*p.a));
}

}  // namespace
