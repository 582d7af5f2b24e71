#include "core/library/fts.h"

namespace tovi {

// Text search is not built yet; rows are indexed by the backfill once it is.
Status reindex_asset_fts(Connection&, int64_t) { return {}; }

}  // namespace tovi
