// The desktop's notification service for the notifier: libnotify over the session bus.
#pragma once

#include <memory>

#include "quillmar_desktop/notify.hpp"

namespace quillmar_desktop::shell {

// A port that shows a title and a body (no icon, actions, sound or hints of its own) through
// org.freedesktop.Notifications. Its calls block for as long as the service takes (libnotify's
// 25-second limit); the notifier makes them from its own thread only.
std::shared_ptr<notify::NotificationPort> make_libnotify_port();

}  // namespace quillmar_desktop::shell
