// Clipboard sync between two engines over QUIC on 127.0.0.1: each side its own hub, state.db,
// clipboard engine and private X server; xclip plays the user's applications.
#include <gtest/gtest.h>

#include <fstream>

#include "clipboard_side.hpp"
#include "weftline_clipboard/testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using weftline_test::pair::EnginePair;
namespace clip = weftline_core::clipboard;
namespace xt = weftline_clipboard::testing;
namespace msg = weftline_protocol::message;

struct Side : weftline_test::pair::ClipboardSide {
  std::optional<xt::Xvfb> x;
  std::mutex m;
  std::vector<clip::ClipboardEvent> seen;

  std::vector<clip::ClipboardEvent> notices() {
    while (auto e = events->try_recv()) {
      std::lock_guard lock(m);
      seen.push_back(std::move(*e));
    }
    std::lock_guard lock(m);
    return seen;
  }
  template <class T>
  std::size_t count() {
    std::size_t n = 0;
    for (auto& e : notices()) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }
};

class ClipboardEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xt::program_exists("Xvfb") || !xt::program_exists("xclip")) GTEST_SKIP() << "Xvfb or xclip is missing";
    for (auto [side, node] : {std::pair{&a, &pair.a}, std::pair{&b, &pair.b}}) {
      side->x = xt::Xvfb::start();
      ASSERT_TRUE(side->x);
      ASSERT_TRUE(side->attach(rt, clock, *node, side->x->display()));
    }
    pair.trust(pair.a, pair.b);
    pair.trust(pair.b, pair.a);
    for (auto* node : {&pair.a, &pair.b}) pair.sql(*node, "UPDATE peers SET clip_receive = 1");
    ASSERT_TRUE(pair.connect(pair.a, pair.b));
    ASSERT_TRUE(EnginePair::eventually([&] { return !a.engine->connected().empty() && !b.engine->connected().empty(); }));
  }
  void TearDown() override {
    a.detach(pair, pair.a);
    b.detach(pair, pair.b);
    pair.stop([this] {
      for (int i = 0; i < 20; ++i) {
        clock->advance(3s);
        std::this_thread::sleep_for(10ms);
      }
    });
    rt.stop();
  }

  static void copy(const xt::Xvfb& x, const std::string& text) {
    const std::string path = ::testing::TempDir() + "clip-engines-" + std::to_string(::getpid()) + ".txt";
    {
      std::ofstream f(path, std::ios::binary);
      f << text;
    }
    ASSERT_EQ(xt::run_x(x.display(), {"xclip", "-selection", "clipboard", "-i", path}, false).status, 0);
    std::remove(path.c_str());
  }
  static std::string paste(const xt::Xvfb& x, const std::string& target = {}) {
    std::vector<std::string> args{"xclip", "-selection", "clipboard", "-o"};
    if (!target.empty()) {
      args.push_back("-t");
      args.push_back(target);
    }
    auto r = xt::run_x(x.display(), args);
    return r.status == 0 ? r.out : "<none>";
  }

  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 4}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  EnginePair pair{rt, clock};
  Side a, b;
};

TEST_F(ClipboardEngines, ACopyOnOneDisplayLandsOnTheOtherAndStaysThere) {
  copy(*a.x, "hello");
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(EnginePair::eventually([&] { return paste(*b.x) == "hello"; }, 5s));
  // Measured from the copy's return: the watcher, the session and the X server together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_NE(paste(*b.x, "TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
  ASSERT_TRUE(EnginePair::eventually([&] { return b.count<clip::event::Received>() == 1; }));
  for (auto& e : b.notices())
    if (auto* r = std::get_if<clip::event::Received>(&e)) {
      EXPECT_TRUE(r->applied);
      EXPECT_EQ(r->from, pair.a.id);
    }
  // B sends nothing back: its own write is never reported.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(b.count<clip::event::Sent>(), 0u);
  EXPECT_EQ(a.count<clip::event::Received>(), 0u);
  EXPECT_EQ(a.count<clip::event::Sent>(), 1u);
}

TEST_F(ClipboardEngines, ATamperedDigestClosesTheSessionWithAProtocolViolation) {
  msg::ClipboardItem item{
      {}, std::uint64_t{1} << 20, {}, weftline_protocol::secret::SecretString(std::string_view("tampered"))};
  item.id.fill(3);
  auto sent = pair.run(pair.a.handle().send(pair.b.id, msg::Message(std::move(item))));
  ASSERT_EQ(sent, clip::kHubSent);
  ASSERT_TRUE(EnginePair::eventually([&] {
    for (auto& e : b.notices())
      if (auto* d = std::get_if<clip::event::Dropped>(&e)) return d->reason == clip::DropReason::HashMismatch;
    return false;
  }));
  ASSERT_TRUE(EnginePair::eventually([&] { return a.engine->connected().empty() && b.engine->connected().empty(); }));
  EXPECT_EQ(paste(*b.x), "<none>");
}

}  // namespace
