#include "desktop/tool_inspector.h"

namespace tovi {

Result<InspectorRequest> parse_inspector_request(const Json&) { return UserError("此版本尚未提供结果窗口"); }

Result<WebKitWebView*> show_inspector_window(EventLoopState&, const InspectorRequest&, WindowId, TabId) {
  return UserError("此版本尚未提供结果窗口");
}

}  // namespace tovi
