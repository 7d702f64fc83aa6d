/*
 * Drives the host that serves a state directory, either by running an engine in the test process
 * or by attaching to a daemon through engine.sock. Each BridgeHost test prepares an environment,
 * in many cases with a held lock, a child process or damaged files, starts a BridgeRig on it,
 * sends requests through rig.handle and reads the outcome from rig.sink and rig.ctx. The
 * DaemonAttach and Recovery tests call the functions below the host directly. Where timing matters
 * a VirtualClock replaces real time: a test waits until the host sleeps on the clock and only then
 * advances it. The rig is shut down before its daemon child or directory goes away.
 */
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>

#include <boost/asio/thread_pool.hpp>
#include <cstring>
#include <future>

#include "host_fixture.hpp"
#include "host_support.hpp"
#include "quillmar_desktop/engine_bridge/attach.hpp"
#include "quillmar_desktop/engine_bridge/recovery.hpp"
#include "weftline_clipboard/testing/xvfb.hpp"
#include "weftline_core/clipboard/native.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/state/lock.hpp"
#include "weftline_log/log.hpp"

namespace {

using namespace bridge_test;
namespace model = quillmar_desktop::engine_bridge::model;
namespace host = quillmar_desktop::engine_bridge::host;

// The starting form is the state before it is settled how the directory is served: the phase is
// Starting and no mode is set. A snapshot that is Starting but already Embedded does not count.
bool is_starting(const model::EngineSnapshot& s) { return s.phase == model::Phase::Starting && !s.mode; }

// Follows one embedded engine from its first state to its end, and uses it in between as the
// running engine that an IPC client and a second host meet.
TEST(BridgeHost, WithoutADaemonTheEngineRunsHereAndStopsBeforeExitIsAnswered) {
  weftline_log::CaptureSink logs;
  StateHome home;
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  BridgeRig rig(rt, clock, home.env());
  // The transfers reset is the last line of a start, as the check of lines.back() below shows, so
  // once it has arrived the states and lines can be read without a race against the start.
  ASSERT_TRUE(rig.sink->wait_for("engine-transfers-reset"));

  const auto states = rig.sink->states();
  ASSERT_GE(states.size(), 3u);
  // The first three states are fixed in order: the starting form, then the embedded mode with its
  // listening address, then Running. More states may follow, which is why the size is only bounded
  // from below.
  EXPECT_TRUE(is_starting(states[0]));
  EXPECT_EQ(states[1].mode, model::Mode::Embedded);
  ASSERT_TRUE(states[1].own && states[1].own->listen);
  // Only the address is compared, since the port is not known to the test.
  EXPECT_TRUE(states[1].own->listen->starts_with("127.0.0.1:"));
  EXPECT_EQ(states[2].phase, model::Phase::Running);
  // Revisions rise by exactly 1 from one recorded state to the next, so this also proves that the
  // sink missed none and saw them in order.
  for (std::size_t i = 1; i < states.size(); ++i) EXPECT_EQ(states[i].revision, states[i - 1].revision + 1);
  const auto lines = rig.sink->lines();
  EXPECT_EQ(lines.back(), "engine-transfers-reset null");
  EXPECT_EQ(logs.find("the engine runs in this app").size(), 1u);

  // Another client on engine.sock learns that this engine is not a daemon.
  const auto socket = home.state_dir / "engine.sock";
  // Connects as a plain IPC client, without the host's own attach logic, so the answer comes
  // straight from the embedded engine. Its daemon flag is what makes a host refuse to attach to
  // it.
  auto stream = weftline_core::ipc::endpoint::unix::connect(socket, rt.executor());
  ASSERT_TRUE(stream);
  auto attached = weftline_core::ipc::client::Client::attach(std::move(*stream), clock);
  ASSERT_TRUE(attached);
  auto hello = weftline_async::block_on(rt.executor(), attached->client.hello("test"));
  ASSERT_TRUE(hello);
  EXPECT_FALSE(hello->daemon);

  // A second host in this process finds the first one's engine and refuses it at once.
  BridgeRig second(rt, clock, home.env());
  auto refused = second.sink->wait_state([](const model::EngineSnapshot& s) { return s.failure.has_value(); });
  ASSERT_TRUE(refused);
  // The code is the same as for a directory locked by another program; only the kind tells the two
  // apart.
  EXPECT_EQ(refused->failure->kind, model::FailureKind::AlreadyRunning);
  EXPECT_EQ(refused->failure->code, "E_STATE_LOCKED");
  second.shutdown();

  // No wait follows the shutdown: when it returns, engine.sock must already be removed and the
  // lock released. A shutdown that answered before the engine had stopped would fail the two
  // checks below.
  rig.shutdown();
  EXPECT_FALSE(std::filesystem::exists(socket));
  // The engine is gone: its lock is free again.
  EXPECT_TRUE(weftline_core::state::lock::EngineLock::acquire(home.state_dir));
}

// The engine in this application copies its invitation's link privately to the system
// clipboard; the copy goes when the invitation ends. Another handle is refused.
TEST(BridgeHost, CopyLinkPutsTheLinkOnTheClipboardUntilItsInvitationEnds) {
  namespace xt = weftline_clipboard::testing;
  auto x = xt::Xvfb::start();
  if (!x) GTEST_SKIP() << "Xvfb is not installed";
  StateHome home;
  // Port 0 lets the system pick a free port, so runs side by side do not collide, and with
  // discovery off the engine does not look for other devices.
  std::ofstream(home.state_dir / "config.toml") << "listen = \"127.0.0.1:0\"\ndiscovery = false\n";
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  const auto display = x->display();
  // The last argument opens the clipboard backend. It captures the display name by value and
  // connects to the private X server, so the clipboard of the desktop that runs the tests stays
  // untouched.
  BridgeRig rig(rt, clock, home.env(), {}, {},
                [display] { return weftline_core::clipboard::NativeBackend::open(display); });
  ASSERT_TRUE(rig.sink->wait_for("engine-transfers-reset"));
  // Reads the clipboard with xclip, a separate X client, so the text has really gone through the X
  // server and is not merely remembered by the engine.
  const auto clipboard_text = [&] { return xt::run_x(display, {"xclip", "-selection", "clipboard", "-o"}).out; };

  auto invited = weftline_async::block_on(rt.executor(), rig.handle->pairing(bridge::pairing::Invite{}));
  ASSERT_TRUE(invited);
  const auto invitation = std::get<bridge::Invitation>(*invited);
  EXPECT_TRUE(invitation.can_copy);
  // The invitation carries its handle as hexadecimal text while the commands take bytes. Byte i
  // comes from the two characters at 2 * i: byte 3 is read from characters 6 and 7, and "0f" there
  // gives 15.
  weftline_protocol::ipc::PairingHandle handle;
  for (std::size_t i = 0; i < handle.bytes.size(); ++i)
    handle.bytes[i] = static_cast<std::uint8_t>(std::stoi(invitation.handle.substr(2 * i, 2), nullptr, 16));

  // Flipping the lowest bit of the first byte always gives a different handle of the right length,
  // for example 0x0a becomes 0x0b, so the refusal is about the handle not matching and not about
  // its form.
  auto other = handle;
  other.bytes[0] ^= 1;
  auto refused = weftline_async::block_on(rt.executor(), rig.handle->pairing(bridge::pairing::CopyLink{other}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, bridge::PairingCommandError::Kind::CopyUnavailable);

  auto copied = weftline_async::block_on(rt.executor(), rig.handle->pairing(bridge::pairing::CopyLink{handle}));
  ASSERT_TRUE(copied);
  const auto link = clipboard_text();
  EXPECT_TRUE(link.starts_with("https://")) << link;

  ASSERT_TRUE(weftline_async::block_on(rt.executor(), rig.handle->pairing(bridge::pairing::Cancel{handle})));
  // The answer to Cancel is not taken as proof that the clipboard is already cleared. The text is
  // polled up to 100 times with 50 ms between the reads, so about 5 s plus the time xclip takes;
  // any text other than the link, also none, counts as withdrawn.
  bool withdrawn = false;
  for (int i = 0; i < 100 && !withdrawn; ++i) {
    withdrawn = clipboard_text() != link;
    if (!withdrawn) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(withdrawn);
  // The invitation is closed: a new copy is refused.
  auto late = weftline_async::block_on(rt.executor(), rig.handle->pairing(bridge::pairing::CopyLink{handle}));
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().kind, bridge::PairingCommandError::Kind::CopyUnavailable);
  rig.shutdown();
}

// Opening the system clipboard may wait on the display: it runs on the blocking pool.
TEST(BridgeHost, TheClipboardBackendOpensOnTheBlockingPool) {
  StateHome home;
  std::ofstream(home.state_dir / "config.toml", std::ios::trunc) << "listen = \"127.0.0.1:0\"\ndiscovery = false\n";
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  // Taken before the rig starts, so the opener can compare the thread it runs on with this pool.
  const auto pool = rt.blocking_executor();
  // -1 means the opener never ran, 0 that it ran on another thread and 1 that it ran on the pool.
  // Starting at -1 keeps a missing call from looking like a wrong thread. It is declared before
  // the rig because the opener writes to it by reference.
  std::atomic<int> on_pool{-1};
  BridgeRig rig(rt, clock, home.env(), {}, {},
                [pool, &on_pool]() -> std::shared_ptr<weftline_core::engine::seams::ClipboardBackend> {
                  // target() gives null when the executor wraps another type than a thread pool's;
                  // the check of p then records 0 instead of dereferencing it.
                  const auto* p = pool.target<boost::asio::thread_pool::executor_type>();
                  on_pool = p && p->running_in_this_thread() ? 1 : 0;
                  return nullptr;  // no backend: the engine starts without one
                });
  ASSERT_TRUE(rig.sink->wait_for("engine-transfers-reset"));
  EXPECT_EQ(on_pool.load(), 1);
  rig.shutdown();
}

// The test itself holds the lock, so no engine can start here, and it serves no engine.sock, so
// there is nothing to attach to. The host has to keep trying until its window of 40 * 250 ms = 10
// s is used up.
TEST(BridgeHost, ALockedDirectoryThatNothingServesIsSearchedForTheWholeWindow) {
  StateHome home;
  auto lock = weftline_core::state::lock::EngineLock::acquire(home.state_dir);
  ASSERT_TRUE(lock);
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  BridgeRig rig(rt, clock, home.env());

  // 41 attempts: at 0 and after each of 40 steps of 250 ms.
  for (int step = 0; step < 40; ++step) {
    // The host must be asleep before time moves. An advance made earlier would pass unnoticed, the
    // host would then sleep from the later time, and the count of attempts would be off by one.
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << step;
    // Checked before each advance, so also while the host waits for its 41st attempt: a host that
    // gave up one attempt early would already show its failure at step 39.
    EXPECT_FALSE(rig.ctx.snapshot->snapshot().failure) << step;
    clock->advance(250ms);
  }
  auto failed = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.failure.has_value(); });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure->kind, model::FailureKind::StateLocked);
  EXPECT_EQ(failed->failure->code, "E_STATE_LOCKED");
  EXPECT_EQ(failed->phase, model::Phase::Failed);
  rig.shutdown();
}

