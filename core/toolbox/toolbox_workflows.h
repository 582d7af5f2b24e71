// Saved flows, format extensions, previews and the other toolbox methods
// that the entry does not answer itself. None of them is built yet: each
// name is refused with the sentence for an unknown operation, except the
// model import, which this platform never offers.
#pragma once

#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

Result<Json> toolbox_workflows_handle(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
