// Creates and upgrades the tables of library.db. The start-up sequence calls
// apply_library_schema once per start of a mode that opens the library, after
// the opening checks; every statement is harmless on a library that is
// already current, so it runs at every start.
#pragma once

#include "core/runtime/db.h"
#include "shared/error.h"

namespace tovi {

// Checks the library, then in one immediate transaction creates what is
// missing, adds the columns the oldest libraries lack, runs the numbered
// migrations and hides mistaken video rows. On any failure nothing of this
// run survives. No transaction may be open on `conn`.
Status apply_library_schema(Connection& conn);

// Exposed for tests only; not part of this module's interface.
// The base batch alone, as a version-0 library had it. Tests use it to build
// older libraries; the start-up only runs it through apply_library_schema.
const char* library_base_schema_sql();

}  // namespace tovi
