// The inspector window: a small window of its own that shows a tool's
// result as a read-only list of label and value rows. Its page is built in
// memory and served under the `tovi-inspector` scheme with a strict
// content policy; it can only ask to close or to move its window.
#pragma once

#include <string>
#include <vector>

#include "desktop/tovi_scheme.h"
#include "desktop/window_table.h"
#include "shared/error.h"
#include "shared/json.h"

typedef struct _WebKitWebContext WebKitWebContext;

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
// openToolInspector): the title trimmed, 1 to 256 rows in order.
Result<InspectorRequest> parse_inspector_request(const Json& value);

// One row: the label unchanged, the value as text (null "—", a string
// unchanged, anything else its compact JSON).
Result<InspectorRow> validate_inspector_rows(const Json& row);

// `text` with & < > " and ' replaced by their character references.
std::string html_escape(const std::string& text);

// The inspector's whole page for `request`.
std::string build_inspector_page(const InspectorRequest& request);

// The answer to a request for `uri` of a view showing `page`: the page at
// its two addresses, an empty 404 elsewhere.
SchemeResponse serve_inspector_page(const std::string& page, const std::string& uri);

// Registers `tovi-inspector` on the workspace context; each view answers
// with its own page.
void register_inspector_scheme(WebKitWebContext* context);

// The inspector's web view for `tab` in `window`, which it sizes to
// 700 × 480 (at least 440 × 280). UI thread only.
Result<WebKitWebView*> show_inspector_window(EventLoopState& loop, const InspectorRequest& request, WindowId window,
                                             TabId tab);

}  // namespace tovi
