// Transfers between two engine processes that are killed with SIGKILL at random moments and
// restarted: the file always ends whole and alone under its final name. And the receiver's
// durability seen from outside, through strace: the partial file and its folder are synced
// during the transfer, and the final rename refuses to replace, after the file's last sync and
// before the folder's.
//
// QUILLMAR_KILL_ROUNDS (default 3) and QUILLMAR_KILL_MIB (default 8) scale the kill harness.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <mutex>
#include <random>
#include <regex>
#include <thread>

#include "temp_dir.hpp"
#include "weftline_crypto/hash.hpp"

namespace {

using namespace std::chrono_literals;

using SteadyClock = std::chrono::steady_clock;

constexpr std::uint8_t kSenderFill = 11;
constexpr std::uint8_t kReceiverFill = 22;
constexpr auto kRoundLimit = 180s;

int env_or(const char* name, int fallback) {
  const char* v = std::getenv(name);
  return v ? std::atoi(v) : fallback;
}

using weftline_core::test_support::TempDir;

std::uint16_t free_udp_port() {
  boost::asio::io_context io;
  boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0));
  return s.local_endpoint().port();
}

std::vector<std::uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// One node process; its output lines are collected by a reader thread.
class Node {
 public:
  explicit Node(std::vector<std::string> args) {
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // Built before the fork: the other nodes' reader threads may hold the allocator's lock.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(out[1]);
    reader_ = std::thread([this, fd = out[0]] {
      FILE* f = ::fdopen(fd, "r");
      char line[512];
      while (std::fgets(line, sizeof line, f) != nullptr) {
        std::lock_guard l(m_);
        lines_.emplace_back(line);
      }
      std::fclose(f);
    });
  }
  ~Node() { kill(); }
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  void kill() {
    if (pid_ > 0) {
      if (node_pid_ > 0 && node_pid_ != pid_) ::kill(node_pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
  }
  // Ends a process that runs under strace: the node first, then the tracer, which writes out.
  void end_traced() {
    if (node_pid_ > 0) ::kill(node_pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
  }
  // Everything it printed, for a failure's message.
  std::string printed() const {
    std::lock_guard l(m_);
    std::string all;
    for (const auto& line : lines_) all += "  " + line;
    return all;
  }
  bool saw(const std::string& prefix) const {
    std::lock_guard l(m_);
    for (const auto& line : lines_)
      if (line.starts_with(prefix)) return true;
    return false;
  }
  bool wait_ready(std::chrono::seconds limit = 60s) {
    const auto end = SteadyClock::now() + limit;
    while (SteadyClock::now() < end) {
      {
        std::lock_guard l(m_);
        for (const auto& line : lines_) {
          if (!line.starts_with("ready ")) continue;
          std::smatch m;
          if (std::regex_search(line, m, std::regex("pid=([0-9]+)"))) node_pid_ = std::stoi(m[1]);
          return true;
        }
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

 private:
  pid_t pid_ = -1;
  pid_t node_pid_ = -1;
  std::thread reader_;
  mutable std::mutex m_;
  std::vector<std::string> lines_;
};

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit) {
  const auto end = SteadyClock::now() + limit;
  while (SteadyClock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

// A sender and a receiver, each in its own state directory, with fixed ports so that either
// can be restarted where the other expects it.
class KillPair {
 public:
  explicit KillPair(const std::filesystem::path& source) : source_(source) {
    std::filesystem::create_directories(a_.path());
    std::filesystem::create_directories(b_.path());
  }
  std::filesystem::path incoming() const { return b_.path() / "incoming"; }
  std::filesystem::path final_file() const { return incoming() / source_.filename(); }

  std::vector<std::string> receiver_args() const {
    return {TRANSFER_NODE_PATH,          b_.path().string(),          std::to_string(kReceiverFill),
            std::to_string(port_b_),     std::to_string(kSenderFill), std::to_string(port_a_)};
  }
  std::vector<std::string> sender_args() const {
    return {TRANSFER_NODE_PATH,      a_.path().string(),
            std::to_string(kSenderFill), std::to_string(port_a_),
            std::to_string(kReceiverFill), std::to_string(port_b_),
            "dial",                   "send",
            source_.string()};
  }
  void start_receiver(std::vector<std::string> prefix = {}) {
    auto args = receiver_args();
    prefix.insert(prefix.end(), args.begin(), args.end());
    b.emplace(std::move(prefix));
    ASSERT_TRUE(b->wait_ready());
  }
  void start_sender() {
    a.emplace(sender_args());
    ASSERT_TRUE(a->wait_ready());
  }
  ::testing::AssertionResult both_completed(std::chrono::seconds limit = kRoundLimit) {
    if (eventually([&] { return a && b && a->saw("out completed") && b->saw("in completed"); }, limit)) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "not both completed; the sender printed:\n"
                                         << (a ? a->printed() : "") << "the receiver printed:\n"
                                         << (b ? b->printed() : "");
  }

  std::optional<Node> a, b;

 private:
  std::filesystem::path source_;
  TempDir a_, b_;
  std::uint16_t port_a_ = free_udp_port();
  std::uint16_t port_b_ = other_port(port_a_);

  static std::uint16_t other_port(std::uint16_t taken) {
    for (;;)
      if (auto p = free_udp_port(); p != taken) return p;
  }
};

class KillNine : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto mib = static_cast<std::size_t>(env_or("QUILLMAR_KILL_MIB", 8));
    source = dir.path() / "payload.bin";
    std::vector<std::uint8_t> bytes(mib << 20);
    std::mt19937_64 g(7);
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const auto x = g();
      std::memcpy(bytes.data() + i, &x, 8);
    }
    std::ofstream(source, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                  static_cast<std::streamsize>(bytes.size()));
    digest = weftline_crypto::hash::blake3_256(bytes);
  }

  // The final name is absent, or holds the whole correct file.
  void expect_final_absent_or_whole(const KillPair& p) {
    if (!std::filesystem::exists(p.final_file())) return;
    EXPECT_EQ(weftline_crypto::hash::blake3_256(read_bytes(p.final_file())), digest);
  }
  // Exactly one file in the incoming folder: the source's bytes under its own name.
  void expect_one_whole_file(const KillPair& p) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(p.incoming())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"payload.bin"});
    EXPECT_EQ(weftline_crypto::hash::blake3_256(read_bytes(p.final_file())), digest);
  }

  TempDir dir;
  std::filesystem::path source;
  std::array<std::uint8_t, 32> digest{};
};

TEST_F(KillNine, EitherSideKilledAtARandomMomentResumesToOneWholeFile) {
  // An undisturbed run gives the span the kill moments are spread over.
  std::chrono::milliseconds span{};
  {
    KillPair p(source);
    p.start_receiver();
    const auto t0 = SteadyClock::now();
    p.start_sender();
    ASSERT_TRUE(p.both_completed());
    span = std::chrono::duration_cast<std::chrono::milliseconds>(SteadyClock::now() - t0);
    expect_one_whole_file(p);
  }
  const int rounds = env_or("QUILLMAR_KILL_ROUNDS", 3);
  std::mt19937 g(static_cast<std::uint32_t>(env_or("QUILLMAR_KILL_SEED", 1)));
  int resumed = 0;
  for (int round = 0; round < rounds; ++round) {
    // A tenth of the moments fall in the last tenth of the run.
    const double from = round % 10 == 9 ? 0.9 : 0.0;
    const auto at = std::chrono::milliseconds(static_cast<long>(
        static_cast<double>(span.count()) * std::uniform_real_distribution<double>(from, 1.0)(g)));
    const bool kill_sender = round % 2 == 0;
    SCOPED_TRACE(::testing::Message() << "round " << round << " kills the " << (kill_sender ? "sender" : "receiver")
                                      << " at " << at.count() << " ms of " << span.count());
    KillPair p(source);
    p.start_receiver();
    p.start_sender();
    std::this_thread::sleep_for(at);
    auto& victim = kill_sender ? p.a : p.b;
    victim->kill();
    expect_final_absent_or_whole(p);
    if (kill_sender) {
      p.start_sender();
    } else {
      p.start_receiver();
    }
    ASSERT_TRUE(p.both_completed());
    p.a->kill();
    p.b->kill();
    expect_one_whole_file(p);
    if (!HasFailure()) ++resumed;
  }
  std::printf("kill -9 harness: %d of %d rounds resumed to one whole file (%zu MiB, undisturbed run %lld ms)\n",
              resumed, rounds, static_cast<std::size_t>(std::filesystem::file_size(source) >> 20),
              static_cast<long long>(span.count()));
}

// One system call of the trace: its name and its text.
struct Call {
  std::string name;
  std::string text;
};

std::vector<Call> read_trace(const std::filesystem::path& p) {
  std::vector<Call> out;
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
  const auto trace = dir.path() / "receiver.trace";
  KillPair p(source);
  p.start_receiver({"/usr/bin/strace", "-f", "-y", "-qq", "-e", "trace=fsync,renameat2", "-o", trace.string()});
  p.start_sender();
  ASSERT_TRUE(p.both_completed());
  p.b->end_traced();
  expect_one_whole_file(p);

  const auto calls = read_trace(trace);
  const auto folder = "<" + p.incoming().string() + ">";
  const auto is_part = [&](const Call& c) {
    return c.name == "fsync" && c.text.find("<" + (p.incoming() / ".quillmar-").string()) != std::string::npos;
  };
  const auto is_folder = [&](const Call& c) { return c.name == "fsync" && c.text.find(folder) != std::string::npos; };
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

}  // namespace
