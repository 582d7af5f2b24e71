#include "core/runtime/journal.h"

namespace tovi {

// Nothing writes the journal yet, so nothing can be left to roll back.
Status recover_file_operations(AppState&) { return {}; }

}  // namespace tovi
