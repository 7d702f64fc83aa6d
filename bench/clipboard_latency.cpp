// Clipboard latency: how long from another application taking CLIPBOARD with a fresh text until
// (a) a bare XCB client that follows XFixes events on the same display holds that text (the
// baseline), (b) our X11 watcher reports it, and (c) with two engines on 127.0.0.1, each on its
// own Xvfb, the bare client on B's display holds the text copied on A's.
//
//   bench_clipboard_latency [rounds=100] [interval_ms=500]
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "clipboard_side.hpp"
#include "weftline_clipboard/clipboard_x11.hpp"
#include "weftline_clipboard/testing/x11_owner.hpp"
#include "weftline_clipboard/testing/xvfb.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using namespace weftline_clipboard;

// A bare client: on every XFixes change it converts UTF8_STRING and reads the property.
class BareFollower {
 public:
  // Sets up a window that is never mapped: it exists to receive the selection events and to hold
  // the property the text arrives in. Only changes of owner after this point are reported, not a
  // text already on the clipboard.
  explicit BareFollower(const std::string& display) {
    conn_ = xcb_connect(display.c_str(), nullptr);
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
    window_ = xcb_generate_id(conn_);
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    prop_ = atom("BENCH_SEL");
    // The server assigns extension event numbers at run time, so XFixes events are recognised
    // relative to this base.
    xfixes_base_ = xcb_get_extension_data(conn_, &xcb_xfixes_id)->first_event;
    // XFixes expects a client to agree on a version before its other requests. The reply itself is
    // not needed and is freed.
    std::free(xcb_xfixes_query_version_reply(conn_, xcb_xfixes_query_version(conn_, 5, 0), nullptr));
    xcb_xfixes_select_selection_input(conn_, window_, clipboard_, XCB_XFIXES_SELECTION_EVENT_MASK_SET_SELECTION_OWNER);
    xcb_flush(conn_);
  }
  ~BareFollower() { xcb_disconnect(conn_); }

