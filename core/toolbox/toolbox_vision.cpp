#include "core/toolbox/toolbox_vision.h"

namespace tovi {

Json vision_model_status(AppState&, const std::string& kind) {
  if (kind != "cutout" && kind != "erase") return nullptr;
  return Json{{"kind", kind}, {"runtimeAvailable", false}, {"ready", false}, {"reason", "请先安装本机图片模型"}};
}

Result<Json> install_vision_model(AppState&, const std::string& kind, const Json&) {
  if (kind != "cutout" && kind != "erase") return UserError("未知的图片模型");
  return UserError("当前安装缺少本机图片模型组件，暂不能安装模型");
}

}  // namespace tovi
