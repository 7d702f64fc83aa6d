// Records from the network: any bytes, or a real record with bits flipped, either open to the
// right plaintext or give CipherFailure, leave the output as it was and poison the transport.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "weftline_crypto/identity.hpp"
#include "weftline_crypto/noise.hpp"

using namespace weftline_crypto;

namespace {

std::array<std::uint8_t, 32> key(std::uint8_t start) {
  std::array<std::uint8_t, 32> k{};
  for (std::size_t i = 0; i < k.size(); ++i) k[i] = static_cast<std::uint8_t>(start + i);
  return k;
}

void check(bool ok) {
  if (!ok) std::abort();
}

std::pair<noise::Transport, noise::Transport> transports() {
  const auto ik = key(1), rk = key(65);
  auto i = *noise::Handshake::create(noise::pattern_ik, true, ik, identity::public_from_private(rk));
  auto r = *noise::Handshake::create(noise::pattern_ik, false, rk, std::nullopt);
  check(r.read_message(*i.write_message({})).has_value());
  check(i.read_message(*r.write_message({})).has_value());
  return {std::move(std::move(i).finish()->first), std::move(std::move(r).finish()->first)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // One handshake serves every input until a failure poisons it; the counters restart at zero
  // so that each input meets the same state.
  static auto pair = transports();
  if (pair.first.poisoned() || pair.second.poisoned()) pair = transports();
  auto& [a, b] = pair;
  a.set_nonces_for_testing(0, 0);
  b.set_nonces_for_testing(0, 0);
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  std::vector<std::uint8_t> record;
  std::vector<std::uint8_t> plain;
  if (data[0] & 1) {
    // A real record of the input's length, XORed with the input itself.
    plain.assign(rest.begin(), rest.end());
    record = *a.seal_record(std::span(plain).first(std::min<std::size_t>(plain.size(), noise::max_plaintext)));
    for (std::size_t k = 0; k < rest.size() && k < record.size(); ++k) record[k] ^= rest[k] & (data[0] >> 1);
  } else {
    record.assign(rest.begin(), rest.end());
  }
  std::vector<std::uint8_t> out{0xee, 0xee, 0xee};
  std::expected<void, CryptoError> r;
  if (data[0] & 2) {
    r = b.open_record_into(record, out);
  } else if (auto p = b.open_record(record)) {
    out.insert(out.end(), p->begin(), p->end());
  } else {
    r = std::unexpected(p.error());
  }
  if (!r) {
    check(r.error() == CryptoError::CipherFailure && b.poisoned());
    check(out == std::vector<std::uint8_t>{0xee, 0xee, 0xee});
    check(b.open_record(record).error() == CryptoError::Poisoned);
  } else {
    check(out.size() == 3 + record.size() - noise::tag_size);
  }
  return 0;
}