  // Waits until the clipboard holds `want`.
  void follow_until(const std::string& want) {
    // Two steps for each copy: a change of owner makes it ask for the text, and the
    // SelectionNotify that follows says the answer has arrived. A text other than the wanted one,
    // such as that of an earlier round, just keeps the loop going.
    for (;;) {
      xcb_generic_event_t* ev = xcb_wait_for_event(conn_);
      // Null means the connection is broken and no further event can come.
      if (!ev) return;
      // The top bit marks events sent by another client. The owner sends SelectionNotify that way,
      // so without the mask it would not be recognised.
      const auto type = ev->response_type & 0x7f;
      if (type == xfixes_base_ + XCB_XFIXES_SELECTION_NOTIFY) {
        xcb_convert_selection(conn_, window_, clipboard_, utf8_, prop_, XCB_CURRENT_TIME);
        // xcb_wait_for_event does not flush; an unsent request would leave the loop waiting for an
        // answer nobody was asked for.
        xcb_flush(conn_);
      } else if (type == XCB_SELECTION_NOTIFY) {
        // Deletes the property once it is read in full. The length is in 32-bit units, so 1 << 20
        // allows 4 MiB.
        auto* r = xcb_get_property_reply(conn_, xcb_get_property(conn_, 1, window_, prop_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20),
                                         nullptr);
        // The value is not null-terminated, hence the explicit length. A refused conversion leaves
        // no property and compares as an empty text.
        const bool done = r && std::string(static_cast<const char*>(xcb_get_property_value(r)),
                                           static_cast<std::size_t>(xcb_get_property_value_length(r))) == want;
        std::free(r);
        if (done) {
          std::free(ev);
          return;
        }
      }
      std::free(ev);
    }
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(conn_, xcb_intern_atom(conn_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                    nullptr);
    const xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  xcb_connection_t* conn_;
  xcb_window_t window_;
  xcb_atom_t clipboard_, utf8_, prop_;
  std::uint8_t xfixes_base_;
};

// Hands the watcher's latest text to the measuring thread. Older texts are overwritten, which is
// enough because measure() copies the next one only after the current one was seen.
class LatestSink final : public ChangeSink {
 public:
  void text(SecretString t) override {
    {
      std::lock_guard lock(m_);
      last_ = std::string(t.view());
    }
    cv_.notify_all();
  }
  void oversize(std::uint64_t) override {}
  void failed() override {}
  void recovered() override {}
  // Returns at once if the text is already there, so a report that comes before the wait is not
  // lost. There is no time limit.
  void wait_for(const std::string& want) {
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return last_ == want; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::string last_;
};

// Takes index q * n rounded down, capped at the last: with 100 rounds p95 is index 95, the 96th
// smallest; with one round each figure is that round. It needs at least one sample.
void print(const char* name, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  const auto at = [&](double q) { return ms[std::min(ms.size() - 1, static_cast<std::size_t>(q * static_cast<double>(ms.size())))]; };
  std::printf("%-28s p50 %7.3f ms  p95 %7.3f ms  max %7.3f ms  (%zu rounds)\n", name, at(0.50), at(0.95), ms.back(),
              ms.size());
}

// Each round starts a thread that waits for a text not yet used in this call, then takes the
// clipboard and joins the thread. The sample thus includes waking and joining that thread, alike
// for all three measures. The pause between rounds is not timed.
template <class Wait>
std::vector<double> measure(testing::TestOwner& owner, int rounds, int interval_ms, Wait wait) {
  std::vector<double> out;
  for (int i = 0; i < rounds; ++i) {
    const std::string text = "probe-" + std::to_string(i);
    std::thread follower([&] { wait(text); });
    std::this_thread::sleep_for(std::chrono::milliseconds(5));  // the follower is waiting
    const auto start = Clock::now();
    owner.own({{"UTF8_STRING", text}});
    follower.join();
    out.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    std::this_thread::sleep_for(std::chrono::milliseconds(interval_ms));
  }
  return out;
}

// An empty result means that some set-up step failed: a display, an attachment or the connection.
std::vector<double> two_engines(int rounds, int interval) {
  auto xa = testing::Xvfb::start();
  auto xb = testing::Xvfb::start();
  if (!xa || !xb) return {};
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 4}};
  auto clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  weftline_test::pair::EnginePair pair{rt, clock};
  weftline_test::pair::ClipboardSide a, b;
  std::vector<double> out;
  if (a.attach(rt, clock, pair.a, xa->display()) && b.attach(rt, clock, pair.b, xb->display())) {
    pair.trust(pair.a, pair.b);
    pair.trust(pair.b, pair.a);
    // An UPDATE touches only rows that exist, so it comes after both sides have been told to trust
    // each other.
    for (auto* node : {&pair.a, &pair.b}) pair.sql(*node, "UPDATE peers SET clip_receive = 1");
    // Waits until B lists the connection too; a copy made before that might not be sent on.
    if (pair.connect(pair.a, pair.b) &&
        weftline_test::pair::EnginePair::eventually([&] { return !b.engine->connected().empty(); })) {
      // The copy is made on A's display and watched on B's, so a sample covers the whole way: A's
      // watcher, both engines and B's taking of the clipboard.
      testing::TestOwner owner(xa->display());
      BareFollower bare(xb->display());
      out = measure(owner, rounds, interval, [&](const std::string& t) { bare.follow_until(t); });
    }
  }
  // Reached also when attaching or connecting failed; if A's attach fails, B's is not even tried,
  // yet both are detached. The sides go first, then the engines, then the runtime they run on.
  a.detach(rt, pair.a);
  b.detach(rt, pair.b);
  pair.stop();
  rt.stop();
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  // At least one round is needed, as print() reads the last sample; atoi turns a word into 0.
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 100;
  const int interval = argc > 2 ? std::atoi(argv[2]) : 500;
  auto server = testing::Xvfb::start();
  if (!server) {
    std::fprintf(stderr, "Xvfb is not installed\n");
    return 1;
  }
  {
    // The first two measures share one display in turn: the scope closes this owner and follower
    // before the watcher is measured.
    testing::TestOwner owner(server->display());
    BareFollower bare(server->display());
    print("bare XCB follower", measure(owner, rounds, interval, [&](const std::string& t) { bare.follow_until(t); }));
  }
  {
    testing::TestOwner owner(server->display());
    auto clip = X11Clipboard::open(server->display());
    auto sink = std::make_shared<LatestSink>();
    clip->start(sink, true);
    print("X11Clipboard watcher", measure(owner, rounds, interval, [&](const std::string& t) { sink->wait_for(t); }));
  }
  auto engines = two_engines(rounds, interval);
  if (engines.empty()) {
    std::fprintf(stderr, "the two engines did not connect\n");
    return 1;
  }
  print("two engines, A to B", std::move(engines));
  return 0;
}
