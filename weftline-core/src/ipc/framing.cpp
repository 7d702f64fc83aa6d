/*
 * Reads length-prefixed messages from a local stream socket and splits one connection into two
 * stream objects. read_message takes a four-byte length, checks it against the frame limit, reads
 * that many bytes and decodes them. Where the stream ends matters: inside the prefix it counts as
 * a closed connection, inside the body it is an I/O error with this file's own early-eof code.
 */
#include "weftline_core/ipc/framing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>

#include <array>
#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "weftline_protocol/secret.hpp"

namespace weftline_core::ipc::framing {

namespace {

class EarlyEofCategory final : public std::error_category {
 public:
  const char* name() const noexcept override { return "weftline.framing"; }
  std::string message(int) const override { return "early eof"; }
  std::error_condition default_error_condition(int) const noexcept override {
    // Lets a caller compare the code with the generic ENODATA condition without knowing this
    // category.
    return std::error_condition(ENODATA, std::generic_category());
  }
};

bool is_end_of_stream(const boost::system::error_code& ec) {
  return ec == boost::asio::error::eof || ec == std::error_code(early_eof());
}

}  // namespace

const std::error_category& early_eof_category() noexcept {
  // Error codes compare their categories by address, so there has to be a single instance for
  // early_eof() to equal itself.
  static const EarlyEofCategory category;
  return category;
}

// The value must not be 0, which would read as success.
std::error_code early_eof() noexcept { return {1, early_eof_category()}; }

std::string ReadError::message() const {
  // std::visit needs an overload for every alternative, so a new kind of error does not compile
  // until it has a message here.
  struct Visitor {
    std::string operator()(const Closed&) const { return "the connection was closed"; }
    std::string operator()(const TooLarge& e) const {
      return fmt::format("frame of {} bytes exceeds the limit of {} bytes", e.length,
                         weftline_protocol::ipc::kMaxFrameBody);
    }
    std::string operator()(const Io& e) const { return e.error.message(); }
    std::string operator()(const Decode& e) const { return e.error.message(); }
  };
  return std::visit(Visitor{}, kind);
}

// Takes the stream by value, so a failure also closes the original connection. Both results refer
// to the same open socket: the connection lasts until both are closed, and a shutdown on either
// affects both.
std::expected<std::pair<ReadHalf, ReadHalf>, std::error_code> split(ReadHalf stream) {
  const int copy = ::fcntl(stream.native_handle(), F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return std::unexpected(std::error_code(errno, std::system_category()));
  ReadHalf second(stream.get_executor());
  boost::system::error_code ec;
  second.assign(boost::asio::local::stream_protocol(), copy, ec);
  // When assign fails the copied descriptor still belongs to this function and has to be closed by
  // hand.
  if (ec) {
    ::close(copy);
    return std::unexpected(std::error_code(ec));
  }
  return std::pair<ReadHalf, ReadHalf>(std::move(stream), std::move(second));
}

boost::asio::awaitable<std::expected<weftline_protocol::ipc::IpcMessage, ReadError>> read_message(ReadHalf& stream) {
  using Result = std::expected<weftline_protocol::ipc::IpcMessage, ReadError>;
  std::array<std::uint8_t, 4> prefix{};
  boost::system::error_code ec;
  co_await boost::asio::async_read(stream, boost::asio::buffer(prefix),
                                   boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  if (ec) {
    // A stream that ends before the whole length arrived, at a frame boundary or not, is closed.
    if (is_end_of_stream(ec)) co_return Result(std::unexpect, ReadError{ReadError::Closed{}});
    co_return Result(std::unexpect, ReadError{ReadError::Io{ec}});
  }
  // The length is big-endian: bytes 0, 0, 1, 2 give 258. Each byte is widened first, as it would
  // otherwise be promoted to a signed int before the shift.
  const std::uint32_t length = std::uint32_t{prefix[0]} << 24 | std::uint32_t{prefix[1]} << 16 |
                               std::uint32_t{prefix[2]} << 8 | std::uint32_t{prefix[3]};
  // Tested before the body is allocated, so a peer cannot demand an arbitrary amount of memory.
  // The body stays unread, which leaves the stream inside a frame and unfit for another
  // read_message.
  if (length > weftline_protocol::ipc::kMaxFrameBody)
    co_return Result(std::unexpect, ReadError{ReadError::TooLarge{length}});

  // Zero-filled and wiped when it goes, also when the reading task is torn down mid-read.
  weftline_protocol::secret::SecretBytes body;
  body.resize(length);  // nothing is allocated for an empty body
  if (length > 0) {
    co_await boost::asio::async_read(stream, boost::asio::buffer(body.mutable_data(), body.size()),
                                     boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  }
  // For an empty body ec is still clear from the prefix read, so decode gets zero bytes and
  // decides.
  if (ec)
    co_return Result(std::unexpect, ReadError{ReadError::Io{is_end_of_stream(ec) ? early_eof() : std::error_code(ec)}});
  auto decoded = weftline_protocol::ipc::IpcMessage::decode(body.bytes());
  // The whole frame has been consumed by now, so the stream stands at the next frame boundary even
  // when decoding fails.
  if (!decoded) co_return Result(std::unexpect, ReadError{ReadError::Decode{std::move(decoded.error())}});
  co_return Result(std::move(*decoded));
}

}  // namespace weftline_core::ipc::framing
