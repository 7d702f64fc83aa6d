#include "weftline_protocol/ipc/ipc_message.hpp"

#include <algorithm>

#include "ipc/record_fields.hpp"

namespace weftline_protocol::ipc {

using namespace detail;
using namespace fields;

namespace {

enum MessageKind : std::uint64_t { kRequest = 1, kResponse = 2, kError = 3, kEvent = 4 };
constexpr std::size_t kMaxErrorText = 512;

// The body is written straight from the message: the carried params, result or payload are
// encoded in place, never copied, so no extra copy of what they may hold exists even briefly.
struct Layout {
  std::uint64_t head[3];  // keys 0, 1 and 2 when they hold numbers
  std::size_t heads = 0;
  std::uint64_t carried_key = 0;
  const MapEntries* entries = nullptr;  // params (key 3) or payload (key 2)
  const Value* value = nullptr;         // a response's result (key 2)
  const std::string* text = nullptr;    // an error's message (key 3)
};

Layout layout_of(const IpcMessage& message) {
  struct Visitor {
    Layout operator()(const IpcMessage::Request& r) const {
      return {{kRequest, r.id, r.method}, 3, 3, r.params.empty() ? nullptr : &r.params, nullptr, nullptr};
    }
    Layout operator()(const IpcMessage::Response& r) const {
      return {{kResponse, r.id, 0}, 2, 2, nullptr, r.result ? &*r.result : nullptr, nullptr};
    }
    Layout operator()(const IpcMessage::Error& e) const {
      return {{kError, e.id, e.code}, 3, 3, nullptr, nullptr, e.message ? &*e.message : nullptr};
    }
    Layout operator()(const IpcMessage::Event& e) const {
      return {{kEvent, e.kind, 0}, 2, 2, &e.payload, nullptr, nullptr};
    }
  };
  return std::visit(Visitor{}, message.body);
}

constexpr std::uint8_t kMajorUnsigned = 0;
constexpr std::uint8_t kMajorText = 3;
constexpr std::uint8_t kMajorMap = 5;

std::size_t entries_len(const MapEntries& entries) {
  std::size_t n = cbor::head_len(entries.size());
  for (const auto& e : entries) n += cbor::head_len(e.key) + cbor::encoded_len(e.value);
  return n;
}

// A map from entries in ascending key order, whatever their order in memory.
void encode_entries(std::vector<std::uint8_t>& out, const MapEntries& entries) {
  std::vector<const cbor::Entry*> order;
  order.reserve(entries.size());
  for (const auto& e : entries) order.push_back(&e);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->key < b->key; });
  cbor::write_head(out, kMajorMap, entries.size());
  for (const auto* e : order) {
    cbor::write_head(out, kMajorUnsigned, e->key);
    cbor::encode_into(out, e->value);
  }
}

std::size_t body_len(const Layout& l) {
  const bool carried = l.entries || l.value || l.text;
  std::size_t n = cbor::head_len(l.heads + (carried ? 1 : 0));
  for (std::size_t k = 0; k < l.heads; ++k) n += cbor::head_len(k) + cbor::head_len(l.head[k]);
  if (carried) n += cbor::head_len(l.carried_key);
  if (l.entries) n += entries_len(*l.entries);
  if (l.value) n += cbor::encoded_len(*l.value);
  if (l.text) n += cbor::head_len(l.text->size()) + l.text->size();
  return n;
}

void encode_body(std::vector<std::uint8_t>& out, const Layout& l) {
  const bool carried = l.entries || l.value || l.text;
  cbor::write_head(out, kMajorMap, l.heads + (carried ? 1 : 0));
  for (std::size_t k = 0; k < l.heads; ++k) {
    cbor::write_head(out, kMajorUnsigned, k);
    cbor::write_head(out, kMajorUnsigned, l.head[k]);
  }
  if (!carried) return;
  cbor::write_head(out, kMajorUnsigned, l.carried_key);
  if (l.entries) encode_entries(out, *l.entries);
  if (l.value) cbor::encode_into(out, *l.value);
  if (l.text) {
    cbor::write_head(out, kMajorText, l.text->size());
    out.insert(out.end(), l.text->begin(), l.text->end());
  }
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
  const auto layout = layout_of(message);
  const std::size_t length = body_len(layout);
  if (length > limit) return std::nullopt;
  std::vector<std::uint8_t> buffer;
  buffer.reserve(prefix + length);
  buffer.resize(prefix);
  encode_body(buffer, layout);
  return secret::SecretBytes(std::move(buffer));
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
