#include "core/toolbox/toolbox_ocr.h"

#include "shared/platform_texts.h"

namespace tovi {

Json probe_ocr_helper(AppState&) { return Json{{"available", false}, {"reason", kSystemOcrUnavailable}}; }

}  // namespace tovi
