// The inspector window: a small window of its own that shows a tool's
// result as a read-only list of label and value rows. This build cannot
// show it yet: making its view answers that it is not available.
#pragma once

#include <string>
#include <vector>

#include "desktop/window_table.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

struct EventLoopState;

struct InspectorRow {
  std::string label;
  std::string value;
};

struct InspectorRequest {
  std::string title;
  std::vector<InspectorRow> rows;
};

// The inspector request a page sends (the first argument of
// openToolInspector). Not read in this build yet: answers so.
Result<InspectorRequest> parse_inspector_request(const Json& value);

// The inspector's web view for `tab` in `window`. UI thread only.
Result<WebKitWebView*> show_inspector_window(EventLoopState& loop, const InspectorRequest& request, WindowId window,
                                             TabId tab);

}  // namespace tovi
