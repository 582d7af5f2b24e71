// The main window of the desktop program. For now it is an empty
// top-level window; closing it ends the event loop.
#pragma once

#include <string>

#include "shared/error.h"

typedef struct _GtkWidget GtkWidget;

namespace tovi {

// Creates and shows a top-level window with this title; closing it quits
// the GTK main loop.
Result<GtkWidget*> create_app_window(const std::string& title);

}  // namespace tovi
