#include "weftline_protocol/frame.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "alloc_watch.hpp"
#include "sample_messages.hpp"
#include "test_bytes.hpp"

namespace frame_test {

using namespace weftline_protocol::frame;
using namespace sample_messages;
using test_bytes::from_hex;
using weftline_protocol::error::CborError;
namespace cbor = weftline_protocol::cbor;

namespace {

constexpr std::uint64_t kMax = 1 << 20;

std::vector<std::uint8_t> encoded(Frame f) {
  auto bytes = f.encode();
  EXPECT_TRUE(bytes) << bytes.error().message();
  return bytes.value_or(std::vector<std::uint8_t>{});
}

std::vector<std::uint8_t> header(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, std::uint32_t len) {
  return {type,
          flags,
          std::uint8_t(stream >> 24),
          std::uint8_t(stream >> 16),
          std::uint8_t(stream >> 8),
          std::uint8_t(stream),
          std::uint8_t(len >> 24),
          std::uint8_t(len >> 16),
          std::uint8_t(len >> 8),
          std::uint8_t(len)};
}

std::vector<std::uint8_t> concat(std::vector<std::uint8_t> a, const std::vector<std::uint8_t>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The frames of every sample kind with varied stream ids and flags, and a few large data chunks.
std::vector<Frame> sample_frames() {
  std::vector<Frame> frames;
  std::uint32_t stream = 0;
  for (auto& m : one_of_each_kind()) frames.push_back(Frame{std::move(m), stream++ * 7, stream % 3 == 0});
  for (std::size_t len : {0u, 1u, 23u, 24u, 300u, 70000u}) {
    std::vector<std::uint8_t> chunk(len);
    for (std::size_t i = 0; i < len; ++i) chunk[i] = static_cast<std::uint8_t>(i * 31 + len);
    frames.push_back(Frame{TransferData{len * 1000, std::move(chunk)}, 5, len == 300});
  }
  return frames;
}

void expect_same(const Frame& got, const Frame& want, std::size_t i) {
  EXPECT_TRUE(got.message == want.message) << "frame " << i;
  EXPECT_EQ(got.stream_id, want.stream_id) << "frame " << i;
  EXPECT_EQ(got.end_of_stream, want.end_of_stream) << "frame " << i;
}

// Feeds `stream` cut at the given sizes, collecting frames as they come.
std::vector<Frame> feed(FrameDecoder& d, std::span<const std::uint8_t> stream, auto next_cut) {
  std::vector<Frame> out;
  while (!stream.empty()) {
    std::size_t n = std::min<std::size_t>(next_cut(), stream.size());
    d.push(stream.first(n));
    stream = stream.subspan(n);
    for (;;) {
      auto f = d.next_frame();
      EXPECT_TRUE(f) << f.error().message();
      if (!f || !*f) break;
      out.push_back(std::move(**f));
    }
  }
  return out;
}

}  // namespace

TEST(Frame, EveryKindRoundTripsThroughTheDecoderWholeByteByByteAndInRandomCuts) {
  auto frames = sample_frames();
  std::vector<std::uint8_t> stream;
  for (const auto& f : frames) {
    auto bytes = encoded(Frame{f.message.clone(), f.stream_id, f.end_of_stream});
    auto single = Frame::try_decode(bytes, kMax);
    ASSERT_TRUE(single && *single);
    EXPECT_EQ((*single)->used, bytes.size());
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
  std::mt19937 rng(7);
  const std::function<std::size_t()> cutters[] = {
      [&] { return stream.size(); },
      [] { return std::size_t{1}; },
      [&] { return std::uniform_int_distribution<std::size_t>(1, 40)(rng); },
      [&] { return std::uniform_int_distribution<std::size_t>(1, 9000)(rng); },
  };
  for (const auto& cut : cutters) {
    FrameDecoder d(kMax);
    auto got = feed(d, stream, cut);
    ASSERT_EQ(got.size(), frames.size());
    for (std::size_t i = 0; i < got.size(); ++i) expect_same(got[i], frames[i], i);
    EXPECT_EQ(d.buffered(), 0u);
  }
}

TEST(Frame, DecoderNeedsTheWholeFrame) {
  auto frame = concat(header(4, 0, 0, 5), from_hex("a1011901ff"));
  FrameDecoder d(kMax);
  d.push(std::span(frame).first(9));
  EXPECT_EQ(*d.next_frame(), std::nullopt);
  d.push(std::span(frame).subspan(9, 5));
  EXPECT_EQ(*d.next_frame(), std::nullopt);
  EXPECT_EQ(*Frame::try_decode(std::span(frame).first(14), kMax), std::nullopt);
  auto whole = Frame::try_decode(frame, kMax);
  ASSERT_TRUE(whole && *whole);
  EXPECT_EQ((*whole)->used, 15u);
  d.push(std::span(frame).subspan(14));
  auto f = d.next_frame();
  ASSERT_TRUE(f && *f);
  EXPECT_EQ((*f)->message.get<KeepAlive>()->counter, 511u);
}

TEST(Frame, HeaderAndPayloadErrors) {
  struct Case {
    std::vector<std::uint8_t> bytes;
    FrameError error;
  };
  const Case cases[] = {
      {header(99, 2, 0, 0xffffffff), FrameError::invalid_flags()},
      {header(99, 0, 0, 100), FrameError::payload_too_large(100, 64)},
      {header(35, 0, 0, 0), DecodeError::unknown_message_type(35)},
      {concat(header(4, 0, 0, 2), {0xa0, 0x00}), DecodeError::cbor(CborError::TrailingBytes)},
      {concat(header(4, 0, 0, 1), {0xa0}), DecodeError::missing_field(1)},
      {concat(header(4, 0, 0, 1), {0x80}), DecodeError::not_a_map()},
      {concat(header(4, 0, 0, 1), {0x20}), DecodeError::cbor(CborError::NegativeInteger)},
      {concat(header(4, 0, 0, 6), {0x81, 0x81, 0x81, 0x81, 0x81, 0xf6}), DecodeError::cbor(CborError::TooDeep)},
      // A data chunk whose offset is not in shortest form is refused like any other payload.
      {concat(header(34, 0, 1, 7), {0xa2, 0x01, 0x18, 0x05, 0x02, 0x41, 0x00}),
       DecodeError::cbor(CborError::NotShortest)},
  };
  for (const auto& c : cases) {
    FrameDecoder d(64);
    for (std::uint8_t b : c.bytes) d.push(std::span(&b, 1));
    for (int again = 0; again < 2; ++again) {  // the buffer is unchanged: the error stays
      auto got = d.next_frame();
      ASSERT_FALSE(got) << c.error.message();
      EXPECT_EQ(got.error(), c.error) << got.error().message();
    }
  }
  EXPECT_EQ(FrameError(DecodeError::unknown_message_type(35)).message(), "unknown message type 0x23");
}

TEST(Frame, TwoFramesInOnePushComeOutInOrder) {
  auto a = encoded(Frame{KeepAlive{1}, 0, false});
  auto b = encoded(Frame{TransferData{9, {1, 2, 3}}, 3, false});
  auto c = encoded(Frame{KeepAliveAnswer{2}, 0, false});
  FrameDecoder d(kMax);
  d.push(concat(concat(a, b), c));
  EXPECT_EQ((*d.next_frame())->message.get<KeepAlive>()->counter, 1u);
  EXPECT_EQ((*d.next_frame())->message.get<TransferData>()->data, (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_EQ((*d.next_frame())->message.get<KeepAliveAnswer>()->counter, 2u);
  EXPECT_EQ(*d.next_frame(), std::nullopt);
}

TEST(Frame, DataFastPathEqualsTheGeneralEncoding) {
  for (std::uint64_t offset : {0ull, 23ull, 24ull, 255ull, 256ull, 65535ull, 65536ull, 1ull << 32, ~0ull}) {
    for (std::size_t len : {0u, 23u, 24u, 255u, 256u, 65535u, 65536u}) {
      Frame f{TransferData{offset, std::vector<std::uint8_t>(len, 0x6b)}, 9, false};
      auto fast = encoded(Frame{f.message.clone(), 9, false});
      auto payload = cbor::encode(f.message.to_value());
      auto general = concat(header(34, 0, 9, static_cast<std::uint32_t>(payload.size())), payload);
      ASSERT_EQ(fast, general) << offset << " " << len;
      // In parts, the chunk's own storage becomes the body behind the same head.
      const auto* storage = f.message.get<TransferData>()->data.data();
      auto parts = std::move(f).encode_parts();
      ASSERT_TRUE(parts);
      EXPECT_EQ(concat(parts->head, parts->body), general) << offset << " " << len;
      if (len > 0) {
        EXPECT_EQ(parts->body.data(), storage) << "the chunk was copied";
      }
    }
  }
}

TEST(Frame, PartsOfOtherFramesAreTheWholeFrame) {
  auto parts = Frame{KeepAlive{5}, 0, true}.encode_parts();
  ASSERT_TRUE(parts);
  EXPECT_EQ(parts->head, encoded(Frame{KeepAlive{5}, 0, true}));
  EXPECT_TRUE(parts->body.empty());
  auto end = Frame{TransferData{0, std::vector<std::uint8_t>(3, 1)}, 7, true}.encode_parts();
  ASSERT_TRUE(end);
  EXPECT_EQ(concat(end->head, end->body), encoded(Frame{TransferData{0, std::vector<std::uint8_t>(3, 1)}, 7, true}));
  Frame bad{Hello{1, 0, "", "s", {}, 0, {1}}, 0, false};
  EXPECT_EQ(std::move(bad).encode_parts().error(), FrameError(DecodeError::length_violation(3)));
}

TEST(Frame, DataChunkIsCopiedOnceFromTheStream) {
  constexpr std::size_t kChunk = 1 << 20;
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::uint8_t>(i ^ (i >> 8));
  auto frame = encoded(Frame{TransferData{77, chunk}, 3, false});
  auto before_it = encoded(Frame{KeepAlive{5}, 0, false});
  for (std::size_t piece : {std::size_t{16384}, std::size_t{1} << 22}) {
    auto bytes = concat(before_it, frame);
    FrameDecoder d(2 * kChunk);
    const std::size_t before = alloc_watch::allocated_bytes();
    for (std::size_t at = 0; at < bytes.size(); at += piece) {
      d.push(std::span(bytes).subspan(at, std::min(piece, bytes.size() - at)));
    }
    EXPECT_EQ((*d.next_frame())->message.get<KeepAlive>()->counter, 5u);
    auto f = d.next_frame();
    const std::size_t allocated = alloc_watch::allocated_bytes() - before;
    ASSERT_TRUE(f && *f);
    EXPECT_EQ((*f)->message.get<TransferData>()->data, chunk);
    EXPECT_EQ((*f)->message.get<TransferData>()->offset, 77u);
    // One buffer for the chunk and a few bytes of header, not a second copy of the frame.
    EXPECT_LT(allocated, kChunk + 4096) << piece;
  }
}

// The chunks a cutter reports are exactly those of the data frames the decoder receives
// straight into a buffer (large enough, in the encoder's form) and no larger than its limit,
// however the stream is cut; after a header it cannot follow it reports none.
TEST(Frame, ChunkCutterFindsEachChunkWhereItsFrameHeadEnds) {
  constexpr std::size_t kLimit = 1 << 20;
  auto frames = sample_frames();
  for (std::size_t len : {std::size_t{5000}, std::size_t{100}, kLimit + 1, std::size_t{4096}, kLimit}) {
    frames.push_back(Frame{TransferData{std::uint64_t{1} << 40, std::vector<std::uint8_t>(len, 9)}, 11, false});
  }
  std::vector<std::uint8_t> stream;
  std::vector<std::pair<std::size_t, std::size_t>> want;  // where each chunk starts, its length
  for (const auto& f : frames) {
    auto parts = Frame{f.message.clone(), f.stream_id, f.end_of_stream}.encode_parts();
    ASSERT_TRUE(parts);
    stream.insert(stream.end(), parts->head.begin(), parts->head.end());
    const std::size_t body = parts->body.size();
    if (body >= 4096 && body <= kLimit) want.emplace_back(stream.size(), body);
    stream.insert(stream.end(), parts->body.begin(), parts->body.end());
  }
  ASSERT_EQ(want.size(), 4u);  // 70000, 5000, 4096 and the limit itself
  std::mt19937 rng(3);
  const std::function<std::size_t()> cutters[] = {
      [&] { return stream.size(); },
      [] { return std::size_t{1}; },
      [&] { return std::uniform_int_distribution<std::size_t>(1, 70000)(rng); },
  };
  for (const auto& cut : cutters) {
    ChunkCutter c(kLimit);
    std::vector<std::pair<std::size_t, std::size_t>> got;
    for (std::size_t at = 0; at < stream.size();) {
      auto piece = std::span(stream).subspan(at, std::min(cut(), stream.size() - at));
      while (!piece.empty()) {
        const bool between = c.chunk_left() == 0;
        const std::size_t n = between ? c.feed(piece) : std::min(c.chunk_left(), piece.size());
        if (!between) c.take_chunk(n);
        piece = piece.subspan(n);
        at += n;
        if (between && c.chunk_left() > 0) got.emplace_back(at, c.chunk_len());
      }
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(c.chunk_left(), 0u);
  }

  ChunkCutter lost(kLimit);
  auto bad = concat(header(weftline_protocol::message::kTransferDataType, 2, 1, 0), stream);
  EXPECT_EQ(lost.feed(bad), bad.size());
  EXPECT_EQ(lost.chunk_left(), 0u);
}

// A chunk handed over in a buffer of its own right after its frame's head becomes the frame's
// chunk as it is; any other buffer is taken as push would take its bytes.
TEST(Frame, AChunkInABufferOfItsOwnBecomesTheFramesChunk) {
  std::vector<std::uint8_t> chunk(70000);
  for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<std::uint8_t>(i * 7);
  const Frame want{TransferData{1234, chunk}, 9, true};
  auto parts = Frame{want.message.clone(), want.stream_id, want.end_of_stream}.encode_parts();
  ASSERT_TRUE(parts);
  const auto keep_alive = encoded(Frame{KeepAlive{5}, 0, false});
  const std::span<const std::uint8_t> head = parts->head, body = parts->body;
  auto own = [](std::span<const std::uint8_t> b, std::size_t room = 0) {
    std::vector<std::uint8_t> v;
    v.reserve(std::max(room, b.size()));
    v.assign(b.begin(), b.end());
    return v;
  };
  struct Case {
    const char* name;
    std::function<void(FrameDecoder&, const std::uint8_t*&)> feed;
    bool adopted;
  };
  const Case cases[] = {
      {"head, then the chunk",
       [&](FrameDecoder& d, auto& p) {
         d.push(head);
         auto v = own(body);
         p = v.data();
         d.push_owned(std::move(v));
       },
       true},
      {"another frame and the head byte by byte, then the chunk",
       [&](FrameDecoder& d, auto& p) {
         d.push_owned(own(keep_alive));
         for (std::uint8_t b : head) d.push(std::span(&b, 1));
         auto v = own(body);
         p = v.data();
         d.push_owned(std::move(v));
       },
       true},
      {"head and a byte of the chunk, then the rest",
       [&](FrameDecoder& d, auto&) {
         d.push(head);
         d.push(body.first(1));
         d.push_owned(own(body.subspan(1), body.size()));
       },
       false},
      {"head, then half the chunk in a buffer too small for it, then the rest",
       [&](FrameDecoder& d, auto&) {
         d.push(head);
         d.push_owned(own(body.first(body.size() / 2)));
         d.push(body.subspan(body.size() / 2));
       },
       false},
      {"head and chunk in one buffer",
       [&](FrameDecoder& d, auto&) {
         auto v = own(head, head.size() + body.size());
         v.insert(v.end(), body.begin(), body.end());
         d.push_owned(std::move(v));
       },
       false},
  };
  for (const auto& c : cases) {
    FrameDecoder d(kMax);
    const std::uint8_t* handed = nullptr;
    c.feed(d, handed);
    auto f = d.next_frame();
    if (f && *f && (*f)->message.get<KeepAlive>()) f = d.next_frame();
    ASSERT_TRUE(f && *f) << c.name;
    expect_same(**f, want, 0);
    EXPECT_EQ((*f)->message.get<TransferData>()->data.data() == handed, c.adopted) << c.name;
    EXPECT_EQ(d.buffered(), 0u) << c.name;
  }
}

TEST(Frame, DataChunkAfterALoweredMaximumIsRefused) {
  auto bytes = encoded(Frame{TransferData{0, std::vector<std::uint8_t>(5000, 1)}, 1, false});
  for (bool whole : {true, false}) {
    FrameDecoder d(kMax);
    d.push(std::span(bytes).first(40));
    d.set_max_payload(100);
    // Whether or not the rest of the frame has arrived, its header no longer passes.
    if (whole) d.push(std::span(bytes).subspan(40));
    auto got = d.next_frame();
    ASSERT_FALSE(got) << whole;
    EXPECT_EQ(got.error(), FrameError::payload_too_large(5007, 100)) << whole;
    d.set_max_payload(kMax);
    if (!whole) {
      EXPECT_EQ(*d.next_frame(), std::nullopt);
      d.push(std::span(bytes).subspan(40));
    }
    EXPECT_EQ((*d.next_frame())->message.get<TransferData>()->data.size(), 5000u) << whole;
  }
}

// A clipboard text is the user's own: neither the encoder's working copy of it nor the message
// holding it goes back to the allocator unwiped.
TEST(Frame, AClipboardTextLeavesNoUnwipedCopyBehind) {
  const std::string text(1000, 'c');  // a size no other block of the encoding has
  Frame f{clipboard_item(text), 0, false};
  alloc_watch::watch_next(text.size() + 1);
  ASSERT_FALSE(encoded(std::move(f)).empty());
  EXPECT_EQ(alloc_watch::released_zeroed(), std::optional<bool>(true)) << "the encoder's copy";

  Message m = clipboard_item(text);
  const auto& held = m.get<ClipboardItem>()->text;
  alloc_watch::watch(held.data(), held.capacity());
  m = SasDecision{true};
  EXPECT_EQ(alloc_watch::released_zeroed(), std::optional<bool>(true)) << "the message's text";
}

TEST(Frame, EncodeValidatesFirst) {
  Frame bad{Hello{1, 0, "", "s", {}, 0, {1}}, 0, false};
  auto got = bad.encode();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), FrameError(DecodeError::length_violation(3)));
  auto ok = encoded(Frame{SasDecision{true}, 0, false});
  EXPECT_EQ(test_bytes::to_hex(ok),
            "320000000000000000"
            "03a101f5");
}

}  // namespace frame_test
