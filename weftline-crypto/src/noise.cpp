#include "weftline_crypto/noise.hpp"

#include <algorithm>

#include "noise_core.hpp"
#include "weftline_crypto/labels.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_crypto::noise {

namespace secret = weftline_protocol::secret;

std::array<std::uint8_t, 13> prologue(std::uint8_t major, std::uint8_t pattern) {
  std::array<std::uint8_t, 13> out{};
  std::copy(labels::prologue_word.begin(), labels::prologue_word.end(), out.begin());
  out[10] = 0x00;
  out[11] = major;
  out[12] = static_cast<std::uint8_t>(pattern + 1);
  return out;
}

// ---- Handshake ----

Handshake::Handshake(std::unique_ptr<core::HandshakeState> state, std::uint8_t pattern, bool initiator) noexcept
    : state_(std::move(state)), pattern_(pattern), initiator_(initiator) {}
Handshake::Handshake(Handshake&&) noexcept = default;
Handshake& Handshake::operator=(Handshake&&) noexcept = default;
Handshake::~Handshake() = default;

std::expected<Handshake, CryptoError> Handshake::create(std::uint8_t pattern, bool initiator,
                                                        std::span<const std::uint8_t, 32> local_private,
                                                        std::optional<Key> remote_static, HandshakeOptions options) {
  if (pattern != pattern_xx && pattern != pattern_ik) return std::unexpected(CryptoError::NoiseSetup);
  const auto pro = prologue(options.protocol_major.value_or(default_major), pattern);
  core::Config config;
  config.pattern = pattern == pattern_xx ? core::Pattern::XX : core::Pattern::IK;
  config.initiator = initiator;
  config.prologue = pro;
  config.static_private = local_private;
  config.remote_static = remote_static;
  auto state = core::HandshakeState::create(config);
  if (!state) return std::unexpected(CryptoError::NoiseSetup);
  return Handshake(std::make_unique<core::HandshakeState>(std::move(*state)), pattern, initiator);
}

std::uint8_t Handshake::message_count() const noexcept { return pattern_ == pattern_xx ? 3 : 2; }

// Message n + 1 is due; the initiator writes the odd-numbered messages.
bool Handshake::my_turn_to_write() const noexcept { return (messages_done_ % 2 == 0) == initiator_; }

bool Handshake::payload_allowed() const noexcept {
  return pattern_ == pattern_xx && (messages_done_ == 1 || messages_done_ == 2);
}

void Handshake::advance() noexcept {
  if (messages_done_ < 255) ++messages_done_;
}

std::expected<std::vector<std::uint8_t>, CryptoError> Handshake::write_message(Bytes payload) {
  if (poisoned_ || !state_) return std::unexpected(CryptoError::Poisoned);
  if (messages_done_ >= message_count() || !my_turn_to_write()) return std::unexpected(CryptoError::OutOfTurn);
  if (!payload.empty() && !payload_allowed()) return std::unexpected(CryptoError::PayloadNotAllowed);
  std::vector<std::uint8_t> message;
  message.reserve(std::min(max_message, payload.size() + 96 + 2 * tag_size));
  if (!state_->write_message(payload, message) || message.size() > max_message) {
    poisoned_ = true;
    return std::unexpected(CryptoError::NoiseFailure);
  }
  advance();
  return message;
}

std::expected<std::vector<std::uint8_t>, CryptoError> Handshake::read_message(Bytes message) {
  if (poisoned_ || !state_) return std::unexpected(CryptoError::Poisoned);
  if (messages_done_ >= message_count() || my_turn_to_write()) return std::unexpected(CryptoError::OutOfTurn);
  if (message.size() > max_message) {
    poisoned_ = true;
    return std::unexpected(CryptoError::TooLarge);
  }
  // The decrypted payload passes through scratch storage that is wiped on every path.
  std::vector<std::uint8_t> scratch;
  scratch.reserve(message.size());
  if (!state_->read_message(message, scratch)) {
    secret::wipe(scratch);
    poisoned_ = true;
    return std::unexpected(CryptoError::NoiseFailure);
  }
  if (!scratch.empty() && !payload_allowed()) {
    secret::wipe(scratch);
    poisoned_ = true;
    return std::unexpected(CryptoError::PayloadNotAllowed);
  }
  std::vector<std::uint8_t> payload(scratch.begin(), scratch.end());
  secret::wipe(scratch);
  advance();
  return payload;
}

std::optional<Key> Handshake::remote_static() const {
  if (!state_) return std::nullopt;
  return state_->remote_static();
}

std::expected<std::pair<Transport, std::array<std::uint8_t, 32>>, CryptoError> Handshake::finish() && {
  // The handshake's key material goes with it on every path.
  auto state = std::move(state_);
  if (!state || messages_done_ != message_count() || !state->complete())
    return std::unexpected(CryptoError::Incomplete);
  const std::array<std::uint8_t, 32> hash = state->handshake_hash();
  auto [to_responder, to_initiator] = state->split();
  Transport transport = initiator_ ? Transport(std::move(to_responder), std::move(to_initiator))
                                   : Transport(std::move(to_initiator), std::move(to_responder));
  return std::pair{std::move(transport), hash};
}

// ---- Transport ----

namespace {

// Grows `out` to hold at least `needed` bytes in one step; the old storage, which may hold
// earlier plaintext, is wiped before it is freed.
void reserve_wiping(std::vector<std::uint8_t>& out, std::size_t needed) {
  if (out.capacity() >= needed) return;
  std::vector<std::uint8_t> grown;
  grown.reserve(std::max(needed, out.capacity() * 2));
  grown.assign(out.begin(), out.end());
  secret::wipe_memory(out.data(), out.capacity());
  out.swap(grown);
}

}  // namespace

