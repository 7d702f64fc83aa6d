#include "weftline_protocol/relay.hpp"

#include "weftline_protocol/fields.hpp"

namespace weftline_protocol::relay {
namespace {

using cbor::Entry;
using cbor::Value;
using error::CborError;
using error::DecodeError;
using fields::MapReader;

constexpr std::uint64_t kKindKey = 0;
constexpr std::uint64_t kRegisterKind = static_cast<std::uint64_t>(Kind::Register);
constexpr std::uint64_t kFirstErrorCode = 1;
constexpr std::uint64_t kLastErrorCode = 11;

template <class T>
using Result = std::expected<T, DecodeError>;

// Every container in the message may hold at most 64 entries, except the listener
// registration's list of rendezvous ids (an array under key 1 of kind 5): its own length is
// bounded only by the codec's 1024, while whatever its items hold is still guarded.
bool within_size_guard(const std::vector<Entry>& entries) noexcept {
  if (entries.size() > kMaxEntriesGuarded) return false;
  bool registration = false;
  for (const Entry& e : entries) {
    if (e.key == kKindKey) {
      const auto* kind = e.value.as_unsigned();
      registration = kind != nullptr && *kind == kRegisterKind;
    }
  }
  for (const Entry& e : entries) {
    const auto* items = e.value.as_array();
    if (registration && e.key == 1 && items != nullptr) {
      for (const Value& item : *items) {
        if (!cbor::within_entry_limit(item, kMaxEntriesGuarded)) return false;
      }
    } else if (!cbor::within_entry_limit(e.value, kMaxEntriesGuarded)) {
      return false;
    }
  }
  return true;
}

// A key the kind does not read is ignored; a field that is missing or malformed ends the
// decode. `fields` readers wipe what they reject and the reader wipes what is left.
Result<RelayMessage::Body> read_body(std::uint64_t kind, MapReader& r) {
  switch (kind) {
    case 1: {
      auto rendezvous = fields::take_bytes32(r, 1);
      if (!rendezvous) return std::unexpected(rendezvous.error());
      auto ttl = fields::take_u32(r, 2);
      if (!ttl) return std::unexpected(ttl.error());
      return OpenSlot{*rendezvous, *ttl};
    }
    case 2: {
      auto rendezvous = fields::take_bytes32(r, 1);
      if (!rendezvous) return std::unexpected(rendezvous.error());
      return JoinSlot{*rendezvous};
    }
    case 3: {
      auto rendezvous = fields::take_bytes32(r, 1);
      if (!rendezvous) return std::unexpected(rendezvous.error());
      return Dial{*rendezvous};
    }
    case 4: {
      auto connection = fields::take_id16(r, 1);
      if (!connection) return std::unexpected(connection.error());
      return Accept{*connection};
    }
    case 5: {
      auto list = fields::take_bytes32_list(r, 1);
      if (!list) return std::unexpected(list.error());
      return Register{std::move(*list)};
    }
    case 6: {
      auto connection = fields::take_id16(r, 1);
      if (!connection) return std::unexpected(connection.error());
      auto reason = fields::take_u64(r, 2);
      if (!reason) return std::unexpected(reason.error());
      return Refuse{*connection, static_cast<RefuseReason>(*reason)};
    }
    case 16: {
      auto value = fields::take_u64(r, 1);
      if (!value) return std::unexpected(value.error());
      return Waiting{*value};
    }
    case 17:
      return Joined{};
    case 18: {
      auto first = fields::take_u32(r, 1);
      if (!first) return std::unexpected(first.error());
      auto second = fields::take_u32(r, 2);
      if (!second) return std::unexpected(second.error());
      return Registered{*first, *second};
    }
    case 19: {
      auto connection = fields::take_id16(r, 1);
      if (!connection) return std::unexpected(connection.error());
      auto rendezvous = fields::take_bytes32(r, 2);
      if (!rendezvous) return std::unexpected(rendezvous.error());
      auto subprotocol = fields::take_text(r, 3);
      if (!subprotocol) return std::unexpected(subprotocol.error());
      return Incoming{*connection, *rendezvous, std::move(*subprotocol)};
    }
    case 20: {
      auto code = fields::take_u64(r, 1);
      if (!code) return std::unexpected(code.error());
      if (*code < kFirstErrorCode || *code > kLastErrorCode) return std::unexpected(DecodeError::unknown_enum(1));
      auto message = fields::take_opt_text_range(r, 2, 0, kMaxErrorTextBytes);
      if (!message) return std::unexpected(message.error());
      auto about = fields::take_opt_id16(r, 3);
      if (!about) return std::unexpected(about.error());
      auto reason = fields::take_opt_u64(r, 4);
      if (!reason) return std::unexpected(reason.error());
      ErrorReport report{static_cast<RelayErrorCode>(*code), std::move(*message), *about, std::nullopt};
      if (*reason) report.reason = static_cast<RefuseReason>(**reason);
      return report;
    }
    default:
      return std::unexpected(DecodeError::unknown_relay_kind(kind));
  }
}

Value bytes_value(std::span<const std::uint8_t> b) { return Value::bytes(b); }
Value number(std::uint64_t n) { return Value::uint(n); }
Value number(RefuseReason r) { return Value::uint(static_cast<std::uint64_t>(r)); }

// The fields of each kind after key 0, in key order.
struct FieldWriter {
  std::vector<Entry>& out;

