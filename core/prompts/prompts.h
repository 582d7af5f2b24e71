// The prompt library's commands: their method rows, which the router joins,
// and how they read their argument.
#pragma once

#include "core/runtime/app_state.h"
#include "core/runtime/method_table.h"

namespace tovi {

// The rows of the prompt library's methods, joined into the router's table.
MethodRows prompt_methods();

// The argument object of a prompt library method: the list's first element
// when it is an object, else an empty object; a member that is missing or
// of another type then takes its default.
Json prompt_argument_object(const JsonArgs& args);

}  // namespace tovi
