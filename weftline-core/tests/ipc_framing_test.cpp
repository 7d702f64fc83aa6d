#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/local/connect_pair.hpp>
#include <boost/asio/write.hpp>
#include <optional>
#include <thread>
#include <vector>

#include "weftline_core/ipc/framing.hpp"

using weftline_core::ipc::framing::read_message;
using weftline_core::ipc::framing::ReadError;
using weftline_protocol::ipc::IpcMessage;
namespace asio = boost::asio;

namespace {

// A connected socket pair: the test writes raw bytes on one end and reads frames on the other.
class IpcFraming : public ::testing::Test {
 protected:
  IpcFraming() { asio::local::connect_pair(client_, server_); }

  void send(const std::vector<std::uint8_t>& bytes) { asio::write(client_, asio::buffer(bytes)); }
  void send(std::span<const std::uint8_t> bytes) { asio::write(client_, asio::buffer(bytes.data(), bytes.size())); }
  void close_client() { client_.close(); }

  std::expected<IpcMessage, ReadError> read() {
    std::optional<std::expected<IpcMessage, ReadError>> result;
    asio::co_spawn(
        io_, [&]() -> asio::awaitable<void> { result.emplace(co_await read_message(server_)); }, asio::detached);
    io_.restart();
    io_.run();
    return std::move(result.value());
  }

  asio::io_context io_;
  asio::local::stream_protocol::socket client_{io_};
  asio::local::stream_protocol::socket server_{io_};
};

std::vector<std::uint8_t> prefix(std::uint32_t n) {
  return {static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16), static_cast<std::uint8_t>(n >> 8),
          static_cast<std::uint8_t>(n)};
}

}  // namespace

TEST_F(IpcFraming, ReadsConsecutiveFramesThenReportsACleanClose) {
  auto first = IpcMessage{IpcMessage::Request{7, 3, {}}}.frame();
  auto second = IpcMessage{IpcMessage::Error{7, 0x8004, std::string("parameters do not match the schema")}}.frame();
  ASSERT_TRUE(first && second);
  send(first->bytes());
  send(second->bytes());
  close_client();

  auto a = read();
  ASSERT_TRUE(a) << a.error().message();
  auto* req = std::get_if<IpcMessage::Request>(&a->body);
  ASSERT_NE(req, nullptr);
  EXPECT_EQ(req->id, 7u);
  EXPECT_EQ(req->method, 3u);

  auto b = read();
  ASSERT_TRUE(b) << b.error().message();
  auto* err = std::get_if<IpcMessage::Error>(&b->body);
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->code, 0x8004u);
  EXPECT_EQ(err->message, "parameters do not match the schema");

  auto c = read();
  ASSERT_FALSE(c);
  EXPECT_TRUE(std::holds_alternative<ReadError::Closed>(c.error().kind));
}

TEST_F(IpcFraming, EndInsideTheLengthIsAClose) {
  send(std::vector<std::uint8_t>{0, 0});
  close_client();
  auto r = read();
  ASSERT_FALSE(r);
  EXPECT_TRUE(std::holds_alternative<ReadError::Closed>(r.error().kind));
}

TEST_F(IpcFraming, EndInsideTheBodyIsAnEarlyEof) {
  send(prefix(10));
  send(std::vector<std::uint8_t>{0xa1, 0x00});
  close_client();
  auto r = read();
  ASSERT_FALSE(r);
  auto* io = std::get_if<ReadError::Io>(&r.error().kind);
  ASSERT_NE(io, nullptr);
  EXPECT_EQ(io->error.message(), "early eof");
  EXPECT_EQ(r.error().message(), "early eof");
}

TEST_F(IpcFraming, ResetBeforeTheLengthIsAnIoErrorNotAClose) {
  // A Unix stream socket closed with unread data resets its peer: that is the system's error,
  // not an end of the stream.
  asio::write(server_, asio::buffer(std::vector<std::uint8_t>{1, 2, 3}));
  close_client();
  auto r = read();
  ASSERT_FALSE(r);
  auto* io = std::get_if<ReadError::Io>(&r.error().kind);
  ASSERT_NE(io, nullptr) << r.error().message();
  EXPECT_TRUE(io->error == std::errc::connection_reset) << io->error.message();
}

TEST_F(IpcFraming, OversizedLengthIsRefusedWithoutReadingTheBody) {
  // Nothing follows the prefix and the client stays open: a reader that tried to read the body
  // would block here instead of answering.
  send(prefix(1'048'577));
  auto r = read();
  ASSERT_FALSE(r);
  auto* big = std::get_if<ReadError::TooLarge>(&r.error().kind);
  ASSERT_NE(big, nullptr);
  EXPECT_EQ(big->length, 1'048'577u);
}

TEST_F(IpcFraming, BodyOfExactlyTheLimitIsRead) {
  // {0: 2, 1: 1, 2: bytes} is 11 bytes of structure around the byte string.
  IpcMessage big{
      IpcMessage::Response{1, weftline_protocol::cbor::Value::bytes(std::vector<std::uint8_t>(1'048'565, 0x5a))}};
  auto frame = big.frame();
  ASSERT_TRUE(frame);
  ASSERT_EQ(frame->size(), 4u + 1'048'576u);
  // Written from another thread: the socket buffer is smaller than the frame.
  std::thread writer([&] { send(frame->bytes()); });
  auto r = read();
  writer.join();
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(std::holds_alternative<IpcMessage::Response>(r->body));
}

TEST_F(IpcFraming, EmptyAndUndecodableBodiesAreDecodeErrors) {
  send(prefix(0));
  auto r = read();
  ASSERT_FALSE(r);
  ASSERT_TRUE(std::holds_alternative<ReadError::Decode>(r.error().kind));
  EXPECT_EQ(r.error().message(), "cbor: input ends inside a data item");

  send(prefix(1));
  send(std::vector<std::uint8_t>{0x80});  // an empty array
  r = read();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "payload is not a map");
}
