#include "desktop/message_box.h"

#include <gtk/gtk.h>

namespace tovi {

bool ensure_gtk() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

namespace {

// Shows one modal box and answers the button that closed it.
int run_box(GtkMessageType type, GtkButtonsType buttons, const std::string& title, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, buttons, "%s", text.c_str());
  gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
  gtk_window_set_position(GTK_WINDOW(dialog), GTK_WIN_POS_CENTER);
  const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
  gtk_widget_destroy(dialog);
  // Let the window system see the box go before the program carries on.
  while (gtk_events_pending()) gtk_main_iteration();
  return answer;
}

}  // namespace

void show_error_box(const std::string& title, const std::string& text) {
  if (!ensure_gtk()) return;
  run_box(GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, title, text);
}

bool ask_yes_no(const std::string& title, const std::string& text, bool error_level) {
  if (!ensure_gtk()) return false;
  return run_box(error_level ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, GTK_BUTTONS_YES_NO, title, text) ==
         GTK_RESPONSE_YES;
}

}  // namespace tovi
