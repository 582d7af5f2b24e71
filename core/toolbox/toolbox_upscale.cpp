#include "core/toolbox/toolbox_upscale.h"

namespace tovi {

Result<UpscaleBackend> resolve_upscale_backend(AppState&) {
  return UserError("请先选择本机 Real-ESRGAN（需要兼容的 Vulkan 设备）");
}

Json describe_upscale_backend(const UpscaleBackend& backend) {
  return Json{{"program", backend.program.string()}, {"models", backend.models.string()}, {"cpu", backend.cpu}};
}

Result<Json> configure_upscale(AppState&, bool, const Json&) {
  return UserError("当前版本尚未提供 Real-ESRGAN 配置");
}

}  // namespace tovi
