/*
 * Loops that turn a stream's partial reads and writes into whole-buffer transfers, stopping at the
 * first error.
 */
#include "weftline_transport/byte_stream.hpp"

namespace weftline_transport {

boost::asio::awaitable<VoidResult> write_all(ByteStream& stream, std::span<const std::byte> data) {
  while (!data.empty()) {
    auto n = co_await stream.write_some(data);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // A zero count leaves `data` unshortened and could repeat the call endlessly, so it becomes an
    // error.
    if (*n == 0) co_return std::unexpected(IoError{IoErrorKind::write_zero, "failed to write whole buffer"});
    data = data.subspan(*n);
  }
  co_return VoidResult{};
}

boost::asio::awaitable<VoidResult> read_exact(ByteStream& stream, std::span<std::byte> buffer) {
  while (!buffer.empty()) {
    auto n = co_await stream.read_some(buffer);
    if (!n) co_return std::unexpected(std::move(n.error()));
    // If 4 of 10 bytes came first, they stay written but the error does not tell their count.
    if (*n == 0) co_return std::unexpected(IoError{IoErrorKind::unexpected_eof, "early eof"});
    buffer = buffer.subspan(*n);
  }
  co_return VoidResult{};
}

}  // namespace weftline_transport
