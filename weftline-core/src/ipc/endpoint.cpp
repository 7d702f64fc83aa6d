/*
 * Works out where the engine's Unix socket lives, creates and listens on it, and connects to it.
 * resolve turns the environment and a uid into a directory and a socket path; bind then prepares
 * the directory, clears a leftover socket and returns a listener, while check_endpoint_files and
 * connect examine and open an endpoint that already exists. Both sides apply the same ownership
 * tests to what lstat reports, so a symbolic link fails them whatever it points to. System errors
 * come from errno and are wrapped before another call can change it.
 */
#include "weftline_core/ipc/endpoint.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "weftline_core/detail/fs_util.hpp"

namespace weftline_core::ipc::endpoint {

namespace {

// Must run directly after the failing call. In the return statements below the error is built
// before a local Fd closes its descriptor, so that close cannot replace errno.
std::error_code last_error() { return {errno, std::system_category()}; }

// The permission bits must be exactly 0700: 0750 fails, and so does a stricter 0500. The mask
// leaves the set-id and sticky bits out of the comparison.
bool dir_is_safe(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 0777) == 0700;
}

// Tests type and owner only; the permission bits play no part.
bool socket_is_ours(const struct stat& st) { return S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid(); }

// The socket address of `path`, or the Io error of a path that cannot be one.
std::expected<sockaddr_un, EndpointError> address_of(const std::filesystem::path& path) {
  const std::string& p = path.native();
  // The kernel would end the path at an interior null, and a leading one would select Linux's
  // abstract namespace, so either would name a different socket.
  if (p.find('\0') != std::string::npos) return std::unexpected(EndpointError::io_text("paths must not contain interior null bytes"));
  if (p.size() > kMaxSocketPath) return std::unexpected(EndpointError::io_text("path must be shorter than SUN_LEN"));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The copy has no bound of its own and relies on the length test above, so kMaxSocketPath must
  // stay below the size of sun_path. The zero fill of addr then supplies the terminator.
  std::memcpy(addr.sun_path, p.data(), p.size());
  return addr;
}

// Whether something accepts connections on the socket at `path` (a running engine), so that
// a live socket is never taken over.
bool someone_listens(const sockaddr_un& addr) {
  detail::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return false;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
  } while (rc != 0 && errno == EINTR);
  // A full backlog (EAGAIN) still means a listener.
  return rc == 0 || errno == EAGAIN || errno == EINPROGRESS;
}

}  // namespace

EndpointError EndpointError::unsafe(std::string_view what, const std::filesystem::path& path) {
  return {Kind::Unsafe, {},
          fmt::format("the endpoint {} {} is not owned by the current user or is accessible by others", what,
                      path.string())};
}

std::string EndpointError::message() const {
  switch (kind) {
    case Kind::Absent:
      return "the engine's endpoint does not exist";
    case Kind::NoHome:
    case Kind::Unsafe:
      return text;
    case Kind::Probe:
    case Kind::Io:
      // Text takes precedence when there is any; an error that carries only a code is described by
      // that code.
      return text.empty() ? error.message() : text;
  }
  return text;
}

std::expected<std::filesystem::path, EndpointError> state_dir(const state::EnvLookup& env) {
  auto dir = state::state_dir(env);
  if (!dir) return std::unexpected(EndpointError::no_home());
  return *dir;
}

std::expected<Endpoint, EndpointError> resolve(const state::EnvLookup& env, std::uint32_t uid) {
  auto dir = state_dir(env);
  if (!dir) return std::unexpected(dir.error());
  return endpoint_of(*dir, uid);
}

// Computes paths without touching the file system. When the socket path under the state directory
// exceeds kMaxSocketPath, both directory and socket move to a short path under /tmp. That name
// ends in the uid, for example -1000 for uid 1000, so that users do not collide there. Whoever
// binds and whoever connects must pass the same directory and uid to arrive at the same socket.
Endpoint endpoint_of(const std::filesystem::path& state_dir, std::uint32_t uid) {
  Endpoint ep{state_dir, state_dir / kSocketName};
  if (ep.socket.native().size() > kMaxSocketPath) {
    ep.dir = std::filesystem::path(fmt::format("/tmp/quillmar-{}", uid));
    ep.socket = ep.dir / kSocketName;
  }
  return ep;
}

// Linux records these credentials when the connection is made, so the uid is not that of a process
// which later inherits or receives the descriptor.
std::expected<uid_t, std::error_code> peer_uid(int fd) noexcept {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::unexpected(last_error());
  return cred.uid;
}

