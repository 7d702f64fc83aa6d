/*
 * Carries pairing messages over the encrypted stream that a handshake leaves behind. A reader task
 * passes chunks through a channel, and `next_event` turns them into records, plaintext and frames
 * for the session machine, whose outputs are either written at once or queued as steps for the
 * caller. Outgoing messages pass through the machine, are framed, sealed and length-prefixed, and
 * are written by a task under a time limit. `broken` is never reset: once set, no more frames are
 * sent and `next_event` reports it after the queued steps. The stream sits in a shared `Io`
 * because tasks can outlive the link, and releasing it ends their pending reads and writes.
 */
#include "weftline_core/pairing/link.hpp"

#include <boost/asio/this_coro.hpp>

#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::pairing {

namespace asio = boost::asio;
namespace machine = session::machine;
using weftline_protocol::secret::SecretBytes;

namespace {

// What the reader hands over: bytes, the end of the stream, or a failed read.
struct Chunk {
  enum class Kind : std::uint8_t { Data, Eof, Failed };
  Kind kind = Kind::Data;
  std::vector<std::uint8_t> bytes;
};

// The stream and what the link's tasks share about it.
struct Io {
  explicit Io(ByteStream s) : stream(std::move(s)) {}
  ByteStream stream;
  bool releasing = false;        // the link is done with the stream
  bool write_finishing = false;  // a flush or shutdown is in flight: the stream may not go yet

  // Drops the stream, which ends a read or write in flight; postponed while a flush or
  // shutdown runs (those touch the stream after their wait and never wait on the peer).
  void release() {
    releasing = true;
    if (!write_finishing) stream = ByteStream();
  }
};

// Shared by `write_task` and the waiting `timed_write`, so the task can still store its result
// after the waiter has given up.
struct WriteDone {
  weftline_async::Notify done;
  bool ok = false;
};

// Waits for room in the channel before it reads again, so a slow consumer holds back the reading
// instead of letting chunks pile up.
asio::awaitable<void> read_loop(std::shared_ptr<Io> io, weftline_async::Sender<Chunk> out, std::size_t size) {
  for (;;) {
    if (io->releasing) co_return;
    std::vector<std::uint8_t> buf(size, 0);
    auto r = co_await io->stream.read_some(std::as_writable_bytes(std::span(buf)));
    // Checked again after the wait because `release` replaces the stream under a pending read; the
    // outcome of such a read is not reported as a failure.
    if (io->releasing) co_return;
    Chunk c;
    if (!r) {
      c.kind = Chunk::Kind::Failed;
    } else if (*r == 0) {
      // A successful read of zero bytes is the end of the stream.
      c.kind = Chunk::Kind::Eof;
    } else {
      buf.resize(*r);
      c.bytes = std::move(buf);
    }
    const bool last = c.kind != Chunk::Kind::Data;
    auto sent = out.send(std::move(c));
    const auto delivered = co_await std::move(sent);
    // Stops once the end or a failure has been handed over, or when the receiver is gone.
    if (!delivered || last) co_return;
  }
}

asio::awaitable<void> write_task(std::shared_ptr<Io> io, std::vector<std::uint8_t> bytes, bool shutdown,
                                 std::shared_ptr<WriteDone> result) {
  bool ok = true;
  // `close` passes no bytes when it wants just the shutdown.
  if (!bytes.empty()) {
    const auto written = co_await weftline_transport::write_all(io->stream, std::as_bytes(std::span(bytes)));
    ok = written.has_value();
  }
  if (ok && !io->releasing) {
    // From here until the flag is cleared, `release` only marks the stream. Dropping it now would
    // pull it away from a flush or shutdown that still touches it.
    io->write_finishing = true;
    // One co_await per statement: g++ 12 mishandles temporaries of a co_await inside a
    // conditional expression.
    if (shutdown) {
      const auto done = co_await io->stream.shutdown();
      ok = done.has_value();
    } else {
      const auto done = co_await io->stream.flush();
      ok = done.has_value();
    }
    io->write_finishing = false;
    // Carries out a release that was postponed while the flag was set.
    if (io->releasing) io->stream = ByteStream();
  }
  result->ok = ok && !io->releasing;
  result->done.notify_one();
}

}  // namespace

Message close_message(std::uint32_t code) {
  return Message(weftline_protocol::message::ErrorReport{code, true, std::nullopt});
}

