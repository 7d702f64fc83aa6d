// The envelope decoder against any byte stream cut at any piece size: it never fails, and
// the records and the unfinished rest do not depend on where the stream was cut.
#include <cstdint>
#include <cstdlib>

#include "weftline_crypto/record.hpp"

using weftline_crypto::record::QuicRecordDecoder;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece = static_cast<std::size_t>(data[0]) + 1;
  const std::span<const std::uint8_t> stream(data + 1, size - 1);
  QuicRecordDecoder whole, cut;
  whole.push(stream);
  for (std::size_t off = 0; off < stream.size(); off += piece)
    cut.push(stream.subspan(off, std::min(piece, stream.size() - off)));
  if (whole.queue() != cut.queue() || whole.partial_size() != cut.partial_size()) std::abort();
  std::size_t total = whole.partial_size();
  for (const auto& r : whole.queue()) total += 2 + r.size();
  if (total != stream.size()) std::abort();
  return 0;
}
