// Every fixed text the engine mixes into a derivation, a prologue or a sealed value. All devices
// must hold the same bytes: changing one splits the system (other peer ids, other SAS codes,
// sealed values that no longer open), so these never change once devices share data.
#pragma once

#include <cstddef>
#include <string_view>

namespace weftline_crypto::labels {

// The engine family's word, first in every label below.
inline constexpr std::string_view family = "WEFTLINE";

// The Noise prologue's 10-byte word (upper case).
inline constexpr std::string_view prologue_word = "WEFTLINE_N";

// Identity and pairing derivations.
inline constexpr std::string_view peer_id = "WEFTLINE peer id v01";
inline constexpr std::string_view fingerprint = "WEFTLINE fingerprint v01";
inline constexpr std::string_view sas = "WEFTLINE sas v01";
inline constexpr std::string_view sas_commitment = "WEFTLINE sas commit v01";
inline constexpr std::string_view capability_proof = "WEFTLINE cap proof v01";
inline constexpr std::string_view pairing_proof = "WEFTLINE pair proof v01";
inline constexpr std::string_view discovery_tag = "WEFTLINE disc v01";

// The pairing rendezvous label is built per call: prefix, protocol major in decimal, suffix.
inline constexpr std::string_view rendezvous_prefix = "WEFTLINE pv";
inline constexpr std::string_view rendezvous_suffix = " pair rendezvous";

// The relay rendezvous of paired devices (keyed with the peer's relay rendezvous key).
inline constexpr std::string_view relay_rendezvous = "WEFTLINE relay rv v01";

// Associated data of sealed database columns.
inline constexpr std::string_view sealed_column = "WEFTLINE column v01";

// The plaintext sealed as the state-key check value.
inline constexpr std::string_view state_key_check = "WEFTLINE key ok";

static_assert(family.size() == 8);
static_assert(prologue_word.size() == 10);
static_assert(peer_id.size() == 20);
static_assert(fingerprint.size() == 24);
static_assert(sas.size() == 16);
static_assert(sas_commitment.size() == 23);
static_assert(capability_proof.size() == 22);
static_assert(pairing_proof.size() == 23);
static_assert(discovery_tag.size() == 17);
static_assert(rendezvous_prefix.size() == 11);
static_assert(rendezvous_suffix.size() == 16);
static_assert(relay_rendezvous.size() == 21);
static_assert(sealed_column.size() == 19);
static_assert(state_key_check.size() == 15);

namespace detail {
constexpr bool starts_with_family(std::string_view label) { return label.substr(0, family.size()) == family; }
constexpr bool upper_ascii(std::string_view word) {
  for (char c : word)
    if (!((c >= 'A' && c <= 'Z') || c == '_')) return false;
  return true;
}
}  // namespace detail

static_assert(detail::starts_with_family(prologue_word) && detail::upper_ascii(prologue_word));
static_assert(detail::starts_with_family(peer_id) && detail::starts_with_family(fingerprint) &&
              detail::starts_with_family(sas) && detail::starts_with_family(sas_commitment) &&
              detail::starts_with_family(capability_proof) && detail::starts_with_family(pairing_proof) &&
              detail::starts_with_family(discovery_tag) && detail::starts_with_family(rendezvous_prefix) &&
              detail::starts_with_family(relay_rendezvous) && detail::starts_with_family(sealed_column));
// Labels of the same length must differ, or two purposes would share a derivation.
static_assert(sas_commitment != pairing_proof);

}  // namespace weftline_crypto::labels
