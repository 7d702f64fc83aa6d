#include "noise_core.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "weftline_crypto/hash.hpp"
#include "weftline_crypto/identity.hpp"
#include "x25519.hpp"

namespace weftline_crypto::noise::core {

namespace secret = weftline_protocol::secret;

namespace {

// Fetched once; OpenSSL's fetched algorithms are safe to share between threads.
const EVP_CIPHER* chacha_poly() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr || EVP_CIPHER_get_iv_length(c) != 12) std::abort();  // a primitive the engine needs
    return c;
  }();
  return cipher;
}

// The ChaChaPoly nonce: 32 zero bits, then the counter as 64 bits little-endian.
std::array<std::uint8_t, 12> chacha_nonce(std::uint64_t n) noexcept {
  std::array<std::uint8_t, 12> out{};
  for (std::size_t i = 0; i < 8; ++i) out[4 + i] = static_cast<std::uint8_t>(n >> (8 * i));
  return out;
}

using Hash = std::array<std::uint8_t, hash_len>;
constexpr std::size_t block_len = 64;

// HMAC over BLAKE2s (block length 64); the keys here are chaining keys of 32 bytes.
Hash hmac(Bytes key, std::initializer_list<Bytes> data) {
  std::array<std::uint8_t, block_len> ipad{}, opad{};
  std::copy(key.begin(), key.end(), ipad.begin());
  std::copy(key.begin(), key.end(), opad.begin());
  for (auto& b : ipad) b ^= 0x36;
  for (auto& b : opad) b ^= 0x5c;
  std::vector<Bytes> inner{Bytes(ipad)};
  inner.insert(inner.end(), data.begin(), data.end());
  Hash ih = hash::blake2s(std::span<const Bytes>(inner));
  Hash out = hash::blake2s({opad, ih});
  secret::wipe_memory(ipad.data(), ipad.size());
  secret::wipe_memory(opad.data(), opad.size());
  secret::wipe_memory(ih.data(), ih.size());
  return out;
}

// HKDF with two outputs, as the framework defines it over HMAC.
std::pair<Hash, Hash> hkdf2(const Hash& chaining_key, Bytes ikm) {
  Hash temp = hmac(chaining_key, {ikm});
  static constexpr std::uint8_t one = 1, two = 2;
  Hash o1 = hmac(temp, {Bytes(&one, 1)});
  Hash o2 = hmac(temp, {o1, Bytes(&two, 1)});
  secret::wipe_memory(temp.data(), temp.size());
  return {o1, o2};
}

constexpr std::array<std::uint8_t, 1> none{};

}  // namespace

void CipherState::ContextFree::operator()(evp_cipher_ctx_st* ctx) const noexcept { EVP_CIPHER_CTX_free(ctx); }

CipherState::~CipherState() = default;

void CipherState::initialize_key(std::span<const std::uint8_t, 32> key) noexcept {
  has_key_ = true;
  n_ = 0;
  if (!ctx_) ctx_.reset(EVP_CIPHER_CTX_new());
  if (ctx_ && EVP_CipherInit_ex2(ctx_.get(), chacha_poly(), key.data(), nullptr, 1, nullptr) != 1) ctx_.reset();
}

// One message on the keyed context: a new nonce (the key stays), the associated data, the
// text piece by piece, then the tag written (sealing) or checked (opening).
bool CipherState::run(bool seal, Bytes ad, std::span<const Bytes> pieces, std::uint8_t* out,
                      std::uint8_t* tag) noexcept {
  std::size_t len = 0;
  for (const Bytes piece : pieces) len += piece.size();
  if (!has_key_ || !ctx_ || n_ == std::numeric_limits<std::uint64_t>::max() || len > max_message) return false;
  EVP_CIPHER_CTX* ctx = ctx_.get();
  const auto nonce = chacha_nonce(n_);
  int outl = 0;
  if (EVP_CipherInit_ex2(ctx, nullptr, nullptr, nonce.data(), seal ? 1 : 0, nullptr) != 1) return false;
  if (!ad.empty() && EVP_CipherUpdate(ctx, nullptr, &outl, ad.data(), static_cast<int>(ad.size())) != 1) return false;
  std::size_t at = 0;
  for (const Bytes piece : pieces) {
    if (piece.empty()) continue;
    if (EVP_CipherUpdate(ctx, out + at, &outl, piece.data(), static_cast<int>(piece.size())) != 1) return false;
    at += piece.size();
  }
  if (!seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, tag_len, tag) != 1) return false;
  if (EVP_CipherFinal_ex(ctx, out + len, &outl) != 1) return false;
  if (seal && EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, tag_len, tag) != 1) return false;
  ++n_;
  return true;
}

bool CipherState::encrypt(Bytes ad, const std::uint8_t* in, std::size_t len, std::uint8_t* out) noexcept {
  const Bytes piece(in, len);
  return encrypt(ad, std::span(&piece, 1), out);
}

