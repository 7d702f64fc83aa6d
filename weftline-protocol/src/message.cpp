#include "weftline_protocol/message.hpp"

#include <algorithm>

namespace weftline_protocol::message {

using cbor::Entry;
using fields::MapReader;
template <class T>
using Result = std::expected<T, DecodeError>;

namespace {

constexpr const char* kMajorsNotAscending = "supported_majors not strictly ascending";
constexpr const char* kCapsNotAscending = "capability IDs not strictly ascending";
constexpr const char* kAckIffAccepted = "ACK offset present iff accepted";
constexpr const char* kRemovedWithRelay = "relay_removed combined with relay config";

constexpr std::size_t kMaxMessageText = 512;

// Propagates the error of a reader: `TRY(x, take_u64(r, 1));`
#define TRY(var, expr)                                             \
  auto var##_result = (expr);                                      \
  if (!var##_result) return std::unexpected(var##_result.error()); \
  auto var = std::move(*var##_result)

Result<Secret32> take_secret32(MapReader& r, std::uint64_t key) {
  auto raw = fields::take_bytes32(r, key);
  if (!raw) return std::unexpected(raw.error());
  Secret32 s(*raw);
  secret::wipe_memory(raw->data(), raw->size());
  return s;
}

Result<std::optional<Secret32>> take_opt_secret32(MapReader& r, std::uint64_t key) {
  auto raw = fields::take_opt_bytes32(r, key);
  if (!raw) return std::unexpected(raw.error());
  if (!*raw) return std::optional<Secret32>();
  std::optional<Secret32> s(std::in_place, **raw);
  secret::wipe_memory((*raw)->data(), 32);
  return s;
}

template <class T>
bool strictly_ascending(const std::vector<T>& v, auto key_of) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (!(key_of(v[i - 1]) < key_of(v[i]))) return false;
  }
  return true;
}

Result<Hello> read_hello(MapReader& r) {
  Hello h;
  TRY(major, fields::take_u16(r, 1));
  TRY(minor, fields::take_u16(r, 2));
  TRY(name, fields::take_text_range(r, 3, 1, 64));
  TRY(software, fields::take_text_range(r, 4, 1, 128));
  TRY(platform, fields::take_u64(r, 5));
  TRY(clock, fields::take_u64(r, 6));
  TRY(majors, fields::take_u16_list(r, 7));
  if (majors.empty()) return std::unexpected(DecodeError::length_violation(7));
  if (!strictly_ascending(majors, [](auto m) { return m; })) {
    return std::unexpected(DecodeError::inconsistent(kMajorsNotAscending));
  }
  h.major = major;
  h.minor = minor;
  h.device_name = std::move(name);
  h.software = std::move(software);
  h.platform = Platform{platform};
  h.clock_ms = clock;
  h.supported_majors = std::move(majors);
  return h;
}

Result<CapabilityValue> capability_value(Value& v) {
  if (const bool* b = v.as_bool()) return *b;
  if (const auto* n = v.as_unsigned()) return *n;
  if (auto* t = v.as_text()) return std::move(*t);
  if (const auto* items = v.as_array()) {
    std::vector<std::uint64_t> numbers;
    numbers.reserve(items->size());
    for (const Value& item : *items) {
      const auto* n = item.as_unsigned();
      if (!n) return std::unexpected(DecodeError::wrong_type(1));
      numbers.push_back(*n);
    }
    return numbers;
  }
  return std::unexpected(DecodeError::wrong_type(1));
}

// Wipes a value when the scope ends, whatever the outcome.
struct WipeOnExit {
  Value& value;
  ~WipeOnExit() { value.wipe(); }
};

Result<CapabilityList> read_capabilities(MapReader& r) {
  auto raw = r.take(1);
  if (!raw) return std::unexpected(DecodeError::missing_field(1));
  WipeOnExit guard{*raw};
  auto* entries = raw->as_map();
  if (!entries) return std::unexpected(DecodeError::wrong_type(1));
  CapabilityList list;
  list.capabilities.reserve(entries->size());
  for (Entry& e : *entries) {
    if (e.key > 0xffff) return std::unexpected(DecodeError::out_of_range(1));
    auto* pair = e.value.as_array();
    if (!pair) return std::unexpected(DecodeError::wrong_type(1));
    if (pair->size() != 2) return std::unexpected(DecodeError::length_violation(1));
    const bool* critical = (*pair)[0].as_bool();
    if (!critical) return std::unexpected(DecodeError::wrong_type(1));
    TRY(value, capability_value((*pair)[1]));
    list.capabilities.push_back(Capability{static_cast<std::uint16_t>(e.key), std::move(value), *critical});
  }
  return list;
}

Result<ErrorReport> read_error_report(MapReader& r) {
  TRY(code, fields::take_u32(r, 1));
  TRY(fatal, fields::take_bool(r, 2));
  TRY(text, fields::take_opt_text_range(r, 3, 0, kMaxMessageText));
  return ErrorReport{code, fatal, std::move(text)};
}

Result<ClipboardItem> read_clipboard_item(MapReader& r) {
  TRY(id, fields::take_id16(r, 1));
  TRY(clock, fields::take_u64(r, 2));
  TRY(digest, fields::take_bytes32(r, 3));
  // Taken straight into its holder, which wipes what the move leaves behind.
  auto text = fields::take_text(r, 4);
  if (!text) return std::unexpected(text.error());
  return ClipboardItem{id, clock, digest, secret::SecretString(std::move(*text))};
}

Result<TransferOpen> read_transfer_open(MapReader& r) {
  TransferOpen o;
  TRY(id, fields::take_id16(r, 1));
  TRY(name, fields::take_text_range(r, 2, 1, 255));
  TRY(size, fields::take_u64(r, 3));
  TRY(algorithm, fields::take_enum(r, 4, 1, 1));
  (void)algorithm;
  TRY(hash, fields::take_bytes32(r, 5));
  TRY(chunk, fields::take_u32(r, 6));
  TRY(flag, fields::take_bool(r, 7));
  TRY(media, fields::take_opt_text_range(r, 8, 1, 127));
  o.transfer_id = id;
  o.file_name = std::move(name);
  o.size = size;
  o.hash = hash;
  o.chunk_size = chunk;
  o.flag = flag;
  o.media_type = std::move(media);
  return o;
}

Result<TransferAnswer> read_transfer_answer(MapReader& r) {
  TRY(id, fields::take_id16(r, 1));
  TRY(accepted, fields::take_u64(r, 2));
  TRY(offset, fields::take_opt_u64(r, 3));
  if ((accepted == 0 && offset) || (accepted == 1 && !offset)) {
    return std::unexpected(DecodeError::inconsistent(kAckIffAccepted));
  }
  if (accepted > 1) return std::unexpected(DecodeError::unknown_enum(2));
  return TransferAnswer{id, offset};
}

Result<TransferData> read_transfer_data(MapReader& r) {
  TRY(offset, fields::take_u64(r, 1));
  TRY(data, fields::take_bytes(r, 2));
  return TransferData{offset, std::move(data)};
}

Result<TransferCancel> read_transfer_cancel(MapReader& r) {
  TRY(id, fields::take_id16(r, 1));
  TRY(reason, fields::take_u32(r, 2));
  TRY(text, fields::take_opt_text_range(r, 3, 0, kMaxMessageText));
  return TransferCancel{id, reason, std::move(text)};
}

Result<TransferReport> read_transfer_report(MapReader& r) {
  TRY(id, fields::take_id16(r, 1));
  TRY(variant, fields::take_u64(r, 2));
  if (variant == 0) return TransferReport{id, std::nullopt};
  if (variant != 1) return std::unexpected(DecodeError::unknown_enum(2));
  TRY(code, fields::take_enum(r, 3, 0, 12));
  TRY(number, fields::take_opt_u64(r, 4));
  return TransferReport{id, TransferReport::Detail{static_cast<std::uint8_t>(code), number}};
}

Result<PairingProof> read_pairing_proof(MapReader& r) {
  TRY(proof, fields::take_bytes32(r, 1));
  TRY(name, fields::take_text_range(r, 2, 1, 64));
  return PairingProof{proof, std::move(name)};
}

Result<PairingSecrets> read_pairing_secrets(MapReader& r) {
  TRY(discovery, take_secret32(r, 1));
  TRY(second, take_opt_secret32(r, 2));
  TRY(relay, fields::take_opt_relay_entry(r, 3));
  TRY(text, fields::take_opt_text_range(r, 4, 1, 64));
  return PairingSecrets{std::move(discovery), std::move(second), std::move(relay), std::move(text)};
}

Result<SecretsUpdate> read_secrets_update(MapReader& r) {
  TRY(sequence, fields::take_u64(r, 1));
  TRY(key, take_opt_secret32(r, 2));
  TRY(relay, fields::take_opt_relay_entry(r, 3));
  TRY(removed, fields::take_true_flag(r, 4));
  if (removed && relay) return std::unexpected(DecodeError::inconsistent(kRemovedWithRelay));
  return SecretsUpdate{sequence, std::move(key), std::move(relay), removed};
}

template <class T>
Result<T> read_id_only(MapReader& r) {
  TRY(id, fields::take_id16(r, 1));
  return T{id};
}

template <class T>
Result<T> read_counter(MapReader& r) {
  TRY(n, fields::take_u64(r, 1));
  return T{n};
}

template <class T>
Result<Message> wrap(Result<T>&& r) {
  if (!r) return std::unexpected(r.error());
  return Message(std::move(*r));
}

Result<Message> read_kind(std::size_t index, MapReader& r) {
  switch (index) {
    case 0:
      return wrap(read_hello(r));
    case 1:
      return wrap(read_capabilities(r));
    case 2:
      return wrap(read_error_report(r));
    case 3:
      return wrap(read_counter<KeepAlive>(r));
    case 4:
      return wrap(read_counter<KeepAliveAnswer>(r));
    case 5:
      return wrap(read_clipboard_item(r));
    case 6:
      return wrap(read_transfer_open(r));
    case 7:
      return wrap(read_transfer_answer(r));
    case 8:
      return wrap(read_transfer_data(r));
    case 9:
      return wrap(read_id_only<TransferDone>(r));
    case 10:
      return wrap(read_transfer_cancel(r));
    case 11:
      return wrap(read_transfer_report(r));
    case 12:
      return wrap(read_id_only<TransferReady>(r));
    case 13:
      return wrap(read_id_only<TransferPause>(r));
    case 14:
      return wrap(read_pairing_proof(r));
    case 15: {
      TRY(nonce, fields::take_bytes32(r, 1));
      return Message(NonceReveal{nonce});
    }
    case 16: {
      TRY(confirmed, fields::take_bool(r, 1));
      return Message(SasDecision{confirmed});
    }
    case 17:
      return wrap(read_pairing_secrets(r));
    case 18:
      return wrap(read_secrets_update(r));
    default:
      return wrap(read_counter<SecretsUpdateAck>(r));
  }
}

#undef TRY

// Building maps.
struct MapBuilder {
  std::vector<Entry> entries;
  MapBuilder& put(std::uint64_t key, Value v) {
    entries.push_back(Entry{key, std::move(v)});
    return *this;
  }
  MapBuilder& uint(std::uint64_t key, std::uint64_t n) { return put(key, Value::uint(n)); }
  MapBuilder& text(std::uint64_t key, const std::string& t) { return put(key, Value::text(t)); }
  MapBuilder& opt_text(std::uint64_t key, const std::optional<std::string>& t) { return t ? text(key, *t) : *this; }
  MapBuilder& bytes(std::uint64_t key, std::span<const std::uint8_t> b) { return put(key, Value::bytes(b)); }
  MapBuilder& boolean(std::uint64_t key, bool b) { return put(key, Value::boolean(b)); }
  MapBuilder& relay(std::uint64_t key, const std::optional<RelayEntry>& relay) {
    if (!relay) return *this;
    return put(key, Value::map({{1, Value::text(relay->url)}, {2, Value::bytes(relay->token.bytes())}}));
  }
  Value build() { return Value::map(std::move(entries)); }
};

Value capability_to_value(const CapabilityValue& v) {
  return std::visit(
      [](const auto& x) -> Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, bool>) {
          return Value::boolean(x);
        } else if constexpr (std::is_same_v<T, std::uint64_t>) {
          return Value::uint(x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return Value::text(x);
        } else {
          std::vector<Value> items;
          items.reserve(x.size());
          for (std::uint64_t n : x) items.push_back(Value::uint(n));
          return Value::array(std::move(items));
        }
      },
      v);
}

struct ToValue {
  Value operator()(const Hello& h) const {
    std::vector<Value> majors;
    for (auto m : h.supported_majors) majors.push_back(Value::uint(m));
    return MapBuilder{}
        .uint(1, h.major)
        .uint(2, h.minor)
        .text(3, h.device_name)
        .text(4, h.software)
        .uint(5, h.platform.code)
        .uint(6, h.clock_ms)
        .put(7, Value::array(std::move(majors)))
        .build();
  }
  Value operator()(const CapabilityList& c) const {
    std::vector<Entry> caps;
    caps.reserve(c.capabilities.size());
    for (const auto& cap : c.capabilities) {
      caps.push_back(Entry{cap.id, Value::array({Value::boolean(cap.critical), capability_to_value(cap.value)})});
    }
    return MapBuilder{}.put(1, Value::map(std::move(caps))).build();
  }
  Value operator()(const ErrorReport& e) const {
    return MapBuilder{}.uint(1, e.code).boolean(2, e.fatal).opt_text(3, e.message).build();
  }
  Value operator()(const KeepAlive& k) const { return MapBuilder{}.uint(1, k.counter).build(); }
  Value operator()(const KeepAliveAnswer& k) const { return MapBuilder{}.uint(1, k.counter).build(); }
  Value operator()(const ClipboardItem& c) const {
    return MapBuilder{}
        .bytes(1, c.id)
        .uint(2, c.clock)
        .bytes(3, c.digest)
        .put(4, Value::text(std::string(c.text.view())))
        .build();
  }
  Value operator()(const TransferOpen& o) const {
    return MapBuilder{}
        .bytes(1, o.transfer_id)
        .text(2, o.file_name)
        .uint(3, o.size)
        .uint(4, 1)
        .bytes(5, o.hash)
        .uint(6, o.chunk_size)
        .boolean(7, o.flag)
        .opt_text(8, o.media_type)
        .build();
  }
  Value operator()(const TransferAnswer& a) const {
    MapBuilder m;
    m.bytes(1, a.transfer_id).uint(2, a.accepted() ? 1 : 0);
    if (a.acked_offset) m.uint(3, *a.acked_offset);
    return m.build();
  }
  Value operator()(const TransferData& d) const { return MapBuilder{}.uint(1, d.offset).bytes(2, d.data).build(); }
  Value operator()(const TransferDone& t) const { return MapBuilder{}.bytes(1, t.transfer_id).build(); }
  Value operator()(const TransferReady& t) const { return MapBuilder{}.bytes(1, t.transfer_id).build(); }
  Value operator()(const TransferPause& t) const { return MapBuilder{}.bytes(1, t.transfer_id).build(); }
  Value operator()(const TransferCancel& c) const {
    return MapBuilder{}.bytes(1, c.transfer_id).uint(2, c.reason).opt_text(3, c.message).build();
  }
  Value operator()(const TransferReport& t) const {
    MapBuilder m;
    m.bytes(1, t.transfer_id).uint(2, t.detail ? 1 : 0);
    if (t.detail) {
      m.uint(3, t.detail->code);
      if (t.detail->number) m.uint(4, *t.detail->number);
    }
    return m.build();
  }
  Value operator()(const PairingProof& p) const {
    return MapBuilder{}.bytes(1, p.proof).text(2, p.device_name).build();
  }
  Value operator()(const NonceReveal& n) const { return MapBuilder{}.bytes(1, n.nonce).build(); }
  Value operator()(const SasDecision& s) const { return MapBuilder{}.boolean(1, s.confirmed).build(); }
  Value operator()(const PairingSecrets& p) const {
    MapBuilder m;
    m.bytes(1, p.discovery_secret.bytes());
    if (p.second_secret) m.bytes(2, p.second_secret->bytes());
    return m.relay(3, p.relay).opt_text(4, p.text).build();
  }
  Value operator()(const SecretsUpdate& s) const {
    MapBuilder m;
    m.uint(1, s.sequence);
    if (s.secret) m.bytes(2, s.secret->bytes());
    m.relay(3, s.relay);
    if (s.relay_removed) m.boolean(4, true);
    return m.build();
  }
  Value operator()(const SecretsUpdateAck& a) const { return MapBuilder{}.uint(1, a.sequence).build(); }
};

using Check = std::expected<void, DecodeError>;

Check length_within(std::size_t len, std::size_t min, std::size_t max, std::uint64_t key) {
  if (len < min || len > max) return std::unexpected(DecodeError::length_violation(key));
  return {};
}

Check check_relay(const std::optional<RelayEntry>& relay) {
  if (!relay) return {};
  if (auto c = length_within(relay->url.size(), 1, 255, 1); !c) return c;
  if (!relay->url.starts_with("wss://")) return std::unexpected(DecodeError::out_of_range(1));
  return length_within(relay->token.size(), 16, 64, 2);
}

Check check_message_text(const std::optional<std::string>& text) {
  return text ? length_within(text->size(), 0, kMaxMessageText, 3) : Check{};
}

struct Validate {
  Check operator()(const Hello& h) const {
    if (auto c = length_within(h.device_name.size(), 1, 64, 3); !c) return c;
    if (auto c = length_within(h.software.size(), 1, 128, 4); !c) return c;
    if (h.supported_majors.empty()) return std::unexpected(DecodeError::length_violation(7));
    if (!strictly_ascending(h.supported_majors, [](auto m) { return m; })) {
      return std::unexpected(DecodeError::inconsistent(kMajorsNotAscending));
    }
    return {};
  }
  Check operator()(const CapabilityList& c) const {
    if (!strictly_ascending(c.capabilities, [](const Capability& cap) { return cap.id; })) {
      return std::unexpected(DecodeError::inconsistent(kCapsNotAscending));
    }
    return {};
  }
  Check operator()(const ErrorReport& e) const { return check_message_text(e.message); }
  Check operator()(const TransferCancel& c) const { return check_message_text(c.message); }
  Check operator()(const TransferOpen& o) const {
    if (auto c = length_within(o.file_name.size(), 1, 255, 2); !c) return c;
    return o.media_type ? length_within(o.media_type->size(), 1, 127, 8) : Check{};
  }
  Check operator()(const PairingProof& p) const { return length_within(p.device_name.size(), 1, 64, 2); }
  Check operator()(const PairingSecrets& p) const {
    if (p.text) {
      if (auto c = length_within(p.text->size(), 1, 64, 4); !c) return c;
    }
    return check_relay(p.relay);
  }
  Check operator()(const SecretsUpdate& s) const {
    if (s.relay_removed && s.relay) return std::unexpected(DecodeError::inconsistent(kRemovedWithRelay));
    return check_relay(s.relay);
  }
  template <class T>
  Check operator()(const T&) const {
    return {};
  }
};

std::optional<RelayEntry> clone_relay(const std::optional<RelayEntry>& r) {
  return r ? std::optional(r->clone()) : std::nullopt;
}

std::optional<Secret32> clone_secret(const std::optional<Secret32>& s) {
  return s ? std::optional(s->clone()) : std::nullopt;
}

}  // namespace

