#include "quillmar_desktop/shell/notifications.hpp"

#include <libnotify/notify.h>

#include <cstring>
#include <mutex>
#include <string>

#include "quillmar_desktop/context/context.hpp"

namespace quillmar_desktop::shell {

namespace {

class LibnotifyPort final : public notify::NotificationPort {
 public:
  LibnotifyPort() {
    static std::once_flag once;
    std::call_once(once, [] {
      notify_init(std::string(context::identity.product_name).c_str());
      calls_context = g_main_context_new();
    });
  }

  bool body_markup() override {
    Scope scope(calls_context);
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
      if (std::strcmp(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
  }

  bool show(const notify::Notice& notice) override {
    Scope scope(calls_context);
    NotifyNotification* n =
        notify_notification_new(notice.title.c_str(), notice.body ? notice.body->c_str() : nullptr, nullptr);
    GError* error = nullptr;
    const bool shown = notify_notification_show(n, &error);
    if (error) g_error_free(error);
    g_object_unref(n);
    return shown;
  }

 private:
  // libnotify's one bus proxy of the process delivers the service's signals (a notification
  // closed, a new owner of the service's name) to the context that was the thread's default
  // when it was made. Every call runs under one context of our own, which keeps that work on
  // the notifier thread and off the GTK main loop. What came in is run before the call, so
  // libnotify has forgotten the capabilities of a service that has since been replaced, and
  // after it, so nothing piles up.
  struct Scope {
    GMainContext* context;
    explicit Scope(GMainContext* c) : context(c) {
      g_main_context_push_thread_default(context);
      run_pending();
    }
    ~Scope() {
      run_pending();
      g_main_context_pop_thread_default(context);
    }
    void run_pending() {
      while (g_main_context_iteration(context, FALSE)) {
      }
    }
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;
  };

  static inline GMainContext* calls_context = nullptr;
};

}  // namespace

std::shared_ptr<notify::NotificationPort> make_libnotify_port() { return std::make_shared<LibnotifyPort>(); }

}  // namespace quillmar_desktop::shell
