// Clipboard sync between engines over QUIC on 127.0.0.1: each side its own hub, state.db,
// clipboard engine and private X server; xclip plays the user's applications.
#include <gtest/gtest.h>

#include <deque>
#include <fstream>

#include "clipboard_side.hpp"
#include "weftline_core/clipboard/store.hpp"
#include "weftline_clipboard/testing/xvfb.hpp"

namespace {

using namespace std::chrono_literals;
using weftline_test::pair::EnginePair;
namespace clip = weftline_core::clipboard;
namespace xt = weftline_clipboard::testing;
namespace msg = weftline_protocol::message;

// One end of a pair, with the notices read so far. The display is optional because the senders in
// the second fixture have none.
struct Side : weftline_test::pair::ClipboardSide {
  std::optional<xt::Xvfb> x;
  std::mutex m;
  std::vector<clip::ClipboardEvent> seen;

  // Reading takes events out of the channel, so they are kept in seen and the whole list is
  // returned each time. Repeated checks then see the same history.
  std::vector<clip::ClipboardEvent> notices() {
    while (auto e = events->try_recv()) {
      // Held for one push at a time; the mutex is not recursive, so it must be free again before
      // the lock after the loop.
      std::lock_guard lock(m);
      seen.push_back(std::move(*e));
    }
    std::lock_guard lock(m);
    return seen;
  }
  template <class T>
  std::size_t count() {
    // Counts since the start of the test, so a caller interested in one step must subtract an
    // earlier count.
    std::size_t n = 0;
    for (auto& e : notices()) n += std::holds_alternative<T>(e) ? 1 : 0;
    return n;
  }
};

void copy(const xt::Xvfb& x, const std::string& text) {
  // The process id keeps test processes running side by side from sharing the file.
  const std::string path = ::testing::TempDir() + "clip-engines-" + std::to_string(::getpid()) + ".txt";
  {
    // The block closes the file, and so writes it out, before xclip reads it.
    std::ofstream f(path, std::ios::binary);
    f << text;
  }
  ASSERT_EQ(xt::run_x(x.display(), {"xclip", "-selection", "clipboard", "-i", path}, false).status, 0);
  std::remove(path.c_str());
}
std::string paste(const xt::Xvfb& x, const std::string& target = {}) {
  std::vector<std::string> args{"xclip", "-selection", "clipboard", "-o"};
  if (!target.empty()) {
    args.push_back("-t");
    args.push_back(target);
  }
  auto r = xt::run_x(x.display(), args);
  // xclip fails when nobody owns the selection, and the marker tells that apart from an empty
  // text.
  return r.status == 0 ? r.out : "<none>";
}

class ClipboardEngines : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip here leaves out the test body, but TearDown still runs, with sides that were never
    // attached.
    if (!xt::program_exists("Xvfb") || !xt::program_exists("xclip")) GTEST_SKIP() << "Xvfb or xclip is missing";
    for (auto [side, node] : {std::pair{&a, &pair.a}, std::pair{&b, &pair.b}}) {
      // Each side needs its own X server: on a shared one both engines would watch the same
      // clipboard, and a text would seem to arrive without being sent.
      side->x = xt::Xvfb::start();
      ASSERT_TRUE(side->x);
      ASSERT_TRUE(side->attach(rt, clock, *node, side->x->display()));
    }
    // Trust is recorded in both directions and receiving is switched on before the two connect, so
    // the session starts with these settings in place.
    pair.trust(pair.a, pair.b);
    pair.trust(pair.b, pair.a);
    for (auto* node : {&pair.a, &pair.b}) pair.sql(*node, "UPDATE peers SET clip_receive = 1");
    ASSERT_TRUE(pair.connect(pair.a, pair.b));
    // One end can list the session before the other does, so both are awaited.
    ASSERT_TRUE(EnginePair::eventually([&] { return !a.engine->connected().empty() && !b.engine->connected().empty(); }));
  }
  void TearDown() override {
    // The clipboard engines are detached while the pair and the runtime still work; the runtime
    // stops last.
    a.detach(rt, pair.a);
    b.detach(rt, pair.b);
    pair.stop([this] {
      // Virtual time stands still unless advanced, so a timer pending during the stop would never
      // fire. Twenty steps of 3 s let a virtual minute pass in about 200 ms.
      for (int i = 0; i < 20; ++i) {
        clock->advance(3s);
        std::this_thread::sleep_for(10ms);
      }
    });
    rt.stop();
  }

  // The runtime is declared first, so it is destroyed after everything that runs on it.
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 4}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  EnginePair pair{rt, clock};
  Side a, b;
};

