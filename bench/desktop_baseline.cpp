// desktop-baseline: the least a GTK + WebKit program can do to show a page from its own
// scheme: one window, one web view, a one-line page from "quillmar://localhost/". Prints
// "loaded" when the page has finished loading and "painted navigation <epoch ms of the
// navigation's start>" two frames later. The start-up
// figures of the desktop program are measured against it.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstring>

namespace {
constexpr const char* kPage = "<!doctype html><title>baseline</title><p>baseline</p>";

void serve(WebKitURISchemeRequest* request, gpointer) {
  GInputStream* stream = g_memory_input_stream_new_from_data(kPage, static_cast<gssize>(std::strlen(kPage)), nullptr);
  webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(kPage)), "text/html");
  g_object_unref(stream);
}
}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_new_ephemeral();
  webkit_web_context_register_uri_scheme(context, "quillmar", serve, nullptr, nullptr);
  webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context), "quillmar");
  auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));
  g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* view, WebKitLoadEvent event, gpointer) {
                     if (event != WEBKIT_LOAD_FINISHED) return;
                     std::puts("loaded");
                     std::fflush(stdout);
                     webkit_web_view_call_async_javascript_function(
                         view,
                         "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
                         "return performance.timeOrigin;",
                         -1, nullptr, nullptr, nullptr, nullptr,
                         +[](GObject* source, GAsyncResult* result, gpointer) {
                           JSCValue* v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                                               result, nullptr);
                           // The navigation's start (epoch milliseconds), for the bench's breakdown.
                           std::printf("painted navigation %.1f\n", v ? jsc_value_to_double(v) : 0.0);
                           std::fflush(stdout);
                           if (v) g_object_unref(v);
                         },
                         nullptr);
                   }),
                   nullptr);
  webkit_web_view_load_uri(view, "quillmar://localhost/index.html");
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "baseline");
  gtk_window_set_default_size(GTK_WINDOW(window), 1120, 720);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
