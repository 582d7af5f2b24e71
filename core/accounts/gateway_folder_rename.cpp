/*
 * Renames a canvas folder on disk and carries the new name into the database, so that both change
 * or neither does. rename_canvas_folder journals the plan, moves the folder, then rewrites the
 * rows in one transaction that also marks the journal row committed. If the rows fail, the folder
 * is moved back at once. If the process dies in between, settle_canvas_rename, registered under
 * the same kind, does it later from the journaled paths.
 */
#include "core/accounts/gateway_folder_rename.h"

#include <fcntl.h>
#include <stdio.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <vector>

#include "core/runtime/file_index.h"
#include "core/runtime/open_checks.h"
#include "shared/files.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

// Written into the journal rows and registered with their settlement below. The two must match, or
// a row left prepared finds no handler.
constexpr std::string_view kKind = "gatewayCanvasRename";

std::atomic<uint64_t> g_counter{0};

// Joins whatever transaction is open on the connection. That ties "committed" to the row changes,
// while "rolled_back" is written on its own.
Status set_operation_state(Connection& db, const std::string& id, std::string_view state) {
  auto stmt = prepare(db, "UPDATE file_operations SET state=?,updated_at=? WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, state).bind(2, now_ms()).bind(3, id);
  return stmt->run();
}

// The durable plan, written with synchronous=FULL before anything moves.
Status journal_plan(AppState& ctx, const std::string& id, const fs::path& from, const fs::path& to) {
  SynchronousFull full{ctx.db, std::nullopt};
  TOVI_TRY(full.raise());
  auto stmt = prepare(ctx.db, "INSERT INTO file_operations(id,kind,payload,created_at,updated_at) VALUES(?,?,?,?,?)");
  // A failed prepare is kept here instead of returned, so that the restore below still runs.
  Status written = stmt ? Status() : Status(std::move(stmt).error());
  if (written) {
    const int64_t now = now_ms();
    stmt->bind(1, id)
        .bind(2, kKind)
        .bind(3, to_compact(Json{{"destination", path_text(to)}, {"source", path_text(from)}}))
        .bind(4, now)
        .bind(5, now);
    written = stmt->run();
  }
  (void)full.restore();
  return written;
}

// The file index follows each registered file below the old folder, its
// versions with it; a library older than the index has nothing to follow.
Status move_indexed_files(AppState& ctx, const std::string& old_path, const std::string& new_path) {
  auto indexed = table_exists(ctx.db, "file_locations");
  if (!indexed) return std::move(indexed).error();
  if (!*indexed) return {};
  std::vector<std::string> files;
  {
    // The slash keeps siblings out: for "/r/cat" the first 7 characters must be "/r/cat/", which
    // "/r/cat2/a.png" fails. Comparing with substr instead of LIKE leaves % and _ in folder names
    // literal.
    auto stmt =
        prepare(ctx.db, "SELECT absolute_path FROM file_locations WHERE substr(absolute_path,1,length(?1)+1)=?1||'/'");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, old_path);
    for (;;) {
      auto row = stmt->step();
      if (!row) return std::move(row).error();
      if (!*row) break;
      files.push_back(stmt->text(0));
    }
  }
  // The select is closed by now, so no move changes rows under an open read. "/r/cat/a.png" keeps
  // "/a.png" and becomes "/r/dog/a.png".
  for (const std::string& file : files)
    TOVI_TRY(move_file_location(ctx, file, new_path + file.substr(old_path.size())));
  return {};
}

