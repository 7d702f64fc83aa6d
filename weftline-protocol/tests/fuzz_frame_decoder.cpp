// The frame decoder fed in pieces (copied, or handed over in buffers of their own, cut where a
// ChunkCutter sees chunks) must give exactly what Frame::try_decode gives on the whole stream,
// frame for frame and error for error; every decoded message must encode again.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "weftline_protocol/frame.hpp"

using namespace weftline_protocol::frame;

namespace {
bool same(const Frame& a, const Frame& b) {
  return a.message == b.message && a.stream_id == b.stream_id && a.end_of_stream == b.end_of_stream;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  // Two leading bytes: the cut pattern and the maximum payload.
  const std::size_t cut = std::size_t{data[0]} % 64 + 1;
  const std::uint64_t max = std::uint64_t{1} << (data[1] % 17);
  std::span<const std::uint8_t> stream(data + 2, size - 2);

  std::vector<Frame> expected;
  std::optional<FrameError> expected_error;
  for (std::span<const std::uint8_t> rest = stream;;) {
    auto r = Frame::try_decode(rest, max);
    if (!r) {
      expected_error = r.error();
      break;
    }
    if (!*r) break;
    rest = rest.subspan((*r)->used);
    expected.push_back(std::move((*r)->frame));
  }

  FrameDecoder decoder(max);
  // With the top bit of the first byte set, the pieces are handed over in buffers of their
  // own, cut as the session reader cuts them: each chunk the cutter sees is one piece.
  const bool owned = (data[0] & 0x80) != 0;
  ChunkCutter cutter(max);
  std::size_t got = 0;
  std::optional<FrameError> error;
  for (std::size_t at = 0; at < stream.size() && !error;) {
    std::size_t n = std::min(cut + at % 7, stream.size() - at);
    if (owned && cutter.chunk_left() > 0) {
      n = std::min(cutter.chunk_left(), stream.size() - at);
      cutter.take_chunk(n);
    } else if (owned) {
      n = cutter.feed(stream.subspan(at, n));
      if (n == 0) continue;  // a chunk begins here
    }
    const auto piece = stream.subspan(at, n);
    if (owned) {
      std::vector<std::uint8_t> own;
      own.reserve(n + (at % 3 == 0 ? 4096 : 0));
      own.assign(piece.begin(), piece.end());
      decoder.push_owned(std::move(own));
    } else {
      decoder.push(piece);
    }
    at += n;
    for (;;) {
      auto f = decoder.next_frame();
      if (!f) {
        error = f.error();
        break;
      }
      if (!*f) break;
      if (got >= expected.size() || !same(**f, expected[got])) std::abort();
      if (!(*f)->encode()) std::abort();
      ++got;
    }
  }
  if (got != expected.size()) std::abort();
  if (error != expected_error) std::abort();
  return 0;
}
