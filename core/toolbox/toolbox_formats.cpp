#include "core/toolbox/toolbox_formats.h"

#include <string_view>

namespace tovi {

bool is_format_method(const std::string& method) {
  static constexpr std::string_view kNames[] = {"toolboxFormats",     "toolboxFormatToggle",   "toolboxPreview",
                                                "toolboxReaderPosition", "toolboxLiveInspect", "toolboxLivePreview",
                                                "toolboxLivePreviewRead"};
  for (const std::string_view name : kNames)
    if (method == name) return true;
  return false;
}

Result<Json> format_methods_handle(AppState&, const std::string& method, const JsonArgs&) {
  return UserError("未知工具中心操作 " + method);
}

}  // namespace tovi
