#include "core/media/preview_decoders.h"

namespace tovi {

Status decode_heic_preview(AppState&, const std::filesystem::path&, const std::filesystem::path&) {
  return UserError("HEIC 预览解码组件尚不可用");
}

Status jxl_preview(AppState&, const std::filesystem::path&, const std::filesystem::path&) {
  return UserError("JPEG XL 预览解码组件尚不可用");
}

}  // namespace tovi
