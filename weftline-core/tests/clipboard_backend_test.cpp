/*
 * Checks how clipboard changes travel up to the core and how writes travel down. Observations and
 * status changes enter through Forward and wait in ClipboardReports, which raises a signal until
 * they are taken. NativeBackend is driven against a fake and then a real X display, and
 * BackendSink puts a time limit around its writes. That limit runs on a virtual clock, while
 * effects of other threads are polled in real time.
 */
#include "weftline_core/clipboard/backend.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <thread>

#include "clipboard/digest.hpp"
#include "weftline_clipboard/testing/fake_clipboard.hpp"
#include "weftline_clipboard/testing/xvfb.hpp"
#include "weftline_core/clipboard/native.hpp"

namespace weftline_core::clipboard {
namespace {

using namespace std::chrono_literals;
using weftline_clipboard::Capabilities;
using weftline_clipboard::Unavailable;
using weftline_clipboard::testing::FakeClipboard;

// Polls a condition in real time, bounded; for effects of threads the test does not own.
template <class F>
bool eventually(F f, std::chrono::milliseconds limit = 10s) {
  // The condition runs before the deadline is looked at, so it is tried at least once even with a
  // zero limit. It may consume a signal, because the loop ends at the first true result.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(ClipboardReportsTest, OnlyTheNewestObservationAndOneWakeUp) {
  ClipboardReports reports;
  Forward forward(reports);
  forward.text(SecretString(std::string_view("first")));
  forward.text(SecretString(std::string_view("second")));
  // Two reports leave one pending wake-up, and try_notified consumes it, so the second call finds
  // none. A taker must therefore not count wake-ups as items.
  EXPECT_TRUE(reports.shared()->observation_signal.try_notified());
  EXPECT_FALSE(reports.shared()->observation_signal.try_notified());
  auto taken = reports.take_observation();
  ASSERT_TRUE(taken && taken->text());
  EXPECT_EQ(taken->text()->view(), "second");
  EXPECT_FALSE(reports.take_observation());

  forward.oversize(7);
  EXPECT_EQ(reports.take_observation()->oversize(), 7u);

  // A failure and then a recovery before the taker runs: it sees working, once.
  EXPECT_EQ(reports.take_status(), BackendStatus::None);
  forward.failed();
  forward.recovered();
  EXPECT_TRUE(reports.shared()->status_signal.try_notified());
  EXPECT_FALSE(reports.shared()->status_signal.try_notified());
  EXPECT_EQ(reports.take_status(), BackendStatus::Working);
  EXPECT_EQ(reports.take_status(), BackendStatus::None);
}

TEST(NativeBackendTest, MapsCapabilitiesAndOperations) {
  struct Case {
    Capabilities in;
    BackendCapabilities out;
  };
  const std::vector<Case> cases{
      {{true, true, true, WatchMode::EventDriven, std::nullopt}, {true, true, true, WatchMode::EventDriven, std::nullopt}},
      {{false, false, false, WatchMode::None, Unavailable::NoSession},
       {false, false, false, WatchMode::None, BackendUnavailable::NoSession}},
      {{false, false, false, WatchMode::None, Unavailable::UnsupportedSession},
       {false, false, false, WatchMode::None, BackendUnavailable::UnsupportedSession}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NativeBackend(std::make_shared<FakeClipboard>(c.in)).capabilities(), c.out);
  }

  auto fake = std::make_shared<FakeClipboard>();
  NativeBackend backend(fake);
  ClipboardReports reports;
  backend.start(reports, true);
  fake->copy("copied");
  EXPECT_EQ(reports.take_observation()->text()->view(), "copied");
  backend.set_watching(false);
  EXPECT_FALSE(fake->watching());
  ASSERT_TRUE(backend.write_private("private"));
  EXPECT_TRUE(backend.read_now().is_nothing());  // what we write is hinted
  // Clearing depends on the digest of the current text: the one for "other" leaves "private" in
  // place, so text that has since replaced ours would survive.
  backend.clear_if_holds(digest_of("other"));
  EXPECT_EQ(fake->current(), "private");
  backend.clear_if_holds(digest_of("private"));
  EXPECT_EQ(fake->current(), std::nullopt);
  backend.stop();
  EXPECT_TRUE(fake->stopped());
}

TEST(BackendSinkTest, BoundedWaitAndOneStuckThreadAtMost) {
  auto fake = std::make_shared<FakeClipboard>();
  auto backend = std::make_shared<NativeBackend>(fake);
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  BackendSink sink(backend, clock);
  EXPECT_FALSE(sink.reports_own_writes());

  fake->block(true);
  auto stuck = std::async(std::launch::async, [&] { return sink.apply("slow"); });
  ASSERT_TRUE(eventually([&] { return fake->writes_started() == 1; }));
  // Time may move only once the sink sleeps on the virtual clock; advanced earlier, its limit
  // would be counted from the later time and the steps below would fall short.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1999ms);
  // At 1999 ms apply is still waiting, and the real 50 ms give an early return the chance to show.
  // One more millisecond reaches the 2000 ms limit and apply gives up, though its write is still
  // blocked.
  EXPECT_EQ(stuck.wait_for(50ms), std::future_status::timeout);
  clock->advance(1ms);
  EXPECT_FALSE(stuck.get());

  // While that thread is stuck, no second one starts.
  EXPECT_FALSE(sink.apply("third"));
  EXPECT_EQ(fake->writes_started(), 1);

  // The late write still lands; afterwards applying works again.
  fake->block(false);
  ASSERT_TRUE(eventually([&] { return fake->current() == std::optional<std::string>("slow"); }));
  // The text can land before the sink has noticed that its thread is free, so apply is retried
  // until it succeeds.
  ASSERT_TRUE(eventually([&] { return sink.apply("fourth"); }));
  EXPECT_EQ(fake->current(), "fourth");
}

TEST(BackendSinkTest, NoApplyNoThread) {
  auto fake = std::make_shared<FakeClipboard>(Capabilities{false, false, false, WatchMode::None, Unavailable::NoSession});
  BackendSink sink(std::make_shared<NativeBackend>(fake), std::make_shared<weftline_async::VirtualClock>());
  EXPECT_FALSE(sink.apply("x"));
  EXPECT_EQ(fake->writes_started(), 0);
  EXPECT_TRUE(sink.reports_own_writes());
}

TEST(NativeBackendTest, OnARealDisplay) {
  using weftline_clipboard::testing::run_x;
  if (!weftline_clipboard::testing::program_exists("Xvfb") || !weftline_clipboard::testing::program_exists("xclip")) {
    GTEST_SKIP() << "Xvfb or xclip is not installed (scripts/setup installs both)";
  }
  auto server = weftline_clipboard::testing::Xvfb::start();
  ASSERT_TRUE(server);
  // Opening a display that has no server still gives a backend, which reports the reason in its
  // capabilities instead of failing to open.
  EXPECT_EQ(NativeBackend::open(":65001")->capabilities().unavailable, BackendUnavailable::NoSession);

  auto backend = NativeBackend::open(server->display());
  EXPECT_EQ(backend->capabilities(), (BackendCapabilities{true, true, true, WatchMode::EventDriven, std::nullopt}));
  ClipboardReports reports;
  backend->start(reports, true);
  // Reads through a separate xclip process, so the checks see what other programs see, including
  // text that read_now hides because the backend wrote it.
  const auto paste = [&] { return run_x(server->display(), {"xclip", "-selection", "clipboard", "-o"}).out; };

  ASSERT_TRUE(backend->apply("hello"));
  EXPECT_EQ(paste(), "hello");
  EXPECT_TRUE(backend->read_now().is_nothing());
  backend->clear_if_holds(digest_of("other"));
  EXPECT_EQ(paste(), "hello");
  backend->clear_if_holds(digest_of("hello"));
  EXPECT_EQ(paste(), "");

  const std::string path = ::testing::TempDir() + "native-" + std::to_string(::getpid());
  // The temporary stream is destroyed at the end of this statement, so the text is flushed and the
  // file closed before xclip reads it.
  std::ofstream(path) << "copied";
  run_x(server->display(), {"xclip", "-selection", "clipboard", "-i", path}, false);
  std::remove(path.c_str());
  ASSERT_TRUE(eventually([&] { return reports.shared()->observation_signal.try_notified(); }));
  EXPECT_EQ(reports.take_observation()->text()->view(), "copied");

  backend->stop();
}

}  // namespace
}  // namespace weftline_core::clipboard