  void operator()(const OpenSlot& m) const {
    out.push_back({1, bytes_value(m.rendezvous)});
    out.push_back({2, number(m.ttl_secs)});
  }
  void operator()(const JoinSlot& m) const { out.push_back({1, bytes_value(m.rendezvous)}); }
  void operator()(const Dial& m) const { out.push_back({1, bytes_value(m.rendezvous)}); }
  void operator()(const Accept& m) const { out.push_back({1, bytes_value(m.connection)}); }
  void operator()(const Register& m) const {
    std::vector<Value> items;
    items.reserve(m.rendezvous.size());
    for (const auto& r : m.rendezvous) items.push_back(bytes_value(r));
    out.push_back({1, Value::array(std::move(items))});
  }
  void operator()(const Refuse& m) const {
    out.push_back({1, bytes_value(m.connection)});
    out.push_back({2, number(m.reason)});
  }
  void operator()(const Waiting& m) const { out.push_back({1, number(m.value)}); }
  void operator()(const Joined&) const {}
  void operator()(const Registered& m) const {
    out.push_back({1, number(m.first)});
    out.push_back({2, number(m.second)});
  }
  void operator()(const Incoming& m) const {
    out.push_back({1, bytes_value(m.connection)});
    out.push_back({2, bytes_value(m.rendezvous)});
    out.push_back({3, Value::text(m.subprotocol)});
  }
  void operator()(const ErrorReport& m) const {
    out.push_back({1, number(static_cast<std::uint64_t>(m.code))});
    if (m.message) out.push_back({2, Value::text(*m.message)});
    if (m.about) out.push_back({3, bytes_value(*m.about)});
    if (m.reason) out.push_back({4, number(*m.reason)});
  }
};

}  // namespace

std::string_view name(RelayErrorCode code) noexcept {
  switch (code) {
    case RelayErrorCode::BadRequest:
      return "BadRequest";
    case RelayErrorCode::Unauthorized:
      return "Unauthorized";
    case RelayErrorCode::RateLimited:
      return "RateLimited";
    case RelayErrorCode::NotFound:
      return "NotFound";
    case RelayErrorCode::SlotExists:
      return "SlotExists";
    case RelayErrorCode::NoListener:
      return "NoListener";
    case RelayErrorCode::Timeout:
      return "Timeout";
    case RelayErrorCode::Rejected:
      return "Rejected";
    case RelayErrorCode::VersionMismatch:
      return "VersionMismatch";
    case RelayErrorCode::LimitExceeded:
      return "LimitExceeded";
    case RelayErrorCode::Overloaded:
      return "Overloaded";
  }
  return "unknown";
}

std::expected<RelayMessage, DecodeError> RelayMessage::decode(std::span<const std::uint8_t> bytes) {
  auto item = cbor::decode(bytes, kMaxDepth, kMaxEntries);
  if (!item) return std::unexpected(DecodeError::cbor(item.error()));
  auto* entries = item->as_map();
  if (entries != nullptr && !within_size_guard(*entries)) {
    return fields::reject(*item, DecodeError::cbor(CborError::TooManyEntries));
  }
  auto reader = MapReader::from_value(std::move(*item));
  if (!reader) return std::unexpected(reader.error());
  auto kind = fields::take_u64(*reader, kKindKey);
  if (!kind) return std::unexpected(kind.error());
  auto body = read_body(*kind, *reader);
  if (!body) return std::unexpected(body.error());
  return RelayMessage(std::move(*body));
}

Kind RelayMessage::kind() const noexcept {
  static constexpr Kind kKinds[] = {Kind::OpenSlot,   Kind::JoinSlot, Kind::Dial,       Kind::Accept,
                                    Kind::Register,   Kind::Refuse,   Kind::Waiting,    Kind::Joined,
                                    Kind::Registered, Kind::Incoming, Kind::ErrorReport};
  static_assert(std::size(kKinds) == std::variant_size_v<Body>);
  return kKinds[body_.index()];
}

cbor::Value RelayMessage::to_value() const {
  std::vector<Entry> entries;
  entries.reserve(5);
  entries.push_back({kKindKey, number(static_cast<std::uint64_t>(kind()))});
  std::visit(FieldWriter{entries}, body_);
  return Value::map(std::move(entries));
}

std::vector<std::uint8_t> RelayMessage::encode_zeroizing() const {
  Value value = to_value();
  std::vector<std::uint8_t> out;
  // One buffer of the exact size: growth would leave a stale copy in freed memory.
  out.reserve(cbor::encoded_len(value));
  cbor::encode_into(out, value);
  value.wipe();
  return out;
}

}  // namespace weftline_protocol::relay
