/*
 * Turns error kinds into fixed lower-case words, and transport errors into one line that puts a
 * prefix for the failed layer before the detail.
 */
#include "weftline_transport/error.hpp"

namespace weftline_transport {

std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::other:
      return "other";
    case IoErrorKind::connection_reset:
      return "connection reset";
    case IoErrorKind::not_connected:
      return "not connected";
    case IoErrorKind::address_in_use:
      return "address in use";
    case IoErrorKind::address_not_available:
      return "address not available";
    case IoErrorKind::invalid_input:
      return "invalid input";
    case IoErrorKind::timed_out:
      return "timed out";
    case IoErrorKind::invalid_data:
      return "invalid data";
    case IoErrorKind::unexpected_eof:
      return "unexpected end of file";
    case IoErrorKind::write_zero:
      return "write zero";
  }
  // Reached by a value no case names; with no default label, compilers can warn when a new kind is
  // missing above.
  return "other";
}

std::string TransportError::display() const {
  switch (kind_) {
    case Kind::Tls:
      return "tls configuration: " + text_;
    case Kind::Connect:
      return "quic connect: " + text_;
    case Kind::Connection:
      return "quic connection: " + text_;
    case Kind::WebSocket:
      return "websocket: " + text_;
    case Kind::Io:
      // The detail comes from the wrapped I/O error; `text_` is not used for this kind.
      return "io: " + io_.display();
  }
  return text_;
}

}  // namespace weftline_transport