Transport::Transport(core::CipherState&& send, core::CipherState&& receive)
    : send_(std::make_unique<core::CipherState>(std::move(send))),
      receive_(std::make_unique<core::CipherState>(std::move(receive))) {}
Transport::Transport(Transport&&) noexcept = default;
Transport& Transport::operator=(Transport&&) noexcept = default;
Transport::~Transport() = default;

void Transport::set_nonces_for_testing(std::uint64_t send, std::uint64_t receive) noexcept {
  send_->set_nonce(send);
  receive_->set_nonce(receive);
}

std::expected<std::vector<std::uint8_t>, CryptoError> Transport::seal_record(Bytes plaintext) {
  if (poisoned_) return std::unexpected(CryptoError::Poisoned);
  if (plaintext.size() > max_plaintext) return std::unexpected(CryptoError::TooLarge);
  std::vector<std::uint8_t> record(plaintext.size() + tag_size);
  if (!send_->encrypt({}, plaintext.data(), plaintext.size(), record.data())) {
    poisoned_ = true;
    return std::unexpected(CryptoError::CipherFailure);
  }
  return record;
}

std::expected<std::vector<std::vector<std::uint8_t>>, CryptoError> Transport::seal_stream(Bytes plaintext) {
  if (poisoned_) return std::unexpected(CryptoError::Poisoned);
  std::vector<std::vector<std::uint8_t>> records;
  records.reserve((plaintext.size() + max_plaintext - 1) / max_plaintext);
  for (std::size_t off = 0; off < plaintext.size(); off += max_plaintext) {
    auto r = seal_record(plaintext.subspan(off, std::min(max_plaintext, plaintext.size() - off)));
    if (!r) return std::unexpected(r.error());
    records.push_back(std::move(*r));
  }
  return records;
}

std::expected<void, CryptoError> Transport::seal_stream_enveloped_into(Bytes plaintext,
                                                                       std::vector<std::uint8_t>& out) {
  if (poisoned_) return std::unexpected(CryptoError::Poisoned);
  const std::size_t start = out.size();
  out.resize(start + enveloped_size(plaintext.size()));
  auto r = seal_stream_enveloped_to(std::span(&plaintext, 1), std::span(out).subspan(start));
  if (!r) out.resize(start);
  return r;
}

std::size_t Transport::enveloped_size(std::size_t plaintext_len) noexcept {
  const std::size_t records = (plaintext_len + max_plaintext - 1) / max_plaintext;
  return plaintext_len + (2 + tag_size) * records;
}

std::expected<void, CryptoError> Transport::seal_stream_enveloped_to(std::span<const Bytes> pieces,
                                                                     std::span<std::uint8_t> out) {
  if (poisoned_) return std::unexpected(CryptoError::Poisoned);
  std::size_t total = 0;
  for (const Bytes piece : pieces) total += piece.size();
  if (out.size() != enveloped_size(total)) return std::unexpected(CryptoError::TooLarge);
  // The parts of the current record, taken from the pieces in order.
  std::vector<Bytes> parts;
  parts.reserve(pieces.size());
  std::size_t piece = 0, used = 0, at = 0;
  for (std::size_t off = 0; off < total; off += max_plaintext) {
    const std::size_t len = std::min(max_plaintext, total - off);
    parts.clear();
    for (std::size_t need = len; need > 0;) {
      const Bytes from = pieces[piece];
      const std::size_t take = std::min(need, from.size() - used);
      if (take > 0) parts.push_back(from.subspan(used, take));
      need -= take;
      used += take;
      if (used == from.size()) ++piece, used = 0;
    }
    if (!send_->encrypt({}, parts, out.data() + at + 2)) {
      poisoned_ = true;
      return std::unexpected(CryptoError::CipherFailure);
    }
    const std::size_t record_len = len + tag_size;
    out[at] = static_cast<std::uint8_t>(record_len >> 8);
    out[at + 1] = static_cast<std::uint8_t>(record_len);
    at += 2 + record_len;
  }
  return {};
}

std::expected<std::vector<std::uint8_t>, CryptoError> Transport::open_record(Bytes record) {
  std::vector<std::uint8_t> plaintext;
  if (auto r = open_record_into(record, plaintext); !r) return std::unexpected(r.error());
  return plaintext;
}

std::expected<void, CryptoError> Transport::open_record_into(Bytes record, std::vector<std::uint8_t>& out) {
  if (poisoned_) return std::unexpected(CryptoError::Poisoned);
  if (record.size() < tag_size || record.size() > max_record) {
    poisoned_ = true;
    return std::unexpected(CryptoError::CipherFailure);
  }
  // The tag is checked against the record itself, so the output only needs room for the
  // plaintext: a caller that reserved exactly the plaintext it expects is never regrown.
  const std::size_t start = out.size();
  const std::size_t len = record.size() - tag_size;
  reserve_wiping(out, start + len);
  out.resize(start + len);
  if (auto r = open_record_to(record, std::span(out).subspan(start)); !r) {
    out.resize(start);
    return r;
  }
  return {};
}

std::expected<void, CryptoError> Transport::open_record_to(Bytes record, std::span<std::uint8_t> out) {
  if (poisoned_) return std::unexpected(CryptoError::Poisoned);
  if (record.size() < tag_size || record.size() > max_record || out.size() != record.size() - tag_size) {
    poisoned_ = true;
    return std::unexpected(CryptoError::CipherFailure);
  }
  if (!receive_->decrypt({}, record.data(), record.size(), out.data())) {
    secret::wipe_memory(out.data(), out.size());
    poisoned_ = true;
    return std::unexpected(CryptoError::CipherFailure);
  }
  return {};
}

}  // namespace weftline_crypto::noise
