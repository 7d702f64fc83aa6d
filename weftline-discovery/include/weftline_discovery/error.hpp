// The error of LAN discovery: the service, the backend and the records it checks.
#pragma once

#include <cstdint>
#include <string>

namespace weftline_discovery::error {

class DiscoveryError {
 public:
  enum class Kind : std::uint8_t { Randomness, Backend, Stopped };

  static DiscoveryError randomness() { return DiscoveryError(Kind::Randomness, {}); }
  // A failure of the mDNS responder or of deriving the tag; `text` says what failed.
  static DiscoveryError backend(std::string text) { return DiscoveryError(Kind::Backend, std::move(text)); }
  static DiscoveryError stopped() { return DiscoveryError(Kind::Stopped, {}); }

  Kind kind() const { return kind_; }
  // The payload of the Backend case (empty otherwise).
  const std::string& text() const { return text_; }
  // "randomness unavailable", "mDNS backend: <text>" or "discovery task has stopped".
  std::string display() const;

  bool operator==(const DiscoveryError&) const = default;

 private:
  DiscoveryError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
};

}  // namespace weftline_discovery::error
