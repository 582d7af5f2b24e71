// The prompt library's entry points that start-up and the router call: the
// built-in seed at start-up and the method rows of the prompt library
// commands. Only the status method has a row so far; the seed is not built.
#pragma once

#include "core/runtime/app_state.h"
#include "core/runtime/method_table.h"

namespace tovi {

Status ensure_prompt_seed(AppState& state);

// The rows of the prompt library's methods, joined into the router's table.
MethodRows prompt_methods();

// The argument object of a prompt library method: the list's first element
// when it is an object, else an empty object; a member that is missing or
// of another type then takes its default.
Json prompt_argument_object(const JsonArgs& args);

}  // namespace tovi
