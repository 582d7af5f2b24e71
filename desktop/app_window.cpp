/*
 * Builds a 1280 by 800 top-level window and ties its destroy signal to gtk_main_quit, so GTK must
 * be initialised before the call.
 */
#include "desktop/app_window.h"

#include <gtk/gtk.h>

namespace tovi {

Result<GtkWidget*> create_app_window(const std::string& title) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (!window) return UserError("无法创建主窗口");
  gtk_window_set_title(GTK_WINDOW(window), title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(window);
  return window;
}

}  // namespace tovi
