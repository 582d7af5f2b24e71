// What the library needs of features above its floor, handed in once by
// start-up: clearing the model store's state in a library copy, pointing
// board items at the asset kept when duplicates merge, and the background
// work's status that the import progress object carries. A member left
// empty does nothing (a build without that feature).
#pragma once

#include <cstdint>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

struct DuplicateMerge;

struct LibraryNeighbours {
  // Clears the model store's state in a library copy (backup and restore,
  // never the running library); outside any transaction.
  Status (*reset_model_state)(Connection& db) = nullptr;
  // Points the board items naming one of a merge's removed assets at its
  // kept one, for every merge in order; inside the caller's transaction.
  Status (*retarget_board_assets)(Connection& db, const std::vector<DuplicateMerge>& merges) = nullptr;
  // Adds the visual index's status ("ai") and the generation platforms'
  // ("clis") to an import progress object, as nativeProgress shows it.
  Status (*add_background_status)(AppState& state, Json& progress) = nullptr;
};

// Start-up installs them before any thread that uses them starts.
void install_library_neighbours(LibraryNeighbours neighbours);
const LibraryNeighbours& library_neighbours();

}  // namespace tovi
