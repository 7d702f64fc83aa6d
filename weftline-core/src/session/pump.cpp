// The channel pump: one task per live session, with a reader and a writer beside it on the
// same strand (one of its own over the workers, see `start_pump`). The main loop takes the
// hub's commands and the close deadline; the reader opens records and hands plaintext to the
// hub (waiting for room, which stops reading); the writer seals queued frames and writes,
// flushes and finally shuts the stream down.
#include <boost/asio/this_coro.hpp>

#include "weftline_async/notify.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/session/channel.hpp"
#include "weftline_protocol/chunk_pool.hpp"

namespace weftline_core::session::channel {

namespace asio = boost::asio;
using weftline_protocol::secret::SecretBytes;

RecordOpener::~RecordOpener() {
  weftline_protocol::secret::wipe(chunk_);
  weftline_protocol::secret::wipe(between_);
}

void RecordOpener::flush_between(std::vector<SecretBytes>& out) {
  if (between_.empty()) return;
  out.emplace_back(std::move(between_));
  between_ = {};
}

void RecordOpener::start_chunk() {
  if (chunk_.empty()) chunk_ = weftline_protocol::chunk_pool::take(cutter_.chunk_len());
}

void RecordOpener::finish_chunk(std::vector<SecretBytes>& out) {
  flush_between(out);
  out.emplace_back(std::move(chunk_));
  chunk_ = {};
  filled_ = 0;
}

void RecordOpener::place(std::size_t at, std::vector<SecretBytes>& out) {
  while (at < between_.size()) {
    if (cutter_.chunk_left() == 0) {
      at += cutter_.feed(std::span(between_).subspan(at));
      continue;
    }
    // A record that holds a chunk's first (or last) bytes with others: its chunk bytes move to
    // the chunk's buffer, and what follows the chunk's end goes on after the chunk.
    start_chunk();
    const auto from = between_.begin() + static_cast<std::ptrdiff_t>(at);
    const std::size_t n = std::min(cutter_.chunk_left(), between_.size() - at);
    std::copy(from, from + static_cast<std::ptrdiff_t>(n), chunk_.begin() + static_cast<std::ptrdiff_t>(filled_));
    filled_ += n;
    cutter_.take_chunk(n);
    std::vector<std::uint8_t> after(from + static_cast<std::ptrdiff_t>(n), between_.end());
    weftline_protocol::secret::wipe_memory(between_.data() + at, between_.size() - at);
    between_.resize(at);
    if (cutter_.chunk_left() > 0) return;  // everything read belongs to the chunk
    finish_chunk(out);
    between_ = std::move(after);
    at = 0;
  }
}

RecordOpener::Opened RecordOpener::open(weftline_crypto::noise::Transport& transport,
                                        std::span<const std::uint8_t> bytes) {
  using weftline_crypto::noise::tag_size;
  Opened r;
  r.ok = decoder_.each_record(bytes, [&](std::span<const std::uint8_t> record) {
    const std::size_t len = record.size() > tag_size ? record.size() - tag_size : 0;
    if (len > 0 && len <= cutter_.chunk_left()) {
      // Wholly inside the chunk: opened straight into its place in the chunk's buffer.
      start_chunk();
      if (!transport.open_record_to(record, std::span(chunk_).subspan(filled_, len))) return false;
      filled_ += len;
      cutter_.take_chunk(len);
      if (cutter_.chunk_left() == 0) finish_chunk(r.pieces);
      return true;
    }
    const std::size_t at = between_.size();
    if (!transport.open_record_into(record, between_)) return false;
    place(at, r.pieces);
    return true;
  });
  flush_between(r.pieces);
  return r;
}

namespace {

struct Shared {
  Shared(ByteStream s, weftline_crypto::noise::Transport t, sendq::Limits l)
      : stream(std::move(s)), transport(std::move(t)), queue(std::in_place, l) {}
  ByteStream stream;
  weftline_crypto::noise::Transport transport;
  std::optional<sendq::SendQueue> queue;
  weftline_async::Notify writer_wake;
  weftline_async::Notify main_wake;
  bool read_ended = false;
  bool write_shut_down = false;
  bool close_requested = false;
  bool broken = false;
  bool end = false;
  bool stopping = false;         // the pump is ending: the children leave at their next step
  bool finishing_write = false;  // a flush or shutdown is in flight (they end without waiting)