namespace unix {

// An existing directory is only checked, and its mode is never repaired. A missing one is created
// with 0700, after its parents, which get default permissions.
std::expected<void, EndpointError> prepare_dir(const Endpoint& ep) {
  struct stat st{};
  if (::lstat(ep.dir.c_str(), &st) == 0) {
    if (!dir_is_safe(st)) return std::unexpected(EndpointError::unsafe("directory", ep.dir));
    return {};
  }
  if (errno != ENOENT) return std::unexpected(EndpointError::io(last_error()));
  if (ep.dir.has_parent_path() && ep.dir.parent_path() != ep.dir) {
    std::error_code ec;
    std::filesystem::create_directories(ep.dir.parent_path(), ec);
    if (ec) return std::unexpected(EndpointError::io(ec));
  }
  // EEXIST means someone else created the name after the first lstat. The second lstat therefore
  // judges whatever is there now, and also catches a umask that removed owner bits from the new
  // directory.
  if (::mkdir(ep.dir.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(EndpointError::io(last_error()));
  if (::lstat(ep.dir.c_str(), &st) != 0) return std::unexpected(EndpointError::io(last_error()));
  if (!dir_is_safe(st)) return std::unexpected(EndpointError::unsafe("directory", ep.dir));
  return {};
}

std::expected<Listener, EndpointError> bind(const Endpoint& ep, const boost::asio::any_io_executor& ex) {
  if (auto r = prepare_dir(ep); !r) return std::unexpected(r.error());
  auto addr = address_of(ep.socket);
  struct stat st{};
  if (::lstat(ep.socket.c_str(), &st) == 0) {
    if (!socket_is_ours(st)) return std::unexpected(EndpointError::unsafe("socket", ep.socket));
    // A leftover of an earlier engine of this user, unless something still accepts on it.
    if (addr && someone_listens(*addr)) return std::unexpected(EndpointError::io(std::make_error_code(std::errc::address_in_use)));
    // The name has to be free, because bind fails on an existing file even when nobody listens on
    // it. ENOENT is fine here: the file vanished by itself after the lstat.
    if (::unlink(ep.socket.c_str()) != 0 && errno != ENOENT) return std::unexpected(EndpointError::io(last_error()));
  } else if (errno != ENOENT) {
    return std::unexpected(EndpointError::io(last_error()));
  }
  if (!addr) return std::unexpected(addr.error());

  detail::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(EndpointError::io(last_error()));
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return std::unexpected(EndpointError::io(last_error()));
  // -1: the largest backlog the system allows.
  if (::listen(fd.get(), -1) != 0) return std::unexpected(EndpointError::io(last_error()));
  // bind creates the socket file with a mode shaped by the umask, so the owner-only mode is set
  // explicitly.
  if (::chmod(ep.socket.c_str(), 0600) != 0) return std::unexpected(EndpointError::io(last_error()));
  Listener listener(ex);
  boost::system::error_code ec;
  listener.assign(boost::asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(EndpointError::io(ec));
  // The listener owns the descriptor only once assign has succeeded. Releasing it earlier would
  // leak it on failure, and not releasing it would close it twice.
  fd.release();
  return listener;
}

// Looks without creating or removing anything. A missing directory or socket is reported as
// Absent, and any other lstat failure as Probe, so a caller can tell an engine that is not there
// from one that could not be examined.
std::expected<void, EndpointError> check_endpoint_files(const Endpoint& ep) {
  struct stat st{};
  if (::lstat(ep.dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(EndpointError::absent());
    return std::unexpected(EndpointError::probe(last_error()));
  }
  if (!dir_is_safe(st)) return std::unexpected(EndpointError::unsafe("directory", ep.dir));
  if (::lstat(ep.socket.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::unexpected(EndpointError::absent());
    return std::unexpected(EndpointError::probe(last_error()));
  }
  if (!socket_is_ours(st)) return std::unexpected(EndpointError::unsafe("socket", ep.socket));
  return {};
}

std::expected<Stream, std::error_code> connect(const std::filesystem::path& path,
                                               const boost::asio::any_io_executor& ex) {
  auto addr = address_of(path);
  // The result is a plain error code, so both address errors, an interior null byte included, end
  // up as filename_too_long.
  if (!addr) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  // Non-blocking, so the call never waits: Linux makes a Unix stream connection at once or
  // refuses it at once, and a listener whose backlog is full answers EAGAIN instead of holding
  // the caller's thread until it accepts.
  detail::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(last_error());
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr);
  } while (rc != 0 && errno == EINTR);
  if (rc != 0) return std::unexpected(last_error());
  Stream stream(ex);
  boost::system::error_code ec;
  stream.assign(boost::asio::local::stream_protocol(), fd.get(), ec);
  if (ec) return std::unexpected(std::error_code(ec));
  fd.release();
  return stream;
}

}  // namespace unix

}  // namespace weftline_core::ipc::endpoint
