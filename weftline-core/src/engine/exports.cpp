/*
 * Keeps a capped list of export tokens with their targets, dropping the oldest entry when full,
 * and renders a token as text.
 */
#include "weftline_core/engine/exports.hpp"

namespace weftline_core::engine::browser {

void Exports::issue(const ExportToken& token, ExportTarget target) {
  if (entries_.size() >= kMaxExports) entries_.pop_front();
  entries_.emplace_back(token, std::move(target));
}

std::string reference_of(const ExportToken& token) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out = "web:";
  for (auto b : token) {
    // High nibble first, so byte 0x0A becomes "0a".
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

}  // namespace weftline_core::engine::browser
