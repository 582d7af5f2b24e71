#include "core/library/purge.h"

#include <sys/stat.h>
#include <unistd.h>

#include "core/library/path_preview.h"
#include "core/library/trash.h"
#include "core/runtime/db.h"
#include "core/runtime/file_ownership.h"
#include "core/runtime/journal.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"

// Why a purge survives a crash: the 'trashRecycle' row (naming the staged
// file) is committed before the helper runs, and it stays 'prepared' until
// the outcome is known. While it is prepared no restore can take the file
// (the journal refuses a path of a prepared row) and no second purge starts
// on it. At the next start the row is settled by what is on disk: the
// staged file gone from a reachable folder means the helper finished, so
// the purge is committed; the file still there means it never left.
//
// The helper runs outside any transaction and under a deadline, so a hung
// helper can neither block every other writer of the library nor the purge.

namespace tovi {
namespace fs = std::filesystem;

namespace {

std::string recycle_operation_id(const RemovedEntry& row) {
  return "trash-recycle-" + row.batch + "-" + std::to_string(row.id);
}

// The purge entry of one trash row; note that `source` names the staged file.
Json purge_entry_of(const RemovedEntry& row) {
  return Json{{"source", row.dest ? Json(*row.dest) : Json()},
              {"original", row.source ? Json(*row.source) : Json()},
              {"batch", row.batch},
              {"asset", row.id}};
}

Status mark_rolled_back(AppState& state, const std::string& operation_id) {
  auto stmt = prepare(state.db, "UPDATE file_operations SET state='rolled_back',updated_at=? WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, now_ms()).bind(2, operation_id);
  return stmt->run();
}

Result<bool> entry_still_there(AppState& state, const RemovedEntry& row) {
  auto stmt =
      prepare(state.db, "SELECT EXISTS(SELECT 1 FROM native_removed WHERE batch=? AND id=? AND source=? AND dest=?)");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, row.batch).bind(2, row.id);
  stmt->bind_json(3, row.source ? Json(*row.source) : Json()).bind_json(4, row.dest ? Json(*row.dest) : Json());
  auto found = stmt->step();
  if (!found) return std::move(found).error();
  return *found && stmt->int64(0) != 0;
}

// Whether something still needs the staged file: a board, a live asset, or
// another owner waiting for an undo. Errors end the purge.
Result<bool> still_referenced(AppState& state, const RemovedEntry& row, const fs::path& staged) {
  auto board = zurar_media_refs(state, row.id, std::nullopt);
  if (!board || *board) return board;
  auto in_use = file_in_use(state, staged);
  if (!in_use || *in_use) return in_use;
  return file_held_for_undo(state, staged, row.id);
}

Status record_recycle_row(AppState& state, const std::string& operation_id, const Json& entry) {
  auto stmt = prepare(state.db,
                      "INSERT INTO file_operations(id,kind,payload,created_at,updated_at) "
                      "VALUES(?1,'trashRecycle',?2,?3,?3) "
                      "ON CONFLICT(id) DO UPDATE SET state='prepared',payload=excluded.payload,"
                      "updated_at=excluded.updated_at");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, operation_id).bind(2, to_compact(Json::array({entry}))).bind(3, now_ms());
  return stmt->run();
}

enum class Prepared { kSkip, kReady };

// The checks and the durable 'prepared' row, then the checks again, each
// in an immediate transaction of its own.
Result<Prepared> prepare_recycle(AppState& state, const RemovedEntry& row, const fs::path& root, const fs::path& staged,
                                 const std::string& operation_id, const Json& entry) {
  {
    auto tx = begin_immediate(state.db);
    if (!tx) return std::move(tx).error();
    auto there = entry_still_there(state, row);
    if (!there) return std::move(there).error();
    if (!*there) return Prepared::kSkip;  // restored or purged first
    if (!staged_file_is_plain(root, staged)) return Prepared::kSkip;
    auto pending = path_has_pending_operation(state.db, staged.string());
    if (!pending) return std::move(pending).error();
    if (*pending) return Prepared::kSkip;
    auto referenced = still_referenced(state, row, staged);
    if (!referenced) return std::move(referenced).error();
    if (*referenced) return Prepared::kSkip;
    TOVI_TRY(record_recycle_row(state, operation_id, entry));
    TOVI_TRY(tx->commit());
  }
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  auto referenced = still_referenced(state, row, staged);
  if (!referenced) return std::move(referenced).error();
  if (*referenced || !staged_file_is_plain(root, staged)) {
    TOVI_TRY(mark_rolled_back(state, operation_id));
    TOVI_TRY(tx->commit());
    return Prepared::kSkip;
  }
  TOVI_TRY(tx->commit());
  return Prepared::kReady;
}

// Removes the emptied asset and batch folders; the staging root stays.
void remove_empty_staging_folders(const fs::path& root, const RemovedEntry& row) {
  const fs::path batch = root / row.batch;
  ::rmdir((batch / std::to_string(row.id)).c_str());
  ::rmdir(batch.c_str());
}

// Purges one trash entry; answers whether it counts as purged.
Result<bool> purge_entry(AppState& state, const std::optional<fs::path>& helper, const RemovedEntry& row) {
  const std::string operation_id = recycle_operation_id(row);
  const Json entry = purge_entry_of(row);

  if (!row.dest || row.dest->empty()) {
    // No staged file: only the records go.
    auto tx = begin_immediate(state.db);
    if (!tx) return std::move(tx).error();
    auto board = zurar_media_refs(state, row.id, std::nullopt);
    if (!board) return std::move(board).error();
    if (*board) return false;
    auto committed = commit_recycled_entry(state, operation_id, entry);
    if (!committed) return committed;
    TOVI_TRY(tx->commit());
    return *committed;
  }

  const fs::path staged = *row.dest;
  const auto root = trash_staging_dir(state, entry, staged);
  if (!root) return false;
  {
    auto stmt = prepare(state.db, "SELECT state FROM file_operations WHERE id=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, operation_id);
    auto found = stmt->step();
    if (!found) return std::move(found).error();
    if (*found && stmt->text(0) == "prepared") return false;  // an earlier attempt awaits the next start
  }

  SynchronousFull sync{state.db, std::nullopt};
  TOVI_TRY(sync.raise());
  auto purged = [&]() -> Result<bool> {
    auto prepared = prepare_recycle(state, row, *root, staged, operation_id, entry);
    if (!prepared) return std::move(prepared).error();
    if (*prepared == Prepared::kSkip) return false;
    note_file_operation_step("recycle-prepared");

    auto recycled = recycle_file(helper, *root, staged);
    note_file_operation_step("recycled");

    auto tx = begin_immediate(state.db);
    if (!tx) return std::move(tx).error();
    if (recycled && *recycled && location_reachable(staged)) {
      auto committed = commit_recycled_entry(state, operation_id, entry);
      if (!committed) return committed;
      TOVI_TRY(tx->commit());
      remove_empty_staging_folders(*root, row);
      return *committed;
    }
    // Still staged: the file never left. Gone but its folder unreachable:
    // the next start decides.
    if (is_plain_file_nofollow(staged)) TOVI_TRY(mark_rolled_back(state, operation_id));
    TOVI_TRY(tx->commit());
    if (!recycled) return std::move(recycled).error();
    return false;
  }();
  if (auto restored = sync.restore(); !restored && purged) return std::move(restored).error();
  return purged;
}

}  // namespace

std::optional<fs::path> recycle_helper_path(const AppState& state) {
  const fs::path helper = state.resources_dir / "native" / "bin" / "tovi-recycle";
  if (!is_plain_file(helper)) return std::nullopt;
  return helper;
}

Result<int64_t> purge_trash(AppState& state, const std::vector<int64_t>& ids) {
  auto entries = trash_batch_entries(state, ids);
  if (!entries) return std::move(entries).error();
  if (entries->empty()) return int64_t{0};
  const auto helper = recycle_helper_path(state);
  int64_t count = 0;
  for (const RemovedEntry& row : *entries) {
    auto purged = purge_entry(state, helper, row);
    if (!purged) return std::move(purged).error();
    if (*purged) ++count;
  }
  return count;
}

Status purge_expired_trash(AppState& state) {
  // Expired trash waits until the helper is installed.
  const auto helper = recycle_helper_path(state);
  if (!helper) return {};
  const int64_t cutoff = now_ms() - kTrashExpiryMs;
  std::vector<RemovedEntry> entries;
  {
    auto stmt = prepare(state.db,
                        "SELECT batch,id,source,dest FROM native_removed "
                        "WHERE batch GLOB '[0-9]*' AND CAST(batch AS INTEGER)<?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind(1, cutoff);
    auto read = read_removed_entries(*stmt);
    if (!read) return std::move(read).error();
    entries = std::move(read).value();
  }
  for (const RemovedEntry& row : entries) {
    auto purged = purge_entry(state, helper, row);
    if (!purged) return std::move(purged).error();
  }
  return {};
}

Status recover_trash_recycle(AppState& state, const std::string& operation_id, const Json& payload) {
  const Json entry = payload.is_array() && !payload.empty() ? payload[0] : Json::object();
  const Json source = entry.is_object() ? entry.value("source", Json()) : Json();
  const fs::path staged = source.is_string() ? source.get<std::string>() : std::string();
  if (!entry.is_object() || !trash_staging_dir(state, entry, staged))
    return UserError("无法验证文件回收日志的暂存位置");

  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  if (location_reachable(staged)) {
    // The helper finished before the crash.
    auto committed = commit_recycled_entry(state, operation_id, entry);
    if (!committed) return std::move(committed).error();
  } else if (is_plain_file_nofollow(staged)) {
    TOVI_TRY(mark_rolled_back(state, operation_id));
  }
  // Otherwise its folder cannot be reached now; a later start tries again.
  return tx->commit();
}

Result<bool> commit_recycled_entry(AppState& state, const std::string& operation_id, const Json& entry) {
  const auto member = [&](const char* key) { return entry.is_object() ? entry.value(key, Json()) : Json(); };
  bool deleted = false;
  {
    auto stmt = prepare(state.db, "DELETE FROM native_removed WHERE batch=? AND id=? AND source=? AND dest=?");
    if (!stmt) return std::move(stmt).error();
    stmt->bind_json(1, member("batch")).bind_json(2, member("asset"));
    stmt->bind_json(3, member("original")).bind_json(4, member("source"));
    TOVI_TRY(stmt->run());
    deleted = sqlite3_changes(state.db.get()) > 0;
  }
  if (deleted) {
    auto stmt = prepare(state.db, "UPDATE assets SET missing=3 WHERE id=? AND path=? AND missing=2");
    if (!stmt) return std::move(stmt).error();
    stmt->bind_json(1, member("asset")).bind_json(2, member("original"));
    TOVI_TRY(stmt->run());
  }
  auto stmt = prepare(state.db, "UPDATE file_operations SET state='committed',updated_at=? WHERE id=?");
  if (!stmt) return std::move(stmt).error();
  stmt->bind(1, now_ms()).bind(2, operation_id);
  TOVI_TRY(stmt->run());
  return deleted;
}

Result<bool> recycle_file(const std::optional<fs::path>& helper, const fs::path& root, const fs::path& staged) {
  if (!helper) return UserError("当前安装缺少系统回收组件，文件仍在待撤回位置");
  return recycle_helper_command(*helper, root, staged);
}

Result<bool> recycle_helper_command(const fs::path& helper, const fs::path& root, const fs::path& staged,
                                    std::chrono::nanoseconds limit) {
  Command command;
  command.program = helper.string();
  command.args = {"--quarantine", root.string(), staged.string()};
  // The helper says nothing on standard output; its exit code is the answer.
  auto ran = run_child(command, limit, 4096);
  if (!ran) return std::move(ran).error();
  return !ran->timed_out && !ran->wait_error && ran->exit_code == 0;
}

const std::vector<FileOperationKind>& library_file_operation_kinds() {
  static const std::vector<FileOperationKind> kinds = {{"trashRecycle", recover_trash_recycle}};
  return kinds;
}

}  // namespace tovi
