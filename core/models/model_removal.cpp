/*
 * Takes models out of use and deletes their files, and reports which versions are selected and
 * whether their files hold up. remove_model holds the model's lock while it commits the
 * deactivation and then runs finish_model_removal, which works from the rows still in the
 * database: each version row, then the job row, names the folder and the file list to delete. A
 * row is thus needed until its files are gone, and a retry resumes with whatever rows remain. The
 * status functions read the same rows and change nothing.
 */
#include "core/models/model_removal.h"

#include <vector>

#include "core/models/model_manifest.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The parent of a path, or none at the top (where a path is its own parent).
std::optional<fs::path> parent_of(const fs::path& path) {
  if (!path.has_parent_path() || path.parent_path() == path) return std::nullopt;
  return path.parent_path();
}

// Deletes the files of one registered version (when its store is still
// this library's and the folder is where the row says), then its row.
Status drop_version(Connection& db, std::string_view model_id, const std::string& artifact) {
  auto version = load_model_version(db, model_id, artifact);
  TOVI_TRY(version);
  const fs::path& folder = version->directory;
  if (!is_valid_artifact(artifact) || !folder.is_absolute()) return UserError("模型删除记录无效");
  // Climbs three levels, one here and two in the loop: /m/erase/versions/a1 leads to the store
  // root /m.
  std::optional<fs::path> root = parent_of(folder);
  for (int up = 0; up < 2 && root; ++up) root = parent_of(*root);
  if (!root) return UserError("模型删除记录缺少目录");
  // Rebuilding the path from the root, the model and the artifact proves that the row names the
  // folder of this very version before anything in it is deleted.
  if (folder != *root / std::string(model_id) / "versions" / artifact) return UserError("模型删除目录不符合登记规则");

  auto ours = check_store_owner(db, *root);
  TOVI_TRY(ours);
  if (*ours) {
    auto present = model_path_exists(folder);
    TOVI_TRY(present);
    // A missing folder is no error: an earlier attempt may have deleted it and stopped before its
    // row was dropped.
    if (*present) {
      auto canonical = check_model_dir(folder);
      TOVI_TRY(canonical);
      auto canonical_root = canonical_path(*root);
      TOVI_TRY(canonical_root);
      // Compares resolved paths, so a link put in place of the model or version folder is refused.
      // The root itself may be reached through a link, since both sides resolve it.
      if (*canonical != *canonical_root / std::string(model_id) / "versions" / artifact)
        return UserError("模型删除目录位置已变化");
      TOVI_TRY(remove_manifest_files(folder, *canonical, version->manifest));
    }
  }
  // Comes after the files because the row holds their list; dropped first, it would leave a failed
  // deletion with nothing to retry from.
  auto drop = prepare(db, "DELETE FROM tovi_model_versions WHERE model_id=?1 AND artifact=?2");
  TOVI_TRY(drop);
  drop->bind(1, model_id).bind(2, artifact);
  return drop->run();
}

// The files the current job placed, in its staging and versions folders.
// A job that never fixed its file list has nothing known to delete.
Status drop_job_files(Connection& db, std::string_view model_id) {
  auto job = load_install_job(db, model_id);
  TOVI_TRY(job);
  if (!*job || (*job)->manifest == "[]") return {};
  auto ours = check_store_owner(db, (*job)->root);
  TOVI_TRY(ours);
  if (!*ours) return {};
  // A job may have stopped before or after its files moved, so both folders are looked at and a
  // missing one is passed over.
  for (ModelDirKind kind : {ModelDirKind::kStaging, ModelDirKind::kVersions}) {
    auto folder = install_job_dir(**job, model_id, kind);
    TOVI_TRY(folder);
    auto present = model_path_exists(*folder);
    TOVI_TRY(present);
    if (!*present) continue;
    auto canonical = check_version_dir_location(**job, model_id, kind);
    TOVI_TRY(canonical);
    TOVI_TRY(remove_manifest_files(*folder, *canonical, (*job)->manifest));
  }
  return {};
}