// The clock is never advanced, so the host stays in the wait after its first attempt while the
// requests arrive. Each answer must come without the search moving on.
TEST(BridgeHost, RequestsDuringTheSearchAreAnsweredAtOnce) {
  StateHome home;
  auto lock = weftline_core::state::lock::EngineLock::acquire(home.state_dir);
  ASSERT_TRUE(lock);
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  BridgeRig rig(rt, clock, home.env());
  // Once something sleeps on the clock, the first attempt is over and the search is waiting, which
  // is the state the requests are meant to meet.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  auto trust = weftline_async::block_on(rt.executor(), rig.handle->trust(bridge::trust::Revoke{std::string(32, 'a')}));
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().kind, bridge::TrustCommandError::Kind::Unavailable);
  auto pairing = weftline_async::block_on(rt.executor(), rig.handle->pairing(bridge::pairing::Invite{}));
  ASSERT_FALSE(pairing);
  // The kinds differ by family: trust answers Unavailable because no engine serves it, while
  // pairing and a start here answer NotApplicable in this phase.
  EXPECT_EQ(pairing.error().kind, bridge::PairingCommandError::Kind::NotApplicable);
  auto here = weftline_async::block_on(rt.executor(), rig.handle->start_here());
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().kind, bridge::StartHereError::Kind::NotApplicable);
  rig.shutdown();  // answered while searching; the host ends
}

// Without a usable home no state directory can be named, so there is neither a lock to wait for
// nor a socket to try, and the failure comes at once.
TEST(BridgeHost, AnUnusableHomeFailsWithoutASearch) {
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  for (const char* home : {"", "relative/home"}) {
    // Answers HOME only. Every other variable reads as unset, so no other setting can supply a
    // directory in its place.
    auto env = [home](std::string_view name) -> std::optional<std::string> {
      if (name == "HOME") return std::string(home);
      return std::nullopt;
    };
    BridgeRig rig(rt, clock, env);
    auto failed = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.failure.has_value(); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failure->kind, model::FailureKind::EngineUnavailable);
    EXPECT_EQ(failed->failure->code, "E_ENGINE_UNAVAILABLE");
    // The search sleeps 250 ms between attempts. With no sleeper on the clock the host did not
    // enter it.
    EXPECT_EQ(clock->sleepers(), 0u);
    rig.shutdown();
  }
}

// Calls connect_daemon once per situation. The outcome is a variant: Absent when nobody serves the
// endpoint, a Failure when the endpoint must be refused, or an AttachedDaemon.
TEST(DaemonAttach, EndpointsThatAreMissingStaleOrNotOwned) {
  StateHome home;
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  const auto ep = weftline_core::ipc::endpoint::endpoint_of(home.state_dir, ::geteuid());
  // Captures by reference, so each call looks at the directory as it is at that moment. The
  // endpoint stays the same while the files behind it change between the calls.
  auto attempt = [&] {
    return weftline_async::block_on(
        rt.executor(), host::connect_daemon(host::AttachParams{ep, "t", ::geteuid(), rt.executor(), clock, {}}));
  };

  auto none = attempt();  // no engine.sock at all
  ASSERT_TRUE(std::holds_alternative<host::Absent>(none));
  EXPECT_FALSE(std::get<host::Absent>(none).unreadable);

  {  // a stale socket whose server is gone: refused, so absent
    auto listener = weftline_core::ipc::endpoint::unix::bind(ep, rt.executor());
    ASSERT_TRUE(listener);
  }
  auto stale = attempt();
  ASSERT_TRUE(std::holds_alternative<host::Absent>(stale));
  EXPECT_FALSE(std::get<host::Absent>(stale).unreadable);

  ::chmod(home.state_dir.c_str(), 0755);
  // The stale socket is still the endpoint, and it gave Absent a moment ago. What turns the
  // outcome into a refusal is the directory's mode, now 0755 and so open to other users.
  auto open_dir = attempt();
  ASSERT_TRUE(std::holds_alternative<model::Failure>(open_dir));
  EXPECT_EQ(std::get<model::Failure>(open_dir).kind, model::FailureKind::EndpointNotOwned);
  EXPECT_EQ(std::get<model::Failure>(open_dir).code, "E_ENGINE_UNAVAILABLE");
}

