#include "desktop/message_box.h"

#include <gtk/gtk.h>

namespace tovi {

bool ensure_gtk() {
  static const bool ready = gtk_init_check(nullptr, nullptr);
  return ready;
}

namespace {

// Shows one modal box and answers the button that closed it. The buttons
// carry Chinese labels of their own, as the text does: GTK's stock labels
// follow the process locale, which may well be English.
int run_box(GtkWidget* parent, GtkMessageType type, bool yes_no, const std::string& title, const std::string& text) {
  GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent) : nullptr, GTK_DIALOG_MODAL, type,
                                             GTK_BUTTONS_NONE, "%s", text.c_str());
  if (yes_no) {
    gtk_dialog_add_buttons(GTK_DIALOG(dialog), "否(_N)", GTK_RESPONSE_NO, "是(_Y)", GTK_RESPONSE_YES, nullptr);
  } else {
    gtk_dialog_add_button(GTK_DIALOG(dialog), "确定(_O)", GTK_RESPONSE_OK);
  }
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
  run_box(nullptr, GTK_MESSAGE_ERROR, false, title, text);
}

bool ask_yes_no(const std::string& title, const std::string& text, bool error_level) {
  if (!ensure_gtk()) return false;
  return run_box(nullptr, error_level ? GTK_MESSAGE_ERROR : GTK_MESSAGE_INFO, true, title, text) == GTK_RESPONSE_YES;
}

bool ask_yes_no_over(GtkWidget* parent, const std::string& title, const std::string& text) {
  if (!ensure_gtk()) return false;
  return run_box(parent, GTK_MESSAGE_INFO, true, title, text) == GTK_RESPONSE_YES;
}

}  // namespace tovi
