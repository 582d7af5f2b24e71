#include "desktop/message_box.h"

#include <gtk/gtk.h>

namespace tovi {

bool ensure_gtk() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

void show_error_box(const std::string& title, const std::string& text) {
  if (!ensure_gtk()) return;
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                             text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window system see the box go before the program carries on.
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace tovi
