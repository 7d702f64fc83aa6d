// Sample session messages shared by the message and frame tests.
#pragma once

#include <vector>

#include "weftline_protocol/message.hpp"

namespace sample_messages {

using namespace weftline_protocol::message;

inline Id16 id16(std::uint8_t fill) {
  Id16 id;
  id.fill(fill);
  return id;
}
inline Bytes32 b32(std::uint8_t fill) {
  Bytes32 b;
  b.fill(fill);
  return b;
}
inline RelayEntry relay(std::string url, std::size_t token_len) {
  return RelayEntry{std::move(url), weftline_protocol::secret::SecretBytes(std::vector<std::uint8_t>(token_len, 0x33))};
}

inline ClipboardItem clipboard_item(std::string_view text) {
  return ClipboardItem{id16(1), 0x1234567890000001ull, b32(2), weftline_protocol::secret::SecretString(text)};
}

// One message of every kind, optional fields both present and absent.
inline std::vector<Message> one_of_each_kind() {
  std::vector<Message> all;
  all.emplace_back(Hello{1, 2, "Anna's laptop", "weftline 0.8", Platform{1}, 1700000000000, {1, 2}});
  all.emplace_back(CapabilityList{{{1, std::uint64_t{1048576}, false},
                                   {2, true, false},
                                   {5, std::string("x"), true},
                                   {9, std::vector<std::uint64_t>{1, 2}, false}}});
  all.emplace_back(ErrorReport{6, false, "too many"});
  all.emplace_back(ErrorReport{2, true, std::nullopt});
  all.emplace_back(KeepAlive{~0ull});
  all.emplace_back(KeepAliveAnswer{1});
  all.emplace_back(clipboard_item("clip"));
  all.emplace_back(TransferOpen{id16(3), "report.pdf", 1u << 30, b32(4), 262144, true, "application/pdf"});
  all.emplace_back(TransferOpen{id16(3), "a", 0, b32(4), 0, false, std::nullopt});
  all.emplace_back(TransferAnswer{id16(5), std::nullopt});
  all.emplace_back(TransferAnswer{id16(5), 4096});
  all.emplace_back(TransferData{1ull << 32, std::vector<std::uint8_t>(300, 7)});
  all.emplace_back(TransferDone{id16(6)});
  all.emplace_back(TransferCancel{id16(7), 205, std::string(512, 'm')});
  all.emplace_back(TransferReport{id16(8), std::nullopt});
  all.emplace_back(TransferReport{id16(8), TransferReport::Detail{12, 99}});
  all.emplace_back(TransferReport{id16(8), TransferReport::Detail{0, std::nullopt}});
  all.emplace_back(TransferReady{id16(9)});
  all.emplace_back(TransferPause{id16(10)});
  all.emplace_back(PairingProof{b32(11), "joiner"});
  all.emplace_back(NonceReveal{b32(12)});
  all.emplace_back(SasDecision{true});
  all.emplace_back(PairingSecrets{Secret32(b32(13)), Secret32(b32(14)), relay("wss://relay.example", 32), "alias"});
  all.emplace_back(PairingSecrets{Secret32(b32(13)), std::nullopt, std::nullopt, std::nullopt});
  all.emplace_back(SecretsUpdate{3, Secret32(b32(15)), relay("wss://r.example/", 16), false});
  all.emplace_back(SecretsUpdate{4, std::nullopt, std::nullopt, true});
  all.emplace_back(SecretsUpdateAck{4});
  return all;
}

}  // namespace sample_messages
