// Errors of the transport layer: TransportError for setting up, dialing and accepting, and
// IoError for the byte streams themselves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace weftline_transport {

// What kind of I/O failure a byte stream reports; the kinds its users tell apart.
enum class IoErrorKind : std::uint8_t {
  other,
  connection_reset,  // the peer reset or stopped the stream
  not_connected,     // the connection is gone, or the stream half is closed
  address_in_use,
  address_not_available,
  invalid_input,
  timed_out,
  invalid_data,    // the peer sent something the stream's format does not allow
  unexpected_eof,  // the stream ended before a whole unit arrived
  write_zero,      // a write took no bytes
};

std::string_view io_error_kind_name(IoErrorKind kind);

// An I/O failure: a kind and a text. Its display text is the text.
struct IoError {
  IoErrorKind kind = IoErrorKind::other;
  std::string text;

  const std::string& display() const { return text; }
  bool operator==(const IoError&) const = default;
};

// The error of the transport layer: a case and its payload; the display text is the case's
// prefix followed by the payload's display text.
class TransportError {
 public:
  enum class Kind : std::uint8_t { Tls, Connect, Connection, WebSocket, Io };

  static TransportError tls(std::string text) { return {Kind::Tls, std::move(text), {}}; }
  static TransportError connect(std::string text) { return {Kind::Connect, std::move(text), {}}; }
  static TransportError connection(std::string text) { return {Kind::Connection, std::move(text), {}}; }
  static TransportError websocket(std::string text) { return {Kind::WebSocket, std::move(text), {}}; }
  static TransportError io(IoError error) { return {Kind::Io, {}, std::move(error)}; }

  Kind kind() const { return kind_; }
  // The payload text (for Io, the I/O error's text).
  const std::string& text() const { return kind_ == Kind::Io ? io_.text : text_; }
  // The I/O error of the Io case (empty otherwise).
  const IoError& io_error() const { return io_; }
  std::string display() const;

 private:
  TransportError(Kind kind, std::string text, IoError io) : kind_(kind), text_(std::move(text)), io_(std::move(io)) {}
  Kind kind_;
  std::string text_;
  IoError io_;
};

}  // namespace weftline_transport
