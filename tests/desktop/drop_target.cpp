// A drop target for the desktop tests: a window titled "tovi drop target"
// at (600, 0), 300 × 300, that takes a text/uri-list drop with the copy
// action, as a file manager would, and writes the URIs it got, one a line,
// to the file named as its only argument.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>

namespace {

const char* g_out = nullptr;

void take_uris(GtkWidget*, GdkDragContext* context, gint, gint, GtkSelectionData* data, guint, guint time, gpointer) {
  gchar** uris = gtk_selection_data_get_uris(data);
  std::string text;
  for (gchar** at = uris; at && *at; ++at) text += std::string(*at) + "\n";
  g_strfreev(uris);
  const std::string partial = std::string(g_out) + ".tmp";
  if (FILE* f = std::fopen(partial.c_str(), "w")) {
    std::fputs(text.c_str(), f);
    std::fclose(f);
    std::rename(partial.c_str(), g_out);
  }
  gtk_drag_finish(context, !text.empty(), FALSE, time);
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  if (argc != 2) return 2;
  g_out = argv[1];
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "tovi drop target");
  gtk_window_set_default_size(GTK_WINDOW(window), 300, 300);
  gtk_window_move(GTK_WINDOW(window), 600, 0);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(window), area);
  GtkTargetEntry target{const_cast<gchar*>("text/uri-list"), 0, 0};
  gtk_drag_dest_set(area, GTK_DEST_DEFAULT_ALL, &target, 1, GDK_ACTION_COPY);
  g_signal_connect(area, "drag-data-received", G_CALLBACK(take_uris), nullptr);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
