// Accounts and generation-platform gateways as the runtime sees them: the
// router's two handlers and the start-up move of old secrets into the
// credential store. Not built yet: handlers decline, nothing to move.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

MethodOutcome auth_handle(AppState& state, const std::string& method, const JsonArgs& args);
MethodOutcome gateways_handle(AppState& state, const std::string& method, const JsonArgs& args);
Status migrate_gateway_credentials(AppState& state);

}  // namespace tovi
