#include "weftline_core/ipc/serve.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "ipc/flag_relay.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/semaphore.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_core/ipc/framing.hpp"

namespace weftline_core::ipc::serve {

namespace asio = boost::asio;
using weftline_async::Notify;
using weftline_async::on_deadline;
using weftline_async::on_notify;
using weftline_async::select;
using weftline_protocol::error::ErrorCode;
using weftline_protocol::ipc::IpcMessage;
using weftline_protocol::ipc::MapEntries;
using weftline_protocol::secret::SecretBytes;

namespace {

using ReadResult = std::expected<IpcMessage, framing::ReadError>;

void wipe_entries(MapEntries& entries) {
  for (auto& e : entries) e.value.wipe();
  entries.clear();
}

// ---- the writer ----

// Waits until the outbox was closed by something other than the serve loop (an overflow,
// which discarded the queue), looking every `check`.
asio::awaitable<void> overflow_seen(Outbox& outbox, const std::atomic<bool>& closing, weftline_async::Clock& clock,
                                    Duration check) {
  for (;;) {
    co_await clock.sleep_for(check);
    if (outbox.is_closed() && !closing.load(std::memory_order_acquire)) co_return;
  }
}

asio::awaitable<boost::system::error_code> write_all(Stream& stream, std::span<const std::uint8_t> bytes) {
  boost::system::error_code ec;
  co_await asio::async_write(stream, asio::buffer(bytes.data(), bytes.size()),
                             asio::redirect_error(asio::use_awaitable, ec));
  co_return ec;
}

// Writes one frame; false when the write failed or the outbox overflowed while it was stuck.
asio::awaitable<bool> write_frame(Stream& stream, const SecretBytes& frame, Outbox& outbox,
                                  const std::atomic<bool>& closing, weftline_async::Clock& clock, Duration check) {
  // Most frames fit the socket buffer at once: no task and no timer for them.
  boost::system::error_code ec;
  const std::size_t done = stream.write_some(asio::buffer(frame.data(), frame.size()), ec);
  if (ec && ec != asio::error::would_block && ec != asio::error::try_again) co_return false;
  const auto rest = frame.bytes().subspan(ec ? 0 : done);
  if (rest.empty()) co_return true;

  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, write_all(stream, rest), asio::deferred),
      asio::co_spawn(ex, overflow_seen(outbox, closing, clock, check), asio::deferred));
  auto [order, e0, write_ec, e1] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
  (void)e1;
  co_return order[0] == 0 && !e0 && !write_ec;
}

// Shuts the sending direction down however the writer ends, so the client reads the end of
// the stream after the last frame.
struct WriterEnd {
  Stream& stream;
  ~WriterEnd() {
    boost::system::error_code ec;
    stream.shutdown(Stream::shutdown_send, ec);
  }
};

asio::awaitable<void> writer_main(Stream write_half, std::shared_ptr<Outbox> outbox,
                                  std::shared_ptr<std::atomic<bool>> closing,
                                  std::shared_ptr<weftline_async::Clock> clock, Limits limits) {
  WriterEnd end{write_half};
  boost::system::error_code ec;
  write_half.non_blocking(true, ec);
  for (;;) {
    auto frame = co_await outbox->next();
    if (!frame) co_return;
    if (!co_await write_frame(write_half, *frame, *outbox, *closing, *clock, limits.stall_check)) co_return;
  }
}

// The connection's writer task; aborted if the serve loop goes without waiting for it.
class Writer {
 public:
  Writer(const asio::any_io_executor& ex, Stream write_half, std::shared_ptr<Outbox> outbox,
         std::shared_ptr<std::atomic<bool>> closing, std::shared_ptr<weftline_async::Clock> clock, Limits limits)
      : outbox_(outbox),
        // The end is announced once the task counts as finished, so a waiter that wakes on
        // it always sees is_finished().
        task_(weftline_async::detail::start_task<void>(
            ex, writer_main(std::move(write_half), std::move(outbox), std::move(closing), std::move(clock), limits),
            [done = done_] { done->notify_one(); })) {}
  ~Writer() { task_.abort(); }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  Notify& done() { return *done_; }
  bool finished() const { return task_.is_finished(); }

