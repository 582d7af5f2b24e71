#include "core/runtime/storage.h"

namespace tovi {

// Backup, restore and reconnection are not built yet; their names fall
// through to the library's unknown-method error.
MethodOutcome storage_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

}  // namespace tovi
