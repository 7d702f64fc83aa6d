#include "weftline_protocol/frame.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_protocol::frame {

using cbor::Value;
using message::TransferData;

std::string FrameError::message() const {
  switch (kind_) {
    case Kind::Decode:
      return decode_.message();
    case Kind::InvalidFlags:
      return "invalid frame flags";
    case Kind::PayloadTooLarge:
      return "frame payload of " + std::to_string(length_) + " bytes exceeds the maximum of " + std::to_string(max_);
  }
  return {};
}

namespace {

std::uint32_t load_be32(const std::uint8_t* p) noexcept {
  return static_cast<std::uint32_t>(p[0]) << 24 | static_cast<std::uint32_t>(p[1]) << 16 |
         static_cast<std::uint32_t>(p[2]) << 8 | p[3];
}

void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// The head of a data chunk's payload: A2 01 <offset> 02 <byte-string head>.
struct DataPrefix {
  std::size_t len = 0;
  std::uint64_t offset = 0;
  std::uint64_t data_len = 0;
};
enum class PrefixState { NeedMore, NotDirect, Ready };
inline constexpr std::size_t kMaxDataPrefix = 2 + 9 + 1 + 9;

// Reads a shortest-form head of major type `major` at p[at]; false when it is not one.
PrefixState read_head(std::span<const std::uint8_t> p, std::size_t& at, std::uint8_t major, std::uint64_t& out) {
  if (p.size() <= at) return PrefixState::NeedMore;
  const std::uint8_t ib = p[at];
  if (ib >> 5 != major) return PrefixState::NotDirect;
  const std::uint8_t info = ib & 0x1f;
  if (info < 24) {
    out = info;
    at += 1;
    return PrefixState::Ready;
  }
  if (info > 27) return PrefixState::NotDirect;
  const std::size_t width = std::size_t{1} << (info - 24);
  if (p.size() < at + 1 + width) return PrefixState::NeedMore;
  std::uint64_t n = 0;
  for (std::size_t i = 0; i < width; ++i) n = n << 8 | p[at + 1 + i];
  if (cbor::head_len(n) != 1 + width) return PrefixState::NotDirect;
  out = n;
  at += 1 + width;
  return PrefixState::Ready;
}

// Recognises a data payload in the exact form the encoder writes whose chunk fills the rest of
// the payload; anything else takes the general path (and gets its errors there).
PrefixState parse_data_prefix(std::span<const std::uint8_t> p, std::uint32_t payload_len, DataPrefix& out) {
  if (p.size() < 1) return PrefixState::NeedMore;
  if (p[0] != 0xa2) return PrefixState::NotDirect;
  if (p.size() < 2) return PrefixState::NeedMore;
  if (p[1] != 0x01) return PrefixState::NotDirect;
  std::size_t at = 2;
  if (auto s = read_head(p, at, 0, out.offset); s != PrefixState::Ready) return s;
  if (p.size() <= at) return PrefixState::NeedMore;
  if (p[at] != 0x02) return PrefixState::NotDirect;
  ++at;
  if (auto s = read_head(p, at, 2, out.data_len); s != PrefixState::Ready) return s;
  if (at + out.data_len != payload_len) return PrefixState::NotDirect;
  out.len = at;
  return PrefixState::Ready;
}

// Data chunks from this size on are received straight into their own buffer; smaller ones
// are not worth the extra allocation.
constexpr std::uint32_t kDirectDataMin = 4096;

bool takes_direct_path(const FrameHeader& h) noexcept {
  return h.type == message::kTransferDataType && h.payload_len >= kDirectDataMin;
}

// A data payload's head: everything before the chunk's bytes.
void write_data_head(std::vector<std::uint8_t>& out, const TransferData& d) {
  out.push_back(0xa2);
  out.push_back(0x01);
  cbor::write_head(out, 0, d.offset);
  out.push_back(0x02);
  cbor::write_head(out, 2, d.data.size());
}

std::size_t data_payload_len(const TransferData& d) noexcept {
  return 3 + cbor::head_len(d.offset) + cbor::head_len(d.data.size()) + d.data.size();
}

// The frame header, as the first bytes of `out`.
void write_header(std::vector<std::uint8_t>& out, std::uint8_t type, bool end_of_stream, std::uint32_t stream_id,
                  std::size_t payload_len) {
  out.resize(kHeaderLen);
  out[0] = type;
  out[1] = end_of_stream ? kEndOfStreamFlag : 0;
  store_be32(&out[2], stream_id);
  store_be32(&out[6], static_cast<std::uint32_t>(payload_len));
}

void write_data_payload(std::vector<std::uint8_t>& out, const TransferData& d) {
  write_data_head(out, d);
  const std::size_t at = out.size();
  out.resize(at + d.data.size());
  if (!d.data.empty()) std::memcpy(out.data() + at, d.data.data(), d.data.size());
}

}  // namespace

