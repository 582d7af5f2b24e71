// Handlers of the asset library that sit in the router's chain before the
// dispatcher: media saved from the web view and the duplicate methods.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

MethodOutcome browser_media_handle(AppState& state, const std::string& method, const JsonArgs& args);
MethodOutcome duplicates_handle(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
