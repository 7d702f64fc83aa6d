// The clipboard backend over the platform clipboard (X11 on Linux).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "weftline_clipboard/clipboard.hpp"
#include "weftline_clipboard/clipboard_x11.hpp"
#include "weftline_core/clipboard/backend.hpp"

namespace weftline_core::clipboard {

class NativeBackend final : public ClipboardBackend {
 public:
  // Never fails: an unusable display shows in `capabilities().unavailable`. Takes the display
  // to use, or DISPLAY when none is given.
  static std::shared_ptr<ClipboardBackend> open(std::optional<std::string> display = std::nullopt,
                                                weftline_clipboard::X11Limits limits = {});
  explicit NativeBackend(std::shared_ptr<weftline_clipboard::Clipboard> clipboard)
      : clipboard_(std::move(clipboard)) {}

  BackendCapabilities capabilities() const override;
  void start(ClipboardReports reports, bool watching) override;
  void set_watching(bool on) override { clipboard_->set_watching(on); }
  bool apply(std::string_view text) override { return clipboard_->write_text(text); }
  Classified read_now() override { return clipboard_->read_text(); }
  // Every text this backend writes is marked private to clipboard managers.
  bool write_private(std::string_view text) override { return clipboard_->write_text(text); }
  void clear_if_holds(const Digest& digest) override;
  void stop() override { clipboard_->stop(); }

 private:
  std::shared_ptr<weftline_clipboard::Clipboard> clipboard_;
};

}  // namespace weftline_core::clipboard
