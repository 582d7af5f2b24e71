// Quick-capture entries: typed notes and links (each with a workspace note
// of its own), dropped files copied into the library's collected area, and
// the commands of the panel. Every write takes the write lock at its start.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/json.h"

namespace tovi {

Result<Json> capture_show(const JsonArgs& args);
Status capture_stop(AppState& state);
Status capture_start(AppState& state);
Result<Json> capture_text(AppState& state, const JsonArgs& args);
Result<Json> capture_list(AppState& state, const JsonArgs& args);
Result<Json> capture_state(AppState& state);
Result<Json> capture_entry(AppState& state, const JsonArgs& args);
Result<Json> capture_delete(AppState& state, const JsonArgs& args);
Result<Json> capture_organize(AppState& state, const JsonArgs& args);

// Puts the tag (created when new) on the asset; an empty tag does nothing.
Status tag_asset(Connection& db, int64_t asset, const std::string& tag);

// Binds a project id, or NULL for none.
void bind_project(Stmt& stmt, int index, std::optional<int64_t> project);

// A quick-capture entry of an imported file (a dropped file or a recording):
// skipped when `once` and the asset already has an entry for that file.
struct FileEntry {
  std::string name;
  std::string kind;
  std::string file;
  int64_t asset = 0;
  std::optional<int64_t> project;
  std::string tag;
  std::string note;
};
Status add_file_entry(Connection& db, const FileEntry& entry, bool once);

}  // namespace tovi