bool CipherState::encrypt(Bytes ad, std::span<const Bytes> pieces, std::uint8_t* out) noexcept {
  std::size_t len = 0;
  for (const Bytes piece : pieces) len += piece.size();
  return run(true, ad, pieces, out, out + len);
}

bool CipherState::decrypt(Bytes ad, const std::uint8_t* in, std::size_t len, std::uint8_t* out) noexcept {
  if (len < tag_len) return false;
  // OpenSSL takes the expected tag through a non-const pointer, so it gets a copy.
  std::array<std::uint8_t, tag_len> tag;
  std::memcpy(tag.data(), in + len - tag_len, tag_len);
  const Bytes text(in, len - tag_len);
  if (run(false, ad, std::span(&text, 1), out, tag.data())) return true;
  secret::wipe_memory(out, len - tag_len);
  return false;
}

SymmetricState::SymmetricState(std::string_view protocol_name) {
  if (protocol_name.size() <= hash_len) {
    std::copy(protocol_name.begin(), protocol_name.end(), h_.begin());
  } else {
    h_ = hash::blake2s({hash::as_bytes(protocol_name)});
  }
  ck_ = h_;
}

SymmetricState::~SymmetricState() {
  secret::wipe_memory(ck_.data(), ck_.size());
  secret::wipe_memory(h_.data(), h_.size());
}

void SymmetricState::mix_key(Bytes ikm) {
  auto [ck, temp_k] = hkdf2(ck_, ikm);
  ck_ = ck;
  cs_.initialize_key(temp_k);
  secret::wipe_memory(ck.data(), ck.size());
  secret::wipe_memory(temp_k.data(), temp_k.size());
}

void SymmetricState::mix_hash(Bytes data) { h_ = hash::blake2s({h_, data}); }

bool SymmetricState::encrypt_and_hash(Bytes plaintext, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  if (!cs_.has_key()) {
    out.insert(out.end(), plaintext.begin(), plaintext.end());
  } else {
    out.resize(start + plaintext.size() + tag_len);
    if (!cs_.encrypt(h_, plaintext.data(), plaintext.size(), out.data() + start)) {
      out.resize(start);
      return false;
    }
  }
  mix_hash(Bytes(out).subspan(start));
  return true;
}

bool SymmetricState::decrypt_and_hash(Bytes ciphertext, std::vector<std::uint8_t>& out) {
  const std::size_t start = out.size();
  if (!cs_.has_key()) {
    out.insert(out.end(), ciphertext.begin(), ciphertext.end());
  } else {
    if (ciphertext.size() < tag_len) return false;
    out.resize(start + ciphertext.size() - tag_len);
    if (!cs_.decrypt(h_, ciphertext.data(), ciphertext.size(), out.data() + start)) {
      secret::wipe_memory(out.data() + start, out.size() - start);
      out.resize(start);
      return false;
    }
  }
  mix_hash(ciphertext);
  return true;
}

std::pair<CipherState, CipherState> SymmetricState::split() {
  auto [k1, k2] = hkdf2(ck_, Bytes(none.data(), 0));
  std::pair<CipherState, CipherState> out;
  out.first.initialize_key(k1);
  out.second.initialize_key(k2);
  secret::wipe_memory(k1.data(), k1.size());
  secret::wipe_memory(k2.data(), k2.size());
  return out;
}

std::string_view protocol_name(Pattern pattern) noexcept {
  return pattern == Pattern::XX ? "Noise_XX_25519_ChaChaPoly_BLAKE2s" : "Noise_IK_25519_ChaChaPoly_BLAKE2s";
}

std::optional<HandshakeState> HandshakeState::create(const Config& config) {
  // IK pre-shares the responder's static key: its initiator must know it; nobody else may
  // bring one, since it would only be overwritten by what the handshake transmits.
  const bool needs_rs = config.pattern == Pattern::IK && config.initiator;
  if (needs_rs != config.remote_static.has_value() || config.static_private.size() != 32) return std::nullopt;
  const std::span<const std::uint8_t, 32> static_private(config.static_private.data(), 32);

  HandshakeState hs;
  hs.pattern_ = config.pattern;
  hs.initiator_ = config.initiator;
  hs.ss_ = std::make_unique<SymmetricState>(protocol_name(config.pattern));
  hs.s_.priv = secret::Secret<32>(static_private);
  hs.s_.pub = identity::public_from_private(static_private);
  hs.rs_ = config.remote_static;
  if (config.ephemeral_private) {
    KeyPair e;
    e.priv = secret::Secret<32>(std::span<const std::uint8_t, 32>(*config.ephemeral_private));
    e.pub = identity::public_from_private(*config.ephemeral_private);
    hs.e_ = std::move(e);
  }
  hs.ss_->mix_hash(config.prologue);
  if (config.pattern == Pattern::IK) hs.ss_->mix_hash(config.initiator ? Bytes(*hs.rs_) : Bytes(hs.s_.pub));
  return hs;
}