struct Link::Impl {
  Impl(ByteStream s, weftline_crypto::noise::Transport t, machine::Machine m, LinkClocks c, LinkLimits l,
       asio::any_io_executor e)
      : io(std::make_shared<Io>(std::move(s))),
        transport(std::move(t)),
        machine(std::move(m)),
        clocks(std::move(c)),
        limits(l),
        ex(std::move(e)) {}

  std::shared_ptr<Io> io;
  weftline_crypto::noise::Transport transport;
  machine::Machine machine;
  LinkClocks clocks;
  LinkLimits limits;
  asio::any_io_executor ex;
  std::optional<weftline_async::Receiver<Chunk>> chunks;
  weftline_crypto::record::QuicRecordDecoder records;
  // A starting limit: `next_event` sets the machine's current one before each frame is decoded.
  weftline_protocol::frame::FrameDecoder frames{65'536};
  std::deque<Step> steps;
  bool eof = false;
  bool broken = false;
  bool frame_failed = false;  // the rejected bytes are never decoded again

  void start_reader() {
    // Capacity one means that at most one finished chunk waits while the reader holds the next.
    auto [tx, rx] = weftline_async::channel<Chunk>(1);
    chunks.emplace(std::move(rx));
    weftline_async::spawn(ex, read_loop(io, std::move(tx), limits.read_buffer));
  }

  // Writes (and flushes, or shuts down) within the write limit; a write that overruns it
  // releases the stream.
  asio::awaitable<bool> timed_write(std::vector<std::uint8_t> bytes, bool shutdown) {
    if (io->releasing) co_return false;
    auto result = std::make_shared<WriteDone>();
    weftline_async::spawn(ex, write_task(io, std::move(bytes), shutdown, result));
    auto& clock = *clocks.clock;
    auto r = co_await weftline_async::select(weftline_async::on_notify(result->done),
                                             weftline_async::on_deadline(clock, clock.now() + limits.write_limit));
    // Index 1 is the deadline. The release ends the write in flight, and the task then winds up on
    // its own with its copies of `io` and `result`.
    if (r.index() == 1) {
      io->release();
      co_return false;
    }
    co_return result->ok;
  }

  // Failures are not returned but recorded in `broken`, which stops later frames and surfaces
  // through `next_event` or `broken()`.
  asio::awaitable<void> send_frame(machine::Send send) {
    if (broken) co_return;
    weftline_protocol::frame::Frame frame{std::move(send.message), send.stream, send.flag != 0};
    auto encoded = frame.encode();
    if (!encoded) {
      broken = true;
      co_return;
    }
    const SecretBytes plain(std::move(*encoded));  // wiped when it goes
    auto sealed = transport.seal_stream(plain.bytes());
    if (!sealed) {
      broken = true;
      co_return;
    }
    std::size_t total = 0;
    for (const auto& rec : *sealed) {
      // The length prefix has two bytes, so 65'535 is the largest size it can express. All records
      // are checked before the first byte is written, so an oversized one never leaves half a
      // frame on the wire.
      if (rec.size() > 65'535) {
        broken = true;
        co_return;
      }
      total += 2 + rec.size();
    }
    std::vector<std::uint8_t> wire;
    wire.reserve(total);
    for (const auto& rec : *sealed) {
      // High byte first: a record of 300 bytes is preceded by 0x01 and 0x2c.
      wire.push_back(static_cast<std::uint8_t>(rec.size() >> 8));
      wire.push_back(static_cast<std::uint8_t>(rec.size() & 0xff));
      wire.insert(wire.end(), rec.begin(), rec.end());
    }
    const bool written = co_await timed_write(std::move(wire), false);
    if (!written) broken = true;
  }

  // Handles the outputs in the machine's order: frames are written now, the rest becomes steps. On
  // a broken link the sends are skipped, but a Closed output is still queued and reaches the
  // caller.
  asio::awaitable<void> flush(machine::Outputs outputs) {
    for (auto& out : outputs) {
      if (auto* s = std::get_if<machine::Send>(&out)) {
        co_await send_frame(std::move(*s));
      } else if (std::holds_alternative<machine::Established>(out)) {
        steps.push_back(Step{Step::Kind::Established, std::nullopt, 0, 0, {}});
      } else if (auto* d = std::get_if<machine::Deliver>(&out)) {
        steps.push_back(Step{Step::Kind::Message, std::move(d->message), d->stream, d->flag, {}});
      } else if (auto* c = std::get_if<machine::Closed>(&out)) {
        steps.push_back(Step{Step::Kind::Ended, std::nullopt, 0, 0, c->cause});
      }
    }
  }

  // A chunk may hold part of a record or several of them; the decoder keeps an incomplete tail for
  // the next call. Records are opened strictly in arrival order, and the first that fails to open
  // breaks the link and discards those behind it.
  void absorb(std::span<const std::uint8_t> bytes) {
    records.push(bytes);
    auto& queue = records.queue();
    while (!queue.empty()) {
      auto plain = transport.open_record(queue.front());
      if (!plain) {
        broken = true;
        queue.clear();
        return;
      }
      queue.pop_front();
      const SecretBytes wiped(std::move(*plain));
      frames.push(wiped.bytes());
    }
  }

  void take(std::optional<Chunk> chunk) {
    // An empty chunk means the reader went away without reporting an end, which is treated like a
    // failed read.
    if (!chunk || chunk->kind == Chunk::Kind::Failed) {
      broken = true;
    } else if (chunk->kind == Chunk::Kind::Eof) {
      eof = true;
    } else {
      absorb(chunk->bytes);
    }
  }

  // Ends with the release of the stream.
  asio::awaitable<void> close() {
    // With a broken or released stream there is no point in a shutdown, so only the release
    // remains.
    if (broken || io->releasing) {
      io->release();
      co_return;
    }
    (void)co_await timed_write({}, true);
    // After the shutdown, input is read and thrown away until the peer ends its side, which gives
    // it time to receive the last frame before the stream is dropped.
    if (!eof && !io->releasing) {
      auto& clock = *clocks.clock;
      // Fixed once, outside the loop, so a peer that keeps sending cannot prolong the drain.
      const auto until = clock.now() + limits.drain;
      for (;;) {
        auto r = co_await weftline_async::select(weftline_async::on_recv(*chunks),
                                                 weftline_async::on_deadline(clock, until));
        if (r.index() == 1) break;
        auto& c = std::get<0>(r);
        if (!c || c->kind != Chunk::Kind::Data) break;
      }
    }
    io->release();
  }

  // The machine is marked closed first and its outputs are built by hand: the error report for the
  // peer and a Closed that becomes an Ended step here.
  asio::awaitable<void> end_local(std::uint32_t code) {
    machine.mark_closed();
    machine::Outputs outs;
    outs.emplace_back(machine::Send{close_message(code), 0, 0});
    outs.emplace_back(machine::Closed{EndCause::local(code), false});
    co_await flush(std::move(outs));
  }
};

Link::Link(std::unique_ptr<Impl> impl) noexcept : impl_(std::move(impl)) {}
Link::Link(Link&&) noexcept = default;
Link::~Link() {
  // Null after a move. Otherwise the release is what ends the reader task, which holds its own
  // reference to `io` and would keep reading.
  if (impl_) impl_->io->release();
}

asio::awaitable<Link> Link::open(ByteStream stream, weftline_crypto::noise::Transport transport, MachineConfig config,
                                 LinkClocks clocks, LinkLimits limits) {
  config.pairing = true;
  auto ex = co_await asio::this_coro::executor;
  auto [m, first] = machine::Machine::create(std::move(config), clocks.tick());
  auto impl = std::make_unique<Impl>(std::move(stream), std::move(transport), std::move(m), std::move(clocks), limits,
                                     std::move(ex));
  // Reading starts before the opening messages are written, so input is taken in even while that
  // write is waiting.
  impl->start_reader();
  co_await impl->flush(std::move(first));
  co_return Link(std::move(impl));
}

asio::awaitable<void> Link::refuse(ByteStream stream, weftline_crypto::noise::Transport transport,
                                   MachineConfig config, std::uint32_t code, LinkClocks clocks, LinkLimits limits) {
  config.pairing = true;
  auto ex = co_await asio::this_coro::executor;
  auto [m, first] = machine::Machine::create(std::move(config), clocks.tick());
  (void)first;  // the opening messages are never sent
  Impl impl(std::move(stream), std::move(transport), std::move(m), std::move(clocks), limits, std::move(ex));
  // Needed although no message is handled here: `close` drains through the channel that this
  // creates.
  impl.start_reader();
  co_await impl.end_local(code);
  co_await impl.close();
}

// Returns the machine's code when it refuses the message, and nothing is written then. Otherwise
// returns `kSent` whether or not the write worked, so a caller that must know asks `broken()`.
asio::awaitable<std::uint8_t> Link::send(Message message) {
  auto r = impl_->machine.send(impl_->clocks.tick(), 0, 0, std::move(message));
  if (auto* code = std::get_if<std::uint8_t>(&r)) co_return *code;
  machine::Outputs outs;
  outs.emplace_back(std::move(std::get<machine::Send>(r)));
  co_await impl_->flush(std::move(outs));
  co_return machine::kSent;
}

// Each round tries the sources in a fixed order: queued steps, a broken link, buffered frames, the
// end of the stream, the machine's deadline, the caller's deadline, and only then a wait. An empty
// result means that `stop` fired.
asio::awaitable<std::optional<Step>> Link::next_event(std::optional<Instant> deadline, weftline_async::Notify* stop) {
  auto& s = *impl_;
  for (;;) {
    if (!s.steps.empty()) {
      Step step = std::move(s.steps.front());
      s.steps.pop_front();
      co_return step;
    }
    if (s.broken) co_return Step{Step::Kind::Broken, std::nullopt, 0, 0, {}};
    if (!s.frame_failed) {
      // Set again for each frame, since handling the previous one may have changed the machine's
      // limit.
      s.frames.set_max_payload(s.machine.frame_limit());
      auto next = s.frames.next_frame();
      if (!next) {
        // The decoder is not asked again after an error. The machine decides what to send and
        // report, and the loop delivers the resulting steps.
        s.frame_failed = true;
        co_await s.flush(s.machine.on_frame_error(next.error()));
        continue;
      }
      // Empty when the buffered bytes do not yet form a whole frame; more input is needed then.
      if (*next) {
        co_await s.flush(s.machine.on_frame(s.clocks.tick(), std::move(**next)));
        continue;
      }
    }
    // Placed after the frame decoding so that complete frames received before the end are still
    // delivered.
    if (s.eof) co_return Step{Step::Kind::Eof, std::nullopt, 0, 0, {}};
    const auto now = s.clocks.tick();
    const auto due = s.machine.next_deadline();
    // The machine's own deadline comes first: if it and the caller's fall on the same instant, the
    // machine is polled before TimedOut is returned.
    if (due && now.mono >= *due) {
      co_await s.flush(s.machine.poll(now));
      continue;
    }
    if (deadline && now.mono >= *deadline) co_return Step{Step::Kind::TimedOut, std::nullopt, 0, 0, {}};

    std::optional<Instant> wake = due;
    // Wakes for the earlier of the two: with the machine due in 10 s and the caller's deadline in
    // 5 s, the wait ends after 5 s.
    if (deadline && (!wake || *deadline < *wake)) wake = deadline;
    auto& clock = *s.clocks.clock;
    using weftline_async::on_deadline;
    using weftline_async::on_notify;
    using weftline_async::on_recv;
    using weftline_async::select;
    // One branch for each combination of waits that exist, with the result index following the
    // argument order. A deadline wake-up does nothing itself; the next round reads the time again
    // and acts on it.
    if (wake && stop) {
      auto r = co_await select(on_recv(*s.chunks), on_deadline(clock, *wake), on_notify(*stop));
      if (r.index() == 2) co_return std::nullopt;
      if (r.index() == 0) s.take(std::move(std::get<0>(r)));
    } else if (wake) {
      auto r = co_await select(on_recv(*s.chunks), on_deadline(clock, *wake));
      if (r.index() == 0) s.take(std::move(std::get<0>(r)));
    } else if (stop) {
      auto r = co_await select(on_recv(*s.chunks), on_notify(*stop));
      if (r.index() == 1) co_return std::nullopt;
      s.take(std::move(std::get<0>(r)));
    } else {
      auto r = co_await select(on_recv(*s.chunks));
      s.take(std::move(std::get<0>(r)));
    }
  }
}

asio::awaitable<void> Link::abort(std::uint32_t code) {
  // If the machine has already closed, no further error report is sent and the link just shuts
  // down.
  if (impl_->machine.state() != machine::State::Closed) co_await impl_->end_local(code);
  co_await impl_->close();
}

asio::awaitable<void> Link::close() { co_await impl_->close(); }

bool Link::broken() const noexcept { return impl_->broken; }
session::machine::State Link::state() const noexcept { return impl_->machine.state(); }

}  // namespace weftline_core::pairing
