// A relay and token service for tests, written from the relay's message rules with the
// protocol codecs: TLS (under a CA made at start) or plain ws on 127.0.0.1, the WebSocket
// upgrade at "/relay/v1" and the token service at "/relay/v1/token" on one port.
//
// Faithful by default. Any connection can instead be scripted by the test (a raw HTTP answer,
// silence, or an upgrade followed by a coroutine that sends whatever frames it likes).
#pragma once

#include <atomic>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "test_ca.hpp"

namespace weftline_relay_testing {

// What a client sent in its request head.
struct SeenRequest {
  std::string method;
  std::string target;
  std::string host;
  std::optional<std::string> protocols;      // Sec-WebSocket-Protocol
  std::optional<std::string> authorization;  // the whole header value
  std::string raw_head;                      // the head as received, blank line included
  std::string body;
};

// The relay's side of one upgraded connection, for scripts.
class ServerSocket {
 public:
  virtual ~ServerSocket() = default;
  struct Message {
    bool text = false;
    std::vector<std::uint8_t> bytes;
  };
  virtual boost::asio::awaitable<bool> send_binary(std::vector<std::uint8_t> bytes) = 0;
  virtual boost::asio::awaitable<bool> send_text(std::string text) = 0;
  virtual boost::asio::awaitable<bool> ping() = 0;
  // A close frame with this code (none: without a code).
  virtual boost::asio::awaitable<bool> close(std::optional<std::uint16_t> code) = 0;
  // Bytes written under the WebSocket layer (for frames the layer would never send).
  virtual boost::asio::awaitable<bool> send_raw(std::vector<std::uint8_t> bytes) = 0;
  // The next data message; none once the connection is closed or failed.
  virtual boost::asio::awaitable<std::optional<Message>> read() = 0;
  // Pings and pongs seen from the client so far.
  virtual std::size_t pings_seen() const = 0;
  // Ends the connection at once.
  virtual void drop() = 0;
};

struct Script {
  enum class Kind : std::uint8_t { raw, silence, upgrade };
  Kind kind = Kind::upgrade;
  std::string raw;                       // raw: written as the answer, then the connection closes
  std::optional<std::string> protocol;   // upgrade: the answer's Sec-WebSocket-Protocol (none: no header)
  std::function<boost::asio::awaitable<void>(ServerSocket&)> run;  // upgrade: then this
};

struct RelayOptions {
  bool tls = true;
  // Which server certificate: for 127.0.0.1, ::1 and localhost, or a CA-valid one for another
  // name only; or a TLS 1.1-only server.
  enum class Cert : std::uint8_t { valid, other_name } cert = Cert::valid;
  bool tls11_only = false;
  // The protocol majors served besides 1.
  std::vector<std::uint8_t> extra_majors;
  // Other subprotocols served as they are.
  std::vector<std::string> extra_protocols;
  // Kinds 1, 3, 4 and 5 without a token are allowed.
  bool open = false;
  std::uint64_t token_lifetime_secs = 86'400;
};

class TestRelay {
 public:
  // Starts listening on 127.0.0.1 (port of the system's choice) on `executor`.
  static std::unique_ptr<TestRelay> start(const boost::asio::any_io_executor& executor, RelayOptions options = {});
  ~TestRelay();

  // "wss://127.0.0.1:PORT" or "ws://127.0.0.1:PORT".
  std::string url() const;
  std::uint16_t port() const;
  const TestCa& ca() const;

  // Called for every request before anything is answered; a script takes the connection.
  void set_script(std::function<std::optional<Script>(const SeenRequest&)> script);
  std::vector<SeenRequest> seen() const;
  // A token as the token service would issue it.
  std::vector<std::uint8_t> issue_token();
  std::size_t connections() const;

  struct Impl;

 private:
  explicit TestRelay(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace weftline_relay_testing
