// One message of the local control channel: a request, a response, an error or an event,
// encoded as one CBOR map and sent as one frame (a 4-byte big-endian body length, then the
// body). The body limit holds in both directions.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_protocol::ipc {

using DecodeError = weftline_protocol::error::DecodeError;

inline constexpr std::uint32_t kMaxFrameBody = 1'048'576;  // 1 MiB
inline constexpr std::size_t kFramePrefix = 4;
// Decoding limits of the channel: nesting depth (the outer map is level 1) and entries of any
// single array or map.
inline constexpr std::uint64_t kMaxDepth = 8;
inline constexpr std::uint64_t kMaxEntries = 1'024;

// The entries of a CBOR map, as requests carry their parameters and events their payload.
using MapEntries = std::vector<cbor::Entry>;

struct IpcMessage {
  struct Request {
    std::uint32_t id = 0;
    std::uint16_t method = 0;
    MapEntries params;
  };
  struct Response {
    std::uint32_t id = 0;
    std::optional<cbor::Value> result;
  };
  struct Error {
    std::uint32_t id = 0;
    std::uint32_t code = 0;  // a wire error code
    std::optional<std::string> message;
  };
  struct Event {
    std::uint16_t kind = 0;
    MapEntries payload;
  };

  std::variant<Request, Response, Error, Event> body;

  // The CBOR body. Parameters, results and payloads can hold secrets, hence the wiping holder.
  secret::SecretBytes encode() const;
  // The whole frame, or none when the body would exceed kMaxFrameBody.
  std::optional<secret::SecretBytes> frame() const;
  // Decodes one body (without its length prefix).
  static std::expected<IpcMessage, DecodeError> decode(std::span<const std::uint8_t> body);

  // Overwrites every byte string and text the message holds.
  void wipe() noexcept;
};

}  // namespace weftline_protocol::ipc