// A listener that never accepts and whose backlog is full: the attempt is absent at once, the
// caller's thread never waits for the listener to accept.
TEST(DaemonAttach, AListenerWithAFullBacklogIsAbsentAtOnce) {
  StateHome home;
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  const auto ep = weftline_core::ipc::endpoint::endpoint_of(home.state_dir, ::geteuid());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Copies at most one byte less than the array holds, so the last zero of the cleared struct
  // stays and the path is terminated.
  std::strncpy(addr.sun_path, ep.socket.c_str(), sizeof addr.sun_path - 1);
  const auto* at = reinterpret_cast<const sockaddr*>(&addr);
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(::bind(listener, at, sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  // A backlog of 0 still queues one connection; this one fills it.
  const int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ASSERT_EQ(::connect(filler, at, sizeof addr), 0);

  // The attempt runs on its own thread, so that a connect that blocks is seen as a timeout here
  // and does not hang the test thread.
  auto attempt = std::async(std::launch::async, [&] {
    return weftline_async::block_on(
        rt.executor(), host::connect_daemon(host::AttachParams{ep, "t", ::geteuid(), rt.executor(), clock, {}}));
  });
  // These 10 s are real time; the virtual clock stands still, so no time limit of the client can
  // end the attempt. The sockets are closed before the status is asserted because the future of
  // std::async waits for its thread when destroyed: leaving the test with a blocked connect would
  // hang.
  const auto status = attempt.wait_for(10s);
  ::close(listener);  // wakes a connect that waits for room, had it waited
  ::close(filler);
  ASSERT_EQ(status, std::future_status::ready);
  auto outcome = attempt.get();
  ASSERT_TRUE(std::holds_alternative<host::Absent>(outcome));
  EXPECT_FALSE(std::get<host::Absent>(outcome).unreadable);
}

// Only the last attempt of the search decides between a locked directory and an endpoint that
// cannot be read. A datagram socket on engine.sock is ours but refuses a stream connect with
// something other than "nobody listens", which is what cannot be read looks like to root.
TEST(BridgeHost, TheLastAttemptOfTheSearchDecidesWhetherTheEndpointWasUnreadable) {
  struct Case {
    const char* name;
    bool unreadable_until_last;  // otherwise: absent until the last, unreadable at it
    model::FailureKind kind;
    const char* code;
  };
  for (const auto& c : std::vector<Case>{
           {"unreadable at the last attempt", false, model::FailureKind::EngineUnavailable, "E_ENGINE_UNAVAILABLE"},
           {"unreadable before, absent at the last", true, model::FailureKind::StateLocked, "E_STATE_LOCKED"},
       }) {
    SCOPED_TRACE(c.name);
    StateHome home;
    // Held through the whole case, so the host cannot start an engine of its own and every attempt
    // depends on the endpoint alone.
    auto lock = weftline_core::state::lock::EngineLock::acquire(home.state_dir);
    ASSERT_TRUE(lock);
    const auto ep = weftline_core::ipc::endpoint::endpoint_of(home.state_dir, ::geteuid());
    int dgram = -1;
    // Binds a datagram socket at the path where the host expects a stream socket. On Linux a
    // stream connect to it fails with EPROTOTYPE and not with ECONNREFUSED, the answer for a
    // socket that nobody listens on.
    auto make_unreadable = [&] {
      dgram = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strncpy(addr.sun_path, ep.socket.c_str(), sizeof addr.sun_path - 1);
      ASSERT_EQ(::bind(dgram, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    };
    // Closing a bound Unix socket leaves its file behind, so the name is removed too and the next
    // attempt finds no engine.sock.
    auto make_absent = [&] {
      ::close(dgram);
      std::filesystem::remove(ep.socket);
    };
    // Set up before the rig starts, so the very first attempt already meets the unreadable
    // endpoint.
    if (c.unreadable_until_last) make_unreadable();

    weftline_async::Runtime rt;
    auto clock = std::make_shared<weftline_async::VirtualClock>();
    BridgeRig rig(rt, clock, home.env());
    for (int step = 0; step < 40; ++step) {
      ASSERT_TRUE(clock->wait_for_sleepers(1)) << step;
      // The advance of step 0 leads to attempt 2 and that of step 39 to attempt 41, the last.
      // Changing the endpoint here, while the host sleeps before that attempt, means attempts 1 to
      // 40 saw one situation and only the last saw the other.
      if (step == 39) c.unreadable_until_last ? make_absent() : make_unreadable();
      clock->advance(250ms);
    }
    auto failed = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.failure.has_value(); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->failure->kind, c.kind);
    EXPECT_EQ(failed->failure->code, c.code);
    rig.shutdown();
    // In the other case make_absent has closed the socket already; closing the number again could
    // hit a descriptor opened since.
    if (!c.unreadable_until_last) ::close(dgram);
  }
}

// A listener for engine.sock in a child that binds as root, drops to uid 65534 and only then
// listens, so the peer credentials a client reads are the other user's; it waits until the
// test closes `hold`.
struct DroppedListener {
  pid_t pid = -1;
  // Write end of the release pipe. The child blocks reading the other end, so it lives as long as
  // this stays open.
  int hold = -1;
  // True only when the child reported that bind, chmod, the change of user and listen all
  // succeeded. It must be checked before the socket is used.
  bool listening = false;

  // Returns once the child has reported or died, so the socket is either listening or known to
  // have failed. The address is filled in before the fork because the child should not do more
  // than make system calls.
  explicit DroppedListener(const std::filesystem::path& socket) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socket.c_str(), sizeof addr.sun_path - 1);
    // Two pipes, one for each direction: through ready the child sends one byte with its result,
    // and through release it learns that the test is done.
    int ready[2], release[2];
    if (::pipe2(ready, O_CLOEXEC) != 0 || ::pipe2(release, O_CLOEXEC) != 0) return;
    pid = ::fork();
    // The fork copies only the calling thread. A lock that another thread held at that moment,
    // such as the allocator's, would stay locked in the child for good, so nothing that may
    // allocate or lock is called here.
    if (pid == 0) {  // only system calls from here on
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
      char ok = 0;
      // The order matters. The file is bound and given mode 0600 as root, so it belongs to root;
      // then the user changes; and listen comes last because Linux records the credentials a
      // client reads from the peer at listen. The raw system call changes the calling thread only,
      // which is enough as the child has just one.
      if (fd >= 0 && ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
          ::chmod(addr.sun_path, 0600) == 0 && ::syscall(SYS_setuid, 65534) == 0 && ::listen(fd, 8) == 0)
        ok = 1;
      (void)!::write(ready[1], &ok, 1);
      // Nothing is ever written to this pipe: the read returns with end of file when the parent
      // closes hold. The child then leaves by _exit, which skips the exit handlers and buffers
      // inherited from the test process.
      char c;
      (void)!::read(release[0], &c, 1);
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    hold = release[1];
    char ok = 0;
    // The parent has closed its own copy of the write end, so a child that dies before reporting
    // gives end of file: read returns 0 and listening is false instead of the constructor waiting
    // forever.
    listening = ::read(ready[0], &ok, 1) == 1 && ok;
    ::close(ready[0]);
  }
  // Closing hold comes first, as it is what lets the child exit; waiting before that would never
  // return. The check of pid matters since waitpid with -1 would collect any other child of the
  // test process.
  ~DroppedListener() {
    ::close(hold);
    if (pid > 0) ::waitpid(pid, nullptr, 0);
  }
};

// Ownership is checked twice, on the socket file and on the process behind it, and each block
// breaks one of the two while the other stays in order.
TEST(DaemonAttach, ASocketOfAnotherUserOrAPeerRunningAsAnotherUserIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files and processes to another user";
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  // True only for the refusal as not owned. An Absent outcome, another failure or a successful
  // attachment all give false, so a broken setup cannot pass as a refusal.
  auto refused = [&](const weftline_core::ipc::endpoint::Endpoint& ep) {
    auto outcome = weftline_async::block_on(
        rt.executor(), host::connect_daemon(host::AttachParams{ep, "t", ::geteuid(), rt.executor(), clock, {}}));
    return std::holds_alternative<model::Failure>(outcome) &&
           std::get<model::Failure>(outcome).kind == model::FailureKind::EndpointNotOwned;
  };
  {  // a listening socket file that belongs to uid 65534
    StateHome home;
    const auto ep = weftline_core::ipc::endpoint::endpoint_of(home.state_dir, ::geteuid());
    auto listener = weftline_core::ipc::endpoint::unix::bind(ep, rt.executor());
    ASSERT_TRUE(listener);
    // Only the file changes hands. The listener still runs as root, so the refusal has to come
    // from the owner of the file.
    ASSERT_EQ(::chown(ep.socket.c_str(), 65534, 65534), 0);
    EXPECT_TRUE(refused(ep));
  }
  {  // our socket file, but the process behind it listens as uid 65534
    StateHome home;
    const auto ep = weftline_core::ipc::endpoint::endpoint_of(home.state_dir, ::geteuid());
    DroppedListener peer(ep.socket);
    ASSERT_TRUE(peer.listening);
    EXPECT_TRUE(refused(ep));
  }
}

// The delay before attempt n is the base times 2^(n - 1), limited to 15 times the base. With a
// base of 1 s, n = 4 gives 8 s, n = 5 would give 16 s and is cut to 15 s, and it stays there.
TEST(ReconnectDelay, DoublesUpToFifteenTimesTheBaseAndSaturates) {
  std::vector<long> seconds;
  for (std::uint32_t n = 1; n <= 7; ++n)
    seconds.push_back(std::chrono::duration_cast<std::chrono::seconds>(host::reconnect_delay(1s, n, 15)).count());
  EXPECT_EQ(seconds, (std::vector<long>{1, 2, 4, 8, 15, 15, 15}));
  // Half the largest duration times 4 does not fit, and 15 times it does not either. The result
  // must be the largest duration and not an overflowed, possibly negative one that would make the
  // host retry without a pause.
  EXPECT_EQ(host::reconnect_delay(std::chrono::steady_clock::duration::max() / 2, 3, 15),
            std::chrono::steady_clock::duration::max());
}

}  // namespace

namespace {

using namespace bridge_test;
namespace model = quillmar_desktop::engine_bridge::model;

// Arguments for an engine host in a child process: the state directory first, then a free port
// chosen by the system and no discovery. Starting it twice with the same directory gives the same
// device.
std::vector<std::string> host_args(const StateHome& home) {
  return {home.state_dir.string(), "--listen", "127.0.0.1:0", "--no-discovery"};
}

// The daemon is a real child process, while the host's waits run on the virtual clock, so more
// than 45 s of reconnection delays pass without waiting for them.
TEST(BridgeHost, AttachesToADaemonAndRidesOutItsLoss) {
  weftline_log::CaptureSink logs;
  StateHome home;
  auto daemon = host_support::spawn_host(host_args(home));
  // The ready line tells that the daemon is up. Starting the rig earlier could let the host take
  // the lock first and run the engine itself.
  ASSERT_FALSE(host_support::ready_line(daemon).empty());

  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  BridgeRig rig(rt, clock, home.env());
  auto running = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Running; });
  ASSERT_TRUE(running);
  EXPECT_EQ(running->mode, model::Mode::Attached);
  EXPECT_FALSE(running->failure);
  ASSERT_TRUE(running->own);
  // A daemon's listening address is not shown when attached, unlike for an embedded engine.
  EXPECT_FALSE(running->own->listen);
  const auto peer_id = running->own->peer_id;
  EXPECT_EQ(logs.find("attached to a daemon").size(), 1u);

  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(host_support::wait_exit(daemon), 0);
  // The count is 1 as soon as the loss is noticed, before any new attempt has been made: it names
  // the attempt that is being waited for.
  ASSERT_TRUE(rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.reconnect_attempt == 1; }));
  EXPECT_EQ(logs.find("the connection to the daemon was lost").size(), 1u);

  // Delays of 1, 2, 4, 8, 15 and 15 s between the attempts.
  std::uint32_t attempt = 1;
  for (const auto delay : {1s, 2s, 4s, 8s, 15s, 15s}) {
    ASSERT_TRUE(clock->wait_for_sleepers(1)) << attempt;
    // Stops 1 ms short of the delay, where the count must not have moved; the last millisecond
    // then releases the attempt. It fails, since no daemon is running, and the count rises by 1.
    // After the six delays it stands at 7.
    clock->advance(delay - 1ms);
    EXPECT_EQ(rig.ctx.snapshot->snapshot().reconnect_attempt, attempt);
    clock->advance(1ms);
    ++attempt;
    ASSERT_TRUE(rig.sink->wait_state(
        [attempt](const model::EngineSnapshot& s) { return s.reconnect_attempt == attempt; }))
        << attempt;
    EXPECT_EQ(rig.ctx.snapshot->snapshot().connection, model::Connection::Reconnecting);
  }

  daemon = host_support::spawn_host(host_args(home));
  ASSERT_FALSE(host_support::ready_line(daemon).empty());
  // The first attachment also was Connected with own filled in. Asking for a later revision keeps
  // that older snapshot from being taken for the reconnection.
  const auto before = rig.ctx.snapshot->snapshot().revision;
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The wait for attempt 7 is at the limit of 15 s, so this advance covers it in full.
  clock->advance(15s);
  // The full refresh after the reconnection fills `own` again.
  auto back = rig.sink->wait_state([&](const model::EngineSnapshot& s) {
    return s.revision > before && s.connection == model::Connection::Connected && s.own.has_value();
  });
  ASSERT_TRUE(back);
  EXPECT_EQ(back->reconnect_attempt, 0u);
  // The new daemon opened the same directory, so it is the same device with the same id.
  EXPECT_EQ(back->own->peer_id, peer_id);
  // Still one line: it is logged for the first attachment and not again for a reconnection.
  EXPECT_EQ(logs.find("attached to a daemon").size(), 1u);

  rig.shutdown();
  ::kill(daemon.pid, SIGTERM);
  EXPECT_EQ(host_support::wait_exit(daemon), 0);
}

