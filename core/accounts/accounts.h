// The accounts folder holds the product account (browser sign-in, the
// stored session, the account methods) and the generation platforms linked
// as gateways (their registry, secrets in the credential store, sessions,
// sign-in, and the jobs that copy their canvases' media into the library).
// This header is what start-up calls: the move of old secrets into the
// credential store.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

// Moves gateway secrets kept in `settings` by older versions into the
// credential store (gateway_migration.cpp). Fails only when the library
// itself fails (tables, settings rows); start-up then stops.
Status migrate_gateway_credentials(AppState& state);

}  // namespace tovi
