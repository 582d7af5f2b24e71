// The inspector window: a small window of its own that shows the page
// tool_inspector builds for a tool's result; the page can only ask to
// close or to move its window. UI thread only.
#pragma once

#include "desktop/event_loop_state.h"
#include "desktop/tool_inspector.h"
#include "desktop/window_table.h"
#include "shared/error.h"

typedef struct _WebKitWebContext WebKitWebContext;

namespace tovi {

// Registers `tovi-inspector` on the workspace context; each view answers
// with its own page.
void register_inspector_scheme(WebKitWebContext* context);

// The inspector's web view for `tab` in `window`, which it sizes to
// 700 × 480 (at least 440 × 280).
Result<WebKitWebView*> show_inspector_window(EventLoopState& loop, const InspectorRequest& request, WindowId window,
                                             TabId tab);

}  // namespace tovi
