// Throughput of the CBOR codec and the frame decoder.
//
// - CBOR decode and encode of a 1 MiB data-chunk payload and of a map-heavy message.
// - The frame decoder on a stream of 512 KiB data frames, pushed in 64 KiB reads.
// - The frame decoder on 1 MiB and 16 MiB of minimal frames pushed at once: the throughput (so
//   the time per byte) of the two sizes should match within 1.5x, since the decoder does not
//   move the remaining buffer after every frame.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <vector>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/frame.hpp"

namespace cbor = weftline_protocol::cbor;
using weftline_protocol::frame::Frame;
using weftline_protocol::frame::FrameDecoder;
using weftline_protocol::message::KeepAlive;
using weftline_protocol::message::TransferData;

namespace {

std::vector<std::uint8_t> pattern(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 131 + (i >> 9));
  return out;
}

cbor::Value data_chunk_value() {
  return cbor::Value::map({{1, cbor::Value::uint(7ull << 30)}, {2, cbor::Value::bytes(pattern(1 << 20))}});
}

// Something like a list of peer records: 200 maps of ten fields each inside one map.
cbor::Value map_heavy_value() {
  std::vector<cbor::Value> records;
  for (std::uint64_t i = 0; i < 200; ++i) {
    records.push_back(cbor::Value::map({
        {1, cbor::Value::bytes(pattern(16))},
        {2, cbor::Value::text("peer-" + std::to_string(i))},
        {3, cbor::Value::uint(i * 1000003)},
        {4, cbor::Value::boolean(i % 2 == 0)},
        {5, cbor::Value::uint(1700000000000 + i)},
        {6, cbor::Value::text("Device name number " + std::to_string(i))},
        {7, cbor::Value::uint(i % 4)},
        {8, cbor::Value::map({{1, cbor::Value::uint(1)}, {2, cbor::Value::null()}, {5, cbor::Value::boolean(true)}})},
        {9, cbor::Value::array({cbor::Value::uint(1), cbor::Value::uint(2), cbor::Value::uint(3)})},
        {11, cbor::Value::uint(3)},
    }));
  }
  return cbor::Value::map({{1, cbor::Value::uint(42)}, {2, cbor::Value::array(std::move(records))}});
}

void decode_bench(benchmark::State& state, const cbor::Value& value, std::uint64_t depth, std::uint64_t entries) {
  const auto bytes = cbor::encode(value);
  for (auto _ : state) {
    auto v = cbor::decode(bytes, depth, entries);
    if (!v) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

void encode_bench(benchmark::State& state, const cbor::Value& value) {
  const std::size_t len = cbor::encoded_len(value);
  for (auto _ : state) {
    auto bytes = cbor::encode(value);
    benchmark::DoNotOptimize(bytes.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * len));
}

void BM_CborDecodeDataChunk1MiB(benchmark::State& state) { decode_bench(state, data_chunk_value(), 4, 64); }
void BM_CborEncodeDataChunk1MiB(benchmark::State& state) { encode_bench(state, data_chunk_value()); }
void BM_CborDecodeMapHeavy(benchmark::State& state) { decode_bench(state, map_heavy_value(), 8, 1024); }
void BM_CborEncodeMapHeavy(benchmark::State& state) { encode_bench(state, map_heavy_value()); }

// Frame::encode of a 1 MiB data chunk (the direct path) for comparison with the generic encoder.
void BM_FrameEncodeDataChunk1MiB(benchmark::State& state) {
  Frame frame{TransferData{7ull << 30, pattern(1 << 20)}, 3, false};
  for (auto _ : state) {
    auto bytes = frame.encode();
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * (1 << 20)));
}

void BM_FrameDecoderDataFrames512KiB(benchmark::State& state) {
  std::vector<std::uint8_t> stream;
  constexpr int kFrames = 16;
  for (int i = 0; i < kFrames; ++i) {
    auto bytes = Frame{TransferData{std::uint64_t(i) << 19, pattern(512 << 10)}, 3, false}.encode();
    stream.insert(stream.end(), bytes->begin(), bytes->end());
  }
  constexpr std::size_t kRead = 64 << 10;
  for (auto _ : state) {
    FrameDecoder decoder(1 << 20);
    int frames = 0;
    for (std::size_t at = 0; at < stream.size(); at += kRead) {
      decoder.push(std::span(stream).subspan(at, std::min(kRead, stream.size() - at)));
      while (auto f = decoder.next_frame()) {
        if (!*f) break;
        benchmark::DoNotOptimize((*f)->message);
        ++frames;
      }
    }
    if (frames != kFrames) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

void BM_FrameDecoderMinimalFrames(benchmark::State& state) {
  const auto frame = *Frame{KeepAlive{0}, 0, false}.encode();  // 13 bytes
  const std::size_t target = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint8_t> stream;
  stream.reserve(target + frame.size());
  while (stream.size() < target) stream.insert(stream.end(), frame.begin(), frame.end());
  const std::size_t count = stream.size() / frame.size();
  for (auto _ : state) {
    FrameDecoder decoder(1 << 20);
    decoder.push(stream);
    std::size_t frames = 0;
    while (auto f = decoder.next_frame()) {
      if (!*f) break;
      ++frames;
    }
    if (frames != count) state.SkipWithError("frames lost");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * stream.size()));
}

}  // namespace

BENCHMARK(BM_CborDecodeDataChunk1MiB);
BENCHMARK(BM_CborEncodeDataChunk1MiB);
BENCHMARK(BM_CborDecodeMapHeavy);
BENCHMARK(BM_CborEncodeMapHeavy);
BENCHMARK(BM_FrameEncodeDataChunk1MiB);
BENCHMARK(BM_FrameDecoderDataFrames512KiB);
BENCHMARK(BM_FrameDecoderMinimalFrames)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