TEST_F(ClipboardEngines, ACopyOnOneDisplayLandsOnTheOtherAndStaysThere) {
  copy(*a.x, "hello");
  const auto start = std::chrono::steady_clock::now();
  // The five seconds only limit the polling; the speed required is the one second checked below.
  ASSERT_TRUE(EnginePair::eventually([&] { return paste(*b.x) == "hello"; }, 5s));
  // Measured from the copy's return: the watcher, the session and the X server together.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // TARGETS lists the formats on offer. Clipboard managers such as KDE's look for this hint to
  // keep an entry out of their history.
  EXPECT_NE(paste(*b.x, "TARGETS").find("x-kde-passwordManagerHint"), std::string::npos);
  // The text may be on the display before the notice is in the channel, so the notice gets its own
  // wait.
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
  // This id is not the digest of the text, which is what B's check must notice.
  item.id.fill(3);
  // Sent through the hub directly, past A's clipboard engine, so that the false id goes out as it
  // is.
  auto sent = pair.run(pair.a.handle().send(pair.b.id, msg::Message(std::move(item))));
  // This result covers the sending alone; the refusal happens on B and is awaited below.
  ASSERT_EQ(sent, clip::kHubSent);
  ASSERT_TRUE(EnginePair::eventually([&] {
    for (auto& e : b.notices())
      if (auto* d = std::get_if<clip::event::Dropped>(&e)) return d->reason == clip::DropReason::HashMismatch;
    return false;
  }));
  ASSERT_TRUE(EnginePair::eventually([&] { return a.engine->connected().empty() && b.engine->connected().empty(); }));
  // Nothing has written to B's display, so its selection has no owner.
  EXPECT_EQ(paste(*b.x), "<none>");
}

// Several peers send B a text at the same moment. Every item gets a notice on B, `Received` or
// `Dropped` as older than one B already took, and B's display holds the newest of them.
class ClipboardFromSeveral : public ::testing::Test {
 protected:
  static constexpr int kSenders = 4;
  void SetUp() override {
    if (!xt::program_exists("Xvfb") || !xt::program_exists("xclip")) GTEST_SKIP() << "Xvfb or xclip is missing";
    b.x = xt::Xvfb::start();
    ASSERT_TRUE(b.x);
    weftline_test::pair::open_engine(nb, rt, clock, "b", 22, dirs.emplace_back(base).path());
    ASSERT_TRUE(b.attach(rt, clock, nb, b.x->display()));
    for (int i = 0; i < kSenders; ++i) {
      // Engines and sides live on the heap, so references to them stay valid while the vectors
      // grow.
      auto& n = *senders.emplace_back(std::make_unique<weftline_test::pair::Engine>());
      weftline_test::pair::open_engine(n, rt, clock, "s" + std::to_string(i), static_cast<std::uint8_t>(40 + i),
                                       dirs.emplace_back(base).path());
      auto& side = *sides.emplace_back(std::make_unique<Side>());
      // Without a display a sender has no clipboard to watch; its items come from the test's own
      // calls.
      ASSERT_TRUE(side.attach(rt, clock, n, std::nullopt));
      // The update touches all peers B has so far, and running it after each insert covers the
      // newest one too.
      sql(nb, weftline_test::pair::trust_sql(n.id, *n.identity, n.label, "auto") + ";UPDATE peers SET clip_receive = 1");
      sql(n, weftline_test::pair::trust_sql(nb.id, *nb.identity, nb.label, "auto"));
      auto dialed = block_on(weftline_test::pair::dial(n, nb.id, nb.addr, clock));
      ASSERT_EQ(dialed.kind, weftline_core::session::hub::InitiatorOutcome::Kind::Yes);
    }
    ASSERT_TRUE(EnginePair::eventually([&] {
      for (auto& side : sides)
        if (side->engine->connected().empty()) return false;
      // Counting on B as well makes sure that all four sessions stand before the first item is
      // sent.
      return b.engine->connected().size() == kSenders;
    }));
  }
  void TearDown() override {
    b.detach(rt, nb);
    for (int i = 0; i < static_cast<int>(sides.size()); ++i) sides[i]->detach(rt, *senders[i]);
    std::vector<weftline_test::pair::Engine*> all{&nb};
    for (auto& n : senders) all.push_back(n.get());
    weftline_test::pair::stop_engines(rt, all, [this] {
      for (int i = 0; i < 20; ++i) {
        clock->advance(3s);
        std::this_thread::sleep_for(10ms);
      }
    });
    rt.stop();
  }
  template <class T>
  T block_on(boost::asio::awaitable<T> a) {
    return weftline_async::block_on(rt.executor(), std::move(a));
  }
  void sql(weftline_test::pair::Engine& n, std::string text) { weftline_test::pair::run_sql(rt, n, std::move(text)); }

  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 4}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::filesystem::path base = std::filesystem::temp_directory_path();
  std::deque<weftline_test::pair::Dir> dirs;
  weftline_test::pair::Engine nb;
  Side b;
  std::vector<std::unique_ptr<weftline_test::pair::Engine>> senders;
  std::vector<std::unique_ptr<Side>> sides;
};

