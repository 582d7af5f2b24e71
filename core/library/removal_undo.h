// Taking assets out of the library without touching their files, and
// bringing the last such removal back: forget and clearMissing drop assets
// whose file is gone; removeSource and deleteProject hide a source's assets
// (and delete a project) behind an undo record in native_undo, which
// undoRemoval reverses newest first. The library dispatcher calls this.
#pragma once

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// The dispatcher's row variant of each method served here.
enum class Removal {
  kForget,
  kClearMissing,
  kRemoveSource,
  kDeleteProject,
  kUndoRemoval,
  kCanUndoRemoval,
};

Result<Json> removal_undo(AppState& state, Removal method, const JsonArgs& args);

}  // namespace tovi
