// drag-source: a small GTK window at (x, y) that offers the given paths as text/uri-list when
// dragged with the first mouse button. Prints "ready" once it is on screen.
//   drag-source <x> <y> <path>...
#include <gtk/gtk.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
// Filled once by main before the loop runs and then handed to GTK on each data request. It ends
// with a null pointer, since gtk_selection_data_set_uris reads entries up to the first null.
std::vector<gchar*> uris;
}

int main(int argc, char** argv) {
  // Runs before the argument count is checked, because gtk_init takes GTK's own options out of
  // argv.
  gtk_init(&argc, &argv);
  if (argc < 4) return 2;
  // Paths must be absolute: g_filename_to_uri returns null for a relative one, and a null in the
  // middle would end the list early.
  for (int i = 3; i < argc; ++i) uris.push_back(g_filename_to_uri(argv[i], nullptr, nullptr));
  uris.push_back(nullptr);

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "drag-source");
  gtk_window_set_default_size(GTK_WINDOW(window), 120, 120);
  gtk_window_move(GTK_WINDOW(window), std::atoi(argv[1]), std::atoi(argv[2]));
  // A label has no window of its own to receive button presses, so the event box is the drag
  // source.
  GtkWidget* box = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag"));
  gtk_container_add(GTK_CONTAINER(window), box);
  static GtkTargetEntry uri_list{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_source_set(box, GDK_BUTTON1_MASK, &uri_list, 1, GDK_ACTION_COPY);
  g_signal_connect(box, "drag-data-get",
                   G_CALLBACK(+[](GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer) {
                     gtk_selection_data_set_uris(data, uris.data());
                   }),
                   nullptr);
  // GTK emits drag-end when the drag is over, whether or not the target took the data.
  g_signal_connect(box, "drag-end", G_CALLBACK(+[](GtkWidget*, GdkDragContext*, gpointer) {
                     std::puts("dropped");
                     std::fflush(stdout);
                   }),
                   nullptr);
  g_signal_connect(window, "map-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer) -> gboolean {
                     std::puts("ready");
                     std::fflush(stdout);
                     // FALSE lets GTK's other map handlers run.
                     return FALSE;
                   }),
                   nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
