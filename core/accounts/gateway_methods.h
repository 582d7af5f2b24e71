// The page's seventeen gateway methods: adding and removing platforms,
// keys and sign-in, the canvas picker (listing, wishes, statistics,
// renames) and the sync job's start, pause and disconnect.
#pragma once

#include "core/runtime/method_table.h"

namespace tovi {

// The rows of the gateway methods; each row carries its own handler.
MethodRows gateway_methods();

}  // namespace tovi
