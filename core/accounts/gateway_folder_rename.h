// Renaming a synced canvas: its folder under the gateway's root and every
// stored path inside it, the canvas's project and its row. The folder move
// is journaled in `file_operations` (kind "gatewayCanvasRename") before it
// happens and the rows are the operation's commit step, so a crash between
// the move and the rows is undone at the next start: the folder goes back.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/accounts/gateway_registry.h"
#include "core/runtime/journal.h"

namespace tovi {

struct CanvasFolderRename {
  std::string canvas;  // the canvas's session id
  std::string old_folder;
  std::string new_folder;
  std::filesystem::path root;
};

// One path component, neither empty nor "." nor "..": a canvas folder's
// name under its gateway's root.
bool is_plain_folder_name(const std::string& name);
// The never-replacing move of a file or folder (the system's error).
Status move_noreplace(const std::filesystem::path& from, const std::filesystem::path& to);

// Fails with "本地目录不可用或目标已存在", "目标项目已存在", the system's
// error of the move or the database's; a failure after the move puts the
// folder back.
Status rename_canvas_folder(AppState& ctx, const Gateway& gateway, const CanvasFolderRename& rename);

// The start-up settlement of a rename a crash left prepared.
const std::vector<FileOperationKind>& gateway_file_operation_kinds();

}  // namespace tovi
