// The byte stream over a joined relay socket: records travel one per binary message without
// their length prefix; the dialing side's selector byte travels alone as the first message.
#include <cstring>

#include "weftline_transport/ws.hpp"

namespace weftline_transport::ws {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kPrefix = 2;
constexpr std::size_t kMaxRecord = 65'535;

IoError invalid_data(const char* text) { return {IoErrorKind::invalid_data, text}; }

}  // namespace

struct WsStream::State {
  explicit State(RelaySocket s) : socket(std::move(s)) {}
  RelaySocket socket;
  // Read side: the last message in its byte-stream form, and how much of it was taken.
  std::vector<std::uint8_t> read_buf;
  std::size_t read_pos = 0;
  bool read_closed = false;
  bool expect_selector = false;
  // Write side: a partly written record, its prefix included.
  std::vector<std::uint8_t> write_buf;
  bool send_selector = false;

  // Sends one message; a socket that is closed swallows it (the closure shows on reading).
  asio::awaitable<std::expected<void, IoError>> send(std::span<const std::uint8_t> message) {
    auto r = co_await socket.write(message);
    if (!r && r.error().kind != WsError::Kind::closed) co_return std::unexpected(r.error().to_io_error());
    co_return std::expected<void, IoError>{};
  }
};

WsStream::WsStream(std::unique_ptr<State> s) : state_(std::move(s)) {}
WsStream::WsStream(WsStream&&) noexcept = default;
WsStream& WsStream::operator=(WsStream&& other) noexcept {
  if (this != &other) {
    if (state_) state_->socket.close_now();
    state_ = std::move(other.state_);
  }
  return *this;
}
// A read or write in flight holds the state: closing the socket is what ends it.
WsStream::~WsStream() {
  if (state_) state_->socket.close_now();
}

WsStream WsStream::dialing(RelaySocket socket) {
  auto s = std::make_unique<State>(std::move(socket));
  s->send_selector = true;
  return WsStream(std::move(s));
}

WsStream WsStream::accepting(RelaySocket socket) {
  auto s = std::make_unique<State>(std::move(socket));
  s->expect_selector = true;
  return WsStream(std::move(s));
}

asio::awaitable<std::expected<std::size_t, IoError>> WsStream::read_some(std::span<std::byte> buffer) {
  const auto keep = state_;
  State& s = *keep;
  for (;;) {
    if (s.read_pos < s.read_buf.size()) {
      const std::size_t n = std::min(buffer.size(), s.read_buf.size() - s.read_pos);
      std::memcpy(buffer.data(), s.read_buf.data() + s.read_pos, n);
      s.read_pos += n;
      co_return n;
    }
    if (buffer.empty() || s.read_closed) co_return 0;
    s.read_pos = 0;
    // The message lands behind two bytes of room for its length prefix.
    auto got = co_await s.socket.read(s.read_buf, kPrefix);
    if (!got) {
      s.read_buf.clear();
      if (got.error().kind == WsError::Kind::closed) {
        s.read_closed = true;
        continue;
      }
      co_return std::unexpected(got.error().to_io_error());
    }
    switch (got->type) {
      case Received::Type::text:
        s.read_buf.clear();
        co_return std::unexpected(invalid_data("text message on a binary protocol"));
      case Received::Type::close:
        s.read_buf.clear();
        s.read_closed = true;
        continue;
      case Received::Type::binary:
        break;
    }
    const std::size_t n = s.read_buf.size() - kPrefix;
    if (s.expect_selector) {
      s.expect_selector = false;
      if (n != 1) {
        s.read_buf.clear();
        co_return std::unexpected(invalid_data("the selector must be a one-byte message"));
      }
      s.read_pos = kPrefix;  // the selector alone, without a prefix
      continue;
    }
    if (n == 0 || n > kMaxRecord) {
      s.read_buf.clear();
      co_return std::unexpected(invalid_data("invalid message size"));
    }
    s.read_buf[0] = static_cast<std::uint8_t>(n >> 8);
    s.read_buf[1] = static_cast<std::uint8_t>(n & 0xff);
  }
}

asio::awaitable<std::expected<std::size_t, IoError>> WsStream::write_some(std::span<const std::byte> data_in) {
  const auto keep = state_;
  State& s = *keep;
  const std::span<const std::uint8_t> data(reinterpret_cast<const std::uint8_t*>(data_in.data()), data_in.size());
  if (data.empty()) co_return 0;
  if (s.send_selector) {
    s.send_selector = false;
    auto sent = co_await s.send(data.first(1));
    if (!sent) co_return std::unexpected(sent.error());
    co_return 1;
  }
  if (s.write_buf.empty() && data.size() >= kPrefix) {
    // The usual case: a whole prefixed record in one buffer goes out without a copy.
    const std::size_t len = (std::size_t{data[0]} << 8) | data[1];
    if (len != 0 && data.size() >= len + kPrefix) {
      auto sent = co_await s.send(data.subspan(kPrefix, len));
      if (!sent) co_return std::unexpected(sent.error());
      co_return len + kPrefix;
    }
  }
  std::size_t taken = 0;
  if (s.write_buf.size() < kPrefix) {
    const std::size_t t = std::min(kPrefix - s.write_buf.size(), data.size());
    s.write_buf.insert(s.write_buf.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(t));
    taken = t;
    if (s.write_buf.size() < kPrefix) co_return taken;
  }
  const std::size_t len = (std::size_t{s.write_buf[0]} << 8) | s.write_buf[1];
  if (len == 0) {
    s.write_buf.clear();
    co_return std::unexpected(IoError{IoErrorKind::invalid_input, "empty Noise message"});
  }
  const std::size_t t = std::min(len + kPrefix - s.write_buf.size(), data.size() - taken);
  s.write_buf.insert(s.write_buf.end(), data.begin() + static_cast<std::ptrdiff_t>(taken),
                     data.begin() + static_cast<std::ptrdiff_t>(taken + t));
  taken += t;
  if (s.write_buf.size() == len + kPrefix) {
    auto sent = co_await s.send(std::span<const std::uint8_t>(s.write_buf).subspan(kPrefix));
    s.write_buf.clear();
    if (!sent) co_return std::unexpected(sent.error());
  }
  co_return taken;
}

asio::awaitable<std::expected<std::size_t, IoError>> WsStream::write_vectored(
    std::span<const std::span<const std::byte>> buffers) {
  for (const auto& b : buffers) {
    if (!b.empty()) {
      auto n = co_await write_some(b);
      co_return n;
    }
  }
  co_return 0;
}

asio::awaitable<std::expected<void, IoError>> WsStream::flush() {
  // Every completed message has been written out already.
  co_return std::expected<void, IoError>{};
}

asio::awaitable<std::expected<void, IoError>> WsStream::shutdown() {
  const auto keep = state_;
  auto r = co_await keep->socket.close();
  if (!r && r.error().kind != WsError::Kind::closed) co_return std::unexpected(r.error().to_io_error());
  co_return std::expected<void, IoError>{};
}

void WsStream::close_now() {
  if (state_) state_->socket.close_now();
}

static_assert(AsyncByteStream<WsStream>);

}  // namespace weftline_transport::ws
