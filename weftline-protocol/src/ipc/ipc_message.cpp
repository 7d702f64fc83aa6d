#include "weftline_protocol/ipc/ipc_message.hpp"

#include "ipc/record_fields.hpp"

namespace weftline_protocol::ipc {

using namespace detail;
using namespace fields;

namespace {

enum MessageKind : std::uint64_t { kRequest = 1, kResponse = 2, kError = 3, kEvent = 4 };
constexpr std::size_t kMaxErrorText = 512;

// The message as one map value; params, result and payload are deep copies, which the caller
// wipes.
Value to_map(const IpcMessage& message) {
  struct Visitor {
    MapBuilder m;
    void operator()(const IpcMessage::Request& r) {
      m.add_uint(0, kRequest).add_uint(1, r.id).add_uint(2, r.method);
      if (!r.params.empty()) m.add(3, Value::map(r.params));
    }
    void operator()(const IpcMessage::Response& r) {
      m.add_uint(0, kResponse).add_uint(1, r.id);
      if (r.result) m.add(2, *r.result);
    }
    void operator()(const IpcMessage::Error& e) {
      m.add_uint(0, kError).add_uint(1, e.id).add_uint(2, e.code).add_opt_text(3, e.message);
    }
    void operator()(const IpcMessage::Event& e) {
      m.add_uint(0, kEvent).add_uint(1, e.kind).add(2, Value::map(e.payload));
    }
  } v;
  std::visit(v, message.body);
  return std::move(v.m).build();
}

Result<IpcMessage> from_map(MapReader& r) {
  IPC_TRY(auto kind, take_u64(r, 0));
  switch (kind) {
    case kRequest: {
      IpcMessage::Request q;
      IPC_TRY(q.id, take_u32(r, 1));
      IPC_TRY(q.method, take_u16(r, 2));
      IPC_TRY(auto params, take_opt_map(r, 3));
      if (params) q.params = params->release();
      return IpcMessage{std::move(q)};
    }
    case kResponse: {
      IpcMessage::Response a;
      IPC_TRY(a.id, take_u32(r, 1));
      a.result = r.take(2);
      return IpcMessage{std::move(a)};
    }
    case kError: {
      IpcMessage::Error e;
      IPC_TRY(e.id, take_u32(r, 1));
      IPC_TRY(e.code, take_u32(r, 2));
      IPC_TRY(e.message, take_opt_text_range(r, 3, 0, kMaxErrorText));
      return IpcMessage{std::move(e)};
    }
    case kEvent: {
      IpcMessage::Event e;
      IPC_TRY(e.kind, take_u16(r, 1));
      IPC_TRY(auto payload, take_map(r, 2));
      e.payload = payload.release();
      return IpcMessage{std::move(e)};
    }
    default:
      return std::unexpected(DecodeError::out_of_range(0));
  }
}

// Encodes the message behind `prefix` bytes of room, into one allocation of the exact size; none
// when the body would exceed `limit`, in which case nothing is allocated for it.
std::optional<secret::SecretBytes> encode_with_room(const IpcMessage& message, std::size_t prefix, std::size_t limit) {
  auto map = to_map(message);
  const std::size_t length = cbor::encoded_len(map);
  std::optional<secret::SecretBytes> out;
  if (length <= limit) {
    std::vector<std::uint8_t> buffer;
    buffer.reserve(prefix + length);
    buffer.resize(prefix);
    cbor::encode_into(buffer, map);
    out.emplace(std::move(buffer));
  }
  map.wipe();
  return out;
}

}  // namespace

secret::SecretBytes IpcMessage::encode() const { return std::move(*encode_with_room(*this, 0, SIZE_MAX)); }

std::optional<secret::SecretBytes> IpcMessage::frame() const {
  auto frame = encode_with_room(*this, kFramePrefix, kMaxFrameBody);
  if (!frame) return std::nullopt;
  const auto n = static_cast<std::uint32_t>(frame->size() - kFramePrefix);
  auto* p = frame->mutable_data();
  p[0] = static_cast<std::uint8_t>(n >> 24);
  p[1] = static_cast<std::uint8_t>(n >> 16);
  p[2] = static_cast<std::uint8_t>(n >> 8);
  p[3] = static_cast<std::uint8_t>(n);
  return frame;
}

std::expected<IpcMessage, DecodeError> IpcMessage::decode(std::span<const std::uint8_t> body) {
  auto item = cbor::decode(body, kMaxDepth, kMaxEntries);
  if (!item) return std::unexpected(DecodeError::cbor(item.error()));
  IPC_TRY(auto r, MapReader::from_value(std::move(*item)));
  return from_map(r);
}

void IpcMessage::wipe() noexcept {
  struct Visitor {
    void operator()(Request& q) noexcept { detail::wipe(q.params); }
    void operator()(Response& a) noexcept {
      if (a.result) a.result->wipe();
    }
    void operator()(Error& e) noexcept {
      if (e.message) secret::wipe(*e.message);
    }
    void operator()(Event& e) noexcept { detail::wipe(e.payload); }
  };
  std::visit(Visitor{}, body);
}

}  // namespace weftline_protocol::ipc
