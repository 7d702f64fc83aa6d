// The notification texts and the notifier in front of a recording notification port.
#include <gtest/gtest.h>

#include <latch>
#include <stdexcept>
#include <mutex>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "quillmar_desktop/notify.hpp"
#include "weftline_log/log.hpp"
#include "weftline_protocol/utf8.hpp"

namespace {

namespace qd = quillmar_desktop;
namespace notify = qd::notify;
using app_test::offer_of;
using app_test::RecordingShell;
using notify::Kind;
using notify::Notice;

// Shows nothing; records what it was given. With `hold`, every show waits until `release`.
class RecordingPort final : public notify::NotificationPort {
 public:
  // With the defaults the port takes plain bodies and reports success at once. Each flag changes
  // one of these behaviours.
  explicit RecordingPort(bool markup = false, bool fail = false, bool hold = false)
      : markup_(markup), fail_(fail), hold_(hold) {}

  bool body_markup() override { return markup_; }
  bool show(const Notice& notice) override {
    bool first = false;
    {
      // The notice is recorded before the wait below, so a show that hangs is already visible in
      // shown(). The lock ends with this block, since holding it through the wait would block the
      // test thread in shown().
      std::lock_guard lock(mutex_);
      shown_.push_back(notice);
      first = shown_.size() == 1;
    }
    if (hold_) {
      // Only the first show counts down. The latch starts at 1, and taking it below zero is
      // undefined behaviour.
      if (first) entered_.count_down();
      released_.wait();
    }
    return !fail_;
  }

  void wait_first_show() { entered_.wait(); }
  // To be called once, for the same reason as the other latch. It stays open afterwards, so later
  // shows pass without waiting.
  void release() { released_.count_down(); }
  // Returns a copy made under the lock, because the notifier's thread may still be adding to the
  // list.
  std::vector<Notice> shown() const {
    std::lock_guard lock(mutex_);
    return shown_;
  }

