#include "weftline_protocol/stream.hpp"

namespace weftline_protocol::stream {

using message::Message;

std::string_view message(StreamError e) noexcept {
  switch (e) {
    case StreamError::WrongStreamClass:
      return "message kind not allowed on this stream";
    case StreamError::BadEndFlag:
      return "end-of-stream flag misplaced";
    case StreamError::BadStreamId:
      return "bad stream id";
    case StreamError::StreamNotOpened:
      return "stream not opened";
    case StreamError::StreamClosed:
      return "stream closed";
  }
  return "";
}

KindClass class_of(std::uint8_t type) noexcept {
  switch (type) {
    case 32:
    case 33:
    case 34:
    case 36:
      return KindClass::Stream;
    case 3:
    case 37:
    case 40:
      return KindClass::Either;
    default:
      return KindClass::Connection;
  }
}

namespace {
bool class_fits(std::uint32_t id, std::uint8_t type) noexcept {
  const KindClass c = class_of(type);
  if (c == KindClass::Connection) return id == 0;
  if (c == KindClass::Stream) return id != 0;
  return true;
}
}  // namespace

StreamTable::Flag StreamTable::flag_rule(const Message& m, bool sender_opened) noexcept {
  switch (m.frame_type()) {
    case 3:
      return m.get<message::ErrorReport>()->fatal ? Flag::Forbidden : Flag::RequiredCloses;
    case 33:
      return m.get<message::TransferAnswer>()->accepted() ? Flag::Forbidden : Flag::RequiredCloses;
    case 36:
      return sender_opened ? Flag::Forbidden : Flag::RequiredCloses;
    case 37:
    case 40:
      return Flag::RequiredCloses;
    default:
      return Flag::Forbidden;
  }
}

std::expected<Received, StreamError> StreamTable::on_receive(std::uint32_t id, bool eos, const Message& m) {
  const std::uint8_t type = m.frame_type();
  if (!class_fits(id, type)) return std::unexpected(StreamError::WrongStreamClass);
  if (id == 0) {
    if (eos) return std::unexpected(StreamError::BadEndFlag);
    return Received::Deliver;
  }
  if (type == message::kTransferOpenType) {
    if (!peer_opened(id) || id <= highest_peer_) return std::unexpected(StreamError::BadStreamId);
    highest_peer_ = id;
    open_.insert(id);
    if (eos) return std::unexpected(StreamError::BadEndFlag);
    return Received::Opened;
  }
  if (!open_.contains(id)) {
    if (id > highest_of_side(id)) return std::unexpected(StreamError::BadStreamId);
    return Received::Stale;
  }
  // The peer sends; it opened the stream when the id has its parity.
  if (flag_rule(m, peer_opened(id)) == Flag::Forbidden) {
    if (eos) return std::unexpected(StreamError::BadEndFlag);
    return Received::Deliver;
  }
  if (!eos) return std::unexpected(StreamError::BadEndFlag);
  open_.erase(id);
  return Received::Deliver;
}

std::expected<void, StreamError> StreamTable::on_send(std::uint32_t id, bool eos, const Message& m) {
  const std::uint8_t type = m.frame_type();
  if (!class_fits(id, type)) return std::unexpected(StreamError::WrongStreamClass);
  if (id == 0) {
    if (eos) return std::unexpected(StreamError::BadEndFlag);
    return {};
  }
  if (!open_.contains(id)) {
    return std::unexpected(id > highest_of_side(id) ? StreamError::StreamNotOpened : StreamError::StreamClosed);
  }
  if (type == message::kTransferOpenType) {
    if (peer_opened(id)) return std::unexpected(StreamError::BadStreamId);
    if (eos) return std::unexpected(StreamError::BadEndFlag);
    return {};
  }
  // This side sends; it opened the stream when the id has the local parity.
  if (flag_rule(m, !peer_opened(id)) == Flag::Forbidden) {
    if (eos) return std::unexpected(StreamError::BadEndFlag);
    return {};
  }
  if (!eos) return std::unexpected(StreamError::BadEndFlag);
  open_.erase(id);
  return {};
}

std::optional<std::uint32_t> StreamTable::open_local() {
  constexpr std::uint32_t kLastOpenable = 4294967293u;
  if (highest_local_ > kLastOpenable) return std::nullopt;
  const std::uint32_t id = highest_local_ == 0 ? peer_parity_ + 1u : highest_local_ + 2u;
  highest_local_ = id;
  open_.insert(id);
  return id;
}

}  // namespace weftline_protocol::stream