Status deactivate_model(Connection& db, std::string_view model_id) {
  // Takes the write lock at the start, so the three changes below become visible together at the
  // commit.
  auto tx = begin_immediate(db);
  TOVI_TRY(tx);
  const int64_t now = now_ms();
  auto selection = prepare(db, "DELETE FROM tovi_model_selection WHERE model_id=?1");
  TOVI_TRY(selection);
  selection->bind(1, model_id);
  TOVI_TRY(selection->run());
  // A repeated removal finds its old row and marks it pending again with the new time.
  auto removal = prepare(db,
                         "INSERT INTO tovi_model_removals(model_id,pending,requested_at) VALUES(?1,1,?2) "
                         "ON CONFLICT(model_id) DO UPDATE SET pending=1,requested_at=excluded.requested_at");
  TOVI_TRY(removal);
  removal->bind(1, model_id).bind(2, now);
  TOVI_TRY(removal->run());
  // The job row is kept, since drop_job_files still needs its root and file list. Without a job
  // this changes no row.
  auto job = prepare(db, "UPDATE tovi_model_jobs SET state='removed',updated_at=?2 WHERE model_id=?1");
  TOVI_TRY(job);
  job->bind(1, model_id).bind(2, now);
  TOVI_TRY(job->run());
  return tx->commit();
}

// The status part of one version: a damaged folder only clears `intact`.
Result<ModelVersionStatus> version_status(Connection& db, std::string_view model_id, const std::string& artifact) {
  auto version = load_model_version(db, model_id, artifact);
  TOVI_TRY(version);
  // A failed check becomes false here, while a version row that cannot be loaded is returned as an
  // error above.
  const bool intact = quick_verify_model_files(version->directory, version->manifest).ok();
  return ModelVersionStatus{version->revision, version->directory, intact};
}

}  // namespace

Status remove_model(ModelStore& store, std::string_view model_id) {
  auto lock = require_model_lock(store.lock_dir, model_id);
  TOVI_TRY(lock);
  // Committed before any file is touched, so a crash during the deletion leaves a model that is
  // off and marked pending, not a selected one with files missing.
  TOVI_TRY(deactivate_model(*store.db, model_id));
  if (auto finished = finish_model_removal(*store.db, model_id); !finished)
    return UserError::wrap("模型已停用，部分文件仍待清理；关闭占用程序后可重试", finished.error());
  return {};
}

Status finish_model_removal(Connection& db, std::string_view model_id) {
  // The whole list is read before the loop, which deletes rows from the same table.
  auto artifacts = model_row_texts(db, "SELECT artifact FROM tovi_model_versions WHERE model_id=?1", model_id);
  TOVI_TRY(artifacts);
  // The first failure returns with `pending` still 1. Versions dropped before it have lost their
  // rows, so the next attempt starts at the one that failed.
  for (const std::string& artifact : *artifacts) TOVI_TRY(drop_version(db, model_id, artifact));
  TOVI_TRY(drop_job_files(db, model_id));
  auto finished = prepare(db, "UPDATE tovi_model_removals SET pending=0 WHERE model_id=?1");
  TOVI_TRY(finished);
  finished->bind(1, model_id);
  return finished->run();
}

Result<ActiveModelVersion> active_model_version(ModelStore& store, std::string_view model_id) {
  TOVI_TRY(check_model_id(model_id));
  Connection& db = *store.db;
  ActiveModelVersion status;
  auto selection = load_model_selection(db, model_id);
  TOVI_TRY(selection);
  if (*selection) {
    // A selection whose version row cannot be loaded fails the whole view; model_status_list then
    // shows the model as corrupted.
    auto active = version_status(db, model_id, (*selection)->active);
    TOVI_TRY(active);
    status.active = std::move(active).value();
    if ((*selection)->previous) {
      auto previous = version_status(db, model_id, *(*selection)->previous);
      TOVI_TRY(previous);
      status.previous = std::move(previous).value();
    }
  }
  auto job = load_install_job(db, model_id);
  TOVI_TRY(job);
  if (*job) status.job = ModelJobStatus{(*job)->revision, (*job)->state, (*job)->updated_at};
  return status;
}

Result<std::optional<fs::path>> verify_active_model(ModelStore& store, std::string_view model_id) {
  TOVI_TRY(check_model_id(model_id));
  auto selection = load_model_selection(*store.db, model_id);
  TOVI_TRY(selection);
  // No selection is a normal answer and stays distinct from the error for damaged files below.
  if (!*selection) return std::optional<fs::path>();
  auto version = load_model_version(*store.db, model_id, (*selection)->active);
  TOVI_TRY(version);
  if (auto checked = quick_verify_model_files(version->directory, version->manifest); !checked)
    return UserError::wrap("已启用的模型文件不可用，请修复或回滚", checked.error());
  return std::optional<fs::path>(version->directory);
}

}  // namespace tovi
