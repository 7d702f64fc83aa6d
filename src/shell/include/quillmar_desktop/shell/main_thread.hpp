// The one road onto the GTK main thread. Every GTK, WebKit and JSC call runs there; work from
// the run time's threads is posted as an idle source of the default main context, so posted
// work runs in the order it was posted and never inside the caller's stack.
#pragma once

#include <functional>

namespace quillmar_desktop::shell {

// Records the calling thread as the main thread; called once, before the shell is built.
void mark_main_thread() noexcept;
bool on_main_thread() noexcept;

// Runs `fn` on the main thread, after everything posted before it. Safe from any thread.
void post_to_main(std::function<void()> fn);

}  // namespace quillmar_desktop::shell

// Guards the code that touches GTK, WebKit or JSC (debug builds only).
#ifdef NDEBUG
#define QUILLMAR_ASSERT_MAIN_THREAD() ((void)0)
#else
#include <cassert>
#define QUILLMAR_ASSERT_MAIN_THREAD() assert(::quillmar_desktop::shell::on_main_thread())
#endif