 private:
  const bool markup_, fail_, hold_;
  std::latch entered_{1};
  std::latch released_{1};
  mutable std::mutex mutex_;
  std::vector<Notice> shown_;
};

// Works on whole strings, since the counting constructor of std::string repeats only a single byte
// and would not do for multi-byte characters.
std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

TEST(NotifyText, CleanTextDropsHiddenCharactersAndCutsAtEightyCharacters) {
  const std::string x80(80, 'x');
  struct Case {
    std::string in, out;
  };
  // Hidden characters vanish before the count of 80 is made: 80 kept ones followed by a zero-width
  // space and a newline come out uncut, while 90 visible ones between hidden ones are cut to 80.
  // The literal in the last case is split because a hex escape would otherwise swallow the
  // following b.
  const std::vector<Case> cases{
      {"ev\u202Eil.txt", "evil.txt"},
      {"a\tb\nc\r\x1f\x7f", "abc"},
      {"\u200B\u200B", ""},
      {"  spaced  ", "  spaced  "},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      // Every dropped range at its edges, between kept neighbours.
      {"\u0080\u009f\u00ad\u061c\u180e\ufeff", ""},
      {"\u200b\u200f\u2028\u202e\u2060\u206f\ufff9\ufffb", ""},
      {"\ue000\uf8ff\U000F0000\U0010FFFF", ""},
      {"\u00a0\u00ae\u2010\u2027\u202f\u205f\u2070\ufffc\uf900\U000EFFFF",
       "\u00a0\u00ae\u2010\u2027\u202f\u205f\u2070\ufffc\uf900\U000EFFFF"},
      {x80, x80},
      {x80 + "y", x80 + "…"},
      {x80 + "\u200b\n", x80},  // only a keepable character earns the "…"
      {repeat("\u00e9", 81), repeat("\u00e9", 80) + "…"},  // characters, not bytes
      {repeat("\u200bz", 90), std::string(80, 'z') + "…"},
      {"a\xff" "b", "a\uFFFD" "b"},
  };
  for (const auto& c : cases) EXPECT_EQ(notify::clean_text(c.in), c.out) << c.in;
  // Broken sequences come out as valid UTF-8 all the same.
  for (const std::string bad : {"\xed\xa0\x80", "\xc0\xaf", "\xe2\x82", "\xf4\x90\x80\x80", "\xf0\x9f\x98"}) {
    // The inputs are an encoded surrogate, an overlong form, a cut three-byte sequence, a value
    // above U+10FFFF and a cut four-byte sequence. Only the start is compared, which leaves open
    // how many replacement characters each one gives.
    const auto out = notify::clean_text("n" + bad);
    EXPECT_TRUE(weftline_protocol::utf8::valid(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())) << out;
    EXPECT_TRUE(out.starts_with("n\uFFFD")) << out;
  }
}

TEST(NotifyText, SizesInBinaryUnits) {
  // The unit is chosen before rounding: 1048575 is one byte short of a MiB, so it stays in KiB and
  // rounds up to 1024. In the same way 1600 / 1024 is 1.56 and gives 2 KiB. PiB is the last unit,
  // so 2^60 bytes become 1024.0 PiB.
  const std::vector<std::pair<std::uint64_t, std::string>> cases{
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1 KiB"},
      {1600, "2 KiB"},
      {1048575, "1024 KiB"},
      {1ull << 20, "1.0 MiB"},
      {(10ull << 20) - 1, "10.0 MiB"},  // below 10 MiB keeps its decimal, rounded up or not
      {10ull << 20, "10 MiB"},
      {(1ull << 30) - (1ull << 20), "1023 MiB"},
      {1ull << 30, "1.0 GiB"},
      {3ull << 29, "1.5 GiB"},
      {1ull << 40, "1.0 TiB"},
      {1ull << 50, "1.0 PiB"},
      {1ull << 60, "1024.0 PiB"},
      {~0ull, "16384.0 PiB"},
  };
  for (const auto& [n, text] : cases) EXPECT_EQ(notify::format_size(n), text) << n;

  // Clipboard sizes spell out the bytes, with a singular for exactly 1, and change to KiB from
  // 1024 on.
  const std::vector<std::pair<std::uint32_t, std::string>> clip{
      {0, "0 bytes"}, {1, "1 byte"}, {2, "2 bytes"}, {1023, "1023 bytes"}, {1024, "1 KiB"}, {2048, "2 KiB"}};
  for (const auto& [n, text] : clip) EXPECT_EQ(notify::clipboard_size_text(n), text) << n;
}

TEST(Notifications, ComposesEachKindInOrder) {
  auto port = std::make_shared<RecordingPort>();
  auto shell = std::make_shared<RecordingShell>();
  {
    // Showing happens on the notifier's own thread. Its destructor lets the queue drain, so the
    // list is complete and in order once this block is left.
    notify::Notifications n(port, shell);
    n.offer(offer_of("a.txt", 1024), std::string("Desk"));
    n.offer(offer_of("b\u202E.txt", 5), std::nullopt);
    // Only a missing name becomes "A device". A name that cleans to nothing counts as given, so
    // the body starts with the space after it.
    n.offer(offer_of("c.txt", 2048), std::string("\u200B\u200B"));
    n.clipboard(std::nullopt, 1);
    n.clipboard(std::string("Desk\nTop"), 2048);
    // A tray answer is a title alone, with no body.
    n.tray_answer("Clipboard sent to Desk");
  }
  const std::vector<Notice> want{
      {"Incoming file", "Desk wants to send a.txt (1 KiB).", Kind::Offer},
      {"Incoming file", "A device wants to send b.txt (5 B).", Kind::Offer},
      {"Incoming file", " wants to send c.txt (2 KiB).", Kind::Offer},
      {"Clipboard updated", "1 byte", Kind::Clipboard},
      {"Clipboard updated", "From DeskTop \u00b7 2 KiB", Kind::Clipboard},
      {"Clipboard sent to Desk", std::nullopt, Kind::TrayAnswer},
  };
  EXPECT_EQ(port->shown(), want);
}

TEST(Notifications, FocusedWindowSuppressesOnlyTheOffer) {
  auto port = std::make_shared<RecordingPort>();
  auto shell = std::make_shared<RecordingShell>();
  {
    notify::Notifications n(port, shell);
    // The focus has to be read during the offer call itself. It changes again a few lines on,
    // perhaps before the notifier's thread gets to work.
    shell->set_focused(true);
    n.offer(offer_of("seen.txt", 1), std::string("Desk"));
    n.clipboard(std::string("Desk"), 3);
    n.tray_answer("answer");
    shell->set_focused(false);
    n.offer(offer_of("hidden.txt", 1), std::string("Desk"));
  }
  const auto shown = port->shown();
  ASSERT_EQ(shown.size(), 3u);
  EXPECT_EQ(shown[0].kind, Kind::Clipboard);
  EXPECT_EQ(shown[1].kind, Kind::TrayAnswer);
  EXPECT_EQ(shown[2].body, "Desk wants to send hidden.txt (1 B).");
}

TEST(Notifications, BodiesEscapedOnlyForAServerThatReadsMarkup) {
  for (const bool markup : {false, true}) {
    auto port = std::make_shared<RecordingPort>(markup);
    {
      notify::Notifications n(port, std::make_shared<RecordingShell>());
      // Name and file name together hold all five characters that are escaped: the two angle
      // brackets, the ampersand and both quotes.
      n.offer(offer_of("x>y'.txt", 1), std::string("<b>&\""));
      n.clipboard(std::string("<a href=\"u\">"), 2);
      n.tray_answer("<i>&");
    }
    const auto shown = port->shown();
    ASSERT_EQ(shown.size(), 3u);
    if (markup) {
      EXPECT_EQ(shown[0].body, "&lt;b&gt;&amp;&quot; wants to send x&gt;y&#39;.txt (1 B).");
      EXPECT_EQ(shown[1].body, "From &lt;a href=&quot;u&quot;&gt; \u00b7 2 bytes");
    } else {
      EXPECT_EQ(shown[0].body, "<b>&\" wants to send x>y'.txt (1 B).");
      EXPECT_EQ(shown[1].body, "From <a href=\"u\"> \u00b7 2 bytes");
    }
    EXPECT_EQ(shown[2].title, "<i>&");  // a title is plain text to every server
  }
}

TEST(Notifications, AFailedShowWarnsWithTheMessageOfItsKind) {
  weftline_log::CaptureSink logs;
  {
    // A successful show logs nothing, so each record further down stems from a failure.
    notify::Notifications ok(std::make_shared<RecordingPort>(), std::make_shared<RecordingShell>());
    ok.offer(offer_of("a", 1), std::nullopt);
  }
  EXPECT_TRUE(logs.records().empty());

  auto port = std::make_shared<RecordingPort>(false, /*fail=*/true);
  {
    notify::Notifications n(port, std::make_shared<RecordingShell>());
    n.offer(offer_of("a", 1), std::nullopt);
    n.clipboard(std::nullopt, 1);
    n.tray_answer("t");
  }
  std::vector<std::string> messages;
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.level, weftline_log::Level::warn);
    EXPECT_EQ(r.target, "quillmar_desktop::notify");
    // Fixed messages without fields keep file and device names out of the log.
    EXPECT_TRUE(r.fields.empty()) << r.line;
    messages.push_back(r.message);
  }
  EXPECT_EQ(messages, (std::vector<std::string>{"the notification of an offer could not be shown",
                                                "the clipboard notification could not be shown",
                                                "the notification of a tray answer could not be shown"}));
}

