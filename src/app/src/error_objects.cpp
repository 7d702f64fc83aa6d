/*
 * Turns each family of command errors into the JSON object sent back to the caller, with a fixed
 * word under "error" and further keys where the family has them. Families with a Kind and a code
 * go through family_word, which picks the word by position; the others choose their word by
 * comparing values. Nothing here keeps state, so equal errors give equal objects.
 */
#include "quillmar_desktop/error_objects.hpp"

#include <array>
#include <string_view>

namespace quillmar_desktop {

namespace {

using engine_bridge::ClipboardCommandError;
using engine_bridge::PairingCommandError;
using engine_bridge::ResetCommandError;
using engine_bridge::StartHereError;
using engine_bridge::TransferCommandError;
using engine_bridge::TrustCommandError;

Json word(std::string_view error) {
  Json j = Json::object();
  j["error"] = error;
  return j;
}

// A word that carries the engine's code; an empty code is left out rather than sent as "".
Json word_with_code(std::string_view error, const std::string& code) {
  Json j = word(error);
  if (!code.empty()) j["code"] = code;
  return j;
}

// The families whose words follow their Kind's order, one of which carries the engine's code.
template <class E, std::size_t N>
Json family_word(const E& e, const std::array<std::string_view, N>& words, typename E::Kind with_code) {
  // The kind's numeric value is the index, so a word table must be changed together with its enum.
  // The remainder keeps the index inside the table.
  const auto word_text = words[static_cast<std::size_t>(e.kind) % N];
  return e.kind == with_code ? word_with_code(word_text, e.code) : word(word_text);
}

}  // namespace

Json error_object(const PairingCommandError& e) {
  static constexpr std::array<std::string_view, 3> kWords{"notApplicable", "copyUnavailable", "engine"};
  return family_word(e, kWords, PairingCommandError::Kind::Engine);
}

Json error_object(const TransferCommandError& e) {
  static constexpr std::array<std::string_view, 5> kWords{"unavailable", "refused", "invalid", "disconnected", "local"};
  Json j = family_word(e, kWords, TransferCommandError::Kind::Refused);
  // A message is added only to a refusal, and only when there is one. Refused with code
  // "E_NOT_FOUND" and no message gives {"error":"refused","code":"E_NOT_FOUND"}.
  if (e.kind == TransferCommandError::Kind::Refused && !e.message.empty()) j["message"] = e.message;
  return j;
}

Json error_object(const TrustCommandError& e) {
  static constexpr std::array<std::string_view, 4> kWords{"unavailable", "refused", "badToken", "disconnected"};
  return family_word(e, kWords, TrustCommandError::Kind::Refused);
}

Json error_object(const ClipboardCommandError& e) {
  static constexpr std::array<std::string_view, 5> kWords{"unavailable", "notFound", "invalid", "refused",
                                                          "disconnected"};
  return family_word(e, kWords, ClipboardCommandError::Kind::Refused);
}

Json error_object(const ResetCommandError& e) {
  if (e.kind == ResetCommandError::Kind::NotApplicable) return word("notApplicable");
  // Unlike family_word, this writes code and message even when they are empty, so a "failed"
  // object has the same keys each time.
  Json j = word("failed");
  j["code"] = e.code;
  j["message"] = e.message;
  j["unchanged"] = e.unchanged;
  return j;
}

Json error_object(const StartHereError& e) {
  // A failure without its record cannot be shown as one; it is the general refusal then.
  if (e.kind == StartHereError::Kind::NotApplicable || !e.failure) return word("notApplicable");
  Json j = word("failed");
  j["failure"] = engine_bridge::model::to_json(*e.failure);
  return j;
}

Json error_object(update_notice::NoticeError e) {
  // Each value other than Opener is reported as "storage".
  return word(e == update_notice::NoticeError::Opener ? "opener" : "storage");
}

Json error_object(autostart::Outcome e) {
  // Meant for outcomes that are failures: whatever is not NeedsApproval becomes "failed".
  return word(e == autostart::Outcome::NeedsApproval ? "needsApproval" : "failed");
}

Json error_object(send_flow::DefaultTargetOutcome e) {
  // With no default label, a compiler that warns about switches can point out an enumerator added
  // later.
  switch (e) {
    case send_flow::DefaultTargetOutcome::Invalid:
      return word("invalid");
    case send_flow::DefaultTargetOutcome::NotPaired:
      return word("notPaired");
    case send_flow::DefaultTargetOutcome::Done:
    // Done is no error; it shares the last word so that the function returns an object for it too.
    case send_flow::DefaultTargetOutcome::Unavailable:
      break;
  }
  return word("unavailable");
}

Json unsupported_error() { return word("unsupported"); }

}  // namespace quillmar_desktop