// Every stored path under the old folder follows it, then the project and
// the canvas row, and the journal row is marked committed with them.
Status rewrite_rows(AppState& ctx, const Gateway& gateway, const CanvasFolderRename& rename,
                    const std::string& old_path, const std::string& new_path, const std::string& operation) {
  auto tx = begin_immediate(ctx.db);
  if (!tx) return std::move(tx).error();
  TOVI_TRY(move_indexed_files(ctx, old_path, new_path));
  // Table names cannot be bound as parameters, so they are joined into the SQL text.
  const std::pair<std::string, const char*> columns[] = {
      {gateway.code + "_files", "path"}, {"assets", "path"}, {"assets", "dir"}, {"sources", "path"}};
  for (const auto& [table, column] : columns) {
    const std::string c = column;
    // A row naming the folder itself matches by equality and becomes exactly the new path. Rows
    // below it match with either separator and keep the one they have.
    auto stmt = prepare(ctx.db, "UPDATE " + table + " SET " + c + "=?2||substr(" + c + ",length(?1)+1) WHERE " + c +
                                    "=?1 OR substr(" + c + ",1,length(?1)+1) IN (?1||'/',?1||'\\')");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, old_path).bind(2, new_path);
    TOVI_TRY(stmt->run());
  }
  auto project = prepare(ctx.db, "UPDATE projects SET name=? WHERE name=?");
  if (!project) return std::move(project).error();
  project->bind(1, rename.new_folder).bind(2, rename.old_folder);
  TOVI_TRY(project->run());
  auto canvas = prepare(ctx.db, "UPDATE " + gateway.code + "_canvases SET folder=? WHERE session=?");
  if (!canvas) return std::move(canvas).error();
  canvas->bind(1, rename.new_folder).bind(2, rename.canvas);
  TOVI_TRY(canvas->run());
  // An empty operation means that no folder was moved and no journal row exists.
  if (!operation.empty()) {
    note_file_operation_step("commit-step");
    TOVI_TRY(set_operation_state(ctx.db, operation, "committed"));
  }
  return tx->commit();
}

// A prepared rename never reached its rows: the folder goes back when it
// stands at the new place and the old one is free.
Status settle_canvas_rename(AppState& state, const std::string& id, const Json& payload) {
  const fs::path source(member_text(payload, "source"));
  const fs::path destination(member_text(payload, "destination"));
  // With the source still there, the move never happened and only the row needs closing. A failed
  // move back returns before the state changes.
  if (!source.empty() && !destination.empty() && exists_nofollow(destination) && !exists_nofollow(source))
    TOVI_TRY(move_noreplace(destination, source));
  return set_operation_state(state.db, id, "rolled_back");
}

}  // namespace

// Refusing separators and ".." keeps root / name a direct child of the root.
bool is_plain_folder_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

Status move_noreplace(const fs::path& from, const fs::path& to) {
  // The kernel checks and moves in one step, so a target created after an earlier existence check
  // is still not overwritten.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    return UserError(std::strerror(errno));
  return {};
}

Status rename_canvas_folder(AppState& ctx, const Gateway& gateway, const CanvasFolderRename& rename) {
  const fs::path from = rename.root / rename.old_folder;
  const fs::path to = rename.root / rename.new_folder;
  if (!is_plain_folder_name(rename.old_folder) || exists_nofollow(to)) return UserError("本地目录不可用或目标已存在");
  {
    auto taken = prepare(ctx.db, "SELECT EXISTS(SELECT 1 FROM projects WHERE name=?)");
    if (!taken) return std::move(taken).error();
    taken->bind(1, rename.new_folder);
    auto row = taken->step();
    if (!row) return std::move(row).error();
    if (*row && taken->int64(0) != 0) return UserError("目标项目已存在");
  }

  const std::string old_path = path_text(from);
  const std::string new_path = path_text(to);
  // Without a folder on disk there is nothing to undo, so only the rows change and no plan is
  // journaled.
  if (!exists_nofollow(from)) return rewrite_rows(ctx, gateway, rename, old_path, new_path, "");

  // The process id separates processes and the counter separates renames within one millisecond,
  // as in "1700000000000-4242-gw1".
  const std::string operation =
      std::to_string(now_ms()) + "-" + std::to_string(::getpid()) + "-gw" + std::to_string(++g_counter);
  TOVI_TRY(journal_plan(ctx, operation, from, to));
  note_file_operation_step("journaled");
  if (Status moved = move_noreplace(from, to); !moved) {
    (void)set_operation_state(ctx.db, operation, "rolled_back");
    return moved;
  }
  note_file_operation_step("moved 1");
  Status committed = rewrite_rows(ctx, gateway, rename, old_path, new_path, operation);
  if (!committed) {
    // The row is closed only if the folder really went back. Otherwise it stays open for the
    // start-up settlement.
    if (move_noreplace(to, from)) (void)set_operation_state(ctx.db, operation, "rolled_back");
    return committed;
  }
  note_file_operation_step("committed");
  return {};
}

const std::vector<FileOperationKind>& gateway_file_operation_kinds() {
  static const std::vector<FileOperationKind> kinds = {{kKind, settle_canvas_rename}};
  return kinds;
}

}  // namespace tovi
