// Accounts and generation-platform gateways as the runtime sees them: the
// router's two handlers and the start-up move of old secrets into the
// credential store. Not built yet: handlers decline, nothing to move.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

Status migrate_gateway_credentials(AppState& state);

}  // namespace tovi