// An engine of another program that is no daemon (a command-line session, here engine-host)
// holds the directory: refused as locked, not as another window of this application, which a
// scripted engine in this process stands for (see HelloAnswersThatRefuseTheDaemon).
TEST(BridgeHost, AnEngineOfAnotherProgramThatIsNoDaemonIsRefusedAsLockedNotAsAWindow) {
  StateHome home;
  auto args = host_args(home);
  args.push_back("--no-daemon");
  auto other = host_support::spawn_host(args);
  ASSERT_FALSE(host_support::ready_line(other).empty());
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  BridgeRig rig(rt, clock, home.env());
  auto failed = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.failure.has_value(); });
  ASSERT_TRUE(failed);
  // Compares the whole failure, so it also states that no recovery is offered and that the device
  // is no candidate for a reset: nothing is wrong with its state.
  EXPECT_EQ(*failed->failure,
            (model::Failure{model::FailureKind::StateLocked, "E_STATE_LOCKED", std::nullopt, std::nullopt, false}));
  rig.shutdown();
  ::kill(other.pid, SIGTERM);
  EXPECT_EQ(host_support::wait_exit(other), 0);
}

// Shows the way from a lost daemon to an engine in this process on request, without the phases in
// between going back to the starting form.
TEST(BridgeHost, StartHereAfterTheDaemonExitedServesAnEngineAtOnce) {
  StateHome home;
  auto daemon = host_support::spawn_host(host_args(home));
  ASSERT_FALSE(host_support::ready_line(daemon).empty());
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  BridgeRig rig(rt, clock, home.env());
  ASSERT_TRUE(rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Running; }));

  // While the daemon still holds the directory, starting here is refused as locked.
  auto lock = weftline_core::state::lock::EngineLock::acquire(home.state_dir);
  EXPECT_FALSE(lock);
  ::kill(daemon.pid, SIGSTOP);  // a daemon that hangs keeps its lock...
  ::kill(daemon.pid, SIGKILL);  // ...until it is gone
  // The kernel releases the lock when the process ends, so the exit is awaited before a start here
  // is tried.
  host_support::wait_exit(daemon);
  ASSERT_TRUE(rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.reconnect_attempt == 1; }));

  // Counts the starting forms recorded so far. The number is compared before and after the
  // request, since the first start has already left at least one.
  const auto starting_forms = [&] {
    std::size_t n = 0;
    for (const auto& s : rig.sink->states()) n += s.phase == model::Phase::Starting && !s.mode ? 1 : 0;
    return n;
  };
  const auto before = starting_forms();
  // The virtual clock is not moved, so the host is still in its 1 s wait for the next attempt. The
  // success shows that the request does not have to wait for that delay.
  auto here = weftline_async::block_on(rt.executor(), rig.handle->start_here());
  ASSERT_TRUE(here) << (here.error().failure ? here.error().failure->code : "");
  auto embedded = rig.sink->wait_state([](const model::EngineSnapshot& s) {
    return s.mode == model::Mode::Embedded && s.phase == model::Phase::Running;
  });
  ASSERT_TRUE(embedded);
  EXPECT_EQ(starting_forms(), before);  // no starting form for a connection that is ready
  rig.shutdown();
}

// While the daemon is lost every request is answered at once and reconnection goes on: Retry
// makes the attempt now, a start here that meets the still locked directory is refused as
// locked, the families answer that no engine serves them, and Shutdown ends it all.
TEST(BridgeHost, RequestsWhileReconnectingAreAnsweredAtOnce) {
  StateHome home;
  auto daemon = host_support::spawn_host(host_args(home));
  ASSERT_FALSE(host_support::ready_line(daemon).empty());
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  BridgeRig rig(rt, clock, home.env());
  ASSERT_TRUE(rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Running; }));
  ::kill(daemon.pid, SIGTERM);
  ASSERT_EQ(host_support::wait_exit(daemon), 0);
  ASSERT_TRUE(rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.reconnect_attempt == 1; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  auto ex = rt.executor();

  // Another instance holds the directory now.
  auto lock = weftline_core::state::lock::EngineLock::acquire(home.state_dir);
  ASSERT_TRUE(lock);
  // The lock is taken by the test and no engine.sock is served, so the start can neither take the
  // directory nor find a daemon. It is answered with Failed and the cause, not with NotApplicable
  // as during the first search, because in this phase the request is valid.
  auto here = weftline_async::block_on(ex, rig.handle->start_here());
  ASSERT_FALSE(here);
  EXPECT_EQ(here.error().kind, bridge::StartHereError::Kind::Failed);
  ASSERT_TRUE(here.error().failure);
  EXPECT_EQ(*here.error().failure,
            (model::Failure{model::FailureKind::StateLocked, "E_STATE_LOCKED", std::nullopt, std::nullopt, false}));

  auto transfers = weftline_async::block_on(ex, rig.handle->transfers(bridge::transfers::DefaultDestination{}));
  ASSERT_FALSE(transfers);
  // Transfers, trust, relay provisioning and clipboard settings answer Unavailable, as they need
  // an engine. Pairing and both reset requests answer NotApplicable, as they do not fit this
  // phase.
  EXPECT_EQ(transfers.error().kind, bridge::TransferCommandError::Kind::Unavailable);
  auto trust = weftline_async::block_on(ex, rig.handle->trust(bridge::trust::Revoke{std::string(32, 'a')}));
  ASSERT_FALSE(trust);
  EXPECT_EQ(trust.error().kind, bridge::TrustCommandError::Kind::Unavailable);
  auto provision = weftline_async::block_on(ex, rig.handle->relay_provision("wss://relay.example/"));
  ASSERT_FALSE(provision);
  EXPECT_EQ(provision.error().kind, bridge::TrustCommandError::Kind::Unavailable);
  auto clip = weftline_async::block_on(ex, rig.handle->clipboard_settings(bridge::clipboard::Get{}));
  ASSERT_FALSE(clip);
  EXPECT_EQ(clip.error().kind, bridge::ClipboardCommandError::Kind::Unavailable);
  auto pairing = weftline_async::block_on(ex, rig.handle->pairing(bridge::pairing::Invite{}));
  ASSERT_FALSE(pairing);
  EXPECT_EQ(pairing.error().kind, bridge::PairingCommandError::Kind::NotApplicable);
  auto preview = weftline_async::block_on(ex, rig.handle->reset_preview(false));
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().kind, bridge::ResetCommandError::Kind::NotApplicable);
  auto reset = weftline_async::block_on(ex, rig.handle->reset(false));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, bridge::ResetCommandError::Kind::NotApplicable);
  // None of this moved the reconnection on.
  EXPECT_EQ(rig.ctx.snapshot->snapshot().reconnect_attempt, 1u);
  EXPECT_EQ(rig.ctx.snapshot->snapshot().connection, model::Connection::Reconnecting);

  // Retry attempts at once (still 1 s to wait), and the next wait is the next step, 2 s.
  rig.handle->retry();
  ASSERT_TRUE(rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.reconnect_attempt == 2; }));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // 1999 ms is past the 1 s that was pending when Retry came. Were that old wait still running
  // beside the new one, a further attempt would have been made by now and the count would be 3.
  clock->advance(std::chrono::milliseconds(1999));
  EXPECT_EQ(rig.ctx.snapshot->snapshot().reconnect_attempt, 2u);
  clock->advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.reconnect_attempt == 3; }));

  rig.shutdown();  // answered while reconnecting; the host ends
}