bool carries_secrets(std::uint8_t type) noexcept {
  return type == message::kClipboardItemType || type == message::kPairingProofType ||
         type == message::kPairingSecretsType || type == message::kSecretsUpdateType;
}

std::expected<FrameHeader, FrameError> FrameHeader::parse(std::span<const std::uint8_t, kHeaderLen> b,
                                                          std::uint64_t max_payload) noexcept {
  FrameHeader h{b[0], b[1], load_be32(&b[2]), load_be32(&b[6])};
  if (h.flags > kEndOfStreamFlag) return std::unexpected(FrameError::invalid_flags());
  if (h.payload_len > max_payload) return std::unexpected(FrameError::payload_too_large(h.payload_len, max_payload));
  if (!message::kind_index(h.type)) return std::unexpected(FrameError(DecodeError::unknown_message_type(h.type)));
  return h;
}

std::expected<std::optional<Frame::Decoded>, FrameError> Frame::try_decode(std::span<const std::uint8_t> bytes,
                                                                           std::uint64_t max_payload) {
  if (bytes.size() < kHeaderLen) return std::nullopt;
  auto header = FrameHeader::parse(bytes.first<kHeaderLen>(), max_payload);
  if (!header) return std::unexpected(header.error());
  if (bytes.size() - kHeaderLen < header->payload_len) return std::nullopt;
  auto value = cbor::decode(bytes.subspan(kHeaderLen, header->payload_len), kPayloadMaxDepth, kPayloadMaxEntries);
  if (!value) return std::unexpected(FrameError(DecodeError::cbor(value.error())));
  auto message = Message::from_value(header->type, std::move(*value));
  if (!message) return std::unexpected(FrameError(message.error()));
  return Decoded{Frame{std::move(*message), header->stream_id, header->flags == kEndOfStreamFlag},
                 kHeaderLen + header->payload_len};
}

std::expected<std::vector<std::uint8_t>, FrameError> Frame::encode() const {
  if (auto valid = message.validate(); !valid) return std::unexpected(FrameError(valid.error()));
  const std::uint8_t type = message.frame_type();
  const auto* data = message.get<TransferData>();
  Value value;
  std::size_t payload_len;
  if (data) {
    payload_len = data_payload_len(*data);
  } else {
    value = message.to_value();
    payload_len = cbor::encoded_len(value);
  }
  if (payload_len > std::numeric_limits<std::uint32_t>::max()) {
    if (carries_secrets(type)) value.wipe();
    return std::unexpected(FrameError::payload_too_large(payload_len, std::numeric_limits<std::uint32_t>::max()));
  }
  std::vector<std::uint8_t> out;
  out.reserve(kHeaderLen + payload_len);
  write_header(out, type, end_of_stream, stream_id, payload_len);
  if (data) {
    write_data_payload(out, *data);
  } else {
    cbor::encode_into(out, value);
    if (carries_secrets(type)) value.wipe();
  }
  return out;
}

std::expected<Frame::Parts, FrameError> Frame::encode_parts() && {
  auto* data = message.get<TransferData>();
  if (data == nullptr) {
    auto whole = encode();
    if (!whole) return std::unexpected(whole.error());
    return Parts{std::move(*whole), {}};
  }
  if (auto valid = message.validate(); !valid) return std::unexpected(FrameError(valid.error()));
  const std::size_t payload_len = data_payload_len(*data);
  if (payload_len > std::numeric_limits<std::uint32_t>::max())
    return std::unexpected(FrameError::payload_too_large(payload_len, std::numeric_limits<std::uint32_t>::max()));
  Parts parts;
  parts.head.reserve(kHeaderLen + kMaxDataPrefix);
  write_header(parts.head, message::kTransferDataType, end_of_stream, stream_id, payload_len);
  write_data_head(parts.head, *data);
  parts.body = std::move(data->data);
  return parts;
}

FrameDecoder::~FrameDecoder() {
  secret::wipe(buf_);
  if (slot_) secret::wipe(slot_->data);
}

FrameDecoder& FrameDecoder::operator=(FrameDecoder&& other) noexcept {
  if (this != &other) {
    // The bytes this decoder held are wiped before it takes over the other's.
    this->~FrameDecoder();
    new (this) FrameDecoder(std::move(other));
  }
  return *this;
}

