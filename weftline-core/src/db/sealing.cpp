// INTERIM: a stand-in for weftline_crypto::column until the crypto library provides it; the
// format is the sealed-column format (version byte, 24-byte nonce, XChaCha20-Poly1305).
// Replaced by calls into weftline_crypto::column when that lands.
#include "sealing.hpp"

#include <sodium.h>

namespace weftline_core::db::sealing {

namespace {
constexpr std::string_view label = "weftline sealed col";
static_assert(label.size() == 19);
constexpr std::uint8_t version = 0x01;
constexpr std::size_t overhead = 1 + 24 + 16;

std::vector<std::uint8_t> associated_data(std::string_view t, std::string_view c, std::string_view r) {
  std::vector<std::uint8_t> ad;
  ad.reserve(label.size() + 3 + t.size() + c.size() + r.size());
  auto put = [&](std::string_view s) { ad.insert(ad.end(), s.begin(), s.end()); };
  put(label);
  ad.push_back(0);
  put(t);
  ad.push_back(0);
  put(c);
  ad.push_back(0);
  put(r);
  return ad;
}

bool init() {
  static const bool ok = sodium_init() >= 0;
  return ok;
}
}  // namespace

std::expected<std::vector<std::uint8_t>, SealFailure> seal_with_nonce(const StateKey& key,
                                                                      std::span<const std::uint8_t, 24> nonce,
                                                                      std::string_view table, std::string_view column,
                                                                      std::string_view row_key,
                                                                      std::span<const std::uint8_t> plaintext) {
  if (!init()) return std::unexpected(SealFailure::Other);
  const auto ad = associated_data(table, column, row_key);
  std::vector<std::uint8_t> out(overhead + plaintext.size());
  out[0] = version;
  std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
  unsigned long long clen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt(out.data() + 25, &clen, plaintext.data(), plaintext.size(), ad.data(),
                                                 ad.size(), nullptr, nonce.data(), key.data()) != 0) {
    return std::unexpected(SealFailure::Other);
  }
  return out;
}

std::optional<weftline_protocol::secret::SecretBytes> open(const StateKey& key, std::string_view table,
                                                          std::string_view column, std::string_view row_key,
                                                          std::span<const std::uint8_t> sealed) {
  if (!init() || sealed.size() < overhead || sealed[0] != version) return std::nullopt;
  const auto ad = associated_data(table, column, row_key);
  weftline_protocol::secret::SecretBytes plain;
  plain.resize(sealed.size() - overhead);
  unsigned long long mlen = 0;
  if (crypto_aead_xchacha20poly1305_ietf_decrypt(plain.mutable_data(), &mlen, nullptr, sealed.data() + 25,
                                                 sealed.size() - 25, ad.data(), ad.size(), sealed.data() + 1,
                                                 key.data()) != 0) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace weftline_core::db::sealing
