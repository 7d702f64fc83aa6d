// Unicode normalisation of the texts that must compare, store and display alike on every
// system: device names, aliases, the names of the pairing exchange, incoming file names.
#pragma once

#include <string>
#include <string_view>

namespace weftline_protocol::text {

// The text in Unicode Normalization Form C (UAX #15: canonical decomposition, canonical
// ordering, canonical composition). Nothing else changes: no case folding, no compatibility
// mapping, no trimming, no length limit; the byte length may change, so callers that bound a
// length check it afterwards. Normalising twice gives the same text.
//
// Meant for UTF-8 text. An ill-formed byte sequence in the input is copied through unchanged
// and acts as a boundary: characters are never composed across it.
std::string nfc(std::string_view text);

}  // namespace weftline_protocol::text
