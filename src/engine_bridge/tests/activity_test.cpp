/*
 * Checks which events record_clipboard_activity() turns into log entries, how those entries are
 * numbered and trimmed, and how they read as JSON. The limit and the current time are passed in as
 * plain numbers, so the expected values don't depend on a clock.
 */
#include <gtest/gtest.h>

#include "bridge_fixtures.hpp"
#include "quillmar_desktop/engine_bridge/activity.hpp"

namespace {

using namespace bridge_test;
namespace ev = ipc::events;

// Each letter becomes a full peer id through peer_id(); two empty lists give an event that
// concerns nobody.
ipc::IpcEvent sent(std::vector<char> to, std::vector<char> not_to, std::uint32_t len = 5) {
  ev::ClipboardSent e;
  e.length = len;
  for (char c : to) e.sent_to.push_back(ipc::PeerId{peer_id(c)});
  for (char c : not_to) e.not_sent_to.push_back(ipc::PeerId{peer_id(c)});
  return ipc::IpcEvent{e};
}

TEST(ActivityLog, KeepsTheLastTwentyWithConsecutiveNumbers) {
  model::ClipboardActivityLog log;
  // The 25 entries are numbered 0 to 24 and the log holds 20, so 0 to 4 drop out and the front is
  // 5.
  for (int i = 0; i < 25; ++i) ASSERT_TRUE(model::record_clipboard_activity(log, sent({'a'}, {}), 0, 1000));
  ASSERT_EQ(log.entries.size(), 20u);
  EXPECT_EQ(log.entries.front().seq, 5u);
  EXPECT_EQ(log.entries.back().seq, 24u);

  // Nobody reached, nobody refused: nothing, and the numbering does not move.
  EXPECT_FALSE(model::record_clipboard_activity(log, sent({}, {}), 0, 1000));
  // Clearing removes the entries but not the count, so the next number is 25 and not 0.
  log.clear();
  auto next = model::record_clipboard_activity(log, sent({'a'}, {}), 0, 1000);
  ASSERT_TRUE(next);
  EXPECT_EQ(next->seq, 25u);
  EXPECT_EQ(log.entries.size(), 1u);
}

TEST(ActivityLog, EntriesOfEachKindMatchTheirJson) {
  model::ClipboardActivityLog log;
  ev::ClipboardReceived r;
  r.from = ipc::PeerId{peer_id('a')};
  r.length = 12;
  r.applied = true;
  auto received = model::record_clipboard_activity(log, ipc::IpcEvent{r}, 4096, 777);
  ASSERT_TRUE(received);
  // The event has no receive time, so the entry takes the passed 777. The limit of 4096 is not
  // recorded for a received item and stays null.
  EXPECT_EQ(text_of(model::to_json(*received)),
            R"({"seq":0,"kind":"received","at":777,"peers":[")" + peer_id('a') +
                R"("],"len":12,"eventId":null,"applied":true,"limit":null})");

  r.received_at = 555;
  r.item_id = transfer_id(0x0f);
  received = model::record_clipboard_activity(log, ipc::IpcEvent{r}, 4096, 777);
  // The event's own receive time wins over the passed 777.
  EXPECT_EQ(received->at, 555u);
  EXPECT_EQ(received->event_id, "0f111111111111111111111111111111");

  // The peers it went to win over those it did not.
  auto to_some = model::record_clipboard_activity(log, sent({'b'}, {'c'}, 9), 4096, 800);
  // The two received entries took 0 and 1, so this one is 2.
  EXPECT_EQ(text_of(model::to_json(*to_some)),
            R"({"seq":2,"kind":"sent","at":800,"peers":[")" + peer_id('b') +
                R"("],"len":9,"eventId":null,"applied":false,"limit":null})");

  // Without settings the loop passes a limit of 0.
  auto not_sent = model::record_clipboard_activity(log, sent({}, {'c', 'd'}, 9), 0, 900);
  EXPECT_EQ(not_sent->kind, model::ActivityKind::NotSent);
  EXPECT_EQ(not_sent->peers, (std::vector<std::string>{peer_id('c'), peer_id('d')}));
  // A limit of 0 is kept as a value; an absent one would fail this comparison.
  EXPECT_EQ(not_sent->limit, 0u);

  // An event that has nothing to do with the clipboard gives no entry.
  EXPECT_FALSE(model::record_clipboard_activity(log, ipc::IpcEvent{ev::ConditionChanged{}}, 0, 1));
}

}  // namespace
