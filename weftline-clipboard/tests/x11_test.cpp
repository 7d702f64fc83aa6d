#include "weftline_clipboard/clipboard_x11.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include "weftline_clipboard/testing/xvfb.hpp"
#include "weftline_clipboard/text.hpp"
#include "weftline_clipboard/testing/x11_owner.hpp"

namespace weftline_clipboard {
namespace {

using namespace std::chrono_literals;
using testing::run_x;
using testing::TestOwner;
using testing::Xvfb;

// Records what the watcher reports, in order: texts as they are, oversizes as "oversize N".
class RecordingSink final : public ChangeSink {
 public:
  void text(SecretString t) override { push(std::string(t.view())); }
  void oversize(std::uint64_t size) override { push("oversize " + std::to_string(size)); }
  void failed() override { push("failed"); }
  void recovered() override { push("recovered"); }

  // Waits (in real time, bounded) until `n` reports are in; answers all of them.
  std::vector<std::string> wait_for(std::size_t n, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(m_);
    cv_.wait_for(lock, limit, [&] { return seen_.size() >= n; });
    return seen_;
  }

 private:
  void push(std::string s) {
    {
      std::lock_guard lock(m_);
      seen_.push_back(std::move(s));
    }
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> seen_;
};

class X11ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::program_exists("Xvfb") || !testing::program_exists("xclip")) {
      GTEST_SKIP() << "Xvfb or xclip is not installed (scripts/setup installs both)";
    }
    server_ = Xvfb::start();
    ASSERT_TRUE(server_) << "Xvfb did not start";
  }

  const std::string& display() const { return server_->display(); }

  std::shared_ptr<X11Clipboard> open(X11Limits limits = {}) { return X11Clipboard::open(display(), limits); }

  // Another application copies `text` (xclip), and holds it before this returns.
  void copy(const std::string& text) {
    const std::string path = ::testing::TempDir() + "clip-" + std::to_string(::getpid()) + ".txt";
    {
      std::ofstream f(path, std::ios::binary);
      f << text;
    }
    ASSERT_EQ(run_x(display(), {"xclip", "-selection", "clipboard", "-i", path}, false).status, 0);
    std::remove(path.c_str());
    // A large text is not pasted back: xclip serves one INCR transfer at a time, and the
    // watcher may be reading it already. Its report shows the copy instead.
    if (text.size() <= 64) wait_owned_by_other(text);
  }

