/*
 * Describes relay failures at two levels: display gives a detailed sentence, while failure_class
 * folds the same kinds into four coarse classes whose fixed names come from name(). The text,
 * number or report is read only for the kinds that use it. A new Kind has to be placed in both
 * display and failure_class, or it falls through to their closing returns.
 */
#include "weftline_relay_client/error.hpp"

#include <fmt/format.h>

namespace weftline_relay_client::error {

RelayClientError RelayClientError::relay_error(weftline_protocol::relay::ErrorReport report) {
  RelayClientError e(Kind::RelayError, {});
  // The text stays empty here; display builds its sentence from the report's code instead.
  e.report_ = std::move(report);
  return e;
}

std::string RelayClientError::display() const {
  switch (kind_) {
    case Kind::InvalidUrl:
      return "invalid relay URL: " + text_;
    case Kind::Unreachable:
      return "cannot reach the relay: " + text_;
    case Kind::TlsFailed:
      return "the TLS handshake with the relay failed";
    case Kind::HttpRefused:
      return fmt::format("the relay refused the connection with HTTP {}", number_);
    case Kind::RelayError:
      return fmt::format("the relay answered with {}", report_ ? weftline_protocol::relay::name(report_->code) : "");
    case Kind::ProtocolViolation:
      return "relay protocol violation: " + text_;
    case Kind::TimedOut:
      return "the relay did not answer in time";
    case Kind::Closed:
      return "the relay closed the connection";
    case Kind::ClosedWithCode:
      return fmt::format("the relay closed the connection with code {}", number_);
    case Kind::RandomFailed:
      return "the system random generator failed";
  }
  return text_;
}

std::string_view name(RelayFailure failure) {
  switch (failure) {
    case RelayFailure::Unreachable:
      return "unreachable";
    case RelayFailure::TlsFailure:
      return "tlsFailure";
    case RelayFailure::TokenRefused:
      return "tokenRefused";
    case RelayFailure::RelayError:
      return "relayError";
  }
  return "unreachable";
}

RelayFailure failure_class(const RelayClientError& error) {
  using K = RelayClientError::Kind;
  switch (error.kind()) {
    case K::TlsFailed:
      return RelayFailure::TlsFailure;
    case K::HttpRefused:
      // Only 401 counts against the token; a 503, for example, is classed as Unreachable.
      return error.number() == 401 ? RelayFailure::TokenRefused : RelayFailure::Unreachable;
    case K::RelayError:
    case K::ProtocolViolation:
    case K::ClosedWithCode:
      // A close that carried a code is classed as the relay's own answer, unlike a plain Closed.
      return RelayFailure::RelayError;
    case K::InvalidUrl:
    case K::Unreachable:
    case K::TimedOut:
    case K::Closed:
    case K::RandomFailed:
      return RelayFailure::Unreachable;
  }
  return RelayFailure::Unreachable;
}

}  // namespace weftline_relay_client::error
