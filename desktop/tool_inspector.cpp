#include "desktop/tool_inspector.h"

namespace tovi {

Result<WebKitWebView*> show_inspector_window(EventLoopState&, const InspectorRequest&, WindowId, TabId) {
  return UserError("此版本尚未提供结果窗口");
}

}  // namespace tovi
