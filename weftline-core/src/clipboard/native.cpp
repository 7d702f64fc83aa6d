/*
 * Adapts the X11 clipboard of weftline_clipboard to the ClipboardBackend interface. Calls go down
 * to clipboard_ with their types translated, and reports come back up through the Forward object
 * that start hands over.
 */
#include "weftline_core/clipboard/native.hpp"

#include "clipboard/digest.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::clipboard {

std::shared_ptr<ClipboardBackend> NativeBackend::open(std::optional<std::string> display,
                                                      weftline_clipboard::X11Limits limits) {
  return std::make_shared<NativeBackend>(weftline_clipboard::X11Clipboard::open(std::move(display), limits));
}

BackendCapabilities NativeBackend::capabilities() const {
  const auto c = clipboard_->capabilities();
  std::optional<BackendUnavailable> unavailable;
  if (c.unavailable) {
    // A reason other than NoSession, including one added to the enum later, becomes
    // UnsupportedSession.
    unavailable = *c.unavailable == weftline_clipboard::Unavailable::NoSession ? BackendUnavailable::NoSession
                                                                                : BackendUnavailable::UnsupportedSession;
  }
  return BackendCapabilities{c.apply, c.concealed, c.own_writes_suppressed, c.mode, unavailable};
}

void NativeBackend::start(ClipboardReports reports, bool watching) {
  clipboard_->start(std::make_shared<Forward>(std::move(reports)), watching);
}

void NativeBackend::clear_if_holds(const Digest& digest) {
  // The digest is captured by value, so the check does not depend on the caller's reference if it
  // runs later.
  clipboard_->clear_if_holds([digest](std::string_view text) {
    return weftline_protocol::secret::constant_time_equal(digest_of(text), digest);
  });
}

}  // namespace weftline_core::clipboard
