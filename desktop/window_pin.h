// Keeping a window above all others ("pin"). Reading the state works; this
// build cannot change it yet, and asking to answers that it is not
// available.
#pragma once

#include "desktop/user_event.h"
#include "shared/error.h"

typedef struct _GtkWidget GtkWidget;

namespace tovi {

// Whether the window manager keeps `window` above the others.
bool window_is_topmost(GtkWidget* window);

// Applies `wanted` for `action` and answers the state read back. UI thread
// only.
Result<bool> set_window_topmost(PinAction action, GtkWidget* window, bool wanted);

}  // namespace tovi
