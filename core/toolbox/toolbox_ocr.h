// Text recognition behind the "ocr" tool. Its helper is not part of this
// build, so the probe reports it unavailable with the catalogue's reason.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

// {available, reason}.
Json probe_ocr_helper(AppState& state);

}  // namespace tovi
