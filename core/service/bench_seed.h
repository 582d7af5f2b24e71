// Fills the library with synthetic image rows for load tests and benchmarks
// (`tovi-core --bench-seed N`). No media file is written: the rows point at
// a folder under the library that need not exist.
#pragma once

#include <cstdint>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// Inserts `count` rows in one transaction, each indexed for search and
// given a file location. Paths already present are left alone, so seeding
// twice adds only the rows the first run did not make.
Status bench_seed(AppState& state, uint64_t count);

}  // namespace tovi
