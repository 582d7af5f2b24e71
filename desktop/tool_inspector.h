// What the inspector window shows: a tool's result as a read-only list of
// label and value rows, the request a page sends for it and the page built
// from it in memory, served under the `tovi-inspector` scheme with a
// strict content policy. Nothing here needs a display: the window itself
// is inspector_window's.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "desktop/tovi_scheme.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The address the inspector's page is loaded from.
inline constexpr char kInspectorPageAddress[] = "tovi-inspector://window/index.html";

// Whether `uri` is the inspector's page, at either of its two addresses.
bool is_inspector_page_address(std::string_view uri);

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

// The inspector's whole page for `request`.
std::string build_inspector_page(const InspectorRequest& request);

// The answer to a request for `uri` of a view showing `page`: the page at
// its two addresses, an empty 404 elsewhere.
SchemeResponse serve_inspector_page(const std::string& page, const std::string& uri);

}  // namespace tovi
