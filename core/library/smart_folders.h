// Smart folders (saved asset list queries with a name and an icon) and the
// workspace notes kept beside the library. The library dispatcher calls the
// methods here; the library overview lists the smart folders too.
#pragma once

#include <string>

#include "core/runtime/app_state.h"
#include "shared/json.h"

namespace tovi {

// smartFolderList: every folder, pinned ones first, then by their order.
Result<Json> smart_folder_list(AppState& state);

// smartFolderSave: `folder` holds `name`, and optionally `id`, `icon`,
// `pinned` and `query_json` (a JSON text) or `query` (a JSON value).
// Inserts, or updates the folder of that id keeping its creation time and
// order. Answers {"ok": true, "id"}.
Result<Json> save_smart_folder(AppState& state, const Json& folder);

// smartFolderDelete: `id` is bound as given; no match is no error.
Status delete_smart_folder(AppState& state, const Json& id);

// workspaceNotes: the notes whose title and body contain `search`, ignoring
// the case of ASCII letters, newest first. An empty search lists them all.
Result<Json> workspace_notes(AppState& state, const std::string& search);

// workspaceNoteSave [note id or null, title, body, project id]: updates the
// note (its project stays; a body not sent is cleared) or, for a null id,
// adds one in the given project.
Status save_workspace_note(AppState& state, const JsonArgs& args);

}  // namespace tovi
