#include "quillmar_desktop/shell/main_thread.hpp"

#include <glib.h>

#include <atomic>
#include <thread>

namespace quillmar_desktop::shell {

namespace {
std::atomic<std::thread::id> main_id{};

gboolean run_once(gpointer data) {
  auto* fn = static_cast<std::function<void()>*>(data);
  (*fn)();
  return G_SOURCE_REMOVE;
}

void destroy(gpointer data) { delete static_cast<std::function<void()>*>(data); }
}  // namespace

void mark_main_thread() noexcept { main_id.store(std::this_thread::get_id(), std::memory_order_release); }

bool on_main_thread() noexcept { return main_id.load(std::memory_order_acquire) == std::this_thread::get_id(); }

void post_to_main(std::function<void()> fn) {
  // An idle source rather than g_main_context_invoke: invoke would run at once when called on
  // the main thread, ahead of work posted earlier.
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(fn)), destroy);
}

}  // namespace quillmar_desktop::shell