// What ends the reconnection without a daemon coming back: an endpoint that is no longer this
// user's alone refuses the attempt, and one that cannot be named any more fails it; both go to
// the failed phase with their failure.
TEST(BridgeHost, ARefusalOrAnUnresolvableEndpointEndsTheReconnection) {
  struct Case {
    const char* name;
    bool unresolvable;  // otherwise: the state directory opens to others
    model::FailureKind kind;
  };
  for (const auto& c : std::vector<Case>{
           {"the endpoint is not owned any more", false, model::FailureKind::EndpointNotOwned},
           {"the endpoint cannot be resolved", true, model::FailureKind::EngineUnavailable},
       }) {
    SCOPED_TRACE(c.name);
    StateHome home;
    auto daemon = host_support::spawn_host(host_args(home));
    ASSERT_FALSE(host_support::ready_line(daemon).empty());
    // Switched by the test thread and read wherever the host looks up a variable, hence atomic. It
    // is shared, so every copy of the lookup function sees the same switch.
    auto homeless = std::make_shared<std::atomic<bool>>(false);
    // Passes names on to the real environment until the switch is set, then hides the two that
    // lead to a directory. The daemon is not affected, as it got the directory as an argument.
    auto env = [homeless, base = home.env()](std::string_view name) -> std::optional<std::string> {
      if (*homeless && (name == "HOME" || name == "XDG_DATA_HOME")) return std::nullopt;
      return base(name);
    };
    weftline_async::Runtime rt;
    auto clock = std::make_shared<weftline_async::VirtualClock>();
    BridgeRig rig(rt, clock, env);
    ASSERT_TRUE(rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Running; }));
    ::kill(daemon.pid, SIGTERM);
    ASSERT_EQ(host_support::wait_exit(daemon), 0);
    ASSERT_TRUE(rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.reconnect_attempt == 1; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The host is asleep before its first new attempt, so that attempt is the first to meet the
    // change. Until then the endpoint was in order and only the daemon was gone.
    if (c.unresolvable) {
      *homeless = true;
    } else {
      ::chmod(home.state_dir.c_str(), 0755);
    }
    clock->advance(1s);
    auto failed = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Failed; });
    ASSERT_TRUE(failed);
    // Both cases share the code E_ENGINE_UNAVAILABLE, so the kind is what distinguishes them.
    EXPECT_EQ(*failed->failure,
              (model::Failure{c.kind, "E_ENGINE_UNAVAILABLE", std::nullopt, std::nullopt, false}));
    // The attached mode is dropped with the failure: the host no longer serves or follows an
    // engine.
    EXPECT_FALSE(failed->mode);
    rig.shutdown();
  }
}

// A key store that cannot be chosen at the start (a key file others can read) lets the host try
// a daemon exactly once: one that serves the directory is attached, and without one the start's
// own failure is shown, not a locked directory, and nothing waits for a search.
TEST(BridgeHost, AKeyStoreThatCannotBeChosenTriesADaemonOnce) {
  struct Case {
    const char* name;
    bool daemon;
  };
  for (const auto& c : std::vector<Case>{{"no daemon", false}, {"a daemon serves the directory", true}}) {
    SCOPED_TRACE(c.name);
    StateHome home;
    auto first = host_support::spawn_host(host_args(home));  // leaves the device and its key file
    ASSERT_FALSE(host_support::ready_line(first).empty());
    // Holds the child only in the case where it goes on serving. In the other it is stopped first,
    // so that its lock is free and the only obstacle left is the key file.
    std::optional<host_support::Child> daemon;
    if (c.daemon) {
      daemon.emplace(std::move(first));
    } else {
      ::kill(first.pid, SIGTERM);
      ASSERT_EQ(host_support::wait_exit(first), 0);
    }
    ::chmod((home.state_dir / "keys.cbor").c_str(), 0644);
    weftline_async::Runtime rt;
    auto clock = std::make_shared<weftline_async::VirtualClock>();
    BridgeRig rig(rt, clock, home.env());
    if (c.daemon) {
      // The daemon opened its keys before the file's mode was changed, so it still serves. The
      // host has to reach it even though it could not start an engine itself.
      auto running = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Running; });
      ASSERT_TRUE(running);
      EXPECT_EQ(running->mode, model::Mode::Attached);
      rig.shutdown();
      ::kill(daemon->pid, SIGTERM);
      EXPECT_EQ(host_support::wait_exit(*daemon), 0);
      continue;
    }
    auto failed = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.failure.has_value(); });
    ASSERT_TRUE(failed);
    EXPECT_EQ(*failed->failure, (model::Failure{model::FailureKind::StorageFailure, "E_STORAGE_FAILURE", std::nullopt,
                                                model::Recovery::KeyFileTooOpen, false}));
    // A search would be sleeping between attempts here. No sleeper means that the single attempt
    // was the last.
    EXPECT_EQ(clock->sleepers(), 0u);
    rig.shutdown();
  }
}

}  // namespace

namespace {

using namespace bridge_test;
namespace model = quillmar_desktop::engine_bridge::model;

// Takes everything after "peer=" and drops trailing spaces and line ends, so "peer=abc\n" gives
// "abc". The text must contain "peer=", and the id must be the last item on the line.
std::string peer_of(const std::string& ready) {
  const auto at = ready.find("peer=");
  auto id = ready.substr(at + 5);
  while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
  return id;
}

// A device that a daemon set up and left, whose state.db is then damaged; its peer id, or
// nothing when the daemon did not start.
std::string damaged_device(const StateHome& home) {
  auto daemon = host_support::spawn_host(host_args(home));
  const auto ready = host_support::ready_line(daemon);
  if (ready.empty()) return {};
  ::kill(daemon.pid, SIGTERM);
  // The daemon has to be gone before its files are changed, or it could write its own state over
  // the damage.
  if (host_support::wait_exit(daemon) != 0) return {};
  // Without its write-ahead log and shared index SQLite has nothing left from which it could
  // restore the pages that are overwritten next.
  for (const char* leftover : {"state.db-wal", "state.db-shm"}) std::filesystem::remove(home.state_dir / leftover);
  std::ofstream db(home.state_dir / "state.db", std::ios::binary | std::ios::trunc);
  // The 16 bytes are the 15 characters of the SQLite header text and its zero, which is why write
  // gets an explicit length. The file is still recognised as a database, but the 8192 bytes behind
  // the header make no sense.
  db.write("SQLite format 3\0", 16);
  db << std::string(8192, '\xab');
  return peer_of(ready);
}

// Leads a damaged device through the whole recovery: the failure that offers a reset, the rules
// for its preview, the reset itself and the new device that follows.
TEST(BridgeHost, ADamagedDeviceFailsAndIsResetAfterAPreview) {
  weftline_log::CaptureSink logs;
  StateHome home;
  const auto old_peer = damaged_device(home);
  ASSERT_FALSE(old_peer.empty());

  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  BridgeRig rig(rt, clock, home.env());
  auto failed = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.failure.has_value(); });
  ASSERT_TRUE(failed);
  // The last two values say that the state is damaged and that a reset may help; the second is
  // what allows the preview below.
  EXPECT_EQ(*failed->failure, (model::Failure{model::FailureKind::StorageFailure, "E_STORAGE_FAILURE", std::nullopt,
                                              model::Recovery::StateDamaged, true}));
  EXPECT_EQ(logs.find("the engine is not available").size(), 1u);

  auto ex = rt.executor();
  // A reset needs the preview of the same form just before it, and consumes it.
  ASSERT_TRUE(weftline_async::block_on(ex, rig.handle->reset_preview(true)));
  // The preview was for form true, so a reset of form false is refused. The refused request still
  // uses the preview up, which is why the matching reset right after it is refused too.
  auto mismatched = weftline_async::block_on(ex, rig.handle->reset(false));
  ASSERT_FALSE(mismatched);
  EXPECT_EQ(mismatched.error().kind, bridge::ResetCommandError::Kind::NotApplicable);
  auto consumed = weftline_async::block_on(ex, rig.handle->reset(true));
  ASSERT_FALSE(consumed);
  EXPECT_EQ(consumed.error().kind, bridge::ResetCommandError::Kind::NotApplicable);

  auto preview = weftline_async::block_on(ex, rig.handle->reset_preview(false));
  ASSERT_TRUE(preview) << preview.error().message;
  auto report = weftline_async::block_on(ex, rig.handle->reset(false));
  ASSERT_TRUE(report) << report.error().message;
  EXPECT_EQ(logs.find("the device was reset").size(), 1u);
  ASSERT_TRUE(rig.sink->wait_for("engine-clipboard-reset"));

  auto running = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Running; });
  ASSERT_TRUE(running);
  ASSERT_TRUE(running->own);
  // A different id proves that a new device was created and the old one not repaired.
  EXPECT_NE(running->own->peer_id, old_peer);
  EXPECT_FALSE(running->failure);
  // The clipboard log was cleared before the new start cycle showed its starting form.
  const auto lines = rig.sink->lines();
  const auto reset_at = std::find(lines.begin(), lines.end(), "engine-clipboard-reset null");
  ASSERT_NE(reset_at, lines.end());
  // The search begins at the clipboard reset, so the starting form of the first, failed cycle does
  // not count; one must follow the reset.
  EXPECT_NE(std::find_if(reset_at, lines.end(),
                         [](const std::string& l) { return l.find("\"phase\":\"starting\"") != std::string::npos; }),
            lines.end());
  rig.shutdown();
}

