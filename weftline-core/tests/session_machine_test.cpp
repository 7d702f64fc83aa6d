// The session machine in both modes, driven by frames in memory and by clock readings.
#include <gtest/gtest.h>

#include "weftline_core/session/machine.hpp"

namespace {

using namespace weftline_core::session::machine;
namespace msg = weftline_protocol::message;
using std::chrono::seconds;
using weftline_protocol::frame::Frame;
using weftline_protocol::frame::FrameError;

constexpr std::uint64_t kWall = 1'700'000'000'000;

// Second s of a test, counted from 100 s past the clock's epoch so that at(0) differs from a
// default Instant. The wall time stays at kWall unless given, so passing time alone causes no
// clock skew.
Now at(int s, std::uint64_t wall = kWall) { return Now{wall, Instant{} + seconds(100 + s)}; }

// The defaults make a hello that the machine accepts without a warning; a test changes just the
// value it wants refused.
msg::Hello hello(std::uint16_t major = 1, std::vector<std::uint16_t> majors = {1}, std::uint64_t clock = kWall) {
  msg::Hello h;
  h.major = major;
  h.device_name = "peer";
  h.software = "weftline test";
  h.platform.code = 1;
  h.clock_ms = clock;
  h.supported_majors = std::move(majors);
  return h;
}

// Position matters to the callers: index 0 is the frame limit, which one test overwrites with a
// boolean, and the last entry is id 7, which another pops off.
msg::CapabilityList caps(std::uint64_t frame = 1'048'576, std::uint64_t clip = 1'048'576, bool clipboard = true,
                         bool transfers = true) {
  msg::CapabilityList c;
  c.capabilities = {{1, frame, false},
                    {2, clipboard, false},
                    {3, clip, false},
                    {4, transfers, false},
                    {5, true, false},
                    {6, std::uint64_t{4}, false},
                    {7, std::uint64_t{67'108'864}, false}};
  return c;
}

Frame frame(msg::Message m, std::uint32_t stream = 0, bool eos = false) { return Frame{std::move(m), stream, eos}; }

MachineConfig config(bool responder = false, bool pairing = false) {
  MachineConfig c;
  c.platform = 1;
  c.name = "me";
  c.descriptor = "weftline 1";
  // The opening timer counts from here, so its deadline falls at at(15).
  c.opened_at = at(0).mono;
  c.responder = responder;
  c.pairing = pairing;
  return c;
}

// Gives the code of the first error report among the outputs. Without one the result is nullopt,
// which equals no code, so a comparison with an expected code then fails.
std::optional<std::uint32_t> sent_error(const Outputs& out) {
  for (const auto& o : out) {
    if (const auto* s = std::get_if<Send>(&o)) {
      if (const auto* e = s->message.get<msg::ErrorReport>()) return e->code;
    }
  }
  return std::nullopt;
}

// The pointer leads into the given outputs, so these must outlive its use.
const Closed* closed(const Outputs& out) {
  for (const auto& o : out) {
    if (const auto* c = std::get_if<Closed>(&o)) return c;
  }
  return nullptr;
}

// Runs the opening to its end: the machine's own messages go out at 0 and the peer's two frames
// arrive at 1. The timer tests count from these two moments.
Machine established(bool responder = false, bool pairing = false, msg::CapabilityList peer_caps = caps()) {
  auto [m, out] = Machine::create(config(responder, pairing), at(0));
  m.on_frame(at(1), frame(hello()));
  auto o = m.on_frame(at(1), frame(std::move(peer_caps)));
  EXPECT_EQ(m.state(), State::Established);
  // A structured binding is not moved implicitly on return, hence the explicit move.
  return std::move(m);
}

TEST(SessionMachine, OpensWithHelloAndSevenCapabilitiesThenAgreesOnTheMinimum) {
  auto [m, out] = Machine::create(config(), at(0));
  ASSERT_EQ(out.size(), 2u);
  const auto& h = *std::get<Send>(out[0]).message.get<msg::Hello>();
  EXPECT_EQ(h.device_name, "me");
  EXPECT_EQ(h.clock_ms, kWall);
  const auto& c = *std::get<Send>(out[1]).message.get<msg::CapabilityList>();
  ASSERT_EQ(c.capabilities.size(), 7u);
  for (std::uint16_t i = 0; i < 7; ++i) EXPECT_EQ(c.capabilities[i].id, i + 1);
  EXPECT_EQ(m.next_deadline(), at(15).mono);

  // The peer's hello alone yields no output; the session is established with the capability list
  // that follows.
  EXPECT_TRUE(m.on_frame(at(1), frame(hello())).empty());
  // The peer offers 131,072 and 8,192, and both come back as the agreed limits. The frame limit
  // that the machine reports for reading follows the same agreed value.
  auto est = m.on_frame(at(1), frame(caps(131'072, 8'192)));
  ASSERT_EQ(est.size(), 1u);
  const auto& info = std::get<Established>(est[0]).info;
  EXPECT_EQ(info.limits.max_frame_payload, 131'072u);
  EXPECT_EQ(info.limits.clipboard_limit, 8'192u);
  EXPECT_EQ(info.hello.device_name, "peer");
  EXPECT_EQ(m.frame_limit(), 131'072u);
}

TEST(SessionMachine, PairingModeAnnouncesNeutralHello) {
  auto [m, out] = Machine::create(config(true, true), at(0));
  const auto& h = *std::get<Send>(out[0]).message.get<msg::Hello>();
  // The configured name, descriptor and platform 1 must not show in pairing mode; fixed neutral
  // values take their place.
  EXPECT_EQ(h.device_name, "-");
  EXPECT_EQ(h.software, "weftline");
  EXPECT_EQ(h.platform.code, 0u);
}

TEST(SessionMachine, OpeningRefusals) {
  // The frames are fed in order to a fresh machine, and the outputs of the last one are checked.
  // The downgrade flag says whether a warning comes first among them.
  struct Case {
    const char* name;
    std::vector<Frame> frames;
    std::uint32_t code;
    bool downgrade = false;
  };
  auto unknown_critical = caps();
  // An id outside 1 to 7 with its last flag set ends the opening with code 4.
  unknown_critical.capabilities.push_back({9, true, true});
  auto wrong_kind = caps();
  // Id 1 carries a number; a boolean in its place is refused with code 6, like a number out of
  // range.
  wrong_kind.capabilities[0].value = true;
  auto missing = caps();
  // Drops id 7, so the list has six entries and is refused with code 2.
  missing.capabilities.pop_back();
  std::vector<Case> cases;
  cases.push_back({"major 2", {}, 1});
  cases.back().frames.push_back(frame(hello(2)));
  cases.push_back({"downgrade", {}, 1, true});
  // The hello names major 1 but its list holds 2 and 3 without it. The refusal code is that of a
  // wrong major, with a warning ahead of it.
  cases.back().frames.push_back(frame(hello(1, {2, 3})));
  cases.push_back({"hello on stream 2", {}, 2});
  cases.back().frames.push_back(frame(hello(), 2));
  cases.push_back({"keep-alive first", {}, 2});
  cases.back().frames.push_back(frame(msg::KeepAlive{1}));
  cases.push_back({"frame 65535", {}, 6});
  cases.back().frames.push_back(frame(hello()));
  // One below 65,536, the frame limit with which a later test does establish a session.
  cases.back().frames.push_back(frame(caps(65'535)));
  cases.push_back({"clipboard 4095", {}, 6});
  cases.back().frames.push_back(frame(hello()));
  cases.back().frames.push_back(frame(caps(1'048'576, 4'095)));
  cases.push_back({"unknown critical", {}, 4});
  cases.back().frames.push_back(frame(hello()));
  cases.back().frames.push_back(frame(std::move(unknown_critical)));
  cases.push_back({"wrong kind", {}, 6});
  cases.back().frames.push_back(frame(hello()));
  cases.back().frames.push_back(frame(std::move(wrong_kind)));
  cases.push_back({"missing", {}, 2});
  cases.back().frames.push_back(frame(hello()));
  cases.back().frames.push_back(frame(std::move(missing)));
  cases.push_back({"second hello", {}, 2});
  cases.back().frames.push_back(frame(hello()));
  cases.back().frames.push_back(frame(hello()));
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto [m, out] = Machine::create(config(), at(0));
    Outputs last;
    for (auto& f : c.frames) last = m.on_frame(at(1), std::move(f));
    EXPECT_EQ(sent_error(last), c.code);
    // Asserted and not just expected, since the next lines dereference the pointer and take the
    // first output.
    ASSERT_NE(closed(last), nullptr);
    EXPECT_EQ(closed(last)->cause, EndCause::local(c.code));
    EXPECT_EQ(m.state(), State::Closed);
    EXPECT_EQ(c.downgrade, std::holds_alternative<Warning>(last.front()));
  }
}

TEST(SessionMachine, ClockSkewWarnsOnlyAboveFiveMinutes) {
  // The unit is milliseconds: 300,000 is exactly five minutes and still passes, one more warns. In
  // both cases the opening goes on to wait for the capabilities.
  for (auto [diff, warns] : {std::pair{300'000ull, false}, std::pair{300'001ull, true}}) {
    auto [m, out] = Machine::create(config(), at(0));
    auto o = m.on_frame(at(1), frame(hello(1, {1}, kWall + diff)));
    EXPECT_EQ(o.size(), warns ? 1u : 0u);
    EXPECT_EQ(m.state(), State::WaitCapabilities);
  }
}

TEST(SessionMachine, FatalErrorBeforeHelloIsARefusalOnlyForTheDialer) {
  auto [dialer, o1] = Machine::create(config(false), at(0));
  auto out = dialer.on_frame(at(1), frame(msg::ErrorReport{101, true, std::nullopt}));
  // The dialer closes with the peer's code and sends nothing back.
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(std::get<Closed>(out[0]).cause, EndCause::refused(101));
  auto [acceptor, o2] = Machine::create(config(true), at(0));
  // The same frame is out of order for an acceptor, which still waits for a hello and so answers
  // with code 2.
  EXPECT_EQ(sent_error(acceptor.on_frame(at(1), frame(msg::ErrorReport{101, true, std::nullopt}))), 2u);
}

TEST(SessionMachine, TimersOpeningKeepAliveAndSilence) {
  {
    auto [m, out] = Machine::create(config(), at(0));
    EXPECT_TRUE(m.poll(at(14)).empty());
    // The deadline itself counts as expired: nothing happens at 14, and at 15 the machine reports
    // code 7 and has no further deadline.
    auto o = m.poll(at(15));
    EXPECT_EQ(sent_error(o), 7u);
    EXPECT_FALSE(m.next_deadline());
  }
  auto m = established();
  EXPECT_EQ(m.next_deadline(), at(10).mono);  // last sent is the opening at 0
  auto k1 = m.poll(at(10));
  ASSERT_EQ(k1.size(), 1u);
  EXPECT_EQ(std::get<Send>(k1[0]).message.get<msg::KeepAlive>()->counter, 1u);
  // A keep-alive from the peer is answered with its own value.
  auto ans = m.on_frame(at(12), frame(msg::KeepAlive{77}));
  EXPECT_EQ(std::get<Send>(ans[0]).message.get<msg::KeepAliveAnswer>()->counter, 77u);
  // The answer sent at 12 restarted the ten-second send timer, so the next keep-alive is due at
  // 22, not 20. Its counter goes on to 2.
  auto k2 = m.poll(at(22));
  EXPECT_EQ(std::get<Send>(k2[0]).message.get<msg::KeepAlive>()->counter, 2u);
  // The peer was last heard at 12, thirty seconds before. The sole output is the close: no error
  // report is sent to a peer that no longer answers, and the connection is marked to be abandoned.
  auto dead = m.poll(at(42));
  ASSERT_EQ(dead.size(), 1u);
  EXPECT_EQ(std::get<Closed>(dead[0]).cause, EndCause::dead_peer());
  EXPECT_TRUE(std::get<Closed>(dead[0]).abandon);
  // A closed machine stays quiet: frames and polls yield nothing, and a send is turned down with a
  // code.
  EXPECT_TRUE(m.on_frame(at(43), frame(msg::KeepAlive{1})).empty());
  EXPECT_TRUE(m.poll(at(99)).empty());
  EXPECT_EQ(std::get<std::uint8_t>(m.send(at(44), 0, 0, msg::KeepAliveAnswer{1})), kNotEstablished);
}

TEST(SessionMachine, KeepAliveAnswersKeepTheSessionAlive) {
  auto m = established();
  // The loop runs far past the thirty seconds of silence that end a session, but an answer arrives
  // every ten. An answer calls for no reply, so the outputs stay empty.
  for (int s = 10; s <= 100; s += 10) {
    m.poll(at(s));
    EXPECT_TRUE(m.on_frame(at(s), frame(msg::KeepAliveAnswer{1})).empty());
  }
  EXPECT_EQ(m.state(), State::Established);
}

TEST(SessionMachine, EstablishedKindRules) {
  // The type picks the message to feed in, and transfers is the value the peer announces for
  // capability 4.
  struct Case {
    const char* name;
    bool pairing;
    bool responder;
    std::uint8_t type;
    bool transfers;
    bool ok;
  };
  // Direction matters in pairing: the proof is taken by the responder, the reveal is shown here
  // going to the initiator. Transfer messages need a session outside pairing and the transfer
  // capability.
  const Case cases[] = {
      {"pairing proof outside pairing", false, true, 48, true, false},
      {"pairing proof to the pairing initiator", true, false, 48, true, false},
      {"pairing proof to the pairing responder", true, true, 48, true, true},
      {"reveal to the pairing initiator", true, false, 49, true, true},
      {"transfer ready in pairing", true, false, 39, true, false},
      {"transfer ready without transfers", false, false, 39, false, false},
      {"transfer ready", false, false, 39, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto m = established(c.responder, c.pairing, caps(1'048'576, 1'048'576, true, c.transfers));
    // Types other than 48 and 49 fall through to TransferReady, so a row with a new type needs its
    // own branch here.
    msg::Message message = c.type == 48   ? msg::Message(msg::PairingProof{{}, "x"})
                           : c.type == 49 ? msg::Message(msg::NonceReveal{})
                                          : msg::Message(msg::TransferReady{});
    auto out = m.on_frame(at(2), frame(std::move(message)));
    if (c.ok) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_TRUE(std::holds_alternative<Deliver>(out[0]));
    } else {
      EXPECT_EQ(sent_error(out), 2u);
    }
  }
}

TEST(SessionMachine, SendChecksLimitsAndTracksTransfers) {
  // Agreed limits of 65,536 for a frame and 8,192 for the clipboard; the boundary values below
  // derive from them.
  auto m = established(false, false, caps(65'536, 8'192));
  auto item = [](std::size_t len) {
    msg::ClipboardItem clip;
    clip.text = weftline_protocol::secret::SecretString(std::string(len, 'x'));
    return clip;
  };
  EXPECT_TRUE(std::holds_alternative<Send>(m.send(at(2), 0, 0, item(8'192))));
  // A message over the limit is turned down by a code in place of a Send. The session stays
  // usable, as the later sends show.
  EXPECT_EQ(std::get<std::uint8_t>(m.send(at(2), 0, 0, item(8'193))), kTooLarge);
  // 65,536 - 32 = 65,504 data bytes still fit into a frame; the byte appended further down makes
  // 65,505, which is too large.
  msg::TransferData data{0, std::vector<std::uint8_t>(65'536 - 32)};
  auto stream = m.open_local_stream();
  ASSERT_EQ(stream, 1u);
  msg::TransferOpen open;
  // The cancel below travels on stream 0 and names its transfer by this id, so the two must match.
  open.transfer_id[0] = 7;
  open.file_name = "f";
  open.chunk_size = 65'536;
  // Sending the open is what enters the transfer into the table, on the stream reserved just
  // before.
  EXPECT_TRUE(std::holds_alternative<Send>(m.send(at(2), 1, 0, std::move(open))));
  ASSERT_EQ(m.open_transfers().size(), 1u);
  // Sends a copy, because the same data grows by one byte for the next check.
  EXPECT_TRUE(std::holds_alternative<Send>(m.send(at(2), 1, 0, msg::TransferData(data))));
  data.data.push_back(0);
  EXPECT_EQ(std::get<std::uint8_t>(m.send(at(2), 1, 0, std::move(data))), kTooLarge);
  // A cancel on stream 0 ends the transfer's stream.
  msg::TransferCancel cancel;
  cancel.transfer_id[0] = 7;
  cancel.reason = 205;
  EXPECT_TRUE(std::holds_alternative<Send>(m.send(at(2), 0, 0, std::move(cancel))));
  EXPECT_TRUE(m.open_transfers().empty());
  EXPECT_EQ(m.send(at(2), 1, 0, msg::TransferData{0, {1}}).index(), 1u);
}

TEST(SessionMachine, FrameErrorsMapToCodes) {
  using weftline_protocol::error::DecodeError;
  // An unknown message type and an oversized payload have codes of their own; the other two errors
  // share code 2.
  const std::pair<FrameError, std::uint32_t> cases[] = {
      {FrameError(DecodeError::unknown_message_type(99)), 3},
      {FrameError::payload_too_large(70'000, 65'536), 5},
      {FrameError::invalid_flags(), 2},
      {FrameError(DecodeError::missing_field(1)), 2},
  };
  for (const auto& [e, code] : cases) {
    auto m = established();
    EXPECT_EQ(sent_error(m.on_frame_error(e)), code);
    // The first error has closed the machine, so a repeated one sends no second report.
    EXPECT_TRUE(m.on_frame_error(e).empty());
  }
}

TEST(SessionMachine, StreamIdsRunOutAfterTheLastOdd) {
  auto m = established();
  // Local ids rise in steps of two. From 4,294,967,293 the next is 4,294,967,295, the largest
  // 32-bit value; one more step would wrap around, so the answer is nullopt.
  m.stream_table_for_testing().set_highest_local_for_testing(4'294'967'293u);
  EXPECT_EQ(m.open_local_stream(), 4'294'967'295u);
  EXPECT_EQ(m.open_local_stream(), std::nullopt);
  auto r = established(true);
  // The responder takes the even ids, so the two sides cannot pick the same one.
  EXPECT_EQ(r.open_local_stream(), 2u);
}

}  // namespace
