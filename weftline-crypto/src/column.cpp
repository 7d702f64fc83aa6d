#include "weftline_crypto/column.hpp"

#include <sodium.h>

#include "sodium_init.hpp"
#include "weftline_crypto/labels.hpp"

namespace weftline_crypto::column {

namespace secret = weftline_protocol::secret;

static_assert(crypto_aead_xchacha20poly1305_ietf_NPUBBYTES == nonce_size);
static_assert(crypto_aead_xchacha20poly1305_ietf_ABYTES == tag_size);
static_assert(crypto_aead_xchacha20poly1305_ietf_KEYBYTES == 32);

std::vector<std::uint8_t> associated_data(std::string_view table, std::string_view column, std::string_view row) {
  std::vector<std::uint8_t> ad(labels::sealed_column.size() + 3 + table.size() + column.size() + row.size());
  std::uint8_t* at = ad.data();
  auto put = [&at](std::string_view s) { at = std::copy(s.begin(), s.end(), at); };
  put(labels::sealed_column);
  *at++ = 0;
  put(table);
  *at++ = 0;
  put(column);
  *at++ = 0;
  put(row);
  return ad;
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal(Key key, std::string_view table, std::string_view column,
                                                           std::string_view row,
                                                           std::span<const std::uint8_t> plaintext) {
  std::array<std::uint8_t, nonce_size> nonce{};
  if (!secret::fill_random(nonce)) return std::unexpected(CryptoError::RandomUnavailable);
  return seal_with_nonce(key, nonce, table, column, row, plaintext);
}

std::expected<std::vector<std::uint8_t>, CryptoError> seal_with_nonce(Key key, Nonce nonce, std::string_view table,
                                                                      std::string_view column, std::string_view row,
                                                                      std::span<const std::uint8_t> plaintext) {
  detail::ensure_sodium();
  if (plaintext.size() > max_plaintext) return std::unexpected(CryptoError::CipherFailure);
  const secret::Secret<32> k(key);  // wiped on every path when it goes out of scope
  const auto ad = associated_data(table, column, row);
  // Built in place: version, nonce, then ciphertext and tag encrypted straight into the result.
  std::vector<std::uint8_t> out(overhead + plaintext.size());
  out[0] = format_version;
  std::copy(nonce.begin(), nonce.end(), out.begin() + 1);
  std::uint8_t* c = out.data() + 1 + nonce_size;
  if (crypto_aead_xchacha20poly1305_ietf_encrypt_detached(c, c + plaintext.size(), nullptr, plaintext.data(),
                                                          plaintext.size(), ad.data(), ad.size(), nullptr, nonce.data(),
                                                          k.data()) != 0)
    return std::unexpected(CryptoError::CipherFailure);
  return out;
}

std::expected<secret::SecretBytes, CryptoError> open(Key key, std::string_view table, std::string_view column,
                                                     std::string_view row, std::span<const std::uint8_t> sealed) {
  detail::ensure_sodium();
  if (sealed.size() < overhead || sealed[0] != format_version) return std::unexpected(CryptoError::CipherFailure);
  const secret::Secret<32> k(key);
  const auto ad = associated_data(table, column, row);
  const std::size_t n = sealed.size() - overhead;
  const std::uint8_t* nonce = sealed.data() + 1;
  const std::uint8_t* c = nonce + nonce_size;
  secret::SecretBytes plain;
  plain.resize(n);
  // libsodium checks the tag in constant time and decrypts nothing when it differs.
  if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(plain.mutable_data(), nullptr, c, n, c + n, ad.data(),
                                                          ad.size(), nonce, k.data()) != 0)
    return std::unexpected(CryptoError::CipherFailure);
  return plain;
}

}  // namespace weftline_crypto::column
