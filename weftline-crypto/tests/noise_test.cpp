#include <gtest/gtest.h>

#include <functional>

#include "noise_fixture.hpp"
#include "weftline_crypto/labels.hpp"

namespace {

using namespace weftline_crypto;
using namespace noise_fixture;
using noise::Handshake;

TEST(NoisePrologue, WordMajorAndPattern) {
  const auto xx = noise::prologue(1, noise::pattern_xx);
  const auto ik = noise::prologue(1, noise::pattern_ik);
  EXPECT_TRUE(std::equal(labels::prologue_word.begin(), labels::prologue_word.end(), xx.begin()));
  EXPECT_EQ((std::array<std::uint8_t, 3>{xx[10], xx[11], xx[12]}), (std::array<std::uint8_t, 3>{0, 1, 1}));
  EXPECT_EQ((std::array<std::uint8_t, 3>{ik[10], ik[11], ik[12]}), (std::array<std::uint8_t, 3>{0, 1, 2}));
}

TEST(NoiseHandshake, XxSizesPayloadsRemoteKeysAndHashes) {
  auto i = *Handshake::create(noise::pattern_xx, true, initiator_key, std::nullopt);
  auto r = *Handshake::create(noise::pattern_xx, false, responder_key, std::nullopt);

  // Message 1 carries no payload; a refused payload leaves the handshake usable.
  EXPECT_EQ(i.write_message(xx_payload(1)).error(), CryptoError::PayloadNotAllowed);
  EXPECT_FALSE(i.poisoned());
  const auto m1 = *i.write_message({});
  EXPECT_EQ(m1.size(), 32u);
  EXPECT_TRUE(r.read_message(m1)->empty());
  EXPECT_FALSE(r.remote_static());

  const auto m2 = *r.write_message(xx_payload(2));
  EXPECT_EQ(m2.size(), 132u);
  EXPECT_FALSE(i.remote_static());
  EXPECT_EQ(*i.read_message(m2), xx_payload(2));
  EXPECT_EQ(*i.remote_static(), public_of(responder_key));

  const auto m3 = *i.write_message(xx_payload(3));
  EXPECT_EQ(m3.size(), 100u);
  EXPECT_FALSE(r.remote_static());
  EXPECT_EQ(*r.read_message(m3), xx_payload(3));
  EXPECT_EQ(*r.remote_static(), public_of(initiator_key));

  EXPECT_EQ(i.write_message({}).error(), CryptoError::OutOfTurn);  // complete
  auto [ti, hi] = *std::move(i).finish();
  auto [tr, hr] = *std::move(r).finish();
  EXPECT_EQ(hi, hr);
  const std::vector<std::uint8_t> hello{'h', 'i'};
  EXPECT_EQ(*tr.open_record(*ti.seal_record(hello)), hello);
  EXPECT_EQ(*ti.open_record(*tr.seal_record(hello)), hello);
}

TEST(NoiseHandshake, IkSizesPayloadRuleAndRemoteKeys) {
  auto i = *Handshake::create(noise::pattern_ik, true, initiator_key, public_of(responder_key));
  auto r = *Handshake::create(noise::pattern_ik, false, responder_key, std::nullopt);
  EXPECT_EQ(*i.remote_static(), public_of(responder_key));
  EXPECT_FALSE(r.remote_static());

  EXPECT_EQ(i.write_message(xx_payload(1)).error(), CryptoError::PayloadNotAllowed);
  const auto m1 = *i.write_message({});
  EXPECT_EQ(m1.size(), 96u);
  EXPECT_TRUE(r.read_message(m1));
  EXPECT_EQ(*r.remote_static(), public_of(initiator_key));
  EXPECT_EQ(r.write_message(xx_payload(2)).error(), CryptoError::PayloadNotAllowed);
  const auto m2 = *r.write_message({});
  EXPECT_EQ(m2.size(), 48u);
  EXPECT_TRUE(i.read_message(m2));
  auto fi = *std::move(i).finish();
  auto fr = *std::move(r).finish();
  EXPECT_EQ(fi.second, fr.second);
}

TEST(NoiseHandshake, TurnsAndCompleteness) {
  auto i = *Handshake::create(noise::pattern_xx, true, initiator_key, std::nullopt);
  auto r = *Handshake::create(noise::pattern_xx, false, responder_key, std::nullopt);
  EXPECT_EQ(i.read_message(std::vector<std::uint8_t>(32)).error(), CryptoError::OutOfTurn);
  EXPECT_EQ(r.write_message({}).error(), CryptoError::OutOfTurn);
  EXPECT_FALSE(i.poisoned());
  EXPECT_TRUE(r.read_message(*i.write_message({})));
  EXPECT_EQ(i.write_message({}).error(), CryptoError::OutOfTurn);
  EXPECT_TRUE(i.read_message(*r.write_message({})));
  EXPECT_EQ(std::move(i).finish().error(), CryptoError::Incomplete);
}

TEST(NoiseHandshake, SetupRefusals) {
  EXPECT_EQ(Handshake::create(2, true, initiator_key, std::nullopt).error(), CryptoError::NoiseSetup);
  EXPECT_EQ(Handshake::create(noise::pattern_ik, true, initiator_key, std::nullopt).error(), CryptoError::NoiseSetup);
  EXPECT_EQ(Handshake::create(noise::pattern_xx, true, initiator_key, public_of(responder_key)).error(),
            CryptoError::NoiseSetup);
  EXPECT_EQ(Handshake::create(noise::pattern_ik, false, responder_key, public_of(initiator_key)).error(),
            CryptoError::NoiseSetup);
}

// A mismatch of prologue or keys shows at the first message that is authenticated; the side
// that reads it is poisoned from then on.
TEST(NoiseHandshake, MismatchFailsAtFirstAuthenticatedRead) {
  struct Case {
    const char* name;
    std::uint8_t pattern;
    std::uint8_t initiator_major, responder_major;
    bool wrong_responder_key;
    int failing_message;  // 1-based
  };
  const Case cases[] = {
      {"XX, majors differ", noise::pattern_xx, 1, 2, false, 2},
      {"IK, majors differ", noise::pattern_ik, 1, 2, false, 1},
      {"IK, wrong responder key", noise::pattern_ik, 1, 1, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<noise::Key> rs;
    if (c.pattern == noise::pattern_ik) rs = public_of(c.wrong_responder_key ? test_util::seq(0x99) : responder_key);
    auto i = *Handshake::create(c.pattern, true, initiator_key, rs, {c.initiator_major});
    auto r = *Handshake::create(c.pattern, false, responder_key, std::nullopt, {c.responder_major});
    for (int n = 1;; ++n) {
      auto& writer = n % 2 == 1 ? i : r;
      auto& reader = n % 2 == 1 ? r : i;
      const auto message = *writer.write_message({});
      auto got = reader.read_message(message);
      if (n == c.failing_message) {
        EXPECT_EQ(got.error(), CryptoError::NoiseFailure);
        EXPECT_TRUE(reader.poisoned());
        EXPECT_EQ(reader.read_message(message).error(), CryptoError::Poisoned);
        EXPECT_EQ(reader.write_message({}).error(), CryptoError::Poisoned);
        EXPECT_EQ(std::move(reader).finish().error(), CryptoError::Incomplete);
        break;
      }
      ASSERT_TRUE(got) << "message " << n;
    }
  }
}

TEST(NoiseHandshake, OversizedAndMalformedMessagesPoison) {
  auto r = *Handshake::create(noise::pattern_xx, false, responder_key, std::nullopt);
  EXPECT_EQ(r.read_message(std::vector<std::uint8_t>(65536)).error(), CryptoError::TooLarge);
  EXPECT_EQ(r.read_message(std::vector<std::uint8_t>(32)).error(), CryptoError::Poisoned);

  // Message 1 of XX is an ephemeral key and nothing else may follow: a payload is refused.
  auto r2 = *Handshake::create(noise::pattern_xx, false, responder_key, std::nullopt);
  auto m1 = test_util::seq<40>(9);
  EXPECT_EQ(r2.read_message(m1).error(), CryptoError::PayloadNotAllowed);
  EXPECT_TRUE(r2.poisoned());

  // Too short for the ephemeral key, or a tampered message 2.
  auto r3 = *Handshake::create(noise::pattern_xx, false, responder_key, std::nullopt);
  EXPECT_EQ(r3.read_message(std::vector<std::uint8_t>(31)).error(), CryptoError::NoiseFailure);
  auto i = *Handshake::create(noise::pattern_xx, true, initiator_key, std::nullopt);
  auto r4 = *Handshake::create(noise::pattern_xx, false, responder_key, std::nullopt);
  ASSERT_TRUE(r4.read_message(*i.write_message({})));
  auto m2 = *r4.write_message(xx_payload(5));
  m2[60] ^= 1;
  EXPECT_EQ(i.read_message(m2).error(), CryptoError::NoiseFailure);
  EXPECT_TRUE(i.poisoned());

  // A payload that does not fit into one message poisons the writer.
  auto i5 = *Handshake::create(noise::pattern_xx, true, initiator_key, std::nullopt);
  auto r5 = *Handshake::create(noise::pattern_xx, false, responder_key, std::nullopt);
  ASSERT_TRUE(r5.read_message(*i5.write_message({})));
  EXPECT_EQ(r5.write_message(std::vector<std::uint8_t>(65535 - 96 + 1)).error(), CryptoError::NoiseFailure);
  EXPECT_EQ(r5.write_message({}).error(), CryptoError::Poisoned);
  auto r6 = *Handshake::create(noise::pattern_xx, false, responder_key, std::nullopt);
  auto i6 = *Handshake::create(noise::pattern_xx, true, initiator_key, std::nullopt);
  ASSERT_TRUE(r6.read_message(*i6.write_message({})));
  EXPECT_EQ(r6.write_message(std::vector<std::uint8_t>(65535 - 96))->size(), 65535u);
}

// The static key inside a message decrypts before the message's last tag is checked; a message
// that then fails must not leave that (unproven) key showing as the peer's.
TEST(NoiseHandshake, FailedReadLeavesNoRemoteStaticBehind) {
  struct Case {
    const char* name;
    std::uint8_t pattern;
    int message;  // 1-based, the one whose final tag is broken
  };
  for (const Case& c : {Case{"IK message 1", noise::pattern_ik, 1}, Case{"XX message 2", noise::pattern_xx, 2},
                        Case{"XX message 3", noise::pattern_xx, 3}}) {
    SCOPED_TRACE(c.name);
    const bool ik = c.pattern == noise::pattern_ik;
    auto i =
        *Handshake::create(c.pattern, true, initiator_key, ik ? std::optional(public_of(responder_key)) : std::nullopt);
    auto r = *Handshake::create(c.pattern, false, responder_key, std::nullopt);
    for (int n = 1; n <= c.message; ++n) {
      auto& writer = n % 2 == 1 ? i : r;
      auto& reader = n % 2 == 1 ? r : i;
      auto message = *writer.write_message(ik || n == 1 ? std::vector<std::uint8_t>{} : xx_payload(7));
      if (n < c.message) {
        ASSERT_TRUE(reader.read_message(message));
        continue;
      }
      message.back() ^= 1;
      EXPECT_EQ(reader.read_message(message).error(), CryptoError::NoiseFailure);
      EXPECT_FALSE(reader.remote_static());
    }
  }
}

TEST(NoiseTransport, RecordSizeLimits) {
  auto [a, b] = transports();
  const std::vector<std::uint8_t> max(65519, 0xab), over(65520, 0xcd);
  auto rec = a.seal_record(max);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->size(), 65535u);
  EXPECT_EQ(a.seal_record(over).error(), CryptoError::TooLarge);
  EXPECT_FALSE(a.poisoned());
  EXPECT_EQ(*b.open_record(*rec), max);
  EXPECT_EQ(b.open_record(*a.seal_record(max)), max);

  struct Case {
    std::size_t plaintext;
    std::vector<std::size_t> records;
  };
  for (const Case& c : {Case{0, {}}, Case{65519, {65535}}, Case{65520, {65535, 17}}, Case{131038, {65535, 65535}}}) {
    auto records = *a.seal_stream(std::vector<std::uint8_t>(c.plaintext, 1));
    std::vector<std::size_t> sizes;
    for (const auto& r : records) sizes.push_back(r.size());
    EXPECT_EQ(sizes, c.records) << c.plaintext;
  }
}

TEST(NoiseTransport, EnvelopedStreamLayout) {
  auto [a, b] = transports();
  std::vector<std::uint8_t> out{7, 7, 7};
  ASSERT_TRUE(a.seal_stream_enveloped_into(std::vector<std::uint8_t>(65520, 3), out));
  ASSERT_EQ(out.size(), 3u + 65537u + 19u);
  EXPECT_EQ(out[3], 0xff);
  EXPECT_EQ(out[4], 0xff);
  EXPECT_EQ(out[3 + 65537], 0x00);
  EXPECT_EQ(out[3 + 65538], 0x11);
  ASSERT_TRUE(a.seal_stream_enveloped_into({}, out));
  EXPECT_EQ(out.size(), 3u + 65537u + 19u);

  std::vector<std::uint8_t> plain{1, 2};
  const std::span<const std::uint8_t> env(out);
  ASSERT_TRUE(b.open_record_into(env.subspan(5, 65535), plain));
  ASSERT_TRUE(b.open_record_into(env.subspan(3 + 65537 + 2, 17), plain));
  EXPECT_EQ(plain.size(), 2u + 65520u);
  EXPECT_EQ(plain[0], 1);
  EXPECT_EQ(plain[2], 3);
  EXPECT_EQ(plain.back(), 3);
}

// The envelopes' record lengths, read from their 2-byte prefixes.
std::vector<std::size_t> record_lengths(std::span<const std::uint8_t> wire) {
  std::vector<std::size_t> out;
  for (std::size_t at = 0; at + 2 <= wire.size(); at += 2 + out.back())
    out.push_back(static_cast<std::size_t>(wire[at]) << 8 | wire[at + 1]);
  return out;
}

TEST(NoiseTransport, PiecesSealExactlyAsOneBuffer) {
  const std::vector<std::vector<std::size_t>> cases = {
      {31, 2 * 65519 + 5}, {0, 10, 0}, {65519, 0}, {}, std::vector<std::size_t>(70, 1000)};
  for (const auto& sizes : cases) {
    SCOPED_TRACE(::testing::PrintToString(sizes));
    std::vector<std::vector<std::uint8_t>> pieces;
    std::vector<std::uint8_t> whole;
    for (std::size_t n : sizes) {
      auto& p = pieces.emplace_back(n);
      for (auto& b : p) b = static_cast<std::uint8_t>(whole.size() * 7 + pieces.size());
      whole.insert(whole.end(), p.begin(), p.end());
    }
    const std::vector<std::span<const std::uint8_t>> spans(pieces.begin(), pieces.end());
    auto [a, b] = transports();
    std::vector<std::uint8_t> wire(noise::Transport::enveloped_size(whole.size()));
    ASSERT_TRUE(a.seal_stream_enveloped_to(spans, wire));

    std::vector<std::uint8_t> one_buffer;
    auto [c, d] = transports();
    ASSERT_TRUE(c.seal_stream_enveloped_into(whole, one_buffer));
    EXPECT_EQ(record_lengths(wire), record_lengths(one_buffer));

    std::vector<std::uint8_t> plain;
    std::size_t at = 0;
    for (const std::size_t len : record_lengths(wire)) {
      ASSERT_TRUE(b.open_record_into(std::span(wire).subspan(at + 2, len), plain));
      at += 2 + len;
    }
    EXPECT_EQ(plain, whole);
  }
  // An output of the wrong size is refused before anything is sealed.
  auto [a, b] = transports();
  const std::vector<std::uint8_t> ten(10, 1);
  const std::span<const std::uint8_t> piece(ten);
  std::vector<std::uint8_t> short_out(noise::Transport::enveloped_size(10) - 1);
  EXPECT_EQ(a.seal_stream_enveloped_to(std::span(&piece, 1), short_out).error(), CryptoError::TooLarge);
  EXPECT_FALSE(a.poisoned());
}

TEST(NoiseTransport, BadRecordsPoison) {
  struct Case {
    const char* name;
    std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> make;
  };
  const Case cases[] = {
      {"15 bytes", [](auto) { return std::vector<std::uint8_t>(15); }},
      {"65536 bytes", [](auto) { return std::vector<std::uint8_t>(65536); }},
      {"flipped bit", [](auto r) { return r[3] ^= 0x04, r; }},
      {"flipped tag bit", [](auto r) { return r.back() ^= 0x80, r; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [a, b] = transports();
    const auto good = *a.seal_record(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    std::vector<std::uint8_t> out{9, 9};
    EXPECT_EQ(b.open_record_into(c.make(good), out).error(), CryptoError::CipherFailure);
    EXPECT_EQ(out, (std::vector<std::uint8_t>{9, 9}));
    EXPECT_TRUE(b.poisoned());
    // Into a buffer of the plaintext's size: refused the same way, the buffer left wiped.
    auto [a2, b2] = transports();
    const auto good2 = *a2.seal_record(std::vector<std::uint8_t>{1, 2, 3, 4, 5});
    std::vector<std::uint8_t> room(5, 9);
    EXPECT_EQ(b2.open_record_to(c.make(good2), room).error(), CryptoError::CipherFailure);
    EXPECT_TRUE(b2.poisoned());
    if (c.make(good2).size() == good2.size()) {
      EXPECT_EQ(room, std::vector<std::uint8_t>(5, 0));
    }
    EXPECT_EQ(b.open_record(good).error(), CryptoError::Poisoned);
    EXPECT_EQ(b.seal_record(out).error(), CryptoError::Poisoned);
    EXPECT_EQ(b.seal_stream_enveloped_into(out, out).error(), CryptoError::Poisoned);
    EXPECT_EQ(b.seal_stream({}).error(), CryptoError::Poisoned);
  }
}

TEST(NoiseTransport, RecordsOpenIntoABufferOfExactlyTheirPlaintext) {
  auto [a, b] = transports();
  const auto r1 = *a.seal_record(std::vector<std::uint8_t>{1, 2, 3});
  const auto r2 = *a.seal_record(std::vector<std::uint8_t>{4, 5});
  std::vector<std::uint8_t> buf(5, 0xee);
  ASSERT_TRUE(b.open_record_to(r1, std::span(buf).first(3)));
  ASSERT_TRUE(b.open_record_to(r2, std::span(buf).subspan(3)));
  EXPECT_EQ(buf, (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  // A buffer of another size is a record the transport does not take.
  auto [c, d] = transports();
  const auto r = *c.seal_record(std::vector<std::uint8_t>{1, 2, 3});
  EXPECT_EQ(d.open_record_to(r, std::span(buf).first(4)).error(), CryptoError::CipherFailure);
  EXPECT_TRUE(d.poisoned());
}

TEST(NoiseTransport, ReplayedRecordFails) {
  auto [a, b] = transports();
  const auto r1 = *a.seal_record(std::vector<std::uint8_t>{1});
  ASSERT_TRUE(b.open_record(r1));
  EXPECT_EQ(b.open_record(r1).error(), CryptoError::CipherFailure);
  EXPECT_TRUE(b.poisoned());
}

TEST(NoiseTransport, ExhaustedNonceFailsWholeCallAndPoisons) {
  auto [a, b] = transports();
  // One nonce left before the reserved last value: the first record seals, the second cannot.
  a.set_nonces_for_testing(~std::uint64_t{0} - 1, 0);
  std::vector<std::uint8_t> out{5};
  EXPECT_EQ(a.seal_stream_enveloped_into(std::vector<std::uint8_t>(70000, 1), out).error(), CryptoError::CipherFailure);
  EXPECT_EQ(out, std::vector<std::uint8_t>{5});
  EXPECT_TRUE(a.poisoned());

  auto [c, d] = transports();
  c.set_nonces_for_testing(~std::uint64_t{0}, 0);
  EXPECT_EQ(c.seal_record(out).error(), CryptoError::CipherFailure);
  EXPECT_TRUE(c.poisoned());
}

}  // namespace
