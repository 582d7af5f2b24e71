// Projects and tags of the asset library: finding or creating a project by
// name (createProject, the folder modes of addPaths, project copies),
// renaming and re-parenting projects, and the tag list. The library
// dispatcher calls the methods here.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/json.h"
#include "shared/text.h"

namespace tovi {

// The id of the project called `name` (trimmed), created when absent. Ids
// are never reused: a new id is above every id still referenced by a
// membership or a removal undo record. Opens no transaction of its own.
Result<int64_t> ensure_project(Connection& db, const std::string& name);

// createProject: ensure_project in a write transaction of its own.
Result<int64_t> create_project(AppState& state, const std::string& name);

// renameProject [project id, name]: the name is trimmed and may not be blank;
// a name that another project has fails with the database's unique message.
// Arguments are bound as given, so a call with other than two fails with the
// database's parameter-count message. An unknown id changes nothing.
Status rename_project(AppState& state, const JsonArgs& args);

// projectMove: `parent` none makes the project top-level. Refuses a parent
// that is the project itself or lies below it; the walk up the parents stops
// at any chain that loops, so a damaged tree cannot hang it. A parent that
// names no project fails the database's foreign-key check.
Status move_project(AppState& state, int64_t project, std::optional<int64_t> parent);

// allTags: every tag with the number of its links, whatever the state of
// the linked assets; [{"name", "c"}].
Result<Json> all_tags(AppState& state);

}  // namespace tovi
