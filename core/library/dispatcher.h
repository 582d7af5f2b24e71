// The asset library's rows of the method table and the short methods
// carried out here (version, paths, canUndoTrash, versions, rebuildFts);
// the other rows call into the library's modules. Start-up joins these rows
// with every other subsystem's.
#pragma once

#include "core/runtime/method_table.h"

namespace tovi {

MethodRows library_methods();

}  // namespace tovi
