#include "core/runtime/file_index.h"

namespace tovi {

// The index rows are optional for everything built so far; assets keep
// their own path, and the backfill fills the index once it exists.
Status record_file_location(AppState&, int64_t) { return {}; }

Status backfill_asset_files(AppState&) { return {}; }

}  // namespace tovi
