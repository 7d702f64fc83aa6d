/*
 * Turns the transfer's enums into text, reads the state and pause texts back, and supplies the
 * wall clock. Each table is indexed by the numeric value of its enum, so its order must match the
 * enum's declaration, and a new enumerator needs its text at the same position. Parsing searches
 * the same tables, so writing and reading cannot drift apart.
 */
#include "weftline_core/transfer/model.hpp"

#include <time.h>

namespace weftline_core::transfer::model {
namespace {

constexpr std::array<std::string_view, 7> kInTexts{
    "pending_accept", "receiving", "paused", "verifying", "completed", "cancelled", "failed"};
constexpr std::array<std::string_view, 10> kOutTexts{
    "hashing",         "queued",    "offered",   "pending_accept", "sending",
    "paused",          "awaiting_verify", "completed", "cancelled", "failed"};
constexpr std::array<std::string_view, 2> kPauseTexts{"user", "space"};

// The index found is the enum value: "paused" is at index 2 of kInTexts but at index 5 of
// kOutTexts. The match is exact, case included, and an unknown text gives nullopt.
template <typename E, std::size_t N>
std::optional<E> parse_in(const std::array<std::string_view, N>& texts, std::string_view s) {
  for (std::size_t i = 0; i < N; ++i) {
    if (texts[i] == s) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

// A value beyond the table makes at() throw, which in a noexcept function ends the process instead
// of reading past the array.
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

namespace {

constexpr std::array<std::string_view, 15> kCrashTexts{
    "BeforeOpen",           "AfterOpenSent",         "SourceChangedBeforeCommit", "SourceChangedAfterCommit",
    "MidChunk",             "BeforeAckPersistence",  "AfterAckPersistence",       "BeforeFin",
    "PromotionStart",       "PromotionAfterRename",  "PromotionAfterCopy",        "PromotionAfterLink",
    "PromotionAfterPlaceholder", "PromotionBeforeCommit", "RetentionAfterFileDelete"};

class SystemClock final : public Clock {
 public:
  // The result is clamped to 0..kI64Max, with 0 for a time before 1970. CLOCK_REALTIME can be set
  // back, so a later call may return a smaller value.
  std::int64_t now_ms() const override {
    struct timespec ts {};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec < 0) return 0;
    const auto sec = static_cast<std::uint64_t>(ts.tv_sec);
    const std::uint64_t limit = static_cast<std::uint64_t>(kI64Max);
    // Dividing the limit first ensures that sec * 1000 fits in 64 bits. 12 s and 345,000,000 ns
    // give 12,000 + 345 = 12,345 ms.
    if (sec > limit / 1000) return kI64Max;
    const std::uint64_t ms = sec * 1000 + static_cast<std::uint64_t>(ts.tv_nsec) / 1'000'000;
    return ms > limit ? kI64Max : static_cast<std::int64_t>(ms);
  }
};

}  // namespace

std::string_view text(CrashPoint p) noexcept { return kCrashTexts.at(static_cast<std::size_t>(p)); }

std::shared_ptr<Clock> system_clock() { return std::make_shared<SystemClock>(); }

}  // namespace weftline_core::transfer::model