// A device whose engine runs here is reset from the running state: the loop hands the reset to
// the host, which stops the engine (its lock must be free for the reset to run), clears the
// clipboard log and starts a new cycle with a new identity.
TEST(BridgeHost, AResetOfTheEngineRunningHereStopsItAndStartsAnewWithANewIdentity) {
  weftline_log::CaptureSink logs;
  StateHome home;
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  BridgeRig rig(rt, clock, home.env());
  auto running = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Running; });
  // ASSERT stops the test here when either is missing, since own is read on the next line.
  ASSERT_TRUE(running && running->own);
  const auto old_peer = running->own->peer_id;
  auto ex = rt.executor();

  // Only the full form is previewed here, and a reset needs the preview just before it.
  auto keeping = weftline_async::block_on(ex, rig.handle->reset_preview(true));
  ASSERT_FALSE(keeping);
  EXPECT_EQ(keeping.error().kind, bridge::ResetCommandError::Kind::NotApplicable);
  auto unprepared = weftline_async::block_on(ex, rig.handle->reset(false));
  ASSERT_FALSE(unprepared);
  EXPECT_EQ(unprepared.error().kind, bridge::ResetCommandError::Kind::NotApplicable);

  // Puts one entry into the clipboard log by hand. Without it the log would be empty anyway, and
  // the check after the reset would prove nothing.
  rig.ctx.log->record(weftline_protocol::ipc::IpcEvent{weftline_protocol::ipc::events::ClipboardReceived{
                          weftline_protocol::ipc::PeerId{std::string(32, 'a')}, 5, true, {}, {}}},
                      20, 1);
  ASSERT_EQ(rig.ctx.log->entries().size(), 1u);
  auto preview = weftline_async::block_on(ex, rig.handle->reset_preview(false));
  ASSERT_TRUE(preview) << preview.error().message;
  EXPECT_FALSE(preview->refusal);
  auto report = weftline_async::block_on(ex, rig.handle->reset(false));
  ASSERT_TRUE(report) << report.error().code << " " << report.error().message;
  EXPECT_EQ(logs.find("the device was reset").size(), 1u);
  ASSERT_TRUE(rig.sink->wait_for("engine-clipboard-reset"));
  EXPECT_TRUE(rig.ctx.log->entries().empty());

  // The wait names a peer id other than the old one, because the Running state of the first cycle
  // would satisfy the rest.
  auto anew = rig.sink->wait_state([&](const model::EngineSnapshot& s) {
    return s.phase == model::Phase::Running && s.own && s.own->peer_id != old_peer;
  });
  ASSERT_TRUE(anew);
  EXPECT_EQ(anew->mode, model::Mode::Embedded);
  // One line for each of the two cycles: the engine was stopped and started, not kept running
  // under a new id.
  EXPECT_EQ(logs.find("the engine runs in this app").size(), 2u);
  // The new cycle began from the starting form.
  const auto states = rig.sink->states();
  EXPECT_TRUE(std::any_of(states.begin(), states.end(), [&](const model::EngineSnapshot& s) {
    return s.revision > running->revision && s.phase == model::Phase::Starting && !s.mode;
  }));
  rig.shutdown();
}

// A reset handed over by the loop that fails: logged, answered with the failure, and the host
// still starts a new cycle; that cycle's failure waits for Retry.
TEST(BridgeHost, AFailedResetOfTheEngineRunningHereStillStartsANewCycle) {
  weftline_log::CaptureSink logs;
  StateHome home;
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  BridgeRig rig(rt, clock, home.env());
  auto running = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Running; });
  ASSERT_TRUE(running && running->own);
  auto ex = rt.executor();
  // The preview succeeds with the configuration still in order, so the reset gets past its check
  // for a preview and fails only when it reads the configuration again.
  ASSERT_TRUE(weftline_async::block_on(ex, rig.handle->reset_preview(false)));

  // The configuration breaks between the preview and the reset.
  const auto config = home.state_dir / "config.toml";
  std::ofstream(config, std::ios::trunc) << "listen = 5\n";
  auto report = weftline_async::block_on(ex, rig.handle->reset(false));
  ASSERT_FALSE(report);
  EXPECT_EQ(report.error().kind, bridge::ResetCommandError::Kind::Failed);
  EXPECT_EQ(report.error().code, "E_CONFIG_INVALID");
  // The message begins with the path of the configuration, so the user can see which file to mend.
  EXPECT_TRUE(report.error().message.starts_with(config.string() + ": ")) << report.error().message;
  // The failure came before anything was deleted, which the unchanged peer id at the end confirms.
  EXPECT_TRUE(report.error().unchanged);
  const auto failed_logs = logs.find("the reset failed");
  ASSERT_EQ(failed_logs.size(), 1u);
  EXPECT_EQ(failed_logs[0].field("code").value_or(""), "E_CONFIG_INVALID");

  // The new cycle cannot start with that configuration...
  auto failed = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Failed; });
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->failure->code, "E_CONFIG_INVALID");
  // ...and Retry starts one more once it is mended; the device kept its identity.
  std::ofstream(config, std::ios::trunc) << "listen = \"127.0.0.1:0\"\ndiscovery = false\nclipboard = false\n";
  // Taken before Retry, so neither the Running state of the first cycle nor the failed state can
  // satisfy the wait below.
  const auto before = rig.ctx.snapshot->snapshot().revision;
  rig.handle->retry();
  auto again = rig.sink->wait_state([&](const model::EngineSnapshot& s) {
    return s.revision > before && s.phase == model::Phase::Running && s.own.has_value();
  });
  ASSERT_TRUE(again);
  EXPECT_EQ(again->own->peer_id, running->own->peer_id);
  EXPECT_FALSE(again->failure);
  rig.shutdown();
}

