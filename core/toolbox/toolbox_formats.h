// Format extensions, previews, the EPUB reading position and Live Photo
// pairs: the toolbox methods that preview or open formats the library
// cannot show itself. None of them is built yet: each is refused with the
// sentence for an unknown operation.
#pragma once

#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// True for the names answered here.
bool is_format_method(const std::string& method);

Result<Json> format_methods_handle(AppState& state, const std::string& method, const JsonArgs& args);

}  // namespace tovi
