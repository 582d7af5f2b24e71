// The asset library's method dispatcher, last in the router's chain: it
// offers each call to the storage methods first, then answers its own
// names, and fails for a name nobody knows.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

MethodOutcome library_handle(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
