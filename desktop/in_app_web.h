// The in-app browser: outside web sites in tabs of their own, in the
// in-app web context, with no page bridge and no `tovi` scheme.
#pragma once

#include "desktop/user_event.h"
#include "shared/error.h"

namespace tovi {

struct EventLoopState;

// Opens the address in a tab of the sender's window, a new window, or the
// oldest in-app browser tab (the lowest id), which then shows the new
// address and title. UI thread only.
Status open_in_app_web(EventLoopState& loop, const user_event::OpenInAppWeb& request);

}  // namespace tovi
