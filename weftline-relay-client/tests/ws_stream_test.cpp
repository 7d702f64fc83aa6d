// The byte stream over a relay socket, against a scripted test relay: what each side's writes
// put on the wire and what each side's reads make of the relay's messages.
#include <mutex>

#include "relay_test_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_transport/ws.hpp"

namespace weftline_relay_client::testing {
namespace {

using weftline_transport::IoError;
using weftline_transport::IoErrorKind;
using weftline_transport::ws::WsStream;

// A relay whose every connection is upgraded with "weftline.v1" and handed to `run`.
std::unique_ptr<TestRelay> scripted_relay(const asio::any_io_executor& ex,
                                          std::function<asio::awaitable<void>(ServerSocket&)> run) {
  auto relay = TestRelay::start(ex);
  relay->set_script([run](const SeenRequest&) {
    Script s;
    s.protocol = "weftline.v1";
    s.run = run;
    return std::optional<Script>(std::move(s));
  });
  return relay;
}

asio::awaitable<std::optional<connect::OpenSocket>> open(const TestRelay& relay) {
  auto client = client_for(relay);
  connect::RelayTarget target;
  target.url = relay.url();
  std::vector<std::string> offers{"weftline.v1"};
  auto s = co_await connect::open_socket(client, target, std::move(offers), false);
  if (!s) {
    ADD_FAILURE() << s.error().display();
    co_return std::nullopt;
  }
  co_return std::move(*s);
}

// Each case: the dialing side's writes, one call each (with the error a call must give), then
// a shutdown; the messages the relay received.
TEST(WsStream, DialingWritesBecomeMessages) {
  using Bytes = std::vector<std::uint8_t>;
  struct Write {
    Write(Bytes d, std::string e = "") : data(std::move(d)), error(std::move(e)) {}  // NOLINT
    Bytes data;
    std::string error;  // empty: the whole buffer is taken, in one or more calls
  };
  std::vector<std::uint8_t> big(65'537, 0x5a);
  big[0] = 0xff;
  big[1] = 0xff;
  const struct {
    const char* name;
    std::vector<Write> writes;
    std::vector<Bytes> messages;
  } cases[] = {
      {"one call per byte", {{{2}}, {{0}}, {{3}}, {{7}}, {{8}}, {{9}}}, {{2}, {7, 8, 9}}},
      {"all in one buffer", {{{2, 0, 3, 7, 8, 9}}}, {{2}, {7, 8, 9}}},
      {"prefix byte by byte, record in two pieces", {{{1}}, {{0}}, {{4}}, {{1, 2}}, {{3, 4}}}, {{1}, {1, 2, 3, 4}}},
      {"empty record, then a good one",
       {{{2}}, {{0, 0}, "empty Noise message"}, {{0, 1, 42}}},
       {{2}, {42}}},
      {"empty record split", {{{2}}, {{0}}, {{0}, "empty Noise message"}, {{0, 2, 5, 6}}}, {{2}, {5, 6}}},
      {"largest record", {{{1}}, {big}}, {{1}, Bytes(65'535, 0x5a)}}};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_on_pool([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto got = std::make_shared<std::vector<Bytes>>();
      auto done = std::make_shared<std::atomic<bool>>(false);
      auto relay = scripted_relay(ex, [got, done](ServerSocket& s) -> asio::awaitable<void> {
        while (auto m = co_await s.read()) got->push_back(m->bytes);
        *done = true;
      });
      auto socket = co_await open(*relay);
      CO_ASSERT(socket);
      auto stream = WsStream::dialing(std::move(socket->socket));
      for (const auto& w : c.writes) {
        std::span<const std::byte> rest = as_bytes_span(w.data);
        while (!rest.empty()) {
          auto n = co_await stream.write_some(rest);
          if (!w.error.empty()) {
            CO_ASSERT(!n);
            EXPECT_EQ(n.error(), (IoError{IoErrorKind::invalid_input, w.error}));
            break;
          }
          CO_ASSERT(n && *n > 0);
          rest = rest.subspan(*n);
        }
      }
      CO_ASSERT(co_await stream.flush());
      CO_ASSERT(co_await stream.shutdown());
      CO_ASSERT(co_await eventually([&] { return done->load(); }));
      EXPECT_EQ(*got, c.messages);
    });
  }
}

// Each case: what the relay sends (then a close), and what the reader gets: the bytes, then
// the end of the stream or an error.
TEST(WsStream, ReceivedMessagesBecomeBytes) {
  using Bytes = std::vector<std::uint8_t>;
  struct Frame {
    enum Type { binary, text, ping };
    Type type = binary;
    Bytes bytes;
  };
  Bytes max_record(65'535, 1);
  Bytes expect_max{0xff, 0xff};
  expect_max.insert(expect_max.end(), max_record.begin(), max_record.end());
  const struct {
    const char* name;
    bool accepting;
    std::vector<Frame> frames;
    Bytes expected;
    std::string error;  // empty: the stream ends after `expected`
  } cases[] = {
      {"selector then record", true, {{Frame::binary, {1}}, {Frame::binary, {7, 8, 9}}}, {1, 0, 3, 7, 8, 9}, ""},
      {"selector of two bytes", true, {{Frame::binary, {1, 2}}}, {}, "the selector must be a one-byte message"},
      {"text", false, {{Frame::text, {'h', 'i'}}}, {}, "text message on a binary protocol"},
      {"empty binary", false, {{Frame::binary, {}}}, {}, "invalid message size"},
      {"65,536 bytes", true, {{Frame::binary, {2}}, {Frame::binary, Bytes(65'536, 1)}}, {2}, "invalid message size"},
      {"65,535 bytes", false, {{Frame::binary, max_record}}, expect_max, ""},
      {"a ping does not reach the reader", false, {{Frame::ping, {}}, {Frame::binary, {4}}}, {0, 1, 4}, ""},
      {"dialing side: one byte is a record", false, {{Frame::binary, {9}}}, {0, 1, 9}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run_on_pool([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      auto frames = c.frames;
      auto relay = scripted_relay(ex, [frames](ServerSocket& s) -> asio::awaitable<void> {
        for (const auto& f : frames) {
          if (f.type == Frame::text) co_await s.send_text(std::string(f.bytes.begin(), f.bytes.end()));
          if (f.type == Frame::ping) co_await s.ping();
          if (f.type == Frame::binary) co_await s.send_binary(f.bytes);
        }
        co_await s.close(1000);
      });
      auto socket = co_await open(*relay);
      CO_ASSERT(socket);
      auto stream = c.accepting ? WsStream::accepting(std::move(socket->socket))
                                : WsStream::dialing(std::move(socket->socket));
      // Read one byte at a time: prefixes and records come out in pieces too.
      Bytes got;
      std::optional<IoError> error;
      for (;;) {
        std::array<std::byte, 1> b;
        auto n = co_await stream.read_some(b);
        if (!n) {
          error = n.error();
          break;
        }
        if (*n == 0) break;
        got.push_back(static_cast<std::uint8_t>(b[0]));
      }
      EXPECT_EQ(got, c.expected);
      if (c.error.empty()) {
        EXPECT_FALSE(error) << error->text;
      } else {
        CO_ASSERT(error);
        EXPECT_EQ(*error, (IoError{IoErrorKind::invalid_data, c.error}));
      }
    });
  }
}

// After the relay closed, the buffered bytes are still read, then the end; writing, flushing
// and shutting down succeed and send nothing.
TEST(WsStream, AfterThePeerClosedWritesSucceedAndSendNothing) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto extra = std::make_shared<std::atomic<int>>(0);
    auto relay = scripted_relay(ex, [extra](ServerSocket& s) -> asio::awaitable<void> {
      std::vector<std::uint8_t> record{1, 2, 3};
      co_await s.send_binary(std::move(record));
      co_await s.close(1000);
      while (co_await s.read()) ++*extra;
    });
    auto socket = co_await open(*relay);
    CO_ASSERT(socket);
    auto stream = WsStream::dialing(std::move(socket->socket));
    std::array<std::byte, 2> buf;
    auto n = co_await stream.read_some(buf);
    CO_ASSERT(n && *n == 2);
    // The close is read behind the buffered record; the buffered bytes come first.
    std::array<std::byte, 16> rest;
    n = co_await stream.read_some(rest);
    CO_ASSERT(n && *n == 3);
    n = co_await stream.read_some(rest);
    CO_ASSERT(n && *n == 0);
    auto sel = bytes({2});
    auto w = co_await stream.write_some(as_bytes_span(sel));
    EXPECT_TRUE(w && *w == 1);
    auto rec = bytes({0, 2, 5, 6});
    w = co_await stream.write_some(as_bytes_span(rec));
    EXPECT_TRUE(w && *w == 4);
    EXPECT_TRUE(co_await stream.flush());
    EXPECT_TRUE(co_await stream.shutdown());
    EXPECT_EQ(extra->load(), 0);
  });
}

// A session pump lets its stream go while its reader waits in a read: the read ends, and the
// socket closes, without touching what the stream held.
TEST(WsStream, DroppingTheStreamEndsAReadInFlight) {
  run_on_pool([](asio::any_io_executor ex) -> asio::awaitable<void> {
    auto closed = std::make_shared<std::atomic<bool>>(false);
    auto relay = scripted_relay(ex, [closed](ServerSocket& s) -> asio::awaitable<void> {
      while (co_await s.read()) {
      }
      *closed = true;
    });
    auto socket = co_await open(*relay);
    CO_ASSERT(socket);
    auto stream = std::make_unique<WsStream>(WsStream::accepting(std::move(socket->socket)));
    auto started = std::make_shared<std::atomic<bool>>(false);
    auto ended = std::make_shared<std::atomic<bool>>(false);
    asio::co_spawn(
        ex,
        [](WsStream* st, std::shared_ptr<std::atomic<bool>> s0, std::shared_ptr<std::atomic<bool>> e)
            -> asio::awaitable<void> {
          std::array<std::byte, 8> buf;
          auto reading = st->read_some(buf);
          *s0 = true;
          auto n = co_await std::move(reading);
          EXPECT_TRUE(!n || *n == 0);
          *e = true;
        }(stream.get(), started, ended),
        asio::detached);
    CO_ASSERT(co_await eventually([&] { return started->load(); }));
    // The read is inside the socket by now: it has nothing to read and waits there.
    asio::steady_timer settle(ex, std::chrono::milliseconds(100));
    co_await settle.async_wait(asio::use_awaitable);
    stream.reset();
    CO_ASSERT(co_await eventually([&] { return ended->load(); }));
    CO_ASSERT(co_await eventually([&] { return closed->load(); }));
  });
}

// Tasks aborted while their reads and writes wait to reach the socket's strand, or run there:
// each ends with its operation, and the program goes on. The operation's coroutine is spawned
// with no cancellation slot, so Asio can never cancel it; one cancelled before its body began,
// or left cancelled at its end, would throw from Asio's entry point and end the program.
TEST(WsStream, TasksAbortedAroundTheSocketsStrandEndWithTheirOperations) {
  weftline_async::Runtime rt{{.workers = 2}};
  auto relay = scripted_relay(rt.executor(), [](ServerSocket& s) -> asio::awaitable<void> {
    while (co_await s.read()) {
    }
  });
  for (int round = 0; round < 16; ++round) {
    auto socket = weftline_async::block_on(rt.executor(), open(*relay));
    ASSERT_TRUE(socket);
    auto stream = std::make_shared<WsStream>(WsStream::dialing(std::move(socket->socket)));
    auto task = weftline_async::spawn(
        rt.executor(), [](std::shared_ptr<WsStream> st, int first) -> asio::awaitable<void> {
          std::array<std::byte, 8> buf{};
          for (int i = first;; ++i) {
            if (i % 2 == 0) {
              auto written = co_await st->write_some(std::span<const std::byte>(buf));
              if (!written) co_return;
            } else {
              auto n = co_await st->read_some(buf);  // the relay sends nothing: it waits here
              if (!n || *n == 0) co_return;
            }
          }
        }(stream, round));
    if (round % 4 != 0) std::this_thread::sleep_for(std::chrono::microseconds(300 * round));
    task.abort();
    auto joined = weftline_async::block_on(rt.executor(), task.join());
    EXPECT_TRUE(joined || joined.error().kind == weftline_async::JoinError::Kind::Aborted) << "round " << round;
  }
}

}  // namespace
}  // namespace weftline_relay_client::testing
