// Modal message boxes shown before or without the event loop: the
// start-failure box and the migration question. GTK is set up on first use; without a display no box
// can be shown and the caller's standard-error line stands alone.
#pragma once

#include <string>

typedef struct _GtkWidget GtkWidget;

namespace tovi {

// True once GTK is set up on this (the UI) thread; false without a display.
bool ensure_gtk();

// A modal error box with a button "确定"; returns once the user closed it.
void show_error_box(const std::string& title, const std::string& text);

// A modal box (information, or error with `error_level`) with the buttons
// "是" (Yes) and "否" (No);
// true only for Yes (closing the box, or no display to show it on, answers No).
bool ask_yes_no(const std::string& title, const std::string& text, bool error_level = false);

// The same question (information level) modal to the window `parent`.
bool ask_yes_no_over(GtkWidget* parent, const std::string& title, const std::string& text);

}  // namespace tovi
