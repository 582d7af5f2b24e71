#include "core/toolbox/toolbox_plugins.h"

namespace tovi {

Result<Json> tool_plugins_command(AppState&, const std::string&, const JsonArgs&) {
  return UserError("未知插件操作");
}

}  // namespace tovi
