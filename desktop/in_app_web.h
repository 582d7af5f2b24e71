// The in-app browser: outside web sites in tabs of their own, with their
// own web context. Not in this build yet: opening one answers that it is
// not available, and nothing opens.
#pragma once

#include "desktop/user_event.h"
#include "shared/error.h"

namespace tovi {

struct EventLoopState;

// Opens the address in a new window, a tab of the sender's window, or the
// oldest in-app browser tab. UI thread only.
Status open_in_app_web(EventLoopState& loop, const user_event::OpenInAppWeb& request);

}  // namespace tovi
