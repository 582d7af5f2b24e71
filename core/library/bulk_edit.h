// Edits of many assets chosen in the page at once: notes and generation
// facts, tags, the pick flag, version groups, project membership and the
// archive flag. One call is one transaction: all of it stays or none. The
// library dispatcher calls these for the methods of the same names.
#pragma once

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// The methods that share the bulk frame; the dispatcher's row variant.
enum class BulkEdit {
  kUpdate,
  kAddTag,
  kRemoveTag,
  kSetPick,
  kUngroup,
  kGroupVersions,
  kAddToProject,
  kRemoveFromProject,
  kMoveToProject,
  kRestoreProjects,
};

// Runs one step per element of argument 0 (each bound exactly as sent, so
// an element that is no integer matches no asset) and answers {"prev": [...]}:
// the [asset, project] links an asset had before moveToProject or
// restoreProjects took them away, empty for the other edits.
Result<Json> bulk_edit(AppState& state, BulkEdit edit, const JsonArgs& args);

// archiveAssets / unarchiveAssets over an id list: every archived asset of
// one call shares one time. Answers true.
Result<Json> set_archived(AppState& state, const Json& ids, bool archived);

}  // namespace tovi