TEST_F(ClipboardFromSeveral, ItemsSentAtOnceEachGetANoticeAndTheNewestStays) {
  std::size_t notices = 0;
  // Round 0 sends the newest first, then the older ones one by one, so B drops all but the
  // first by rule; the later rounds send at the same moment, in whatever order B gets them.
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<clip::ClipboardItem> items;
    for (int i = 0; i < kSenders; ++i) {
      const std::string text = "round " + std::to_string(round) + " from " + senders[i]->label;
      // Makes the item without sending it, so all four exist and the newest is known before the
      // first one leaves.
      auto made = clip::originate_text(sides[i]->engine->inner()->lock,
                                       weftline_protocol::secret::SecretString(std::string_view(text)));
      ASSERT_TRUE(made);
      items.push_back(std::move(*made));
    }
    std::size_t newest = 0;
    for (std::size_t i = 1; i < items.size(); ++i) {
      // Newest means the higher hlc, and on a tie the greater sender id: with equal hlc values,
      // "b" beats "a". The tie matters because the senders share one virtual clock.
      if (items[i].hlc > items[newest].hlc ||
          (items[i].hlc == items[newest].hlc && senders[i]->id > senders[newest]->id))
        newest = i;
    }
    const auto dropped_before = b.count<clip::event::Dropped>();
    // The newest leads and the others follow by index; if it is 2, the order is 2, 0, 1, 3.
    std::vector<std::size_t> order{newest};
    for (std::size_t i = 0; i < items.size(); ++i)
      if (i != newest) order.push_back(i);
    std::vector<weftline_async::TaskHandle<std::expected<clip::FanOutReport, clip::ClipboardError>>> sends;
    for (auto i : order) {
      // A clone is sent because the original's id and text are compared at the end of the round.
      sends.push_back(weftline_async::spawn(rt.executor(), sides[i]->engine->send_item(items[i].clone(), std::nullopt, true)));
      // Later rounds go straight on to the next send, so the four run side by side and are joined
      // afterwards.
      if (round > 0) continue;
      auto report = block_on(sends.back().join());
      ASSERT_TRUE(report && *report);
      EXPECT_EQ((*report)->sent, std::vector<std::string>{nb.id});
      ++notices;
      // Waiting for B's notice before the next send fixes the order in which B sees round 0.
      ASSERT_TRUE(EnginePair::eventually(
          [&] { return b.count<clip::event::Received>() + b.count<clip::event::Dropped>() >= notices; }, 20s));
    }
    if (round > 0) {
      for (auto& s : sends) {
        auto report = block_on(s.join());
        ASSERT_TRUE(report && *report);
        EXPECT_EQ((*report)->sent, std::vector<std::string>{nb.id});
      }
      notices += kSenders;
    }
    ASSERT_TRUE(EnginePair::eventually([&] {
      return b.count<clip::event::Received>() + b.count<clip::event::Dropped>() >= notices;
    }, 20s)) << b.count<clip::event::Received>() << " received and " << b.count<clip::event::Dropped>()
             << " dropped of " << notices;
    if (round == 0) {
      // The newest was taken first, so the other three must be dropped. Later rounds may drop
      // anything from none to three, so no number is checked there.
      EXPECT_EQ(b.count<clip::event::Dropped>() - dropped_before, std::size_t{kSenders - 1});
    }
    // The list covers all rounds so far, but notices come in order, so the last Received belongs
    // to this round. Once B has the newest, any item after it is stale, which makes that last one
    // the newest.
    std::optional<clip::event::Received> last;
    for (auto& e : b.notices()) {
      if (auto* r = std::get_if<clip::event::Received>(&e)) last = *r;
      if (auto* d = std::get_if<clip::event::Dropped>(&e)) {
        EXPECT_EQ(d->reason, clip::DropReason::Stale);
      }
    }
    ASSERT_TRUE(last);
    EXPECT_EQ(last->id, items[newest].id);
    EXPECT_TRUE(last->applied);
    EXPECT_EQ(paste(*b.x), items[newest].text.view());
  }
  std::this_thread::sleep_for(300ms);
  // Four rounds of four items make 16 notices; a second notice for any item would arrive during
  // the pause and raise the sum.
  EXPECT_EQ(b.count<clip::event::Received>() + b.count<clip::event::Dropped>(), notices);
}

}  // namespace
