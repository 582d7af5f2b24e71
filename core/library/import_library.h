// The first migration into a new library (method nativeMigrate): the rows of
// another library database of this system are copied, by the columns both
// have, into the empty running library in one transaction, which also gives
// the imported assets their file-index and full-text rows. The dispatcher
// calls it.
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// Copies the library at `path` (opened read-only) into the running one and
// answers the number of assets copied.
Result<int64_t> import_library(AppState& state, const std::string& path);

}  // namespace tovi
