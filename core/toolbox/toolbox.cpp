#include "core/toolbox/toolbox.h"

namespace tovi {

MethodOutcome toolbox_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

void migrate_legacy_vision_models(AppState&) {}

Status decode_heic_preview(AppState&, const std::filesystem::path&, const std::filesystem::path&) {
  return UserError("HEIC 预览解码组件尚不可用");
}

Status jxl_preview(AppState&, const std::filesystem::path&, const std::filesystem::path&) {
  return UserError("JPEG XL 预览解码组件尚不可用");
}

}  // namespace tovi
