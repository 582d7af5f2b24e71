// The prompt library's entry points that start-up and the router call.
// The built-in seed and synchronisation are not built yet.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

Status ensure_prompt_seed(AppState& state);

}  // namespace tovi