  asio::awaitable<void> join() { (void)co_await task_.join(); }

  // Waits up to `grace` for the writer to flush and end; then stops it (the write cancelled,
  // the socket shut down, the queue wiped) and waits for it to unwind.
  asio::awaitable<void> finish(weftline_async::Clock& clock, Duration grace) {
    const auto deadline = clock.now() + grace;
    while (!task_.is_finished()) {
      auto w = co_await select(on_notify(*done_), on_deadline(clock, deadline));
      if (w.index() == 1) break;
    }
    if (!task_.is_finished()) {
      task_.abort();
      while (outbox_->try_pop()) {
      }
    }
    co_await join();
  }

 private:
  std::shared_ptr<Outbox> outbox_;
  std::shared_ptr<Notify> done_ = std::make_shared<Notify>();
  weftline_async::TaskHandle<void> task_;
};

// ---- reading and answering ----

asio::awaitable<void> answer_task(std::shared_ptr<ClientSession> session, std::shared_ptr<Outbox> outbox,
                                  std::uint32_t id, std::uint16_t method, MapEntries params,
                                  weftline_async::SemaphorePermit permit, std::shared_ptr<Notify> permit_back) {
  auto outcome = co_await session->dispatch(method, std::move(params));
  (void)answer(*outbox, id, std::move(outcome));
  permit.release();
  permit_back->notify_one();
}

// Reads requests and starts an answer task for each, taking one of the connection's request
// permits first, so nothing more is read while all of them are out. Ends at the first message
// that is refused or not a request; the serve loop aborts it when the connection closes for
// another reason (a request waiting for its permit is then discarded unanswered).
asio::awaitable<void> serve_requests(Stream read_half, std::shared_ptr<ClientSession> session,
                                     std::shared_ptr<Outbox> outbox, std::shared_ptr<weftline_async::Semaphore> permits,
                                     std::shared_ptr<Notify> permit_back, asio::any_io_executor ex) {
  for (;;) {
    auto message = co_await framing::read_message(read_half);
    if (!message) co_return;
    auto* req = std::get_if<IpcMessage::Request>(&message->body);
    if (req == nullptr) {
      message->wipe();
      co_return;
    }
    struct WipeParams {
      MapEntries& params;
      ~WipeParams() { wipe_entries(params); }
    } wipe_unanswered{req->params};
    std::optional<weftline_async::SemaphorePermit> permit = permits->try_acquire();
    if (!permit) permit.emplace(co_await permits->acquire());
    weftline_async::spawn(ex, answer_task(session, outbox, req->id, req->method, std::move(req->params),
                                          std::move(*permit), permit_back));
  }
}

// read_message with a result that has an empty state, as a time limit needs.
asio::awaitable<std::optional<ReadResult>> read_first(Stream& stream) {
  co_return co_await framing::read_message(stream);
}

struct AbortOnDrop {
  weftline_async::TaskHandle<void>& task;
  ~AbortOnDrop() { task.abort(); }
};

}  // namespace

void cut_error_message(std::string& text) {
  if (text.size() <= kMaxErrorMessage) return;
  std::size_t n = kMaxErrorMessage;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  text.resize(n);
}

PushOutcome answer(Outbox& outbox, std::uint32_t id, DispatchOutcome outcome) {
  IpcMessage reply = [&] {
    if (outcome) return IpcMessage{IpcMessage::Response{id, std::move(*outcome)}};
    auto& e = outcome.error();
    if (e.message) cut_error_message(*e.message);
    return IpcMessage{IpcMessage::Error{id, e.wire_code(), std::move(e.message)}};
  }();
  auto frame = reply.frame();
  reply.wipe();
  if (!frame) {
    frame = IpcMessage{IpcMessage::Error{id, static_cast<std::uint32_t>(ErrorCode::LimitExceeded),
                                         std::string("the result exceeds the IPC message limit")}}
                .frame();
    if (!frame) return PushOutcome::Dropped;
  }
  return outbox.push(std::move(*frame), false);
}

