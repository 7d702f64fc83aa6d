// The answer of one page command, as the page's script message handler receives it: the text
// {"ok":true,"value":…} or {"ok":false,"error":<object or text>}. WebKit's own error reply
// carries a string only, so refusals travel as ordinary answers.
#pragma once

#include <atomic>
#include <functional>
#include <string>

#include "quillmar_desktop/app.hpp"

namespace quillmar_desktop::shell {

std::string ok_envelope(std::string_view json_value);
std::string error_object_envelope(std::string_view json_error_object);
std::string error_text_envelope(std::string_view text);

// The shell's own rejections; each names the command.
std::string not_allowed_text(std::string_view command);
std::string unknown_command_text(std::string_view command);
std::string unanswered_text(std::string_view command);

// The first answer goes to `deliver`; later ones are dropped. A responder released without an
// answer still answers (with a text), so no page call waits for ever. `deliver` may be called
// from any thread.
class PageResponder final : public Responder {
 public:
  PageResponder(std::string command, std::function<void(std::string envelope)> deliver)
      : command_(std::move(command)), deliver_(std::move(deliver)) {}
  ~PageResponder() override;
  PageResponder(const PageResponder&) = delete;
  PageResponder& operator=(const PageResponder&) = delete;

  void resolve(std::string json_value) override;
  void reject_object(std::string json_error_object) override;
  void reject_text(std::string text) override;

 private:
  void answer(std::string envelope);

  std::string command_;
  std::function<void(std::string)> deliver_;
  std::atomic<bool> answered_{false};
};

}  // namespace quillmar_desktop::shell
