// Catalogue upkeep of watched sources, one pass per maintenance round:
// trash expiry, rescans, files gone and back, video frames.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

Status catalog_tick(AppState& state);

}  // namespace tovi
