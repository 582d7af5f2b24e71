// Accounts and generation-platform gateways as the runtime sees them: the
// start-up move of old secrets into the credential store.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

// Moves gateway secrets kept in `settings` by older versions into the
// credential store (gateway_migration.cpp). Fails only when the library
// itself fails (tables, settings rows); start-up then stops.
Status migrate_gateway_credentials(AppState& state);

}  // namespace tovi
