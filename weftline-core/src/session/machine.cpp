/*
 * Drives one side of a session from handshake to close without performing I/O or reading a clock:
 * the caller passes in frames and the current time and carries out the returned outputs in order.
 * After create has produced the two opening messages, on_frame takes the peer's hello and then its
 * capability list, and passes later frames to on_established_frame. poll does the timed work, and
 * next_deadline says when it is next due. Sending and receiving share the stream table, the
 * transfer map and the two activity times. Once the state is Closed, further frames and polls
 * yield nothing and send refuses.
 */
#include "weftline_core/session/machine.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

namespace weftline_core::session::machine {

namespace msg = weftline_protocol::message;
namespace frame = weftline_protocol::frame;
using weftline_protocol::caps::CapabilitySet;

namespace {

constexpr std::uint32_t kProtocolVersion = 1;
constexpr std::uint32_t kProtocolViolation = 2;
constexpr std::uint32_t kUnknownMessage = 3;
constexpr std::uint32_t kFrameTooLarge = 5;
constexpr std::uint32_t kLimitExceeded = 6;
constexpr std::uint32_t kTimeout = 7;
constexpr std::uint64_t kOpeningFrameLimit = 65'536;

// The second field marks the report as fatal, so a peer running this same code closes on receiving
// it.
Message error_message(std::uint32_t code) { return msg::ErrorReport{code, true, std::nullopt}; }

// Type 35 falls between the two ranges and is not counted as a transfer type.
bool is_transfer_type(std::uint8_t t) { return (t >= 32 && t <= 34) || (t >= 36 && t <= 40); }

}  // namespace

Instant add_seconds(Instant t, std::int64_t seconds) noexcept {
  using D = Instant::duration;
  const auto add = std::chrono::duration_cast<D>(std::chrono::seconds(seconds));
  // Comparing against the remaining headroom avoids computing a sum that would overflow; in that
  // case t comes back unchanged.
  if (t.time_since_epoch() > D::max() - add) return t;
  return t + add;
}

std::string to_string(const EndCause& c) {
  switch (c.kind) {
    case EndCause::Kind::Local:
      return fmt::format("ended here with code {}", c.code);
    case EndCause::Kind::PeerFatal:
      return fmt::format("the peer ended the session with code {}", c.code);
    case EndCause::Kind::Refused:
      return fmt::format("the peer refused the session with code {}", c.code);
    case EndCause::Kind::DeadPeer:
      return "the peer fell silent";
    case EndCause::Kind::PeerClosed:
      return "the peer closed the connection";
    case EndCause::Kind::Broken:
      return "the connection broke";
  }
  return "unknown";
}

std::string to_string(const SessionWarning& w) {
  // Whatever is not a downgrade is formatted as clock skew, so a new warning kind needs its own
  // branch here.
  if (w.kind == SessionWarning::Kind::PossibleDowngrade) return "possible protocol downgrade";
  return fmt::format("clock skew: peer {} ms, local {} ms", w.peer_ms, w.local_ms);
}

Machine::Machine(MachineConfig config, Now now)
    : config_(std::move(config)),
      last_received_(now.mono),
      last_sent_(now.mono),
      // The initiator opens odd stream ids, the responder even ones.
      streams_(config_.responder ? 1 : 0) {}

// Both opening messages are queued at once, without waiting for the peer. They must go out in this
// order, because the receiving side accepts a capability list only after a hello.
std::pair<Machine, Outputs> Machine::create(MachineConfig config, Now now) {
  Machine m(std::move(config), now);
  const bool pairing = m.config_.pairing;
  msg::Hello hello;
  hello.major = 1;
  hello.minor = 0;
  // A pairing session puts fixed values in the hello, so the configured name, descriptor and
  // platform are not sent in it.
  hello.device_name = pairing ? "-" : m.config_.name;
  hello.software = pairing ? "weftline" : m.config_.descriptor;
  hello.platform.code = pairing ? 0 : m.config_.platform;
  hello.clock_ms = now.wall_ms;
  hello.supported_majors = {1};
  const Offer& o = m.config_.offer;
  msg::CapabilityList caps;
  caps.capabilities = {
      {1, o.max_frame_payload, false}, {2, o.clipboard, false}, {3, o.max_clipboard_bytes, false},
      {4, o.transfers, false},         {5, o.resume, false},    {6, o.max_concurrent_transfers, false},
      {7, o.transfer_window, false},
  };
  Outputs out;
  out.emplace_back(Send{Message(std::move(hello)), 0, 0});
  out.emplace_back(Send{Message(std::move(caps)), 0, 0});
  return {std::move(m), std::move(out)};
}

// The value can change when on_frame accepts the capability list, so a cached copy goes stale. It
// does not drop below the opening limit, since agreed limits under 65,536 are refused.
std::uint64_t Machine::frame_limit() const noexcept {
  return limits_ ? limits_->max_frame_payload : kOpeningFrameLimit;
}

Outputs Machine::end_local(std::uint32_t code) {
  // Closing first makes this final: later calls to poll, on_frame or on_frame_error return
  // nothing, so no second report is sent. The report precedes Closed so that the caller can still
  // transmit it.
  state_ = State::Closed;
  Outputs out;
  out.emplace_back(Send{error_message(code), 0, 0});
  out.emplace_back(Closed{EndCause::local(code), false});
  return out;
}

std::optional<Instant> Machine::next_deadline() const {
  const auto& t = config_.timing;
  switch (state_) {
    case State::WaitHello:
    case State::WaitCapabilities:
      // The opening period runs from opened_at, so receiving a hello does not extend it.
      return add_seconds(config_.opened_at, t.opening.count());
    case State::Established: {
      // Take keepalive 15 s, dead_peer 45 s, last sent at 10 and last received at 5, with no
      // further traffic. The deadlines are 25, 40 and 50: poll probes at 25 and 40, each time
      // moving last_sent_, and at 50 the peer counts as dead.
      Instant d =
          std::min(add_seconds(last_sent_, t.keepalive.count()), add_seconds(last_received_, t.dead_peer.count()));
      if (close_deadline_) d = std::min(d, *close_deadline_);
      return d;
    }
    case State::Closed:
      return std::nullopt;
  }
  return std::nullopt;
}

Outputs Machine::probe(Now now) {
  if (state_ != State::Established) return {};
  ++keepalive_counter_;
  // Without this update the keepalive deadline would stay in the past and each poll would probe
  // again.
  last_sent_ = now.mono;
  Outputs out;
  out.emplace_back(Send{Message(msg::KeepAlive{keepalive_counter_}), 0, 0});
  return out;
}

Outputs Machine::poll(Now now) {
  const auto& t = config_.timing;
  switch (state_) {
    case State::WaitHello:
    case State::WaitCapabilities:
      if (now.mono >= add_seconds(config_.opened_at, t.opening.count())) return end_local(kTimeout);
      return {};
    case State::Established: {
      // Silence is tested before the other timers, so a dead peer gets neither an error report nor
      // another probe.
      if (now.mono >= add_seconds(last_received_, t.dead_peer.count())) {
        state_ = State::Closed;
        Outputs out;
        out.emplace_back(Closed{EndCause::dead_peer(), true});
        return out;
      }
      if (close_deadline_ && now.mono >= *close_deadline_) return end_local(kTimeout);
      if (now.mono >= add_seconds(last_sent_, t.keepalive.count())) return probe(now);
      return {};
    }
    case State::Closed:
      return {};
  }
  return {};
}

Outputs Machine::on_frame_error(const frame::FrameError& e) {
  if (state_ == State::Closed) return {};
  switch (e.kind()) {
    case frame::FrameError::Kind::PayloadTooLarge:
      return end_local(kFrameTooLarge);
    case frame::FrameError::Kind::InvalidFlags:
      return end_local(kProtocolViolation);
    case frame::FrameError::Kind::Decode:
      if (e.decode_error()->kind() == weftline_protocol::error::DecodeError::Kind::UnknownMessageType) {
        return end_local(kUnknownMessage);
      }
      return end_local(kProtocolViolation);
  }
  return end_local(kProtocolViolation);
}

void Machine::track(std::uint32_t stream, const Message& m) {
  if (const auto* open = m.get<msg::TransferOpen>()) {
    // A repeated transfer id is remapped to the newest stream.
    transfers_[open->transfer_id] = stream;
    return;
  }
  // A cancel or pause acts here only when it arrives on stream 0; it names a transfer, and the map
  // supplies the stream to close. Unknown ids and streams already closed are ignored.
  if (stream != 0) return;
  const TransferId* id = nullptr;
  if (const auto* c = m.get<msg::TransferCancel>()) id = &c->transfer_id;
  if (const auto* p = m.get<msg::TransferPause>()) id = &p->transfer_id;
  if (id == nullptr) return;
  if (auto it = transfers_.find(*id); it != transfers_.end() && streams_.is_open(it->second)) {
    streams_.close(it->second);
  }
}

Outputs Machine::on_frame(Now now, frame::Frame f) {
  if (state_ == State::Closed) return {};
  // Each frame handled before closing counts as a sign of life, not just keepalive answers.
  last_received_ = now.mono;
  const std::uint8_t flag = f.end_of_stream ? 1 : 0;
  if (state_ == State::WaitHello) {
    if (f.stream_id != 0 || flag != 0) return end_local(kProtocolViolation);
    if (auto* hello = f.message.get<msg::Hello>()) {
      if (hello->major != 1) return end_local(kProtocolVersion);
      const auto& majors = hello->supported_majors;
      // A peer that announces major 1 but leaves 1 out of its supported list contradicts itself.
      // The warning is placed ahead of the error report and Closed.
      if (std::find(majors.begin(), majors.end(), std::uint16_t{1}) == majors.end()) {
        Outputs out;
        out.emplace_back(Warning{{SessionWarning::Kind::PossibleDowngrade, 0, 0}});
        for (auto& o : end_local(kProtocolVersion)) out.push_back(std::move(o));
        return out;
      }
      Outputs out;
      const std::uint64_t diff =
          hello->clock_ms > now.wall_ms ? hello->clock_ms - now.wall_ms : now.wall_ms - hello->clock_ms;
      if (diff > config_.timing.clock_skew_ms) {
        out.emplace_back(Warning{{SessionWarning::Kind::ClockSkew, hello->clock_ms, now.wall_ms}});
      }
      peer_hello_ = std::move(*hello);
      state_ = State::WaitCapabilities;
      return out;
    }
    // Only the initiator can be refused this way. A responder that gets an error report instead of
    // a hello treats it as a protocol violation.
    if (const auto* err = f.message.get<msg::ErrorReport>(); err && err->fatal && !config_.responder) {
      state_ = State::Closed;
      Outputs out;
      out.emplace_back(Closed{EndCause::refused(err->code), false});
      return out;
    }
    return end_local(kProtocolViolation);
  }
  if (state_ == State::WaitCapabilities) {
    const auto* list = f.message.get<msg::CapabilityList>();
    if (f.stream_id != 0 || flag != 0 || list == nullptr) return end_local(kProtocolViolation);
    auto theirs = CapabilitySet::from_message(list->capabilities);
    if (!theirs) return end_local(static_cast<std::uint32_t>(theirs.error().wire_code()));
    const Offer& o = config_.offer;
    AgreedLimits l;
    // Each numeric limit is the smaller of the two offers, and a feature is on only if both sides
    // offer it, so both ends reach the same result independently.
    l.max_frame_payload = std::min(o.max_frame_payload, theirs->max_frame_payload);
    const std::uint64_t clip = std::min(o.max_clipboard_bytes, theirs->max_clipboard_size);
    l.max_concurrent_transfers = std::min(o.max_concurrent_transfers, theirs->max_concurrent_transfers);
    l.transfer_window = std::min(o.transfer_window, theirs->transfer_window);
    if (l.max_frame_payload < 65'536 || clip < 4'096 || l.max_concurrent_transfers == 0 ||
        l.transfer_window < 8'388'608) {
      return end_local(kLimitExceeded);
    }
    // The floor checked above keeps this subtraction from wrapping. With a frame limit of 65,536
    // and clip at 1,048,576, the clipboard limit becomes 65,408.
    l.clipboard_limit = std::min(l.max_frame_payload - 128, clip);
    l.clipboard = o.clipboard && theirs->clipboard;
    l.transfers = o.transfers && theirs->transfers;
    l.resume = o.resume && theirs->resume;
    // Must be set before the state becomes Established, because on_established_frame and send
    // dereference limits_ without checking it.
    limits_ = l;
    state_ = State::Established;
    Outputs out;
    out.emplace_back(Established{SessionInfo{*peer_hello_, l}});
    return out;
  }
  return on_established_frame(now, std::move(f));
}

Outputs Machine::on_established_frame(Now now, frame::Frame f) {
  const std::uint8_t type = f.message.frame_type();
  const std::uint8_t flag = f.end_of_stream ? 1 : 0;
  if (type == 1 || type == 2) return end_local(kProtocolViolation);
  const bool pairing_type = type >= 48 && type <= 51;
  if (type > 5) {
    // Types above 5 must match the session mode: a pairing session accepts only 48 to 51, and an
    // ordinary one accepts none of those. Of these, 48 is accepted only by the responder and 49
    // only by the initiator.
    if (pairing_type != config_.pairing) return end_local(kProtocolViolation);
    if (type == 48 && !config_.responder) return end_local(kProtocolViolation);
    if (type == 49 && config_.responder) return end_local(kProtocolViolation);
  }
  if (is_transfer_type(type) && !limits_->transfers) return end_local(kProtocolViolation);
  if (type == 16 && !limits_->clipboard) return end_local(kProtocolViolation);
  auto note = streams_.on_receive(f.stream_id, f.end_of_stream, f.message);
  if (!note) return end_local(kProtocolViolation);
  // Runs only after the stream table has accepted the frame, so a rejected one cannot alter the
  // transfer map.
  track(f.stream_id, f.message);
  Outputs out;
  // Only a report on stream 0 concerns the session as a whole; one on another stream falls through
  // and is delivered like an ordinary message.
  if (const auto* err = f.message.get<msg::ErrorReport>(); err && f.stream_id == 0) {
    if (err->fatal) {
      state_ = State::Closed;
      out.emplace_back(Closed{EndCause::peer_fatal(err->code), false});
    } else {
      out.emplace_back(PeerError{err->code});
    }
    return out;
  }
  if (const auto* ka = f.message.get<msg::KeepAlive>()) {
    // The answer counts as outgoing traffic and so postpones our own next probe.
    last_sent_ = now.mono;
    out.emplace_back(Send{Message(msg::KeepAliveAnswer{ka->counter}), 0, 0});
    return out;
  }
  if (f.message.get<msg::KeepAliveAnswer>() != nullptr) return out;
  out.emplace_back(Deliver{std::move(f.message), f.stream_id, flag, *note});
  return out;
}

// Nothing is transmitted here: success returns the Send for the caller to carry out, and failure
// returns a one-byte code.
std::variant<Send, std::uint8_t> Machine::send(Now now, std::uint32_t stream, std::uint8_t flag, Message m) {
  if (state_ != State::Established) return kNotEstablished;
  if (flag > 1 || !m.validate()) return kInvalidMessage;
  const AgreedLimits& l = *limits_;
  if (const auto* d = m.get<msg::TransferData>()) {
    // Size checks come before on_send so that an oversized message does not touch the stream
    // table. At a frame limit of 65,536, up to 65,504 data bytes pass.
    if (l.max_frame_payload < d->data.size() + 32) return kTooLarge;
  } else if (const auto* c = m.get<msg::ClipboardItem>()) {
    if (l.max_frame_payload < c->text.size() + 128 || l.clipboard_limit < c->text.size()) return kTooLarge;
  }
  if (auto r = streams_.on_send(stream, flag == 1, m); !r) return static_cast<std::uint8_t>(r.error());
  // Must precede the return, which moves the message away.
  track(stream, m);
  last_sent_ = now.mono;
  return Send{std::move(m), stream, flag};
}

std::vector<TransferId> Machine::open_transfers() const {
  std::vector<TransferId> ids;
  for (const auto& [id, stream] : transfers_) {
    // A mapped transfer may have a stream that has since closed, so the map alone does not show
    // what is open.
    if (streams_.is_open(stream)) ids.push_back(id);
  }
  return ids;
}

}  // namespace weftline_core::session::machine
