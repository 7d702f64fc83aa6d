#include "weftline_protocol/text.hpp"

#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>

#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace weftline_protocol::text {
namespace {

const icu::Normalizer2& nfc_instance() {
  static const icu::Normalizer2* instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* n = icu::Normalizer2::getNFCInstance(status);
    // ICU's normalisation data is built into the library; its absence is a broken install.
    if (U_FAILURE(status) || n == nullptr) std::abort();
    return n;
  }();
  return *instance;
}

}  // namespace

std::string nfc(std::string_view text) {
  // ICU measures texts in 32-bit lengths.
  if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
    throw std::length_error("text too long to normalise");
  }
  const icu::Normalizer2& n = nfc_instance();
  icu::StringPiece source(text.data(), static_cast<std::int32_t>(text.size()));
  UErrorCode status = U_ZERO_ERROR;
  std::string out;
  // Most names are already in NFC; then the copy is the whole work.
  if (n.isNormalizedUTF8(source, status) && U_SUCCESS(status)) {
    out.assign(text);
    return out;
  }
  status = U_ZERO_ERROR;
  out.reserve(text.size());
  icu::StringByteSink<std::string> sink(&out);
  n.normalizeUTF8(0, source, sink, nullptr, status);
  if (status == U_MEMORY_ALLOCATION_ERROR) throw std::bad_alloc();
  if (U_FAILURE(status)) std::abort();
  return out;
}

}  // namespace weftline_protocol::text
