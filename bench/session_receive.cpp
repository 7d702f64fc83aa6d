// A session's receive path on one thread, from the bytes read off the stream to the frames the
// hub hands on: 64 MiB of 512 KiB data frames, sealed as the send queue seals them, read back
// in reads of 64 KiB (about what a read returns at link speed) and of 1 MiB.
//
// - Flat: every record of a read opened into one buffer, which the frame decoder copies each
//   chunk out of (the buffer then wiped), as the reader and the hub did before.
// - Chunked: `RecordOpener`, which opens the records inside each chunk straight into a buffer
//   of the chunk's own (from the chunk pool, given back once the frame is taken) that
//   `FrameDecoder::push_owned` takes as the chunk.
// Both in one run; read the ratio of their rates. Sealing is outside the timing.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "session_support.hpp"
#include "weftline_core/session/channel.hpp"
#include "weftline_protocol/chunk_pool.hpp"
#include "weftline_protocol/frame.hpp"
#include "weftline_protocol/secret.hpp"

namespace {

namespace frame = weftline_protocol::frame;
namespace msg = weftline_protocol::message;
using weftline_crypto::noise::Transport;
using weftline_protocol::secret::SecretBytes;

constexpr std::size_t kChunk = 512 * 1024;
constexpr std::size_t kTotal = 64 << 20;

std::vector<std::uint8_t> sealed_stream(Transport& tx) {
  std::vector<std::uint8_t> chunk(kChunk);
  for (std::size_t i = 0; i < kChunk; ++i) chunk[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  std::vector<std::uint8_t> wire;
  for (std::size_t off = 0; off < kTotal; off += kChunk) {
    auto parts = frame::Frame{msg::TransferData{off, chunk}, 1, false}.encode_parts();
    const std::span<const std::uint8_t> pieces[] = {parts->head, parts->body};
    const std::size_t at = wire.size();
    wire.resize(at + Transport::enveloped_size(parts->size()));
    if (!tx.seal_stream_enveloped_to(pieces, std::span(wire).subspan(at))) std::abort();
  }
  return wire;
}

// Takes the frames out; the chunked path gives each chunk's buffer back to the pool as the
// receiver does once it is written.
std::size_t take_frames(frame::FrameDecoder& d, bool pooled) {
  std::size_t n = 0;
  while (auto f = d.next_frame()) {
    if (!*f) break;
    auto* data = (*f)->message.get<msg::TransferData>();
    benchmark::DoNotOptimize(data->data.data());
    if (pooled) weftline_protocol::chunk_pool::give(std::move(data->data));
    ++n;
  }
  return n;
}

template <class ReadAll>
void receive_bench(benchmark::State& state, ReadAll read_all) {
  const auto read = static_cast<std::size_t>(state.range(0));
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [tx, rx] = weftline_core::test::transport_pair();
    const auto wire = sealed_stream(tx);
    state.ResumeTiming();
    if (read_all(rx, std::span<const std::uint8_t>(wire), read) != kTotal / kChunk) state.SkipWithError("frames lost");
    bytes += wire.size();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}

void BM_ReceiveFlat(benchmark::State& state) {
  receive_bench(state, [](Transport& rx, std::span<const std::uint8_t> wire, std::size_t read) {
    weftline_crypto::record::QuicRecordDecoder records;
    frame::FrameDecoder decoder(1 << 20);
    std::size_t frames = 0;
    for (std::size_t at = 0; at < wire.size(); at += read) {
      const auto bytes = wire.subspan(at, std::min(read, wire.size() - at));
      std::vector<std::uint8_t> out;
      out.reserve(bytes.size() + records.partial_size());
      records.each_record(bytes, [&](std::span<const std::uint8_t> r) { return rx.open_record_into(r, out).has_value(); });
      const SecretBytes plain(std::move(out));
      decoder.push(plain.bytes());
      frames += take_frames(decoder, false);
    }
    return frames;
  });
}

void BM_ReceiveChunked(benchmark::State& state) {
  receive_bench(state, [](Transport& rx, std::span<const std::uint8_t> wire, std::size_t read) {
    weftline_core::session::channel::RecordOpener opener(1 << 20);
    frame::FrameDecoder decoder(1 << 20);
    std::size_t frames = 0;
    for (std::size_t at = 0; at < wire.size(); at += read) {
      auto opened = opener.open(rx, wire.subspan(at, std::min(read, wire.size() - at)));
      for (auto& piece : opened.pieces) {
        decoder.push_owned(std::move(piece).release());
        frames += take_frames(decoder, true);
      }
    }
    return frames;
  });
}

}  // namespace

BENCHMARK(BM_ReceiveFlat)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_ReceiveChunked)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond)->MinTime(1.0);

BENCHMARK_MAIN();
