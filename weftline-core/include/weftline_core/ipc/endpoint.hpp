// Where a local client finds the engine: the Unix-domain socket `engine.sock` in the state
// directory (or under /tmp when that path would not fit a socket address), how the engine
// prepares the directory and binds the socket, how a client checks both before connecting,
// and the peer's user id of a connected socket.
#pragma once

#include <sys/types.h>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "weftline_core/state/state.hpp"

namespace weftline_core::ipc::endpoint {

// The socket's file name inside the endpoint directory.
inline constexpr std::string_view kSocketName = "engine.sock";
// A socket address holds at most this many path bytes; a path of 104 bytes or more moves to
// the /tmp fallback. Every client derives the same path from the same environment.
inline constexpr std::size_t kMaxSocketPath = 103;

struct Endpoint {
  std::filesystem::path dir;     // normally the state directory
  std::filesystem::path socket;  // dir / "engine.sock"
  friend bool operator==(const Endpoint&, const Endpoint&) = default;
};

struct EndpointError {
  enum class Kind : std::uint8_t {
    Absent,  // the directory or the socket does not exist: no engine is running
    NoHome,  // "HOME is not set"
    Probe,   // an OS error while a client looks at the endpoint
    Io,      // an OS error while the engine prepares the directory or binds
    Unsafe,  // the directory or socket is foreign or open to others
  };
  Kind kind = Kind::Io;
  std::error_code error;  // Probe and Io
  std::string text;       // NoHome, Unsafe, and Io errors of our own

  static EndpointError absent() { return {Kind::Absent, {}, {}}; }
  static EndpointError no_home() { return {Kind::NoHome, {}, "HOME is not set"}; }
  static EndpointError probe(std::error_code e) { return {Kind::Probe, e, {}}; }
  static EndpointError io(std::error_code e) { return {Kind::Io, e, {}}; }
  static EndpointError io_text(std::string t) { return {Kind::Io, {}, std::move(t)}; }
  // "the endpoint {what} {path} is not owned by the current user or is accessible by others"
  static EndpointError unsafe(std::string_view what, const std::filesystem::path& path);

  std::string message() const;
};

// The state directory (`state::state_dir`), or NoHome.
std::expected<std::filesystem::path, EndpointError> state_dir(const state::EnvLookup& env);
// The endpoint of the state directory, or of /tmp/quillmar-<uid> when the socket path would
// be 104 bytes or longer. Callers pass their own user id.
std::expected<Endpoint, EndpointError> resolve(const state::EnvLookup& env, std::uint32_t uid);
// The same rule for a state directory given outright.
Endpoint endpoint_of(const std::filesystem::path& state_dir, std::uint32_t uid);

// The peer's user id of a connected Unix stream socket (SO_PEERCRED).
std::expected<uid_t, std::error_code> peer_uid(int fd) noexcept;

namespace unix {

using Listener = boost::asio::local::stream_protocol::acceptor;
using Stream = boost::asio::local::stream_protocol::socket;

// Creates a missing endpoint directory (0700, ancestors as the umask allows) and checks it;
// an existing one of the wrong mode or owner, or a symbolic link, is refused, never repaired.
std::expected<void, EndpointError> prepare_dir(const Endpoint& ep);

// Prepares the directory, replaces a leftover socket of this user that nothing accepts on,
// binds and listens (close-on-exec), and sets the socket file's mode to 0600.
std::expected<Listener, EndpointError> bind(const Endpoint& ep, const boost::asio::any_io_executor& ex);

// The client's look before connecting: both the directory and the socket must be this user's.
std::expected<void, EndpointError> check_endpoint_files(const Endpoint& ep);

// A connected, close-on-exec stream to the socket at `path`.
std::expected<Stream, std::error_code> connect(const std::filesystem::path& path,
                                               const boost::asio::any_io_executor& ex);

}  // namespace unix

}  // namespace weftline_core::ipc::endpoint