TEST(Notifications, AThrowingPortCountsAsAFailure) {
  struct Throwing final : notify::NotificationPort {
    // Only notices with a body ask this question, so the clipboard notice fails here and the tray
    // answer goes straight to show.
    bool body_markup() override { throw std::runtime_error("bus gone"); }
    bool show(const Notice&) override { return true; }
  };
  weftline_log::CaptureSink logs;
  {
    notify::Notifications n(std::make_shared<Throwing>(), std::make_shared<RecordingShell>());
    n.clipboard(std::nullopt, 1);
    // Sent second on purpose: the thread has to outlive the exception to handle it.
    n.tray_answer("no body, so no markup question");
  }
  EXPECT_EQ(logs.find("the clipboard notification could not be shown").size(), 1u);
  EXPECT_TRUE(logs.find("the notification of a tray answer could not be shown").empty());
}

TEST(Notifications, AHungPortFillsTheQueueAndTheRestIsDroppedWithOneWarning) {
  weftline_log::CaptureSink logs;
  auto port = std::make_shared<RecordingPort>(false, false, /*hold=*/true);
  {
    notify::Notifications n(port, std::make_shared<RecordingShell>());
    n.tray_answer("0");
    // Once the first notice is in the port it has left the queue, so all 32 places are free and
    // the counts below are exact.
    port->wait_first_show();  // the notifier thread is now stuck in the service call
    // 1 to 32 fill the queue and 33 to 40 are dropped, eight drops that share one warning.
    for (int i = 1; i <= 40; ++i) n.tray_answer(std::to_string(i));
    const auto drops = logs.find("a notification was dropped: too many are waiting to be shown");
    ASSERT_EQ(drops.size(), 1u);
    EXPECT_EQ(drops[0].target, "quillmar_desktop::notify");
    EXPECT_EQ(drops[0].field("capacity"), "32");
    EXPECT_EQ(port->shown().size(), 1u);
    // Must come before the block ends, because the notifier's destructor waits for the show that
    // is held up here.
    port->release();
  }
  // The one in flight and the 32 queued, in order; the other 8 are gone.
  const auto shown = port->shown();
  ASSERT_EQ(shown.size(), 33u);
  // Each title equals its index, so the oldest were kept and the newest were turned away.
  for (std::size_t i = 0; i < shown.size(); ++i) EXPECT_EQ(shown[i].title, std::to_string(i));
}

TEST(Notifications, MakeServicesShowsThroughThePortItIsGiven) {
  auto port = std::make_shared<RecordingPort>();
  auto shell = std::make_shared<RecordingShell>();
  auto services = qd::make_services(shell, std::nullopt, nullptr, qd::ServicePorts{nullptr, port});
  // The title alone is enough to prove that the notice came through the given port.
  services.notifier->tray_answer("wired");
  services.notifier.reset();  // the last owner: what is queued is shown before it goes
  ASSERT_EQ(port->shown().size(), 1u);
  EXPECT_EQ(port->shown()[0].title, "wired");

  // Without a port the notifier takes everything and shows nothing.
  auto none = qd::make_services(shell, std::nullopt);
  // There is no port to inspect here; the test asks only that both calls and the teardown
  // complete.
  none.notifier->offer(offer_of("a", 1), std::nullopt);
  none.notifier->tray_answer("nowhere");
}

}  // namespace
