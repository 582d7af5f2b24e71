// The storage methods (storage roots, backup, restore, reconnect). The
// asset library's dispatcher offers every call here first.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

MethodOutcome storage_handle(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
