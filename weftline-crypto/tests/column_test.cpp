#include "weftline_crypto/column.hpp"
#include "weftline_crypto/random.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <string>

#include "test_util.hpp"
#include "weftline_protocol/secret.hpp"

namespace {

using namespace weftline_crypto;
using test_util::bytes;
using test_util::hex;
using test_util::unhex;

const auto state_key = test_util::seq(0x21);

std::string opened(const weftline_protocol::secret::SecretBytes& b) {
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(SealedColumn, XChaCha20Poly1305DraftVector) {
  // draft-irtf-cfrg-xchacha, section A.3.1: the construction the sealed format uses.
  const std::string plain =
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.";
  const auto ad = unhex("50515253c0c1c2c3c4c5c6c7");
  const auto key = unhex("808182838485868788898a8b8c8d8e8f909192939495969798999a9b9c9d9e9f");
  const auto nonce = unhex("404142434445464748494a4b4c4d4e4f5051525354555657");
  std::vector<std::uint8_t> c(plain.size());
  std::array<std::uint8_t, 16> tag{};
  ASSERT_EQ(sodium_init() >= 0, true);
  ASSERT_EQ(crypto_aead_xchacha20poly1305_ietf_encrypt_detached(c.data(), tag.data(), nullptr, bytes(plain).data(),
                                                                plain.size(), ad.data(), ad.size(), nullptr,
                                                                nonce.data(), key.data()),
            0);
  EXPECT_EQ(hex(c),
            "bd6d179d3e83d43b9576579493c0e939572a1700252bfaccbed2902c21396cbb731c7f1b0b4aa6440bf3a82f4eda7e39ae64c670"
            "8c54c216cb96b72e1213b4522f8c9ba40db5d945b11b69b982c1bb9e3f3fac2bc369488f76b2383565d3fff921f9664c97637da97"
            "68812f615c68b13b52e");
  EXPECT_EQ(hex(tag), "c0875924c1c7987947deafd8780acf49");
}

TEST(SealedColumn, FormatAndRoundTrip) {
  const auto nonce = test_util::seq<24>(0x40);
  auto sealed = column::seal_with_nonce(state_key, nonce, "meta", "value", "discovery_secret_enc", bytes("secret!"));
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 7u + 41u);
  EXPECT_EQ((*sealed)[0], 0x01);
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), sealed->begin() + 1));
  EXPECT_EQ(opened(*column::open(state_key, "meta", "value", "discovery_secret_enc", *sealed)), "secret!");

  auto empty = column::seal(state_key, "meta", "value", "state_key_check", {});
  ASSERT_EQ(empty->size(), 41u);
  auto back = column::open(state_key, "meta", "value", "state_key_check", *empty);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());

  auto a = column::seal(state_key, "relays", "access_token_enc", "7", bytes("token"));
  auto b = column::seal(state_key, "relays", "access_token_enc", "7", bytes("token"));
  EXPECT_NE(*a, *b);  // fresh nonces
  EXPECT_EQ(opened(*column::open(state_key, "relays", "access_token_enc", "7", *a)), "token");
  EXPECT_EQ(opened(*column::open(state_key, "relays", "access_token_enc", "7", *b)), "token");
}

TEST(SealedColumn, OpensOnlyAtItsOwnPlaceUnderItsOwnKey) {
  auto sealed = *column::seal(state_key, "meta", "value", "discovery_secret_enc", bytes("s3cr3t"));
  struct Place {
    const char* table;
    const char* column;
    const char* row;
  };
  for (const Place& p : {Place{"meta", "value", "state_key_check"}, Place{"peers", "value", "discovery_secret_enc"},
                         Place{"meta", "valu", "discovery_secret_enc"}, Place{"meta", "value", "discovery_secret_en"},
                         Place{"metavalue", "", "discovery_secret_enc"}}) {
    EXPECT_EQ(column::open(state_key, p.table, p.column, p.row, sealed).error(), CryptoError::CipherFailure)
        << p.table << "/" << p.column << "/" << p.row;
  }
  const auto other_key = test_util::seq(0x22);
  EXPECT_EQ(column::open(other_key, "meta", "value", "discovery_secret_enc", sealed).error(),
            CryptoError::CipherFailure);
  EXPECT_NE(column::associated_data("ab", "c", "x"), column::associated_data("a", "bc", "x"));
}

TEST(SealedColumn, TruncatedVersionedOrAlteredValuesFail) {
  const auto sealed = *column::seal(state_key, "peers", "relay_key_enc", "abc", bytes("0123456789"));
  auto fails = [&](const std::vector<std::uint8_t>& v) {
    return column::open(state_key, "peers", "relay_key_enc", "abc", v).error() == CryptoError::CipherFailure;
  };
  EXPECT_TRUE(fails(std::vector<std::uint8_t>(sealed.begin(), sealed.begin() + 40)));
  EXPECT_TRUE(fails(std::vector<std::uint8_t>(sealed.begin(), sealed.end() - 1)));
  EXPECT_TRUE(fails({}));
  auto v2 = sealed;
  v2[0] = 0x02;
  EXPECT_TRUE(fails(v2));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    auto flipped = sealed;
    flipped[i] ^= 0x10;
    EXPECT_TRUE(fails(flipped)) << "byte " << i;
  }
}

TEST(Random, FailingEntropySourceGivesTheRandomError) {
  auto a = random_bytes<16>(), b = random_bytes<16>();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto sealed = column::seal(state_key, "meta", "value", "k", bytes("x"));
  auto random = random_bytes<32>();
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
  EXPECT_EQ(sealed.error(), CryptoError::RandomUnavailable);
  EXPECT_FALSE(random);
}

}  // namespace