  void finish(bool failed) {
    if (failed) broken = true;
    end = true;
    main_wake.notify_one();
  }
};

asio::awaitable<void> read_loop(std::shared_ptr<Shared> sh, std::uint64_t session,
                                weftline_async::Sender<PumpEvent> events, std::size_t buffer_size,
                                std::size_t max_gathered_chunk) {
  // Not zero-filled: an idle session touches only the pages its small messages land in.
  const std::unique_ptr<std::uint8_t[]> storage(new std::uint8_t[buffer_size]);
  const std::span<std::uint8_t> buf(storage.get(), buffer_size);
  RecordOpener opener(max_gathered_chunk);
  for (;;) {
    if (sh->stopping) co_return;
    auto r = co_await sh->stream.read_some(std::as_writable_bytes(std::span(buf)));
    if (sh->stopping) co_return;
    if (!r) {
      sh->finish(true);
      co_return;
    }
    if (*r == 0) {
      sh->read_ended = true;
      if (sh->write_shut_down) {
        sh->finish(false);
      } else {
        auto w = events.send(PumpEvent{PumpEvent::Kind::PeerClosed, session, {}});
        if (!(co_await std::move(w))) sh->finish(true);
      }
      co_return;
    }
    if (sh->close_requested) continue;
    auto [plain, ok] = opener.open(sh->transport, std::span(buf).first(*r));
    if (!plain.empty()) {
      auto w = events.send(PumpEvent{PumpEvent::Kind::Data, session, std::move(plain)});
      auto sent = co_await std::move(w);
      if (!sent) ok = false;
    }
    if (!ok) {
      sh->finish(true);
      co_return;
    }
  }
}

asio::awaitable<void> write_loop(std::shared_ptr<Shared> sh) {
  for (;;) {
    if (sh->stopping) co_return;
    auto& q = *sh->queue;
    while (auto item = q.next_to_seal()) {
      if (!q.seal(sh->transport, std::move(*item))) {
        sh->finish(true);
        co_return;
      }
    }
    if (!q.unwritten().empty()) {
      auto w = co_await sh->stream.write_some(std::as_bytes(q.unwritten()));
      if (!w || *w == 0) {
        sh->finish(true);
        co_return;
      }
      sh->queue->on_written(*w);
      continue;
    }
    if (q.flush_needed()) {
      sh->finishing_write = true;
      auto flushed = co_await sh->stream.flush();
      sh->finishing_write = false;
      if (!flushed) {
        sh->finish(true);
        co_return;
      }
      sh->queue->flushed();
      continue;
    }
    if (sh->close_requested && q.empty() && !sh->write_shut_down) {
      sh->finishing_write = true;
      auto shut = co_await sh->stream.shutdown();
      sh->finishing_write = false;
      if (!shut) {
        sh->finish(true);
        co_return;
      }
      sh->write_shut_down = true;
      if (sh->read_ended) {
        sh->finish(false);
        co_return;
      }
      continue;
    }
    co_await sh->writer_wake.notified();
  }
}

asio::awaitable<void> pump(std::shared_ptr<Shared> sh, std::uint64_t session, weftline_async::Sender<PumpEvent> events,
                           weftline_async::Receiver<PumpCmd> commands, std::shared_ptr<weftline_async::Clock> clock,
                           PumpLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  auto reader = weftline_async::spawn(ex, read_loop(sh, session, events, limits.read_buffer, limits.max_gathered_chunk));
  auto writer = weftline_async::spawn(ex, write_loop(sh));
  std::optional<weftline_async::Clock::time_point> deadline;
  bool commands_ended = false;
  auto on_command = [&](std::optional<PumpCmd> cmd) {
    if (!cmd) {
      if (sh->close_requested) {
        commands_ended = true;
      } else {
        sh->end = true;
      }
      return;
    }
    switch (cmd->kind) {
      case PumpCmd::Kind::Control:
        sh->queue->push_control(std::move(cmd->bytes), cmd->stream, cmd->ends_stream);
        break;
      case PumpCmd::Kind::Data:
        sh->queue->push_data(std::move(cmd->reply), std::move(cmd->bytes), cmd->stream, std::move(cmd->body));
        break;
      case PumpCmd::Kind::Close:
        sh->close_requested = true;
        if (!deadline) deadline = clock->now() + limits.close_grace;
        break;
      case PumpCmd::Kind::Abandon:
        sh->end = true;
        return;
    }
    sh->writer_wake.notify_one();
  };
  while (!sh->end) {
    if (deadline && commands_ended) {
      auto r = co_await weftline_async::select(weftline_async::on_notify(sh->main_wake),
                                               weftline_async::on_deadline(*clock, *deadline));
      if (r.index() == 1) break;
    } else if (deadline) {
      auto r =
          co_await weftline_async::select(weftline_async::on_recv(commands), weftline_async::on_notify(sh->main_wake),
                                          weftline_async::on_deadline(*clock, *deadline));
      if (r.index() == 0) on_command(std::move(std::get<0>(r)));
      if (r.index() == 2) break;
    } else {
      auto r =
          co_await weftline_async::select(weftline_async::on_recv(commands), weftline_async::on_notify(sh->main_wake));
      if (r.index() == 0) on_command(std::move(std::get<0>(r)));
    }
  }
  // The children see the stream go as a failure: what counts is how things stood before.
  // They are not aborted: releasing the stream ends a read or write in flight, and a child
  // waiting for work is woken.
  const bool broken = sh->broken;
  sh->stopping = true;
  sh->writer_wake.notify_one();
  // A stream may not go while it finishes a flush or shutdown; those never wait on the peer.
  if (sh->finishing_write) (void)co_await writer.join();
  sh->stream = ByteStream();
  (void)co_await reader.join();
  (void)co_await writer.join();  // at once when joined above
  sh->queue.reset();             // every waiting sender hears 14
  commands.close();
  if (broken) {
    auto w = events.send(PumpEvent{PumpEvent::Kind::Broken, session, {}});
    (void)co_await std::move(w);
  }
  auto w = events.send(PumpEvent{PumpEvent::Kind::Finished, session, {}});
  (void)co_await std::move(w);
}

}  // namespace

weftline_async::Sender<PumpCmd> start_pump(const asio::any_io_executor& executor, ByteStream stream,
                                           weftline_crypto::noise::Transport transport, std::uint64_t session,
                                           weftline_async::Sender<PumpEvent> events,
                                           std::shared_ptr<weftline_async::Clock> clock, PumpLimits limits) {
  // On the workers, not on a QUIC stream's connection strand: the run time's network thread
  // then does only QUIC's packet work while a worker seals and opens the Noise records, two
  // stages of one pipeline, and sessions with several peers seal and open on several cores.
  // With both stages on the network thread, its core was the limit of a bulk transfer.
  auto [tx, rx] = weftline_async::unbounded_channel<PumpCmd>();
  auto sh = std::make_shared<Shared>(std::move(stream), std::move(transport), limits.queue);
  weftline_async::spawn(executor,
                        pump(std::move(sh), session, std::move(events), std::move(rx), std::move(clock), limits));
  return std::move(tx);
}

}  // namespace weftline_core::session::channel
