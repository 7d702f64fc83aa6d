/*
 * Wraps the outcome of a page command in a JSON envelope and hands it to the page once. The
 * resolve and reject calls build their envelope and pass it to answer, which lets the first one
 * through; the destructor takes the same path when nothing was answered, so a dropped command
 * still ends.
 */
#include "quillmar_desktop/shell/page_responder.hpp"

#include <nlohmann/json.hpp>

namespace quillmar_desktop::shell {

namespace {
// Texts may come from the page (a command name) or the engine: invalid UTF-8 is replaced.
std::string json_text(std::string_view text) {
  return nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
}  // namespace

std::string ok_envelope(std::string_view json_value) {
  std::string out = R"({"ok":true,"value":)";
  // With nothing after the colon the envelope would not be JSON, so an empty value becomes null.
  out += json_value.empty() ? std::string_view("null") : json_value;
  out += '}';
  return out;
}

// The error goes in as it stands and must already be JSON; plain text is quoted first by
// error_text_envelope.
std::string error_object_envelope(std::string_view json_error_object) {
  std::string out = R"({"ok":false,"error":)";
  out += json_error_object;
  out += '}';
  return out;
}

std::string error_text_envelope(std::string_view text) { return error_object_envelope(json_text(text)); }

std::string not_allowed_text(std::string_view command) {
  return "the command " + json_text(command) + " is not allowed";
}
std::string unknown_command_text(std::string_view command) {
  return "the command " + json_text(command) + " is not known";
}
std::string unanswered_text(std::string_view command) {
  return "the command " + json_text(command) + " ended without an answer";
}

PageResponder::~PageResponder() {
  if (!answered_.load(std::memory_order_acquire)) answer(error_text_envelope(unanswered_text(command_)));
}

void PageResponder::resolve(std::string json_value) { answer(ok_envelope(json_value)); }
void PageResponder::reject_object(std::string json_error_object) { answer(error_object_envelope(json_error_object)); }
void PageResponder::reject_text(std::string text) { answer(error_text_envelope(text)); }

void PageResponder::answer(std::string envelope) {
  // exchange returns the earlier value, so of two threads answering at once one sees false and
  // delivers.
  if (answered_.exchange(true, std::memory_order_acq_rel)) return;
  deliver_(std::move(envelope));
}

}  // namespace quillmar_desktop::shell
