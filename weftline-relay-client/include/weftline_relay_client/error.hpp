// The relay client's errors: what went wrong with one relay conversation (RelayClientError)
// and the class a listener reports for it (RelayFailure).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "weftline_protocol/relay.hpp"

namespace weftline_relay_client::error {

class RelayClientError {
 public:
  enum class Kind : std::uint8_t {
    InvalidUrl,
    Unreachable,
    TlsFailed,
    HttpRefused,
    RelayError,
    ProtocolViolation,
    TimedOut,
    Closed,
    ClosedWithCode,
    RandomFailed,
  };

  // `text` of the two cases with fixed texts must be a static sentence.
  static RelayClientError invalid_url(const char* text) { return {Kind::InvalidUrl, text}; }
  static RelayClientError unreachable(std::string text) { return {Kind::Unreachable, std::move(text)}; }
  static RelayClientError tls_failed() { return {Kind::TlsFailed, {}}; }
  static RelayClientError http_refused(std::uint16_t status) { return {Kind::HttpRefused, {}, status}; }
  static RelayClientError relay_error(weftline_protocol::relay::ErrorReport report);
  static RelayClientError protocol_violation(const char* text) { return {Kind::ProtocolViolation, text}; }
  static RelayClientError timed_out() { return {Kind::TimedOut, {}}; }
  static RelayClientError closed() { return {Kind::Closed, {}}; }
  static RelayClientError closed_with_code(std::uint16_t code) { return {Kind::ClosedWithCode, {}, code}; }
  static RelayClientError random_failed() { return {Kind::RandomFailed, {}}; }

  Kind kind() const { return kind_; }
  // The fixed text (InvalidUrl, ProtocolViolation) or the description (Unreachable).
  const std::string& text() const { return text_; }
  // The HTTP status (HttpRefused) or the close code (ClosedWithCode).
  std::uint16_t number() const { return number_; }
  // The relay's error message (RelayError).
  const std::optional<weftline_protocol::relay::ErrorReport>& report() const { return report_; }
  std::string display() const;

  bool operator==(const RelayClientError&) const = default;

 private:
  RelayClientError(Kind k, std::string t, std::uint16_t n = 0) : kind_(k), text_(std::move(t)), number_(n) {}
  Kind kind_;
  std::string text_;
  std::uint16_t number_ = 0;
  std::optional<weftline_protocol::relay::ErrorReport> report_;
};

// The class of a failed listener session, as the engine and the user see it.
enum class RelayFailure : std::uint8_t {
  Unreachable = 0,
  TlsFailure = 1,
  TokenRefused = 2,
  RelayError = 3,
};

std::string_view name(RelayFailure failure);
RelayFailure failure_class(const RelayClientError& error);

}  // namespace weftline_relay_client::error
