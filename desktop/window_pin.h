// Keeping a window above all others ("pin"), asked of the window manager
// through _NET_WM_STATE_ABOVE and read back from the state it reports.
#pragma once

#include "desktop/user_event.h"
#include "shared/error.h"

typedef struct _GtkWidget GtkWidget;

namespace tovi {

// Whether the window manager keeps `window` above the others.
bool window_is_topmost(GtkWidget* window);

// Applies `wanted` for `action` (a query sends nothing) and answers the
// state read back once the window manager answered, or an error when it
// did not apply it within a short wait. UI thread only.
Result<bool> set_window_topmost(PinAction action, GtkWidget* window, bool wanted);

}  // namespace tovi
