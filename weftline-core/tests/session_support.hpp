// Shared pieces of the session tests: key pairs and a pair of Noise transports.
#pragma once

#include <utility>

#include "weftline_crypto/identity.hpp"
#include "weftline_crypto/noise.hpp"

namespace weftline_core::test {

// The private key is 32 copies of fill, so one fill gives the same pair on each run and the two
// sides of a handshake need different fills.
inline weftline_crypto::identity::StaticKeypair keypair(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return weftline_crypto::identity::StaticKeypair::from_private(k);
}

// The initiator's and the responder's transports of one IK handshake.
inline std::pair<weftline_crypto::noise::Transport, weftline_crypto::noise::Transport> transport_pair() {
  namespace noise = weftline_crypto::noise;
  auto a = keypair(1);
  auto b = keypair(2);
  // In the IK pattern the initiator knows the responder's static key beforehand; the responder
  // passes nullopt and learns the initiator's key from the first message.
  auto i = noise::Handshake::create(noise::pattern_ik, true, a.private_key().bytes(), b.public_key()).value();
  auto r = noise::Handshake::create(noise::pattern_ik, false, b.private_key().bytes(), std::nullopt).value();
  // IK takes two messages, and each has to be read by the other side before the next step;
  // finish() comes only after both.
  auto m1 = i.write_message({}).value();
  (void)r.read_message(m1).value();
  auto m2 = r.write_message({}).value();
  (void)i.read_message(m2).value();
  return {std::move(std::move(i).finish().value().first), std::move(std::move(r).finish().value().first)};
}

}  // namespace weftline_core::test

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <memory>
#include <mutex>

#include "weftline_async/notify.hpp"
#include "weftline_transport/byte_stream.hpp"

namespace weftline_core::test {

// One direction of an in-memory stream pair.
struct Pipe {
  // Guards bytes, closed and written; readable is signalled after it is released.
  std::mutex mutex;
  std::deque<std::byte> bytes;
  bool closed = false;
  // A running total of bytes accepted, which reads do not lower.
  std::size_t written = 0;
  weftline_async::Notify readable;
};

// One end of an in-memory byte stream: reads take whatever has arrived.
class MemStream {
 public:
  MemStream(std::shared_ptr<Pipe> in, std::shared_ptr<Pipe> out) : in_(std::move(in)), out_(std::move(out)) {}
  MemStream(MemStream&&) noexcept = default;
  MemStream& operator=(MemStream&&) noexcept = default;
  // Dropping an end closes both directions, as a dropped connection does; a read in flight
  // sees the end of the stream.
  ~MemStream() {
    // A moved-from end holds null pointers, so its destructor closes nothing. Without these
    // checks, moving an end into a ByteStream would dereference null here.
    if (out_) close_out();
    if (in_) {
      {
        std::lock_guard lock(in_->mutex);
        in_->closed = true;
      }
      in_->readable.notify_one();
    }
  }

  boost::asio::awaitable<weftline_transport::ReadResult> read_some(std::span<std::byte> buf) {
    auto pipe = in_;  // the stream may go while the read waits
    for (;;) {
      {
        std::lock_guard lock(pipe->mutex);
        // Queued bytes are looked at before closed, so data written before a close still arrives.
        // With 10 bytes queued and a buffer of 4, reads give 4, 4 and 2, then 0 once closed.
        if (!pipe->bytes.empty()) {
          const std::size_t n = std::min(buf.size(), pipe->bytes.size());
          std::copy_n(pipe->bytes.begin(), n, buf.begin());
          pipe->bytes.erase(pipe->bytes.begin(), pipe->bytes.begin() + static_cast<std::ptrdiff_t>(n));
          co_return n;
        }
        if (pipe->closed) co_return std::size_t{0};
      }
      // The lock is released before suspending so that a writer can take it, and the loop checks
      // the pipe again after waking.
      co_await pipe->readable.notified();
    }
  }
  boost::asio::awaitable<weftline_transport::WriteResult> write_some(std::span<const std::byte> data) {
    {
      std::lock_guard lock(out_->mutex);
      // Also set when the other end is dropped, since its in_ is this out_.
      if (out_->closed)
        co_return std::unexpected(
            weftline_transport::IoError{weftline_transport::IoErrorKind::not_connected, "stream closed"});
      out_->bytes.insert(out_->bytes.end(), data.begin(), data.end());
      out_->written += data.size();
    }
    out_->readable.notify_one();
    co_return data.size();
  }
  boost::asio::awaitable<weftline_transport::WriteResult> write_vectored(
      std::span<const std::span<const std::byte>> b) {
    for (auto s : b) {
      // Sends just the first non-empty buffer, so the caller must continue with the rest: sizes 0,
      // 5 and 7 return 5.
      if (!s.empty()) co_return co_await write_some(s);
    }
    co_return std::size_t{0};
  }
  boost::asio::awaitable<weftline_transport::VoidResult> flush() { co_return weftline_transport::VoidResult{}; }
  boost::asio::awaitable<weftline_transport::VoidResult> shutdown() {
    // Only the outgoing direction closes; reads from in_ still work.
    close_out();
    co_return weftline_transport::VoidResult{};
  }

 private:
  void close_out() {
    {
      std::lock_guard lock(out_->mutex);
      out_->closed = true;
    }
    out_->readable.notify_one();
  }
  std::shared_ptr<Pipe> in_;
  std::shared_ptr<Pipe> out_;
};

// Both ends take the same pipes in swapped order, so what a() writes to ab is what b() reads.
struct StreamPair {
  std::shared_ptr<Pipe> ab = std::make_shared<Pipe>();
  std::shared_ptr<Pipe> ba = std::make_shared<Pipe>();
  weftline_transport::ByteStream a() { return weftline_transport::ByteStream(MemStream(ba, ab)); }
  weftline_transport::ByteStream b() { return weftline_transport::ByteStream(MemStream(ab, ba)); }
};

}  // namespace weftline_core::test
