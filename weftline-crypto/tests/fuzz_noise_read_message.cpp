// Handshake messages from the network: any bytes, at any point of XX or IK, give an error or
// a payload, never a crash; a failed read leaves the handshake poisoned.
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t scenario = data[0] % 5;
  const std::span<const std::uint8_t> message(data + 1, size - 1);
  const auto ik_key = key(1), rk_key = key(65);
  const noise::Key responder_pub = identity::public_from_private(rk_key);

  const bool ik = scenario >= 3;
  auto i = *noise::Handshake::create(ik ? noise::pattern_ik : noise::pattern_xx, true, ik_key,
                                     ik ? std::optional(responder_pub) : std::nullopt);
  auto r = *noise::Handshake::create(ik ? noise::pattern_ik : noise::pattern_xx, false, rk_key, std::nullopt);
  noise::Handshake* reader = &r;
  switch (scenario) {
    case 0:  // XX message 1 at the responder
    case 3:  // IK message 1 at the responder
      break;
    case 1:  // XX message 2 at the initiator
    case 4:  // IK message 2 at the initiator
      check(r.read_message(*i.write_message({})).has_value());
      reader = &i;
      break;
    case 2: {  // XX message 3 at the responder
      check(r.read_message(*i.write_message({})).has_value());
      std::vector<std::uint8_t> p(36, 1);
      check(i.read_message(*r.write_message(p)).has_value());
      break;
    }
  }
  const auto done = reader->messages_done();
  auto got = reader->read_message(message);
  if (!got) {
    check(reader->poisoned() && reader->messages_done() == done);
    check(reader->read_message(message).error() == CryptoError::Poisoned);
  } else {
    check(got->size() <= message.size() && reader->messages_done() == done + 1);
  }
  return 0;
}
