#include "core/toolbox/toolbox_workflows.h"

namespace tovi {

Result<Json> toolbox_workflows_handle(AppState&, const std::string& method, const JsonArgs&) {
  if (method == "toolboxModelImport")
    return UserError("LaMa 模型导入需要 macOS Core ML 和 toolbox-lama 组件，当前平台不可用");
  return UserError("未知工具中心操作 " + method);
}

}  // namespace tovi
