// One asynchronous byte stream for every conversation between two devices, whatever carries
// it: a QUIC stream or a relayed WebSocket. Sessions and pairing read and write through it.
//
// Completion model: each operation is an awaitable that finishes with its result. A stream
// allows one read and one write-side operation (write, flush or shutdown) in flight at the
// same time, from different tasks; two reads, or two write-side operations, never overlap.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <concepts>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>

#include "weftline_transport/error.hpp"

namespace weftline_transport {

using ReadResult = std::expected<std::size_t, IoError>;
using WriteResult = std::expected<std::size_t, IoError>;
using VoidResult = std::expected<void, IoError>;

// What a concrete stream offers: `QuicStream` and `WsStream` have exactly these members.
// The members are checked before movability: asking whether a wrapper such as
// std::expected<std::optional<ByteStream>, E> is movable asks whether ByteStream can be built from
// it, which asks this concept again, and clang refuses that cycle.
template <typename S>
concept AsyncByteStream = requires(S& s, std::span<std::byte> rb, std::span<const std::byte> wb,
                                   std::span<const std::span<const std::byte>> vb) {
  { s.read_some(rb) } -> std::same_as<boost::asio::awaitable<ReadResult>>;
  { s.write_some(wb) } -> std::same_as<boost::asio::awaitable<WriteResult>>;
  { s.write_vectored(vb) } -> std::same_as<boost::asio::awaitable<WriteResult>>;
  { s.flush() } -> std::same_as<boost::asio::awaitable<VoidResult>>;
  { s.shutdown() } -> std::same_as<boost::asio::awaitable<VoidResult>>;
} && std::movable<S>;

class ByteStream {
 public:
  // An empty stream: every operation fails with not-connected "no stream".
  ByteStream() = default;

  // The self-check comes first: clang would otherwise ask whether ByteStream is movable while
  // deciding whether ByteStream is movable.
  template <typename S>
    requires(!std::same_as<std::remove_cvref_t<S>, ByteStream> && AsyncByteStream<S>)
  explicit ByteStream(S stream) : impl_(std::make_unique<Model<S>>(std::move(stream))) {}

  ByteStream(ByteStream&&) noexcept = default;
  ByteStream& operator=(ByteStream&&) noexcept = default;
  // Dropping the stream drops the concrete stream (which closes it in its own way).
  ~ByteStream() = default;

  explicit operator bool() const { return impl_ != nullptr; }

  // Reads into `buffer`; 0 bytes is the end of the stream (or an empty buffer).
  boost::asio::awaitable<ReadResult> read_some(std::span<std::byte> buffer) {
    if (!impl_) return no_stream<std::size_t>();
    return impl_->read_some(buffer);
  }
  // Takes some of `data` (at least one byte unless `data` is empty or an error is returned);
  // callers write in a loop.
  boost::asio::awaitable<WriteResult> write_some(std::span<const std::byte> data) {
    if (!impl_) return no_stream<std::size_t>();
    return impl_->write_some(data);
  }
  // Writes from the first non-empty buffer only.
  boost::asio::awaitable<WriteResult> write_vectored(std::span<const std::span<const std::byte>> buffers) {
    if (!impl_) return no_stream<std::size_t>();
    return impl_->write_vectored(buffers);
  }
  // Sends what has been written.
  boost::asio::awaitable<VoidResult> flush() {
    if (!impl_) return no_stream<void>();
    return impl_->flush();
  }
  // Sends what has been written and ends the sending half: the peer then reads end of stream.
  boost::asio::awaitable<VoidResult> shutdown() {
    if (!impl_) return no_stream<void>();
    return impl_->shutdown();
  }

  // The concrete stream inside, when it is an `S` (for instance to take a QUIC stream's
  // window hook); null otherwise.
  template <typename S>
  S* get_if() {
    auto* model = dynamic_cast<Model<S>*>(impl_.get());
    return model ? &model->stream : nullptr;
  }
  template <typename S>
  const S* get_if() const {
    const auto* model = dynamic_cast<const Model<S>*>(impl_.get());
    return model ? &model->stream : nullptr;
  }

 private:
  struct Concept {
    virtual ~Concept() = default;
    virtual boost::asio::awaitable<ReadResult> read_some(std::span<std::byte> buffer) = 0;
    virtual boost::asio::awaitable<WriteResult> write_some(std::span<const std::byte> data) = 0;
    virtual boost::asio::awaitable<WriteResult> write_vectored(std::span<const std::span<const std::byte>> b) = 0;
    virtual boost::asio::awaitable<VoidResult> flush() = 0;
    virtual boost::asio::awaitable<VoidResult> shutdown() = 0;
  };

  template <typename S>
  struct Model final : Concept {
    explicit Model(S s) : stream(std::move(s)) {}
    boost::asio::awaitable<ReadResult> read_some(std::span<std::byte> buffer) override {
      return stream.read_some(buffer);
    }
    boost::asio::awaitable<WriteResult> write_some(std::span<const std::byte> data) override {
      return stream.write_some(data);
    }
    boost::asio::awaitable<WriteResult> write_vectored(std::span<const std::span<const std::byte>> b) override {
      return stream.write_vectored(b);
    }
    boost::asio::awaitable<VoidResult> flush() override { return stream.flush(); }
    boost::asio::awaitable<VoidResult> shutdown() override { return stream.shutdown(); }
    S stream;
  };

  template <typename T>
  static boost::asio::awaitable<std::expected<T, IoError>> no_stream() {
    co_return std::unexpected(IoError{IoErrorKind::not_connected, "no stream"});
  }

  std::unique_ptr<Concept> impl_;
};

// Writes all of `data`; a write that takes nothing is the I/O error write-zero "failed to
// write whole buffer".
boost::asio::awaitable<VoidResult> write_all(ByteStream& stream, std::span<const std::byte> data);

// Fills `buffer` completely; the end of the stream before that is the I/O error
// unexpected-eof "early eof".
boost::asio::awaitable<VoidResult> read_exact(ByteStream& stream, std::span<std::byte> buffer);

}  // namespace weftline_transport