std::size_t FrameDecoder::buffered() const noexcept {
  std::size_t n = buf_.size() - start_;
  if (slot_) n += kHeaderLen + slot_->header.payload_len - (slot_->want - slot_->data.size());
  return n;
}

void FrameDecoder::make_room(std::size_t extra) {
  const std::size_t unread = buf_.size() - start_;
  if (buf_.capacity() - buf_.size() >= extra) return;
  if (start_ > 0 && start_ >= unread) {
    // At least half of the buffer has been consumed: move the rest to the front.
    std::memmove(buf_.data(), buf_.data() + start_, unread);
    secret::wipe_memory(buf_.data() + unread, buf_.size() - unread);
    buf_.resize(unread);
    scan_ -= start_;
    if (slot_) slot_->at -= start_;
    start_ = 0;
    if (buf_.capacity() - buf_.size() >= extra) return;
  }
  // New storage takes only the unread bytes; the old storage is wiped before it is freed.
  std::vector<std::uint8_t> bigger;
  bigger.reserve(std::max(unread + extra, 2 * unread));
  bigger.assign(buf_.begin() + static_cast<std::ptrdiff_t>(start_), buf_.end());
  secret::wipe(buf_);
  buf_ = std::move(bigger);
  scan_ -= start_;
  if (slot_) slot_->at -= start_;
  start_ = 0;
}

void FrameDecoder::append(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return;
  make_room(bytes.size());
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
}

bool FrameDecoder::start_slot(const FrameHeader& header, std::span<const std::uint8_t>& in) {
  const std::size_t have = buf_.size() - scan_;
  const std::size_t total = kHeaderLen + header.payload_len;
  DataPrefix prefix;
  auto state = parse_data_prefix(std::span(buf_).subspan(scan_ + kHeaderLen), header.payload_len, prefix);
  if (state == PrefixState::NotDirect) {
    scan_generic_ = true;
    return false;
  }
  if (state == PrefixState::NeedMore) {
    // Take just enough to read the chunk's head; at most a few bytes go through the buffer.
    const std::size_t take = std::min({in.size(), total - have, kHeaderLen + kMaxDataPrefix - have});
    append(in.first(take));
    in = in.subspan(take);
    return true;
  }
  DataSlot slot;
  slot.header = header;
  slot.offset = prefix.offset;
  slot.want = static_cast<std::size_t>(prefix.data_len);
  slot.at = scan_;
  slot.data.reserve(slot.want);
  const std::size_t early = scan_ + kHeaderLen + prefix.len;
  slot.data.assign(buf_.begin() + static_cast<std::ptrdiff_t>(early), buf_.end());
  secret::wipe_memory(buf_.data() + scan_, buf_.size() - scan_);
  buf_.resize(scan_);
  slot_ = std::move(slot);
  return true;
}

std::size_t FrameDecoder::complete_frames(std::span<const std::uint8_t> in) const noexcept {
  std::size_t at = 0;
  while (in.size() - at >= kHeaderLen) {
    auto header = FrameHeader::parse(in.subspan(at).first<kHeaderLen>(), max_payload_);
    if (!header) break;
    if (takes_direct_path(*header)) break;
    const std::size_t total = kHeaderLen + header->payload_len;
    if (in.size() - at < total) break;
    at += total;
  }
  return at;
}

void FrameDecoder::push(std::span<const std::uint8_t> in) {
  while (!in.empty()) {
    if (slot_ && slot_->data.size() < slot_->want) {
      const std::size_t take = std::min(slot_->want - slot_->data.size(), in.size());
      slot_->data.insert(slot_->data.end(), in.begin(), in.begin() + static_cast<std::ptrdiff_t>(take));
      in = in.subspan(take);
      continue;
    }
    const std::size_t have = buf_.size() - scan_;
    if (have == 0) {
      // Whole frames at the front of the input are appended in one go.
      const std::size_t whole = complete_frames(in);
      if (whole > 0) {
        append(in.first(whole));
        in = in.subspan(whole);
        scan_ += whole;
        continue;
      }
    }
    if (have < kHeaderLen) {
      const std::size_t take = std::min(kHeaderLen - have, in.size());
      append(in.first(take));
      in = in.subspan(take);
      continue;
    }
    auto header = FrameHeader::parse(std::span(buf_).subspan(scan_).first<kHeaderLen>(), max_payload_);
    if (!header) {
      append(in);  // next_frame reports the header
      return;
    }
    const std::size_t total = kHeaderLen + header->payload_len;
    if (have < total && takes_direct_path(*header) && !slot_ && !scan_generic_) {
      if (start_slot(*header, in)) continue;
    }
    if (!scan_reserved_) {
      if (have < total) make_room(total - have);  // exactly the frame's rest, once
      scan_reserved_ = true;
    }
    if (have < total) {
      const std::size_t take = std::min(total - have, in.size());
      append(in.first(take));
      in = in.subspan(take);
    }
    if (buf_.size() - scan_ >= total) {
      scan_ += total;
      scan_reserved_ = false;
      scan_generic_ = false;
    }
  }
}

