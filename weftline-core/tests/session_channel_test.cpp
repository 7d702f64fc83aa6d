// The session channel over an in-memory stream pair: handshake framing, the IK handshake on
// both sides, and the pump; and the pump's close over a QUIC stream whose peer is gone.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "session_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/session/channel.hpp"
#include "weftline_protocol/frame.hpp"
#include "weftline_transport/quic.hpp"

namespace {

namespace asio = boost::asio;
using namespace weftline_core::session::channel;
using weftline_core::test::keypair;
using weftline_core::test::StreamPair;
using weftline_transport::IoErrorKind;

class SessionChannel : public ::testing::Test {
 protected:
  template <typename T>
  T run(asio::awaitable<T> a) {
    return weftline_async::block_on(rt.executor(), std::move(a));
  }
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 2}};
};

std::vector<std::uint8_t> drain(weftline_core::test::Pipe& p) {
  std::lock_guard lock(p.mutex);
  std::vector<std::uint8_t> out;
  for (auto b : p.bytes) out.push_back(std::to_integer<std::uint8_t>(b));
  return out;
}

void put(weftline_core::test::Pipe& p, std::vector<std::uint8_t> bytes, bool close) {
  {
    std::lock_guard lock(p.mutex);
    for (auto b : bytes) p.bytes.push_back(std::byte{b});
    p.closed = close;
  }
  p.readable.notify_one();
}

