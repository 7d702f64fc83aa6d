#include "weftline_crypto/record.hpp"

#include <gtest/gtest.h>

#include "noise_fixture.hpp"

namespace {

using namespace weftline_crypto;
using record::QuicRecordDecoder;

TEST(QuicEnvelope, LengthLimit) {
  auto env = record::quic_envelope(std::vector<std::uint8_t>(65535, 1));
  ASSERT_TRUE(env);
  EXPECT_EQ(env->size(), 65537u);
  EXPECT_EQ((*env)[0], 0xff);
  EXPECT_EQ((*env)[1], 0xff);
  EXPECT_EQ(record::quic_envelope(std::vector<std::uint8_t>(65536)).error(), CryptoError::TooLarge);
  EXPECT_EQ(*record::quic_envelope({}), (std::vector<std::uint8_t>{0, 0}));
}

struct ThreeRecords {
  std::vector<std::uint8_t> a{1, 2, 3}, b = std::vector<std::uint8_t>(300, 4), c{5, 6, 7, 8};
  std::vector<std::uint8_t> stream;  // their envelopes, one after the other
};

ThreeRecords three_records() {
  ThreeRecords t;
  for (const auto* r : {&t.a, &t.b, &t.c}) {
    auto e = *record::quic_envelope(*r);
    t.stream.insert(t.stream.end(), e.begin(), e.end());
  }
  return t;
}

TEST(QuicRecordDecoder, CutsStreamsAtAnyPoint) {
  const auto [a, b, c, stream] = three_records();

  QuicRecordDecoder bytewise;
  const auto first_len = 2 + a.size();
  for (std::size_t i = 0; i < first_len; ++i) {
    EXPECT_TRUE(bytewise.queue().empty()) << i;
    bytewise.push(std::span(stream).subspan(i, 1));
  }
  ASSERT_EQ(bytewise.queue().size(), 1u);
  EXPECT_EQ(bytewise.queue().front(), a);

  // Two whole envelopes and half of the third in one call.
  QuicRecordDecoder halves;
  const std::size_t two_and_half = 2 + a.size() + 2 + b.size() + 3;
  halves.push(std::span(stream).first(two_and_half));
  ASSERT_EQ(halves.queue().size(), 2u);
  EXPECT_EQ(halves.partial_size(), 3u);
  halves.push(std::span(stream).subspan(two_and_half));
  ASSERT_EQ(halves.queue().size(), 3u);
  EXPECT_EQ(halves.queue()[1], b);
  EXPECT_EQ(halves.queue()[2], c);
  EXPECT_EQ(halves.partial_size(), 0u);

  // An empty record, whole or with its length split across calls.
  QuicRecordDecoder empty;
  empty.push(std::vector<std::uint8_t>{0, 0, 0});
  empty.push(std::vector<std::uint8_t>{0});
  ASSERT_EQ(empty.queue().size(), 2u);
  EXPECT_TRUE(empty.queue()[0].empty());
  EXPECT_TRUE(empty.queue()[1].empty());
}

TEST(QuicRecordDecoder, WholeEnvelopesAreHandedInPlaceSplitOnesGathered) {
  const auto [a, b, c, stream] = three_records();
  // a and b whole in the first call, c split across both.
  const std::size_t cut = 2 + a.size() + 2 + b.size() + 3;
  QuicRecordDecoder d;
  std::vector<std::vector<std::uint8_t>> got;
  std::vector<bool> in_place;
  auto collect = [&](std::span<const std::uint8_t> input) {
    return d.each_record(input, [&](std::span<const std::uint8_t> r) {
      got.emplace_back(r.begin(), r.end());
      in_place.push_back(r.data() >= input.data() && r.data() < input.data() + input.size());
      return true;
    });
  };
  EXPECT_TRUE(collect(std::span(stream).first(cut)));
  EXPECT_TRUE(collect(std::span(stream).subspan(cut)));
  EXPECT_EQ(got, (std::vector<std::vector<std::uint8_t>>{a, b, c}));
  EXPECT_EQ(in_place, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(d.partial_size(), 0u);

  // A refused record stops the walk: what follows it is not handed on.
  QuicRecordDecoder refusing;
  std::size_t seen = 0;
  EXPECT_FALSE(refusing.each_record(stream, [&](auto) { return ++seen < 2; }));
  EXPECT_EQ(seen, 2u);
}

// 1 MiB each way: sealed into envelopes, the byte stream delivered in pieces of 1 byte, 7 bytes
// and whole, cut back into records and opened into one buffer.
void send_mebibyte(noise::Transport& from, noise::Transport& to, const std::vector<std::uint8_t>& data,
                   std::size_t piece) {
  std::vector<std::uint8_t> wire{0x42};
  ASSERT_TRUE(from.seal_stream_enveloped_into(data, wire));
  QuicRecordDecoder decoder;
  std::vector<std::uint8_t> received;
  std::size_t records = 0;
  for (std::size_t off = 1; off < wire.size(); off += piece) {
    decoder.push(std::span(wire).subspan(off, std::min(piece, wire.size() - off)));
    for (; !decoder.queue().empty(); decoder.queue().pop_front(), ++records)
      ASSERT_TRUE(to.open_record_into(decoder.queue().front(), received));
  }
  EXPECT_EQ(records, (data.size() + noise::max_plaintext - 1) / noise::max_plaintext);
  EXPECT_EQ(decoder.partial_size(), 0u);
  EXPECT_TRUE(std::equal(received.begin(), received.end(), data.begin(), data.end()));
}

TEST(QuicRecordDecoder, MebibyteEachWayThroughTheWholePath) {
  std::vector<std::uint8_t> data(1 << 20);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 31 + (i >> 11));
  for (std::size_t piece : {std::size_t{1}, std::size_t{7}, data.size() * 2}) {
    SCOPED_TRACE(piece);
    auto [a, b] = noise_fixture::transports();
    send_mebibyte(a, b, data, piece);
    send_mebibyte(b, a, data, piece);
  }
}

TEST(QuicRecordDecoder, FlippedBitInStreamGivesCipherFailureThenPoisoned) {
  auto [a, b] = noise_fixture::transports();
  std::vector<std::uint8_t> wire;
  ASSERT_TRUE(a.seal_stream_enveloped_into(std::vector<std::uint8_t>(100000, 1), wire));
  wire[70000] ^= 0x20;  // inside the second record
  QuicRecordDecoder decoder;
  decoder.push(wire);
  ASSERT_EQ(decoder.queue().size(), 2u);
  std::vector<std::uint8_t> out;
  ASSERT_TRUE(b.open_record_into(decoder.queue()[0], out));
  EXPECT_EQ(b.open_record_into(decoder.queue()[1], out).error(), CryptoError::CipherFailure);
  EXPECT_EQ(out.size(), 65519u);
  EXPECT_EQ(b.open_record_into(decoder.queue()[0], out).error(), CryptoError::Poisoned);
}

}  // namespace