std::span<const HandshakeState::Token> HandshakeState::tokens(std::size_t index) const noexcept {
  using T = Token;
  static constexpr T xx1[] = {T::e};
  static constexpr T xx2[] = {T::e, T::ee, T::s, T::es};
  static constexpr T xx3[] = {T::s, T::se};
  static constexpr T ik1[] = {T::e, T::es, T::s, T::ss};
  static constexpr T ik2[] = {T::e, T::ee, T::se};
  if (pattern_ == Pattern::XX) {
    switch (index) {
      case 0:
        return xx1;
      case 1:
        return xx2;
      case 2:
        return xx3;
      default:
        return {};
    }
  }
  switch (index) {
    case 0:
      return ik1;
    case 1:
      return ik2;
    default:
      return {};
  }
}

bool HandshakeState::complete() const noexcept { return index_ >= (pattern_ == Pattern::XX ? 3u : 2u); }

bool HandshakeState::mix_dh(Token token) {
  // es: the initiator's ephemeral with the responder's static; se the other way round.
  const KeyPair* ephemeral = e_ ? &*e_ : nullptr;
  const KeyPair* local = nullptr;
  const std::optional<Key>* remote = nullptr;
  switch (token) {
    case Token::ee:
      local = ephemeral;
      remote = &re_;
      break;
    case Token::es:
      local = initiator_ ? ephemeral : &s_;
      remote = initiator_ ? &rs_ : &re_;
      break;
    case Token::se:
      local = initiator_ ? &s_ : ephemeral;
      remote = initiator_ ? &re_ : &rs_;
      break;
    case Token::ss:
      local = &s_;
      remote = &rs_;
      break;
    default:
      return false;
  }
  if (local == nullptr || !remote->has_value()) return false;
  std::array<std::uint8_t, dh_len> shared{};
  const bool ok = detail::x25519(shared, local->priv.bytes(), **remote);
  if (ok) ss_->mix_key(shared);
  secret::wipe_memory(shared.data(), shared.size());
  return ok;
}

bool HandshakeState::write_message(Bytes payload, std::vector<std::uint8_t>& out) {
  if (complete()) return false;
  const std::size_t start = out.size();
  auto fail = [&] {
    out.resize(start);
    return false;
  };
  for (Token t : tokens(index_)) {
    switch (t) {
      case Token::e: {
        if (!e_) {
          std::array<std::uint8_t, 32> priv{};
          if (!secret::fill_random(priv)) return fail();
          KeyPair e;
          e.priv = secret::Secret<32>(priv);
          e.pub = identity::public_from_private(priv);
          secret::wipe_memory(priv.data(), priv.size());
          e_ = std::move(e);
        }
        out.insert(out.end(), e_->pub.begin(), e_->pub.end());
        ss_->mix_hash(e_->pub);
        break;
      }
      case Token::s:
        if (!ss_->encrypt_and_hash(s_.pub, out)) return fail();
        break;
      default:
        if (!mix_dh(t)) return fail();
    }
  }
  if (!ss_->encrypt_and_hash(payload, out) || out.size() - start > max_message) return fail();
  ++index_;
  return true;
}

bool HandshakeState::read_message(Bytes message, std::vector<std::uint8_t>& payload) {
  if (complete() || message.size() > max_message) return false;
  // Keys learnt from a message count only once the whole message has authenticated: a static
  // key claimed by someone who cannot complete the message must never show as the peer's.
  const std::optional<Key> rs_before = rs_, re_before = re_;
  if (!read_tokens(message, payload)) {
    rs_ = rs_before;
    re_ = re_before;
    return false;
  }
  ++index_;
  return true;
}

bool HandshakeState::read_tokens(Bytes message, std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> scratch;
  for (Token t : tokens(index_)) {
    switch (t) {
      case Token::e: {
        if (message.size() < dh_len) return false;
        Key re{};
        std::copy_n(message.begin(), dh_len, re.begin());
        re_ = re;
        ss_->mix_hash(re);
        message = message.subspan(dh_len);
        break;
      }
      case Token::s: {
        const std::size_t len = dh_len + (ss_->has_key() ? tag_len : 0);
        if (message.size() < len) return false;
        scratch.clear();
        if (!ss_->decrypt_and_hash(message.first(len), scratch)) return false;
        Key rs{};
        std::copy_n(scratch.begin(), dh_len, rs.begin());
        rs_ = rs;
        message = message.subspan(len);
        break;
      }
      default:
        if (!mix_dh(t)) return false;
    }
  }
  return ss_->decrypt_and_hash(message, payload);
}

}  // namespace weftline_crypto::noise::core
