#include "detail/text_util.hpp"

#include <cerrno>
#include <cstdint>

namespace weftline_core::detail {

namespace {

// The length a sequence that starts with `b0` must have, and the range of its second byte;
// 0 for a byte that cannot start a sequence of several bytes.
std::size_t lead_length(std::uint8_t b0, std::uint8_t& lo, std::uint8_t& hi) noexcept {
  lo = 0x80;
  hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) return 2;
  if (b0 >= 0xE0 && b0 <= 0xEF) {
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
    return 3;
  }
  if (b0 >= 0xF0 && b0 <= 0xF4) {
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
    return 4;
  }
  return 0;
}

// How many bytes at bytes[i] form the longest prefix of a valid sequence (at least 1).
std::size_t valid_prefix(std::string_view bytes, std::size_t i) noexcept {
  const auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  std::uint8_t lo = 0, hi = 0;
  const std::size_t len = lead_length(at(i), lo, hi);
  if (len == 0) return 1;
  std::size_t n = 1;
  if (i + n < bytes.size() && at(i + n) >= lo && at(i + n) <= hi) {
    ++n;
    while (n < len && i + n < bytes.size() && (at(i + n) & 0xC0) == 0x80) ++n;
  }
  return n;
}

}  // namespace

std::size_t utf8_sequence_length(std::string_view bytes, std::size_t i) noexcept {
  const std::uint8_t b0 = static_cast<std::uint8_t>(bytes[i]);
  if (b0 < 0x80) return 1;
  std::uint8_t lo = 0, hi = 0;
  const std::size_t len = lead_length(b0, lo, hi);
  if (len == 0) return 0;
  return valid_prefix(bytes, i) == len ? len : 0;
}

bool is_valid_utf8(std::string_view bytes) noexcept {
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t i = 0; i < bytes.size();) {
    const std::size_t n = utf8_sequence_length(bytes, i);
    if (n != 0) {
      out.append(bytes.substr(i, n));
      i += n;
      continue;
    }
    // The longest prefix of a valid sequence (at least one byte) becomes one U+FFFD.
    const std::size_t skip = valid_prefix(bytes, i);
    out.append("\xEF\xBF\xBD");
    i += skip;
  }
  return out;
}

std::string_view io_kind_name(int e) noexcept {
  switch (e) {
    case ENOENT: return "NotFound";
    case EPERM:
    case EACCES: return "PermissionDenied";
    case ECONNREFUSED: return "ConnectionRefused";
    case ECONNRESET: return "ConnectionReset";
    case EHOSTUNREACH: return "HostUnreachable";
    case ENETUNREACH: return "NetworkUnreachable";
    case ECONNABORTED: return "ConnectionAborted";
    case ENOTCONN: return "NotConnected";
    case EADDRINUSE: return "AddrInUse";
    case EADDRNOTAVAIL: return "AddrNotAvailable";
    case ENETDOWN: return "NetworkDown";
    case EPIPE: return "BrokenPipe";
    case EEXIST: return "AlreadyExists";
    case EWOULDBLOCK: return "WouldBlock";
    case ENOTDIR: return "NotADirectory";
    case EISDIR: return "IsADirectory";
    case ENOTEMPTY: return "DirectoryNotEmpty";
    case EROFS: return "ReadOnlyFilesystem";
    case ELOOP: return "FilesystemLoop";
    case ESTALE: return "StaleNetworkFileHandle";
    case EINVAL: return "InvalidInput";
    case ETIMEDOUT: return "TimedOut";
    case ENOSPC: return "StorageFull";
    case ESPIPE: return "NotSeekable";
    case EDQUOT: return "FilesystemQuotaExceeded";
    case EFBIG: return "FileTooLarge";
    case EBUSY: return "ResourceBusy";
    case ETXTBSY: return "ExecutableFileBusy";
    case EDEADLK: return "Deadlock";
    case EXDEV: return "CrossesDevices";
    case EMLINK: return "TooManyLinks";
    case ENAMETOOLONG: return "InvalidFilename";
    case E2BIG: return "ArgumentListTooLong";
    case EINTR: return "Interrupted";
    case ENOSYS: return "Unsupported";
    case ENOMEM: return "OutOfMemory";
    default: return "Other";
  }
}

}  // namespace weftline_core::detail
