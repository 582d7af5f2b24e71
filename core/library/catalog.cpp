#include "core/library/catalog.h"

namespace tovi {

// Watched folders are not kept in step yet; files are added by addPaths.
Status catalog_tick(AppState&) { return {}; }

}  // namespace tovi