asio::awaitable<void> outbox_writer(Stream write_half, std::shared_ptr<Outbox> outbox,
                                    std::shared_ptr<std::atomic<bool>> closing,
                                    std::shared_ptr<weftline_async::Clock> clock, Limits limits) {
  co_await writer_main(std::move(write_half), std::move(outbox), std::move(closing), std::move(clock), limits);
}

asio::awaitable<void> serve_client(Stream stream, SessionOpener opener, weftline_async::WatchReceiver<bool> shutdown,
                                   std::shared_ptr<weftline_async::Clock> clock, Limits limits,
                                   asio::any_io_executor ex) {
  const auto started = clock->now();
  auto halves = framing::split(std::move(stream));
  if (!halves) co_return;
  Stream read_half = std::move(halves->first);
  Stream write_half = std::move(halves->second);

  // 1. The first message, within the first-message time from the connection's start; during
  // this step the shutdown flag is not watched (the accept loop aborts what is left).
  const auto left = std::max(Duration::zero(), started + limits.first_message - clock->now());
  auto first = co_await weftline_async::timeout(*clock, left, read_first(read_half));
  if (!first || !*first || !**first) co_return;
  IpcMessage message = std::move(***first);
  auto* request = std::get_if<IpcMessage::Request>(&message.body);
  if (request == nullptr) {
    message.wipe();
    co_return;
  }

  std::shared_ptr<ClientSession> session = opener();
  std::shared_ptr<Outbox> outbox = session->outbox();
  auto closing = std::make_shared<std::atomic<bool>>(false);
  Writer writer(ex, std::move(write_half), outbox, closing, clock, limits);

  auto finish_early = [&]() {
    closing->store(true, std::memory_order_release);
    outbox->close();
    read_half.close();
  };
  if (request->method != 0) {
    wipe_entries(request->params);
    (void)answer(*outbox, request->id,
                 std::unexpected(ApiError(ErrorCode::IpcVersion, std::string("the first request must be hello"))));
    finish_early();
    co_await writer.join();
    co_return;
  }
  {
    auto outcome = co_await session->dispatch(0, std::move(request->params));
    const bool refused = !outcome;
    (void)answer(*outbox, request->id, std::move(outcome));
    if (refused) {
      finish_early();
      co_await writer.join();
      co_return;
    }
  }

  // 2. Serving, until the reader stops, the shutdown flag changes or the writer ends.
  auto permits = std::make_shared<weftline_async::Semaphore>(limits.requests_in_flight);
  auto permit_back = std::make_shared<Notify>();
  auto reader_done = std::make_shared<Notify>();
  detail::FlagRelay flag(ex, std::move(shutdown));
  weftline_async::TaskHandle<void> reader(weftline_async::detail::start_task<void>(
      ex, serve_requests(std::move(read_half), session, outbox, permits, permit_back, ex),
      [reader_done] { reader_done->notify_one(); }));
  AbortOnDrop reader_guard{reader};
  (void)co_await select(on_notify(*reader_done), on_notify(flag.notify()), on_notify(writer.done()));

  // 3. Closing: stop reading, let the answers in flight push their replies, then the writer
  // flush what is queued.
  reader.abort();
  (void)co_await reader.join();
  const auto deadline = clock->now() + limits.answer_grace;
  while (permits->available() < limits.requests_in_flight) {
    auto w = co_await select(on_notify(*permit_back), on_deadline(*clock, deadline));
    if (w.index() == 1) break;
  }
  closing->store(true, std::memory_order_release);
  outbox->close();
  co_await writer.finish(*clock, limits.writer_grace);
}

}  // namespace weftline_core::ipc::serve
