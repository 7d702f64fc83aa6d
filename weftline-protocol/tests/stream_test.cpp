#include "weftline_protocol/stream.hpp"

#include <gtest/gtest.h>

#include "sample_messages.hpp"

namespace stream_test {

using namespace weftline_protocol::stream;
using namespace sample_messages;

namespace {
const Message kOpen = TransferOpen{id16(1), "f", 1, b32(0), 1, false, {}};
const Message kData = TransferData{0, {}};
const Message kDone = TransferDone{id16(1)};
const Message kCancel = TransferCancel{id16(1), 205, {}};
const Message kPause = TransferPause{id16(1)};
const Message kHello = Hello{1, 0, "n", "s", {}, 0, {1}};
const Message kStreamError = ErrorReport{6, false, {}};
const Message kFatalError = ErrorReport{6, true, {}};
const Message kAccepted = TransferAnswer{id16(1), 0};
const Message kNotAccepted = TransferAnswer{id16(1), std::nullopt};

using R = std::expected<Received, StreamError>;
const R kDeliver = Received::Deliver;
const R kOpened = Received::Opened;
const R kStale = Received::Stale;
R fail(StreamError e) { return std::unexpected(e); }
}  // namespace

TEST(StreamTable, ReceivingOpensClassifiesAndCloses) {
  StreamTable t(0);
  EXPECT_EQ(t.on_receive(2, false, kOpen), kOpened);
  EXPECT_EQ(t.on_receive(2, false, kOpen), fail(StreamError::BadStreamId));
  EXPECT_EQ(t.on_receive(3, false, kOpen), fail(StreamError::BadStreamId));
  EXPECT_EQ(t.on_receive(5, false, kHello), fail(StreamError::WrongStreamClass));
  EXPECT_EQ(t.on_receive(0, false, kData), fail(StreamError::WrongStreamClass));
  EXPECT_EQ(t.on_receive(0, false, kCancel), kDeliver);
  EXPECT_EQ(t.on_receive(0, true, kCancel), fail(StreamError::BadEndFlag));
  EXPECT_EQ(t.on_receive(0, true, kHello), fail(StreamError::BadEndFlag));

  EXPECT_EQ(t.on_receive(4, false, kData), fail(StreamError::BadStreamId));  // above the highest peer id
  EXPECT_EQ(t.on_receive(2, true, kData), fail(StreamError::BadEndFlag));
  EXPECT_EQ(t.on_receive(2, false, kData), kDeliver);
  EXPECT_EQ(t.on_receive(2, false, kCancel), fail(StreamError::BadEndFlag));
  EXPECT_TRUE(t.is_open(2));
  EXPECT_EQ(t.on_receive(2, true, kCancel), kDeliver);
  EXPECT_FALSE(t.is_open(2));
  EXPECT_EQ(t.on_receive(2, false, kData), kStale);
  EXPECT_EQ(t.on_receive(1, false, kData), fail(StreamError::BadStreamId));  // no local stream yet

  // A TransferOpen with the flag still records the stream.
  EXPECT_EQ(t.on_receive(6, true, kOpen), fail(StreamError::BadEndFlag));
  EXPECT_TRUE(t.is_open(6));
  EXPECT_EQ(t.highest_peer_opened(), 6u);
}

TEST(StreamTable, EndFlagRulesOnAnOpenStream) {
  struct Case {
    const Message* m;
    bool peer_stream;  // the stream was opened by the peer
    bool flag;
    R result;
    bool stays_open;
  };
  const Case cases[] = {
      {&kStreamError, true, true, kDeliver, false},
      {&kStreamError, true, false, fail(StreamError::BadEndFlag), true},
      {&kFatalError, true, true, fail(StreamError::BadEndFlag), true},
      {&kFatalError, true, false, kDeliver, true},
      {&kNotAccepted, false, true, kDeliver, false},
      {&kAccepted, false, true, fail(StreamError::BadEndFlag), true},
      {&kAccepted, false, false, kDeliver, true},
      {&kDone, true, true, fail(StreamError::BadEndFlag), true},  // the opener's done carries no flag
      {&kDone, true, false, kDeliver, true},
      {&kDone, false, true, kDeliver, false},
      {&kDone, false, false, fail(StreamError::BadEndFlag), true},
      {&kPause, false, true, kDeliver, false},
      {&kPause, true, false, fail(StreamError::BadEndFlag), true},
  };
  for (const auto& c : cases) {
    StreamTable t(1);  // the peer opens odd ids; this side opens even ones
    std::uint32_t id;
    if (c.peer_stream) {
      id = 3;
      ASSERT_EQ(t.on_receive(id, false, kOpen), kOpened);
    } else {
      id = *t.open_local();
      ASSERT_EQ(id, 2u);
    }
    EXPECT_EQ(t.on_receive(id, c.flag, *c.m), c.result) << int(c.m->frame_type()) << " flag " << c.flag;
    EXPECT_EQ(t.is_open(id), c.stays_open) << int(c.m->frame_type());
  }
}

TEST(StreamTable, Sending) {
  StreamTable t(0);
  EXPECT_EQ(t.on_send(1, false, kData), std::unexpected(StreamError::StreamNotOpened));
  ASSERT_EQ(t.open_local(), 1u);
  EXPECT_TRUE(t.on_send(1, false, kOpen));
  EXPECT_EQ(t.on_send(1, true, kOpen), std::unexpected(StreamError::BadEndFlag));
  EXPECT_TRUE(t.on_send(1, false, kData));
  EXPECT_EQ(t.on_send(1, true, kData), std::unexpected(StreamError::BadEndFlag));
  EXPECT_EQ(t.on_send(1, true, kDone), std::unexpected(StreamError::BadEndFlag));  // this side opened it
  EXPECT_TRUE(t.on_send(1, false, kDone));
  EXPECT_TRUE(t.on_send(1, true, kCancel));
  EXPECT_EQ(t.on_send(1, false, kData), std::unexpected(StreamError::StreamClosed));
  EXPECT_EQ(t.on_send(3, false, kData), std::unexpected(StreamError::StreamNotOpened));
  EXPECT_EQ(t.on_send(0, false, kData), std::unexpected(StreamError::WrongStreamClass));
  EXPECT_EQ(t.on_send(0, true, kPause), std::unexpected(StreamError::BadEndFlag));
  EXPECT_TRUE(t.on_send(0, false, kPause));

  // On a stream the peer opened, this side closes with a flagged done and may not reopen it.
  ASSERT_EQ(t.on_receive(2, false, kOpen), kOpened);
  EXPECT_EQ(t.on_send(2, false, kOpen), std::unexpected(StreamError::BadStreamId));
  EXPECT_EQ(t.on_send(2, false, kDone), std::unexpected(StreamError::BadEndFlag));
  EXPECT_TRUE(t.on_send(2, true, kDone));
  EXPECT_FALSE(t.is_open(2));
  EXPECT_EQ(t.on_send(4, false, kData), std::unexpected(StreamError::StreamNotOpened));
}

TEST(StreamTable, LocalIdsHaveTheOtherParity) {
  StreamTable even(1);
  EXPECT_EQ(even.open_local(), 2u);
  EXPECT_EQ(even.open_local(), 4u);
  StreamTable odd(0);
  EXPECT_EQ(odd.open_local(), 1u);
  EXPECT_EQ(odd.open_local(), 3u);
}

}  // namespace stream_test