void FrameDecoder::start_buffered_slot() {
  if (slot_ || scan_generic_) return;
  const std::size_t have = buf_.size() - scan_;
  if (have < kHeaderLen) return;
  auto header = FrameHeader::parse(std::span(buf_).subspan(scan_).first<kHeaderLen>(), max_payload_);
  if (!header || !takes_direct_path(*header) || have >= kHeaderLen + header->payload_len) return;
  std::span<const std::uint8_t> none;
  (void)start_slot(*header, none);
}

void FrameDecoder::push_owned(std::vector<std::uint8_t>&& bytes) {
  // push starts a chunk only once a byte of it arrives; here the chunk may be the whole input.
  start_buffered_slot();
  if (slot_ && slot_->data.empty() && bytes.size() <= slot_->want && bytes.capacity() >= slot_->want) {
    slot_->data = std::move(bytes);  // the slot's own storage held nothing yet
    return;
  }
  push(bytes);
  secret::wipe(bytes);
}

std::size_t ChunkCutter::feed(std::span<const std::uint8_t> in) noexcept {
  static_assert(std::tuple_size_v<decltype(head_)> >= kHeaderLen + kMaxDataPrefix);
  std::size_t taken = 0;
  while (taken < in.size() && chunk_left_ == 0) {
    if (lost_) return in.size();
    if (skip_ > 0) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(skip_, in.size() - taken));
      skip_ -= n;
      taken += n;
      continue;
    }
    head_[head_len_++] = in[taken++];  // a frame's front, a byte at a time: a few dozen a frame
    if (head_len_ < kHeaderLen) continue;
    auto header = FrameHeader::parse(std::span(head_).first<kHeaderLen>(), std::numeric_limits<std::uint32_t>::max());
    if (!header) {
      lost_ = true;
      continue;
    }
    const std::size_t prefix_have = head_len_ - kHeaderLen;
    if (takes_direct_path(*header) && prefix_have < kMaxDataPrefix) {
      DataPrefix prefix;
      const auto state = parse_data_prefix(std::span(head_).subspan(kHeaderLen, prefix_have), header->payload_len, prefix);
      if (state == PrefixState::NeedMore) continue;
      if (state == PrefixState::Ready && prefix.data_len <= max_chunk_) {
        chunk_left_ = chunk_len_ = static_cast<std::size_t>(prefix.data_len);
        head_len_ = 0;
        break;
      }
    }
    skip_ = header->payload_len - prefix_have;
    head_len_ = 0;
  }
  return taken;
}

std::expected<std::optional<Frame>, FrameError> FrameDecoder::next_frame() {
  const std::size_t end = slot_ ? slot_->at : buf_.size();
  if (slot_ && start_ == end) {
    // The header is judged under the current maximum as soon as it is at the front, as it
    // would be for a frame still in the buffer: a lowered maximum is reported at once.
    const FrameHeader& h = slot_->header;
    if (h.payload_len > max_payload_)
      return std::unexpected(FrameError::payload_too_large(h.payload_len, max_payload_));
    if (slot_->data.size() < slot_->want) return std::nullopt;
    Frame frame{Message(TransferData{slot_->offset, std::move(slot_->data)}), h.stream_id, h.flags == kEndOfStreamFlag};
    slot_.reset();
    if (start_ == buf_.size()) {
      buf_.clear();
      start_ = scan_ = 0;
    }
    return frame;
  }
  auto decoded = Frame::try_decode(std::span(buf_).subspan(start_, end - start_), max_payload_);
  if (!decoded) return std::unexpected(decoded.error());
  if (!*decoded) return std::nullopt;
  start_ += (*decoded)->used;
  if (scan_ < start_) {
    // The frame was scanned under a different maximum; scanning resumes after it.
    scan_ = start_;
    scan_reserved_ = false;
    scan_generic_ = false;
  }
  if (start_ == buf_.size() && !slot_) {
    buf_.clear();
    start_ = scan_ = 0;
  }
  return std::move((*decoded)->frame);
}

}  // namespace weftline_protocol::frame