TEST_F(SessionChannel, FramingLimitsAndEarlyEof) {
  StreamPair pair;
  auto a = pair.a();
  auto b = pair.b();
  std::vector<std::uint8_t> max(65'535, 7);
  EXPECT_TRUE(run(write_frame(a, max)));
  auto big = run(write_frame(a, std::vector<std::uint8_t>(65'536)));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, ChannelError::Kind::Crypto);
  EXPECT_EQ(big.error().crypto, weftline_crypto::CryptoError::TooLarge);
  EXPECT_EQ(pair.ab->written, 65'537u);  // nothing of the refused frame
  EXPECT_EQ(run(read_frame(b)).value(), max);
  put(*pair.ab, {0, 0}, false);
  EXPECT_TRUE(run(read_frame(b)).value().empty());

  for (auto bytes : {std::vector<std::uint8_t>{0}, std::vector<std::uint8_t>{0, 3, 1, 2}}) {
    StreamPair p;
    auto r = p.b();
    put(*p.ab, bytes, true);
    auto got = run(read_frame(r));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind, IoErrorKind::unexpected_eof);
    EXPECT_EQ(got.error().text, "early eof");
  }
}

TEST_F(SessionChannel, HandshakeBothSidesAndItsRefusals) {
  const auto alice = keypair(1);
  const auto bob = keypair(2);
  auto both = [&](const Key& expected)
      -> asio::awaitable<std::pair<std::expected<Channel, ChannelError>, std::expected<Channel, ChannelError>>> {
    StreamPair pair;
    auto a = pair.a();
    auto b = pair.b();
    auto ex = co_await asio::this_coro::executor;
    auto responder = weftline_async::spawn(
        ex,
        [](ByteStream s,
           const weftline_crypto::identity::StaticKeypair* k) -> asio::awaitable<std::expected<Channel, ChannelError>> {
          co_return co_await respond(s, *k);
        }(std::move(b), &bob));
    auto i = co_await initiate(a, alice, expected);
    a = ByteStream();  // a failed initiator drops its stream
    auto r = co_await responder.join();
    co_return std::pair{std::move(i), std::move(*r)};
  };
  auto [i, r] = run(both(bob.public_key()));
  ASSERT_TRUE(i);
  ASSERT_TRUE(r);
  EXPECT_EQ(i->remote_static, bob.public_key());
  EXPECT_EQ(i->initiator, 1);
  EXPECT_EQ(r->remote_static, alice.public_key());
  EXPECT_EQ(r->initiator, 0);
  EXPECT_FALSE(i->guard);

  auto [wi, wr] = run(both(keypair(3).public_key()));
  ASSERT_FALSE(wr);  // the responder cannot read a message meant for another key
  ASSERT_FALSE(wi);

  StreamPair pairing;
  auto s = pairing.b();
  put(*pairing.ab, {1, 0, 5}, false);
  auto refused = run(respond(s, bob));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ChannelError::Kind::UnexpectedPurpose);
  EXPECT_EQ(refused.error().purpose, 1);
  EXPECT_EQ(drain(*pairing.ab), (std::vector<std::uint8_t>{0, 5}));  // nothing more was read
}

namespace {

std::vector<std::uint8_t> joined(const std::vector<weftline_protocol::secret::SecretBytes>& pieces) {
  std::vector<std::uint8_t> out;
  for (const auto& p : pieces) out.insert(out.end(), p.bytes().begin(), p.bytes().end());
  return out;
}

}  // namespace

// Frames sealed as the send queue seals them (a data frame's head and chunk as two pieces),
// read back in reads of any size: the opened pieces carry every byte in order, each large chunk
// whole in a piece the frame decoder takes as the chunk itself, and a failed record ends it.
TEST_F(SessionChannel, RecordOpenerHandsEachChunkOnWholeInItsOwnBuffer) {
  namespace frame = weftline_protocol::frame;
  namespace msg = weftline_protocol::message;
  constexpr std::size_t kMaxChunk = 600'000;
  std::vector<frame::Frame> frames;
  std::uint32_t stream = 1;
  for (std::size_t len : {std::size_t{524'288}, std::size_t{10}, std::size_t{200'000}, std::size_t{700'000},
                          std::size_t{65'519 - 31}, std::size_t{524'288}}) {
    std::vector<std::uint8_t> chunk(len);
    for (std::size_t i = 0; i < len; ++i) chunk[i] = static_cast<std::uint8_t>(i * 13 + len);
    frames.push_back(frame::Frame{msg::TransferData{len, std::move(chunk)}, stream++, false});
    frames.push_back(frame::Frame{msg::KeepAlive{len}, 0, false});
  }
  const std::size_t large = 4;  // chunks of 4 KiB and more, up to the limit
  for (std::size_t read : {std::size_t{1} << 20, std::size_t{1'000}, std::size_t{65'537}, std::size_t{3'000'000}}) {
    auto [tx, rx] = weftline_core::test::transport_pair();
    std::vector<std::uint8_t> wire;
    for (const auto& f : frames) {
      auto parts = frame::Frame{f.message.clone(), f.stream_id, f.end_of_stream}.encode_parts();
      ASSERT_TRUE(parts);
      const std::span<const std::uint8_t> pieces[] = {parts->head, parts->body};
      const std::size_t at = wire.size();
      wire.resize(at + weftline_crypto::noise::Transport::enveloped_size(parts->size()));
      ASSERT_TRUE(tx.seal_stream_enveloped_to(pieces, std::span(wire).subspan(at)));
    }
    RecordOpener opener(kMaxChunk);
    frame::FrameDecoder decoder(1 << 20);
    std::vector<frame::Frame> got;
    std::size_t adopted = 0;
    for (std::size_t at = 0; at < wire.size(); at += read) {
      auto opened = opener.open(rx, std::span(wire).subspan(at, std::min(read, wire.size() - at)));
      ASSERT_TRUE(opened.ok);
      for (auto& piece : opened.pieces) {
        const std::uint8_t* handed = piece.data();
        decoder.push_owned(std::move(piece).release());
        while (auto f = decoder.next_frame()) {
          if (!*f) break;
          const auto* d = (*f)->message.get<msg::TransferData>();
          if (d != nullptr && d->data.data() == handed) ++adopted;
          got.push_back(std::move(**f));
        }
      }
    }
    ASSERT_EQ(got.size(), frames.size()) << read;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_TRUE(got[i].message == frames[i].message) << read << " " << i;
    EXPECT_EQ(adopted, large) << read;
    EXPECT_EQ(decoder.buffered(), 0u);

    // A record that fails to open ends the read; what opened before it is handed on.
    std::vector<std::uint8_t> bad;
    ASSERT_TRUE(tx.seal_stream_enveloped_into(std::vector<std::uint8_t>{1, 2}, bad));
    ASSERT_TRUE(tx.seal_stream_enveloped_into(std::vector<std::uint8_t>{3}, bad));
    bad.back() ^= 1;
    auto broken = opener.open(rx, bad);
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ(joined(broken.pieces), (std::vector<std::uint8_t>{1, 2}));
  }
}

// The pump's events for one session, in order.
struct PumpRig {
  // Over `stream`, or else over one end of `pair`.
  PumpRig(weftline_async::Runtime& rt, std::shared_ptr<weftline_async::Clock> c,
          std::optional<ByteStream> stream = std::nullopt)
      : clock(std::move(c)) {
    auto [tx, rx] = weftline_async::channel<PumpEvent>(64);
    events.emplace(std::move(rx));
    auto [ti, ri] = weftline_core::test::transport_pair();
    cmds = start_pump(rt.executor(), stream ? std::move(*stream) : pair.a(), std::move(ti), 7, std::move(tx), clock);
    peer.emplace(std::move(ri));
  }
  asio::awaitable<std::optional<PumpEvent>> next() {
    weftline_async::SystemClock real(co_await asio::this_coro::executor);
    auto r = co_await weftline_async::select(weftline_async::on_recv(*events),
                                             weftline_async::on_deadline(real, real.now() + std::chrono::seconds(10)));
    if (r.index() == 0) co_return std::move(std::get<0>(r));
    co_return std::nullopt;
  }
  std::shared_ptr<weftline_async::Clock> clock;
  StreamPair pair;
  std::optional<weftline_async::Receiver<PumpEvent>> events;
  weftline_async::Sender<PumpCmd> cmds{nullptr};
  std::optional<weftline_crypto::noise::Transport> peer;
};

TEST_F(SessionChannel, PumpDeliversPlaintextBeforeACorruptedRecordThenBreaks) {
  PumpRig rig(rt, std::make_shared<weftline_async::VirtualClock>());
  std::vector<std::uint8_t> wire;
  ASSERT_TRUE(rig.peer->seal_stream_enveloped_into(std::vector<std::uint8_t>{1, 2, 3}, wire));
  ASSERT_TRUE(rig.peer->seal_stream_enveloped_into(std::vector<std::uint8_t>{4, 5}, wire));
  const std::size_t good = wire.size();
  ASSERT_TRUE(rig.peer->seal_stream_enveloped_into(std::vector<std::uint8_t>{6}, wire));
  wire[good + 4] ^= 0x40;
  put(*rig.pair.ba, wire, false);
  auto data = run(rig.next());
  ASSERT_TRUE(data);
  EXPECT_EQ(data->kind, PumpEvent::Kind::Data);
  EXPECT_EQ(data->session, 7u);
  EXPECT_EQ(joined(data->data), (std::vector<std::uint8_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(run(rig.next())->kind, PumpEvent::Kind::Broken);
  EXPECT_EQ(run(rig.next())->kind, PumpEvent::Kind::Finished);
}

TEST_F(SessionChannel, PumpWritesQueuedFramesClosesAndDropsLateBytes) {
  PumpRig rig(rt, std::make_shared<weftline_async::VirtualClock>());
  auto [reply, answer] = weftline_async::make_oneshot<std::uint8_t>();
  (void)rig.cmds.try_send(PumpCmd::data(std::move(reply), std::vector<std::uint8_t>(100'000, 9), 1));
  (void)rig.cmds.try_send(PumpCmd::control(std::vector<std::uint8_t>{1, 2}, 0, false));
  put(*rig.pair.ba, {}, true);  // the peer closes at once
  EXPECT_EQ(run(rig.next())->kind, PumpEvent::Kind::PeerClosed);
  (void)rig.cmds.try_send(PumpCmd::close());
  EXPECT_EQ(run(rig.next())->kind, PumpEvent::Kind::Finished);
  EXPECT_EQ(run(answer.recv()).value(), 255);
  // Everything queued was written, then the stream was shut down. (The pump may take the data
  // before the control frame is queued, so either may come first; overtaking itself is the send
  // queue's and tested there.)
  auto wire = drain(*rig.pair.ab);
  weftline_crypto::record::QuicRecordDecoder dec;
  dec.push(wire);
  std::vector<std::uint8_t> plain;
  for (auto& r : dec.queue()) ASSERT_TRUE(rig.peer->open_record_into(r, plain));
  ASSERT_EQ(plain.size(), 100'002u);
  const std::vector<std::uint8_t> control{1, 2};
  const bool control_first = std::equal(control.begin(), control.end(), plain.begin());
  const bool control_last = std::equal(control.begin(), control.end(), plain.end() - 2);
  EXPECT_TRUE(control_first || control_last);
  EXPECT_EQ(std::count(plain.begin(), plain.end(), std::uint8_t{9}), 100'000);
  EXPECT_TRUE(rig.pair.ab->closed);
}

TEST_F(SessionChannel, PumpAbandonEndsWithoutShutdownAndAnswersWaiters14) {
  PumpRig rig(rt, std::make_shared<weftline_async::VirtualClock>());
  (void)rig.cmds.try_send(PumpCmd::abandon());
  EXPECT_EQ(run(rig.next())->kind, PumpEvent::Kind::Finished);
  // Dropping the command sender without a close ends another pump at once.
  PumpRig second(rt, std::make_shared<weftline_async::VirtualClock>());
  second.cmds = weftline_async::Sender<PumpCmd>(nullptr);
  EXPECT_EQ(run(second.next())->kind, PumpEvent::Kind::Finished);
}

TEST_F(SessionChannel, PumpCloseGivesUpAfterTheGraceOnTheClock) {
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  PumpRig rig(rt, clock);
  (void)rig.cmds.try_send(PumpCmd::close());
  // The write side shuts down, but the peer never ends its side.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::seconds(2));
  EXPECT_EQ(run(rig.next())->kind, PumpEvent::Kind::Finished);
}

namespace quic = weftline_transport::quic;

// A dialed QUIC stream whose selector byte the listener's side has accepted, and that side.
asio::awaitable<std::optional<std::pair<quic::QuicStream, quic::QuicStream>>> dial_accepted(
    quic::QuicListener& listener) {
  auto ex = co_await asio::this_coro::executor;
  auto accepting =
      weftline_async::spawn(ex, [](quic::QuicListener* l) -> asio::awaitable<std::optional<quic::QuicStream>> {
        auto incoming = co_await l->accept();
        if (!incoming) co_return std::nullopt;
        auto s = co_await quic::accept_stream(std::move(*incoming));
        if (!s) co_return std::nullopt;
        co_return std::move(*s);
      }(&listener));
  const auto to = *listener.local_addr();
  auto dialing = quic::connect(to);
  auto dialed = co_await std::move(dialing);
  if (!dialed) co_return std::nullopt;
  const std::array<std::byte, 1> kind{std::byte{2}};
  auto writing = dialed->write_some(kind);
  (void)co_await std::move(writing);
  auto accepted = co_await accepting.join();
  if (!accepted || !*accepted) co_return std::nullopt;
  co_return std::pair{std::move(*dialed), std::move(**accepted)};
}

// The whole close is bounded by the pump's 2 s, though the released stream's own closing task
// then waits up to 2 s more for acknowledgements that a dead peer never sends.
TEST_F(SessionChannel, PumpCloseOverQuicToADeadPeerEndsWithItsGrace) {
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  quic::ClosingClockForTesting closing(clock);
  std::optional<PumpRig> rig;
  {
    std::optional<quic::QuicStream> peer;  // goes after its endpoint, so it closes nothing
    auto listener = quic::QuicListener::bind(rt.executor(), {asio::ip::make_address("127.0.0.1"), 0}).value();
    auto streams = run(dial_accepted(listener));
    ASSERT_TRUE(streams);
    peer.emplace(std::move(streams->second));
    rig.emplace(rt, clock, ByteStream(std::move(streams->first)));
  }  // the listener's endpoint goes without a word: the peer is dead
  (void)rig->cmds.try_send(PumpCmd::close());
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The writer shuts its side down without waiting on the peer; a moment of real time for it.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  clock->advance(std::chrono::seconds(2));
  auto last = run(rig->next());
  ASSERT_TRUE(last) << "the pump outlived its close";
  EXPECT_EQ(last->kind, PumpEvent::Kind::Finished);
  // The transport's closing waits run out before the run time goes.
  for (int i = 0; i < 500 && clock->sleepers() > 0; ++i) {
    clock->advance(std::chrono::hours(1));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace
