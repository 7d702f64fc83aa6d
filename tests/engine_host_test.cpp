// The test host as a process: its ready line, its control socket, how it stops and how it
// fails.
#include <fcntl.h>
#include <gtest/gtest.h>

#include "temp_dir.hpp"
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "weftline_async/clock.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"

// POSIX leaves this declaration to the program. Host reads it to build the child's environment.
extern char** environ;

namespace {

namespace client = weftline_core::ipc::client;
namespace asio = boost::asio;

using weftline_core::test_support::TempDir;

// One engine-host process with its standard output and error as pipes, logging at `log`.
class Host {
 public:
  explicit Host(std::vector<std::string> args, const std::string& log = "warn") {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of the child. The copies that the spawn actions
    // place at 1 and 2 do not inherit the flag, so those are what the child writes to.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    // The program path goes in as argv[0] before any pointer is taken, since argv points into
    // these strings and an insertion would move them.
    args.insert(args.begin(), ENGINE_HOST_PATH);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store{"QUILLMAR_KEY_STORE=file", "QUILLMAR_LOG=" + log};
    for (char** e = environ; *e; ++e) {
      const std::string_view var = *e;
      // The caller's own QUILLMAR_ settings are dropped so they cannot change what a test sees.
      // NO_COLOR goes too, so that a log without escapes is due to the pipe and not to that
      // variable.
      if (!var.starts_with("QUILLMAR_") && !var.starts_with("NO_COLOR=")) env_store.emplace_back(var);
    }
    // Filled only once env_store is complete, because a growing vector may move its strings and
    // leave these pointers dangling.
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);
    if (posix_spawn(&pid_, ENGINE_HOST_PATH, &fa, nullptr, argv.data(), envp.data()) != 0)
      throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    // The parent has closed its write ends by now, so reads can reach the end of the stream when
    // the child exits.
    out_ = out[0];
    err_ = err[0];
  }
  // A test that returns early on a failed assertion leaves no process behind. After wait() the pid
  // is -1 and nothing is killed.
  ~Host() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      wait();
    }
    ::close(out_);
    ::close(err_);
  }

  // The ready line, passing over log lines; empty when standard output ends first.
  std::string ready() {
    for (;;) {
      auto l = line();
      if (l.empty() || l.starts_with("ready ")) return l;
    }
  }
  // The next line of standard output (empty at its end); waits at most 60 s.
  std::string line() {
    std::string s;
    char c;
    // Reads one byte at a time so that nothing beyond the newline is consumed and the next call
    // starts on the next line. The time limit starts afresh for each byte, and when it runs out
    // the text gathered so far is returned.
    for (;;) {
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, 60000) <= 0) return s;
      if (::read(out_, &c, 1) != 1 || c == '\n') return s;
      s += c;
    }
  }
  // Reads up to the end of the stream, so it returns only when the child's standard error is
  // closed; the tests call it after wait().
  std::string all_err() {
    std::string s;
    char buf[512];
    ssize_t n;
    while ((n = ::read(err_, buf, sizeof buf)) > 0) s.append(buf, static_cast<std::size_t>(n));
    return s;
  }
  // Gives the exit status, or -1 when a signal ended the process. To be called once per host: it
  // clears the pid, and waitpid takes -1 to mean any child.
  int wait() {
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // For use before wait() only, since kill() takes a pid of -1 to mean every process it may
  // signal.
  void signal(int sig) { ::kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
};

// "key=value" of the ready line.
std::string field(const std::string& line, const std::string& key) {
  auto at = line.find(key + "=");
  if (at == std::string::npos) return "";
  auto end = line.find(' ', at);
  return line.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

// What one client saw: the peer id and daemon flag from hello, and the code of the engine's error
// if it answered engine.stop with one.
struct Call {
  std::string hello_peer;
  bool daemon = false;
  std::optional<std::uint32_t> stop_error;
};

Call hello_and_stop(const std::filesystem::path& socket) {
  weftline_async::Runtime rt(weftline_async::Runtime::Options{.workers = 2});
  // The path is passed by value, so it lives in the coroutine's frame across each suspension.
  return weftline_async::block_on(rt.executor(), [](std::filesystem::path path) -> asio::awaitable<Call> {
    auto ex = co_await asio::this_coro::executor;
    auto stream = weftline_core::ipc::endpoint::unix::connect(path, ex);
    // EXPECT is used here because ASSERT leaves with a plain return, which a coroutine does not
    // allow.
    EXPECT_TRUE(stream);
    auto attached = client::Client::attach(std::move(*stream), std::make_shared<weftline_async::SystemClock>(ex));
    EXPECT_TRUE(attached);
    auto& c = attached->client;
    Call out;
    auto hello = co_await c.hello();
    EXPECT_TRUE(hello);
    out.hello_peer = hello->peer_id.text;
    out.daemon = hello->daemon;
    auto stopped = co_await c.call(client::Method::EngineStop, {});
    if (!stopped) {
      if (auto* e = std::get_if<client::RpcError::Engine>(&stopped.error().kind)) out.stop_error = e->code;
    }
    co_await c.close();
    co_return out;
  }(socket));
}

TEST(EngineHost, ServesItsSocketAndStopsOnEngineStop) {
  TempDir dir;
  // No mDNS on the machine's own interfaces from a test.
  Host host({dir.path().string(), "--no-discovery"});
  const auto ready = host.ready();
  ASSERT_TRUE(ready.starts_with("ready socket=")) << ready;
  EXPECT_EQ(field(ready, "socket"), (dir.path() / "engine.sock").string());
  EXPECT_TRUE(field(ready, "quic").starts_with("127.0.0.1:"));
  EXPECT_EQ(field(ready, "peer").size(), 32u);
  auto call = hello_and_stop(field(ready, "socket"));
  EXPECT_EQ(call.hello_peer, field(ready, "peer"));
  EXPECT_TRUE(call.daemon);
  EXPECT_FALSE(call.stop_error);
  EXPECT_EQ(host.wait(), 0);
  // Checked after the process has exited, because the socket file goes away during the stop.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "engine.sock"));
}

// Whoever reads the ready line reads nothing else on standard output: the log goes to standard
// error, without colour escapes on a pipe.
TEST(EngineHost, TheReadyLineIsAloneOnStandardOutputAndTheLogGoesToStandardError) {
  TempDir dir;
  Host host({dir.path().string(), "--no-discovery"}, "info");
  // Uses line() and not ready(), which would skip over stray output and hide the very thing this
  // test looks for.
  const auto first = host.line();
  ASSERT_TRUE(first.starts_with("ready socket=")) << first;
  EXPECT_FALSE(hello_and_stop(field(first, "socket")).stop_error);
  EXPECT_EQ(host.wait(), 0);
  EXPECT_EQ(host.line(), "");  // the end of standard output
  const auto err = host.all_err();
  EXPECT_NE(err.find(" INFO weftline_core::"), std::string::npos) << err;
  EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
}

TEST(EngineHost, SignalsStopItAndWithoutTheDaemonFlagEngineStopIsRefused) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    TempDir dir;
    Host host({dir.path().string(), "--no-daemon", "--no-discovery"});
    const auto ready = host.ready();
    ASSERT_TRUE(ready.starts_with("ready "));
    auto call = hello_and_stop(field(ready, "socket"));
    EXPECT_FALSE(call.daemon);
    // The refusal must leave the host running: the signal sent next still has to bring it to exit
    // status 0.
    EXPECT_EQ(call.stop_error, 303u);
    host.signal(sig);
    EXPECT_EQ(host.wait(), 0);
  }
}

TEST(EngineHost, BadArgumentsAndFailedStarts) {
  {
    Host host({"--version"});
    EXPECT_TRUE(host.line().starts_with("engine-host "));
    EXPECT_EQ(host.wait(), 0);
  }
  // No arguments, an unknown option, a second directory and an option without its value. Each one
  // fails in the parser, before the host looks at /tmp/x.
  for (std::vector<std::string> args :
       {std::vector<std::string>{}, std::vector<std::string>{"--bogus"}, std::vector<std::string>{"/tmp/x", "extra"},
        std::vector<std::string>{"/tmp/x", "--listen"}}) {
    Host host(args);
    EXPECT_EQ(host.wait(), 2);
    EXPECT_TRUE(host.all_err().starts_with("usage: engine-host <state-dir>"));
  }
  {
    TempDir dir;
    // Plays another engine that holds the state directory. The lock belongs to this open file, so
    // the child's own open of the same file conflicts with it, and it is held until the output has
    // been checked.
    const int fd = ::open((dir.path() / "engine.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);
    Host host({dir.path().string()});
    EXPECT_EQ(host.wait(), 2);
    const auto err = host.all_err();
    EXPECT_NE(err.find("engine start failed: "), std::string::npos) << err;
    EXPECT_NE(err.find("recovery: locked"), std::string::npos) << err;
    ::close(fd);
  }
  {
    TempDir dir;
    { std::ofstream(dir.path() / "config.toml") << "discovery = 3\n"; }
    // The temporary stream above is destroyed at the end of its statement, so the text is in the
    // file before the host starts. A number where discovery needs a boolean makes loading the
    // configuration fail, before any engine exists.
    Host host({dir.path().string()});
    EXPECT_EQ(host.wait(), 2);
    const auto err = host.all_err();
    EXPECT_NE(err.find("config.toml: "), std::string::npos) << err;
    EXPECT_NE(err.find("recovery: notAboutState"), std::string::npos) << err;
  }
}

}  // namespace
