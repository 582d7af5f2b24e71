// The offline image models of the cut-out and erase tools: their readiness
// and their installation. This build ships neither the models nor the
// vision helper, so every model reports itself as not ready and an install
// is refused; the catalogue and the model service read the status.
#pragma once

#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// {kind, runtimeAvailable, ready, reason} for "cutout" or "erase"; null for
// another kind. Never fails.
Json vision_model_status(AppState& state, const std::string& kind);
Result<Json> install_vision_model(AppState& state, const std::string& kind, const Json& options);

}  // namespace tovi
