// The engine side's reading of one control-channel frame from a client connection: a 4-byte
// big-endian body length, then the body, decoded as one IPC message.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <system_error>
#include <utility>
#include <variant>

#include "weftline_protocol/ipc/ipc_message.hpp"

namespace weftline_core::ipc::framing {

// Why one frame could not be read.
struct ReadError {
  // The stream ended before a whole 4-byte length was read (also at a frame boundary).
  struct Closed {
    friend bool operator==(const Closed&, const Closed&) = default;
  };
  // The announced body length exceeds the frame limit; no body byte was read.
  struct TooLarge {
    std::uint32_t length;
    friend bool operator==(const TooLarge&, const TooLarge&) = default;
  };
  // Any other read failure, the stream's end inside the body included ("early eof").
  struct Io {
    std::error_code error;
    friend bool operator==(const Io&, const Io&) = default;
  };
  // The body is not a valid message.
  struct Decode {
    weftline_protocol::ipc::DecodeError error;
  };

  std::variant<Closed, TooLarge, Io, Decode> kind;

  std::string message() const;
};

// The I/O error of a stream that ended before an exact read was complete; its text is
// "early eof".
const std::error_category& early_eof_category() noexcept;
std::error_code early_eof() noexcept;

// The type of the connection half that read_message reads from. The serve loop reads on it
// while the connection's writer writes on the same socket.
using ReadHalf = boost::asio::local::stream_protocol::socket;

// Two sockets over one connection (the second a close-on-exec duplicate), so that the reader
// and the writer each own theirs: read half first, write half second. The connection closes
// when both are gone.
std::expected<std::pair<ReadHalf, ReadHalf>, std::error_code> split(ReadHalf stream);

// Reads exactly one frame and decodes it. The body buffer is wiped on every path.
boost::asio::awaitable<std::expected<weftline_protocol::ipc::IpcMessage, ReadError>> read_message(ReadHalf& stream);

}  // namespace weftline_core::ipc::framing