// A reset that finds the state directory locked changes nothing: the failed phase answers the
// failure and stays, and Retry starts a new cycle.
TEST(BridgeHost, AResetRefusedAsLockedStaysInTheFailedPhase) {
  weftline_log::CaptureSink logs;
  StateHome home;
  ASSERT_FALSE(damaged_device(home).empty());
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  BridgeRig rig(rt, clock, home.env());
  auto failed = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.failure.has_value(); });
  ASSERT_TRUE(failed);
  ASSERT_TRUE(failed->failure->reset_candidate);
  auto ex = rt.executor();
  // The preview is taken while the directory is still free. The lock comes after it, so that the
  // reset itself is what finds the directory locked.
  ASSERT_TRUE(weftline_async::block_on(ex, rig.handle->reset_preview(false)));

  auto lock = weftline_core::state::lock::EngineLock::acquire(home.state_dir);
  ASSERT_TRUE(lock);
  // Remembers how many states were published. The refused reset must add none, or the host would
  // have left the failed phase.
  const auto states = rig.sink->states().size();
  auto refused = weftline_async::block_on(ex, rig.handle->reset(false));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), (bridge::ResetCommandError{bridge::ResetCommandError::Kind::Failed, "E_STATE_LOCKED",
                                                        "another engine instance owns the state directory", true}));
  const auto warned = logs.find("the reset failed");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("unchanged").value_or(""), "true");
  // Still the failed phase: no new cycle, and it answers as before.
  EXPECT_EQ(rig.sink->states().size(), states);
  // The refused reset has used up the preview, so a second one is NotApplicable, and a new preview
  // would be needed even though nothing was changed.
  auto consumed = weftline_async::block_on(ex, rig.handle->reset(false));
  ASSERT_FALSE(consumed);
  EXPECT_EQ(consumed.error().kind, bridge::ResetCommandError::Kind::NotApplicable);

  *lock = weftline_core::state::lock::EngineLock();
  // Assigning an empty lock on the line above has released the held one. Only now can a new cycle
  // open the directory and reach the damaged state again; before that it would have met the lock.
  rig.handle->retry();
  ASSERT_TRUE(rig.sink->wait_state([&](const model::EngineSnapshot& s) {
    return s.revision > failed->revision && s.phase == model::Phase::Starting;
  }));
  // The state is still damaged: the new cycle fails the same way.
  ASSERT_TRUE(rig.sink->wait_state([&](const model::EngineSnapshot& s) {
    // The starting form takes a revision above the old failure, so the new failure lies at least
    // two above it. The bound keeps the old Failed state from matching.
    return s.revision > failed->revision + 1 && s.phase == model::Phase::Failed;
  }));
  rig.shutdown();
}

// What the preview and the reset share before the engine is asked: the state directory and the
// key store from the configuration and the environment. Each failure changes nothing.
TEST(Recovery, APreparationThatFailsAnswersWithItsCode) {
  namespace recovery = quillmar_desktop::engine_bridge::recovery;
  // Each home carries one defect: a configuration of the wrong type here, and below an unknown
  // name for the key store. The third case has no variables at all.
  StateHome broken;
  std::ofstream(broken.state_dir / "config.toml", std::ios::trunc) << "listen = 5\n";
  StateHome bad_store;
  bad_store.vars["QUILLMAR_KEY_STORE"] = "carrier-pigeon";
  const auto no_home = [](std::string_view) -> std::optional<std::string> { return std::nullopt; };
  struct Case {
    const char* name;
    weftline_core::state::EnvLookup env;
    const char* code;
    // The start of the expected message, or empty when the message itself must be empty.
    std::string message_start;
  };
  const std::vector<Case> cases{
      {"an invalid config.toml", broken.env(), "E_CONFIG_INVALID", (broken.state_dir / "config.toml").string() + ": "},
      {"no usable home", no_home, "E_ENGINE_UNAVAILABLE", ""},
      {"a key store that cannot be chosen", bad_store.env(), "E_STORAGE_FAILURE", ""},
  };
  weftline_async::Runtime rt;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Called without a host, so no preview is required before the reset and no phase limits the
    // requests; what answers is the preparation alone.
    auto preview = weftline_async::block_on(rt.executor(), recovery::preview(c.env, false, rt.blocking_executor()));
    ASSERT_FALSE(preview);
    auto reset = weftline_async::block_on(
        rt.executor(),
        recovery::reset(c.env, false, weftline_core::reset::ResetConfirmation{}, rt.blocking_executor()));
    ASSERT_FALSE(reset);
    // Both functions share the preparation, so they must give the same code, kind and text for the
    // same defect.
    for (const auto& e : {preview.error(), reset.error()}) {
      EXPECT_EQ(e.kind, bridge::ResetCommandError::Kind::Failed);
      EXPECT_EQ(e.code, c.code);
      EXPECT_TRUE(e.unchanged);
      if (c.message_start.empty()) {
        EXPECT_EQ(e.message, "");
      } else {
        EXPECT_TRUE(e.message.starts_with(c.message_start)) << e.message;
        // The path alone is not enough: some description of the error has to follow it.
        EXPECT_GT(e.message.size(), c.message_start.size());
      }
    }
  }

  // A blocking job that fails (here its environment throws): the preview is not applicable, and
  // the reset reports that the disk may have changed before it failed.
  StateHome fine;
  // Throws for one name only and answers the others normally, so the job has begun before it
  // fails. The copy of the lookup function is kept in the closure.
  const auto throwing = [base = fine.env()](std::string_view name) -> std::optional<std::string> {
    if (name == "QUILLMAR_KEY_STORE") throw std::runtime_error("the environment cannot be read");
    return base(name);
  };
  auto preview = weftline_async::block_on(rt.executor(), recovery::preview(throwing, false, rt.blocking_executor()));
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().kind, bridge::ResetCommandError::Kind::NotApplicable);
  auto reset = weftline_async::block_on(
      rt.executor(), recovery::reset(throwing, false, weftline_core::reset::ResetConfirmation{}, rt.blocking_executor()));
  ASSERT_FALSE(reset);
  // The last value is false: an exception does not tell how far the job got, so the answer must
  // not promise that the device is unchanged. In the cases above the cause was known and the value
  // was true.
  EXPECT_EQ(reset.error(), (bridge::ResetCommandError{bridge::ResetCommandError::Kind::Failed, "E_STORAGE_FAILURE", "", false}));
}

// Checks the translation of each reset error into the answer given to a caller. Only an unfinished
// reset reports a changed device; the others stopped before touching it.
TEST(Recovery, ResetErrorsKeepTheirTextAndSayWhetherTheDeviceChanged) {
  namespace recovery = quillmar_desktop::engine_bridge::recovery;
  using weftline_core::error::StateError;
  using weftline_core::reset::ResetError;
  weftline_core::reset::Refusal refusal;
  refusal.kind = weftline_core::reset::Refusal::Kind::KeyStoreUnreachable;
  refusal.detail = "the secret service";
  struct Case {
    ResetError error;
    const char* code;
    bool unchanged;
    std::string message;  // empty: the error's own text
  };
  const std::vector<Case> cases{
      {ResetError::locked(), "E_STATE_LOCKED", true, "another engine instance owns the state directory"},
      {ResetError::refused(refusal), "E_STORAGE_FAILURE", true, ""},
      {ResetError::not_confirmed(), "E_STORAGE_FAILURE", true,
       "the reset was not confirmed for this device and form; nothing was changed"},
      {ResetError::unfinished("the disk is full"), "E_STORAGE_FAILURE", false,
       "the reset did not finish: the disk is full; the device refuses to start until the reset has been run again"},
      {ResetError::state(StateError::locked()), "E_STATE_LOCKED", true, ""},
      {ResetError::state(StateError::key_store_inconsistent()), "E_STORAGE_FAILURE", true, ""},
  };
  for (const auto& c : cases) {
    const auto e = recovery::reset_failure(c.error);
    SCOPED_TRACE(c.error.message());
    EXPECT_EQ(e.kind, bridge::ResetCommandError::Kind::Failed);
    EXPECT_EQ(e.code, c.code);
    EXPECT_EQ(e.unchanged, c.unchanged);
    // An empty expectation means that the text has to be passed on as it is; the others also pin
    // the exact words.
    EXPECT_EQ(e.message, c.message.empty() ? c.error.message() : c.message);
  }
}

// A locked directory is no damage to the device, so a reset is not offered and both requests are
// refused although the host is in the failed phase.
TEST(BridgeHost, AFailureThatIsNoResetCandidateRefusesPreviewAndReset) {
  StateHome home;
  auto lock = weftline_core::state::lock::EngineLock::acquire(home.state_dir);
  ASSERT_TRUE(lock);
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  host::HostParams params;
  // An empty window leaves no time to search, so the failure appears after the first attempt and
  // the clock needs no advance.
  params.probe_window = {};
  BridgeRig rig(rt, clock, home.env(), {}, params);
  ASSERT_TRUE(rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.failure.has_value(); }));
  auto preview = weftline_async::block_on(rt.executor(), rig.handle->reset_preview(false));
  ASSERT_FALSE(preview);
  EXPECT_EQ(preview.error().kind, bridge::ResetCommandError::Kind::NotApplicable);
  auto reset = weftline_async::block_on(rt.executor(), rig.handle->reset(false));
  ASSERT_FALSE(reset);
  EXPECT_EQ(reset.error().kind, bridge::ResetCommandError::Kind::NotApplicable);
  rig.shutdown();
}

}  // namespace

#include "scripted_engine.hpp"
#include "weftline_core/ipc/server.hpp"

namespace {

using namespace bridge_test;
namespace model = quillmar_desktop::engine_bridge::model;
namespace ts = weftline_core::test_support;
using weftline_core::ipc::DispatchOutcome;
using weftline_protocol::cbor::Value;

// A scripted engine on a real engine.sock whose hello answers as the test says.
struct ScriptedDaemon {
  // The order of the members matters, as they are built from top to bottom: the engine needs the
  // clock, and the endpoint needs the directory.
  StateHome home;
  weftline_async::Runtime rt;
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::shared_ptr<ts::ScriptedEngine> engine = ts::ScriptedEngine::create(clock);
  weftline_core::ipc::endpoint::Endpoint ep = weftline_core::ipc::endpoint::endpoint_of(home.state_dir, ::geteuid());
  std::optional<weftline_core::ipc::server::listening::IpcServer> server;

