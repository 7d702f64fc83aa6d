#include "weftline_core/transfer/model.hpp"

namespace weftline_core::transfer::model {
namespace {

constexpr std::array<std::string_view, 7> kInTexts{
    "pending_accept", "receiving", "paused", "verifying", "completed", "cancelled", "failed"};
constexpr std::array<std::string_view, 10> kOutTexts{
    "hashing",         "queued",    "offered",   "pending_accept", "sending",
    "paused",          "awaiting_verify", "completed", "cancelled", "failed"};
constexpr std::array<std::string_view, 2> kPauseTexts{"user", "space"};

template <typename E, std::size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& texts, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view text(InState s) noexcept { return kInTexts.at(static_cast<std::size_t>(s)); }
std::string_view text(OutState s) noexcept { return kOutTexts.at(static_cast<std::size_t>(s)); }
std::string_view text(PauseReason r) noexcept {
  return kPauseTexts.at(static_cast<std::size_t>(r));
}

std::optional<InState> parse_in_state(std::string_view s) noexcept {
  return parse_in<InState>(kInTexts, s);
}
std::optional<OutState> parse_out_state(std::string_view s) noexcept {
  return parse_in<OutState>(kOutTexts, s);
}
std::optional<PauseReason> parse_pause_reason(std::string_view s) noexcept {
  return parse_in<PauseReason>(kPauseTexts, s);
}

}  // namespace weftline_core::transfer::model