  void wait_owned_by_other(const std::string& expect) {
    for (int i = 0; i < 200; ++i) {
      auto r = run_x(display(), {"xclip", "-selection", "clipboard", "-o"});
      if (r.status == 0 && r.out == expect) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "xclip never took the clipboard";
  }

  std::string paste(const std::string& target = {}) {
    std::vector<std::string> args{"xclip", "-selection", "clipboard", "-o"};
    if (!target.empty()) {
      args.push_back("-t");
      args.push_back(target);
    }
    auto r = run_x(display(), args);
    return r.status == 0 ? r.out : "<none>";
  }

  std::optional<Xvfb> server_;
};

TEST(X11ClipboardUnavailableTest, NoServerOrWaylandOnly) {
  auto caps = X11Clipboard::open(":65000")->capabilities();
  EXPECT_EQ(caps, (Capabilities{false, false, false, WatchMode::None, Unavailable::NoSession}));

  const char* d = std::getenv("DISPLAY");
  const char* w = std::getenv("WAYLAND_DISPLAY");
  const std::optional<std::string> saved_d = d ? std::optional<std::string>(d) : std::nullopt;
  const std::optional<std::string> saved_w = w ? std::optional<std::string>(w) : std::nullopt;
  ::unsetenv("DISPLAY");
  ::unsetenv("WAYLAND_DISPLAY");
  auto none = X11Clipboard::open();
  EXPECT_EQ(none->capabilities().unavailable, Unavailable::NoSession);
  EXPECT_FALSE(none->write_text("x"));
  EXPECT_TRUE(none->read_text().is_nothing());
  ::setenv("WAYLAND_DISPLAY", "wayland-0", 1);
  auto wayland = X11Clipboard::open();
  EXPECT_EQ(wayland->capabilities(),
            (Capabilities{false, false, false, WatchMode::None, Unavailable::UnsupportedSession}));
  if (saved_d) ::setenv("DISPLAY", saved_d->c_str(), 1);
  if (saved_w) {
    ::setenv("WAYLAND_DISPLAY", saved_w->c_str(), 1);
  } else {
    ::unsetenv("WAYLAND_DISPLAY");
  }
}

TEST_F(X11ClipboardTest, ReportsOtherClientsCopiesOnlyWhileWatching) {
  copy("before");
  auto clip = open();
  EXPECT_EQ(clip->capabilities(), (Capabilities{true, true, true, WatchMode::EventDriven, std::nullopt}));
  auto sink = std::make_shared<RecordingSink>();
  clip->start(sink, true);
  copy("one");
  EXPECT_EQ(sink->wait_for(1), std::vector<std::string>{"one"});

  clip->set_watching(false);
  copy("two");
  clip->set_watching(true);
  copy("three");
  // "two" would have come before "three": the reports are ordered.
  EXPECT_EQ(sink->wait_for(2), (std::vector<std::string>{"one", "three"}));

  // A second start changes nothing.
  auto other = std::make_shared<RecordingSink>();
  clip->start(other, true);
  copy("four");
  EXPECT_EQ(sink->wait_for(3), (std::vector<std::string>{"one", "three", "four"}));
  EXPECT_TRUE(other->wait_for(1, 50ms).empty());
}

TEST_F(X11ClipboardTest, WritesOfferTextAndHintAndAreNotReportedBack) {
  auto clip = open();
  auto sink = std::make_shared<RecordingSink>();
  clip->start(sink, true);
  ASSERT_TRUE(clip->write_text("hello"));
  EXPECT_EQ(paste(), "hello");
  EXPECT_EQ(paste("text/plain;charset=utf-8"), "hello");
  EXPECT_EQ(paste("x-kde-passwordManagerHint"), "secret");
  const auto targets = paste("TARGETS");
  for (const char* t : {"TARGETS", "TIMESTAMP", "UTF8_STRING", "text/plain;charset=utf-8", "x-kde-passwordManagerHint"}) {
    EXPECT_NE(targets.find(t), std::string::npos) << t << " missing from " << targets;
  }
  EXPECT_EQ(paste("STRING"), "<none>");  // only the listed targets are served
  // Our own text carries the hint, so it reads as nothing.
  EXPECT_TRUE(clip->read_text().is_nothing());

  // The user copying the same text afterwards is a change of its own.
  copy("hello");
  EXPECT_EQ(sink->wait_for(1), std::vector<std::string>{"hello"});
  auto now = clip->read_text();
  ASSERT_NE(now.text(), nullptr);
  EXPECT_EQ(now.text()->view(), "hello");
}

TEST_F(X11ClipboardTest, LargeTextIsServedIncrementally) {
  X11Limits limits;
  limits.serve_chunk = 4096;
  auto clip = open(limits);
  std::string big(300'000, 'q');
  big[12345] = 'z';
  ASSERT_TRUE(clip->write_text(big));
  EXPECT_EQ(paste(), big);
}

TEST_F(X11ClipboardTest, HintedContentIsNeverReadButCanBeCleared) {
  auto clip = open();
  auto sink = std::make_shared<RecordingSink>();
  clip->start(sink, true);
  TestOwner owner(display());
  ASSERT_TRUE(owner.own({{"UTF8_STRING", "pw"}, {"x-kde-passwordManagerHint", "secret"}}));
  EXPECT_TRUE(clip->read_text().is_nothing());

  clip->clear_if_holds([](std::string_view t) { return t == "other"; });
  EXPECT_NE(owner.owner(), static_cast<xcb_window_t>(XCB_NONE));
  clip->clear_if_holds([](std::string_view t) { return t == "pw"; });
  EXPECT_EQ(owner.owner(), static_cast<xcb_window_t>(XCB_NONE));

  // Our own write: left alone on another text, cleared on its own; neither clear is reported.
  ASSERT_TRUE(clip->write_text("mine"));
  clip->clear_if_holds([](std::string_view t) { return t == "theirs"; });
  EXPECT_EQ(paste(), "mine");
  clip->clear_if_holds([](std::string_view t) { return t == "mine"; });
  EXPECT_EQ(paste(), "<none>");
  copy("next");
  EXPECT_EQ(sink->wait_for(1), std::vector<std::string>{"next"});
}

TEST_F(X11ClipboardTest, TargetsChosenInOrderAndInvalidTextIgnored) {
  auto clip = open();
  auto sink = std::make_shared<RecordingSink>();
  clip->start(sink, true);
  TestOwner owner(display());
  const auto read = [&] {
    auto r = clip->read_text();
    return r.text() ? std::string(r.text()->view()) : std::string("<nothing>");
  };
  // Invalid UTF-8 is no text, for the watcher as for a read.
  ASSERT_TRUE(owner.own({{"UTF8_STRING", "\xff\xfe"}}));
  EXPECT_EQ(read(), "<nothing>");
  // STRING is Latin-1 and comes last: UTF8_STRING wins when both are offered.
  ASSERT_TRUE(owner.own({{"STRING", "caf\xe9"}}));
  EXPECT_EQ(sink->wait_for(1), std::vector<std::string>{"caf\xc3\xa9"});
  ASSERT_TRUE(owner.own({{"STRING", "latin"}, {"text/plain;charset=utf-8", "plain"}, {"UTF8_STRING", "utf8"}}));
  EXPECT_EQ(sink->wait_for(2).at(1), "utf8");
  ASSERT_TRUE(owner.own({{"STRING", "latin"}, {"text/plain;charset=utf-8", "plain"}}));
  EXPECT_EQ(sink->wait_for(3).at(2), "plain");
}

TEST_F(X11ClipboardTest, SizeLimits) {
  auto clip = open();
  auto sink = std::make_shared<RecordingSink>();
  clip->start(sink, true);
  copy(std::string(text::kTextLimit, 'a'));
  auto first = sink->wait_for(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].size(), text::kTextLimit);
  copy(std::string(text::kTextLimit + 1, 'b'));
  EXPECT_EQ(sink->wait_for(2).at(1), "oversize 1048577");

  // INCR: a text in chunks arrives whole; a transfer past the raw limit stops there.
  TestOwner owner(display());
  std::string chunked(200'000, 'c');
  chunked.back() = 'd';
  ASSERT_TRUE(owner.own({{"UTF8_STRING", chunked}}, TestOwner::Mode::Incr, 16384));
  auto third = sink->wait_for(3);
  ASSERT_EQ(third.size(), 3u);
  EXPECT_EQ(third[2], chunked);

  const std::size_t chunk = 1 << 20;
  ASSERT_TRUE(owner.own({{"UTF8_STRING", std::string(text::kRawLimit + chunk, 'e')}}, TestOwner::Mode::Incr, chunk));
  EXPECT_EQ(sink->wait_for(4).at(3), "oversize 16777216");
  EXPECT_LE(owner.incr_sent(), chunked.size() + text::kRawLimit + chunk);
}

TEST_F(X11ClipboardTest, ClearThenNewOwnerIsReportedOnce) {
  auto clip = open();
  auto sink = std::make_shared<RecordingSink>();
  clip->start(sink, true);
  TestOwner owner(display());
  ASSERT_TRUE(owner.own({{"UTF8_STRING", "x"}}));
  EXPECT_EQ(sink->wait_for(1), std::vector<std::string>{"x"});
  ASSERT_TRUE(owner.clear());
  std::this_thread::sleep_for(100ms);
  ASSERT_TRUE(owner.own({{"UTF8_STRING", "after"}}));
  EXPECT_EQ(sink->wait_for(2), (std::vector<std::string>{"x", "after"}));
  copy("last");
  EXPECT_EQ(sink->wait_for(3), (std::vector<std::string>{"x", "after", "last"}));
}

TEST_F(X11ClipboardTest, SilentOwnerNeitherBlocksServingNorStop) {
  X11Limits limits;
  limits.step_timeout = 30s;  // far longer than anything below may take
  limits.read_timeout = 60s;
  auto clip = open(limits);
  auto sink = std::make_shared<RecordingSink>();
  clip->start(sink, true);
  TestOwner owner(display());
  ASSERT_TRUE(owner.own({{"UTF8_STRING", "never"}}, TestOwner::Mode::Silent));
  // The watcher is now waiting on the silent owner; our selection is served all the same.
  ASSERT_TRUE(clip->write_text("served"));
  EXPECT_EQ(paste(), "served");
  ASSERT_TRUE(owner.own({{"UTF8_STRING", "never"}}, TestOwner::Mode::Silent));
  const auto before = std::chrono::steady_clock::now();
  clip->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
  EXPECT_TRUE(sink->wait_for(1, 50ms).empty());
  EXPECT_FALSE(clip->write_text("after stop"));
  clip->stop();
}

TEST_F(X11ClipboardTest, ReadGivesUpAtItsDeadline) {
  X11Limits limits;
  limits.step_timeout = 300ms;
  auto clip = open(limits);
  TestOwner owner(display());
  ASSERT_TRUE(owner.own({{"UTF8_STRING", "never"}}, TestOwner::Mode::Silent));
  const auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(clip->read_text().is_nothing());
  const auto took = std::chrono::steady_clock::now() - before;
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 5s);
}

TEST_F(X11ClipboardTest, LostServerCallsFailed) {
  auto clip = open();
  auto sink = std::make_shared<RecordingSink>();
  clip->start(sink, true);
  server_->kill();
  EXPECT_EQ(sink->wait_for(1), std::vector<std::string>{"failed"});
  EXPECT_FALSE(clip->write_text("gone"));
}

}  // namespace
}  // namespace weftline_clipboard