  // Replaces the answer to request 0, the hello. The function is called anew for every hello, and
  // it is copied into the handler, so the caller need not keep it.
  void hello_answers(std::function<DispatchOutcome()> answer) {
    engine->on(0, [answer](ts::ScriptedEngine::Session&, weftline_protocol::ipc::MapEntries) -> boost::asio::awaitable<DispatchOutcome> {
      co_return answer();
    });
  }
  // Builds an answer with the given version and daemon flag; the rest is fixed. The values are
  // captured by copy because the function runs long after this call has returned.
  static std::function<DispatchOutcome()> hello(std::uint16_t major, std::uint16_t minor, bool daemon) {
    return [=] {
      weftline_protocol::ipc::HelloResult h{major, minor, "0.8.6", weftline_protocol::ipc::PeerId{ts::kEnginePeer},
                                            "scripted", daemon};
      return DispatchOutcome(std::optional<Value>(h.to_value()));
    };
  }
  // Starts listening on the real socket. It returns nothing because ASSERT_TRUE can only be used
  // in a void function; on failure server stays empty and the destructor has nothing to stop.
  void serve() {
    auto started = weftline_core::ipc::server::listening::IpcServer::start(
        engine->opener(), ep, rt.executor(), weftline_core::ipc::server::Options{clock, {}});
    ASSERT_TRUE(started);
    server.emplace(std::move(*started));
  }
  host::AttachOutcome attempt() {
    return weftline_async::block_on(
        rt.executor(), host::connect_daemon(host::AttachParams{ep, "weftline-desktop/0.8.6", ::geteuid(),
                                                               rt.executor(), clock, {}}));
  }
  // Stopping gives client tasks a grace period on the (virtual) clock: move time until done.
  ~ScriptedDaemon() {
    // Without serve there is no server, and the members can go as they are.
    if (!server) return;
    auto done = std::make_shared<std::atomic<bool>>(false);
    // The server and the flag are passed as parameters and not captured: a coroutine keeps its
    // parameters in its own frame, while the captures would be gone with the temporary lambda
    // after this statement.
    auto stopping = weftline_async::spawn(
        rt.executor(),
        [](weftline_core::ipc::server::listening::IpcServer s,
           std::shared_ptr<std::atomic<bool>> flag) -> boost::asio::awaitable<void> {
          auto stop = s.stop();
          co_await std::move(stop);
          flag->store(true);
        }(std::move(*server), done));
    // Each round moves the virtual clock by 1 s and gives the runtime 5 ms of real time to react,
    // until the stop is reported. The limit of 2000 rounds keeps the loop from running forever.
    for (int i = 0; i < 2000 && !done->load(); ++i) {
      clock->advance(std::chrono::seconds(1));
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    (void)weftline_async::block_on(rt.executor(), stopping.join());
  }
};

TEST(DaemonAttach, HelloAnswersThatRefuseTheDaemon) {
  struct Case {
    const char* name;
    std::uint16_t major, minor;
    bool daemon;
    model::FailureKind kind;
    const char* code;
  };
  // The version is refused for a minor of 0 and for another major, even though that one also has
  // minor 5. The last case has a good version, so its refusal rests on the daemon flag alone.
  for (const auto& c : std::vector<Case>{
           {"minor 0", 1, 0, true, model::FailureKind::IpcVersion, "E_IPC_VERSION"},
           {"major 2", 2, 5, true, model::FailureKind::IpcVersion, "E_IPC_VERSION"},
           {"not a daemon", 1, 5, false, model::FailureKind::AlreadyRunning, "E_STATE_LOCKED"},
       }) {
    SCOPED_TRACE(c.name);
    // A new engine and directory for every case, so no session or answer carries over from the one
    // before.
    ScriptedDaemon d;
    d.hello_answers(ScriptedDaemon::hello(c.major, c.minor, c.daemon));
    d.serve();
    auto outcome = d.attempt();
    ASSERT_TRUE(std::holds_alternative<model::Failure>(outcome));
    EXPECT_EQ(std::get<model::Failure>(outcome).kind, c.kind);
    EXPECT_EQ(std::get<model::Failure>(outcome).code, c.code);
  }
  // The counterpart: with the scripted engine's own hello the attempt succeeds, so the refusals
  // above come from the changed values and not from the setup.
  ScriptedDaemon accepted;
  accepted.serve();
  auto outcome = accepted.attempt();
  ASSERT_TRUE(std::holds_alternative<host::AttachedDaemon>(outcome));
  // The hello carried {1: 1, 2: 5, 3: the client name}.
  EXPECT_EQ(std::get<host::AttachedDaemon>(outcome).hello.ipc_minor, 5u);
}

TEST(DaemonAttach, AHelloThatHangsIsAbsentAfterTenSeconds) {
  ScriptedDaemon d;
  auto clock = d.clock;
  d.engine->on(0, [clock](ts::ScriptedEngine::Session&, weftline_protocol::ipc::MapEntries) -> boost::asio::awaitable<DispatchOutcome> {
    // The hang is far longer than the client's limit of 10 s, so the client gives up first and the
    // error below cannot be what it answers to.
    auto forever = clock->sleep_for(std::chrono::hours(1));
    co_await std::move(forever);
    co_return std::unexpected(weftline_core::ipc::ApiError(weftline_protocol::error::ErrorCode::EngineUnavailable));
  });
  d.serve();
  auto pending = weftline_async::spawn(
      d.rt.executor(), host::connect_daemon(host::AttachParams{d.ep, "x", ::geteuid(), d.rt.executor(), d.clock, {}}));
  // Both must be asleep before time moves. If the client's limit were set only after the advance,
  // it would end 10 s later than the test's time and the attempt would not finish.
  ASSERT_TRUE(d.clock->wait_for_sleepers(2));  // the engine's hang and the client's time limit
  d.clock->advance(std::chrono::seconds(10));
  auto outcome = weftline_async::block_on(d.rt.executor(), pending.join());
  // The outcome is wrapped once more by join, which can itself report that the task did not end
  // normally; so this is checked before the variant inside is read.
  ASSERT_TRUE(outcome);
  ASSERT_TRUE(std::holds_alternative<host::Absent>(*outcome));
}

}  // namespace

#include <boost/asio/ip/udp.hpp>

namespace {

using namespace bridge_test;
namespace model = quillmar_desktop::engine_bridge::model;

// An occupied port is handled by where it came from: one that nobody configured is replaced by a
// free one, one the user asked for is a failure and is not silently changed.
TEST(BridgeHost, ATakenUsualPortGivesAFreeOneAndATakenConfiguredPortFails) {
  boost::asio::io_context io;
  // Holds the port through both blocks, so each engine finds it taken.
  boost::asio::ip::udp::socket holder(io);
  boost::system::error_code ec;
  holder.open(boost::asio::ip::udp::v4(), ec);
  holder.bind({boost::asio::ip::address_v4::any(), 47017}, ec);
  // The bind writes ec last, and it fails as well when the open failed. If another program has the
  // port, the test cannot control when it is released and is skipped.
  if (ec) GTEST_SKIP() << "port 47017 is in use elsewhere";
  weftline_async::Runtime rt;
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  {
    StateHome home;
    // Leaves listen out, so the engine uses its own default and is free to move to another port.
    std::ofstream(home.state_dir / "config.toml", std::ios::trunc) << "discovery = false\nclipboard = false\n";
    BridgeRig rig(rt, clock, home.env());
    auto running = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.phase == model::Phase::Running; });
    ASSERT_TRUE(running);
    ASSERT_TRUE(running->own->listen);
    EXPECT_TRUE(running->own->listen->starts_with("0.0.0.0:"));
    // The address stays on all interfaces and only the port differs from the occupied one.
    EXPECT_NE(*running->own->listen, "0.0.0.0:47017");
    rig.shutdown();
  }
  {
    StateHome home;
    std::ofstream(home.state_dir / "config.toml", std::ios::trunc)
        << "listen = \"0.0.0.0:47017\"\ndiscovery = false\nclipboard = false\n";
    BridgeRig rig(rt, clock, home.env());
    auto failed = rig.sink->wait_state([](const model::EngineSnapshot& s) { return s.failure.has_value(); });
    ASSERT_TRUE(failed);
    // The kind is that of a storage failure, but the recovery value says the state is not the
    // cause, and the false at the end keeps a reset from being offered for a busy port.
    EXPECT_EQ(*failed->failure, (model::Failure{model::FailureKind::StorageFailure, "E_STORAGE_FAILURE", std::nullopt,
                                                model::Recovery::NotAboutState, false}));
    rig.shutdown();
  }
}

}  // namespace