std::optional<std::size_t> kind_index(std::uint8_t frame_type) noexcept {
  for (std::size_t i = 0; i < kFrameTypes.size(); ++i) {
    if (kFrameTypes[i] == frame_type) return i;
  }
  return std::nullopt;
}

Message Message::clone() const {
  return std::visit(
      [](const auto& k) -> Message {
        using T = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<T, PairingSecrets>) {
          return PairingSecrets{k.discovery_secret.clone(), clone_secret(k.second_secret), clone_relay(k.relay),
                                k.text};
        } else if constexpr (std::is_same_v<T, SecretsUpdate>) {
          return SecretsUpdate{k.sequence, clone_secret(k.secret), clone_relay(k.relay), k.relay_removed};
        } else if constexpr (std::is_same_v<T, ClipboardItem>) {
          return ClipboardItem{k.id, k.clock, k.digest, k.text.clone()};
        } else {
          return T(k);
        }
      },
      kind_);
}

std::expected<Message, DecodeError> Message::from_value(std::uint8_t frame_type, Value value) {
  auto index = kind_index(frame_type);
  if (!index) {
    value.wipe();
    return std::unexpected(DecodeError::unknown_message_type(frame_type));
  }
  auto reader = MapReader::from_value(std::move(value));
  if (!reader) return std::unexpected(reader.error());
  // The reader wipes whatever the kind leaves unread when it goes out of scope.
  return read_kind(*index, *reader);
}

Value Message::to_value() const { return std::visit(ToValue{}, kind_); }

std::expected<void, DecodeError> Message::validate() const { return std::visit(Validate{}, kind_); }

std::expected<Bytes32, DecodeError> XxPayload::decode(std::span<const std::uint8_t> payload) {
  auto value = cbor::decode(payload, 4, 64);
  if (!value) return std::unexpected(DecodeError::cbor(value.error()));
  auto reader = MapReader::from_value(std::move(*value));
  if (!reader) return std::unexpected(reader.error());
  return fields::take_bytes32(*reader, 1);
}

std::vector<std::uint8_t> XxPayload::encode(const Bytes32& value) {
  std::vector<std::uint8_t> out(4 + value.size());
  out[0] = 0xa1;  // a map of one entry
  out[1] = 0x01;  // key 1
  out[2] = 0x58;  // a byte string with a one-byte length
  out[3] = 0x20;  // of 32 bytes
  std::copy(value.begin(), value.end(), out.begin() + 4);
  return out;
}

}  // namespace weftline_protocol::message
