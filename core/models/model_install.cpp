/*
 * Takes a model version from an empty staging folder to the active selection in steps that a crash
 * can interrupt. A job row per model goes through staging, verifying, publishing and installed,
 * with failed and interrupted as the ways out. begin_model_install makes or resumes the job and
 * returns a guard holding the model's lock; publish_model_version proves the staged files, moves
 * the folder and registers it in one transaction. Up to publishing a job can only be restarted,
 * from then on recovery can finish it. Rollback swaps the active and previous versions. Work on a
 * model's rows relies on its lock being held.
 */
#include "core/models/model_install.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>
#include <utility>

#include "core/models/model_policy.h"
#include "core/models/model_removal.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_files.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The manifest of a job whose file list is not fixed yet; prove_staged_files replaces it with the
// real one.
constexpr std::string_view kOpenManifest = "[]";

// Whether the path leads somewhere, links followed: a version folder that
// exists in this sense was moved there by an earlier commit.
bool resolves(const fs::path& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

uint64_t total_size(const std::vector<ModelFileEntry>& entries) {
  uint64_t total = 0;
  for (const ModelFileEntry& entry : entries) {
    // Stops at the largest value instead of wrapping: a wrapped sum would look small and pass the
    // disk space check.
    if (entry.size > std::numeric_limits<uint64_t>::max() - total) return std::numeric_limits<uint64_t>::max();
    total += entry.size;
  }
  return total;
}

// A job in 'publishing' is settled by resume_model_publish instead, and an installed one has
// nothing left to continue.
bool resumable_state(std::string_view state) {
  return state == "failed" || state == "staging" || state == "verifying" || state == "interrupted";
}

Result<bool> resumes(const ModelInstallJob& job, std::string_view model_id, const fs::path& root,
                     std::string_view revision, std::string_view manifest) {
  if (!resumable_state(job.state) || job.root != root || job.revision != revision) return false;
  auto versions = install_job_dir(job, model_id, ModelDirKind::kVersions);
  TOVI_TRY(versions);
  // Once the version folder exists, the job's files have left staging, so the install needs a new
  // artifact.
  if (resolves(*versions)) return false;
  // An open list fits any other. Two real lists must be equal, or files staged for one would be
  // mixed with those of the other.
  return job.manifest == manifest || job.manifest == kOpenManifest || manifest == kOpenManifest;
}

// A model has one job row; writing a new job replaces the old one, its artifact id included.
Status write_job_row(Connection& db, std::string_view model_id, const ModelInstallJob& job) {
  auto stmt = prepare(db,
                      "INSERT INTO tovi_model_jobs(model_id,artifact,revision,root,manifest,state,updated_at) "
                      "VALUES(?1,?2,?3,?4,?5,?6,?7) ON CONFLICT(model_id) DO UPDATE SET artifact=excluded.artifact,"
                      "revision=excluded.revision,root=excluded.root,manifest=excluded.manifest,state=excluded.state,"
                      "updated_at=excluded.updated_at");
  TOVI_TRY(stmt);
  stmt->bind(1, model_id).bind(2, job.artifact).bind(3, job.revision).bind(4, job.root.native());
  stmt->bind(5, job.manifest).bind(6, job.state).bind(7, job.updated_at);
  return stmt->run();
}

// The rows of a commit, written together or not at all.
Status register_version(Connection& db, std::string_view model_id, const ModelInstallJob& job, const fs::path& folder) {
  auto tx = begin_immediate(db);
  TOVI_TRY(tx);
  // A version that is already registered keeps its row, so a repeated commit does no harm.
  auto version = prepare(db,
                         "INSERT INTO tovi_model_versions(model_id,artifact,revision,directory,manifest,verified_at) "
                         "VALUES(?1,?2,?3,?4,?5,?6) ON CONFLICT(model_id,artifact) DO NOTHING");
  TOVI_TRY(version);
  version->bind(1, model_id).bind(2, job.artifact).bind(3, job.revision).bind(4, folder.native());
  version->bind(5, job.manifest).bind(6, now_ms());
  TOVI_TRY(version->run());
  // The right-hand sides read the row as it was before the update. With A active and B previous,
  // publishing C gives C active and A previous; committing A again changes nothing, so B is not
  // lost and A never becomes its own predecessor.
  auto selection =
      prepare(db,
              "INSERT INTO tovi_model_selection(model_id,active,previous) VALUES(?1,?2,NULL) "
              "ON CONFLICT(model_id) DO UPDATE SET "
              "previous=CASE WHEN active<>excluded.active THEN active ELSE previous END,active=excluded.active");
  TOVI_TRY(selection);
  selection->bind(1, model_id).bind(2, job.artifact);
  TOVI_TRY(selection->run());
  auto installed = prepare(db,
                           "UPDATE tovi_model_jobs SET state='installed',updated_at=?3 "
                           "WHERE model_id=?1 AND artifact=?2 AND state='publishing'");
  TOVI_TRY(installed);
  installed->bind(1, model_id).bind(2, job.artifact).bind(3, now_ms());
  TOVI_TRY(installed->run());
  // Exactly one row must have left 'publishing'. If the job was changed in the meantime, the
  // function returns without a commit, and neither the version nor the selection is kept.
  if (sqlite3_changes(db.get()) != 1) return UserError("模型安装任务状态已变化");
  // The model is installed again, so the record of its removal ends together with the new
  // selection.
  auto removal = prepare(db, "DELETE FROM tovi_model_removals WHERE model_id=?1");
  TOVI_TRY(removal);
  removal->bind(1, model_id);
  TOVI_TRY(removal->run());
  return tx->commit();
}

// Moves the proven staging folder of the job to `versions`.
Status move_into_versions(std::string_view model_id, const ModelInstallJob& job, const fs::path& staging,
                          const fs::path& version) {
  TOVI_TRY(check_version_dir_location(job, model_id, ModelDirKind::kStaging));
  // Hashed again right before the move, since recovery can come here long after the files were
  // first proven.
  if (auto proven = verify_model_file_hashes(staging, job.manifest); !proven)
    return UserError::wrap("待发布的模型版本无法校验", proven.error());
  if (!version.has_parent_path() || version.parent_path() == version) return UserError("模型版本目录缺少上级");
  const fs::path versions = version.parent_path();
  std::error_code ec;
  fs::create_directories(versions, ec);
  if (ec)
    return UserError::wrap("无法建立模型版本目录", os_error(ec.value(), "无法创建文件夹：" + path_text(versions)));
  auto canonical_versions = canonical_path(versions);
  TOVI_TRY(canonical_versions);
  auto canonical_root = canonical_path(job.root);
  TOVI_TRY(canonical_root);
  // The canonical forms are compared because a versions folder that is a link could lead out of
  // the store while its plain path looks right. The folder is created above so that there is
  // something to resolve.
  if (*canonical_versions != *canonical_root / std::string(model_id) / "versions")
    return UserError("模型版本目录超出模型存储");
  if (auto moved = move_file_write_through(staging, version); !moved)
    return UserError::wrap("无法发布已校验的模型版本", moved.error());
  return {};
}

// The proofs of a publish: everything before the job turns 'publishing'.
// Returns the active folder when the same-version shortcut applies.
Result<std::optional<fs::path>> prove_staged_files(InstallJobGuard& guard, std::vector<ModelFileEntry> entries,
                                                   const ModelRuntimeCheck& check) {
  if (entries.empty()) return UserError("发布模型需要完整文件清单");
  auto manifest = build_model_manifest(std::move(entries));
  TOVI_TRY(manifest);
  // A list fixed when the install began cannot be exchanged at publish time; only an open one may
  // be filled in now.
  if (guard.job.manifest != kOpenManifest && guard.job.manifest != *manifest)
    return UserError("要发布的文件与安装任务锁定的清单不一致");
  Connection& db = *guard.store.db;
  auto verifying = prepare(
      db, "UPDATE tovi_model_jobs SET state='verifying',manifest=?3,updated_at=?4 WHERE model_id=?1 AND artifact=?2");
  TOVI_TRY(verifying);
  verifying->bind(1, guard.model_id).bind(2, guard.job.artifact).bind(3, *manifest).bind(4, now_ms());
  TOVI_TRY(verifying->run());
  guard.job.state = "verifying";
  guard.job.manifest = *manifest;
  TOVI_TRY(note_model_store_step("verifying"));
  // The digests come before the runtime check, so the model is only run from files that match the
  // manifest.
  TOVI_TRY(verify_model_file_hashes(guard.staging, *manifest));
  if (auto runs = check(guard.staging); !runs) return UserError::wrap("模型运行时校验失败", runs.error());

  auto selection = load_model_selection(db, guard.model_id);
  TOVI_TRY(selection);
  // An empty result means that no shortcut applies and the publish must go on; here because
  // nothing was ever active.
  if (!*selection) return std::optional<fs::path>();
  auto active = load_model_version(db, guard.model_id, (*selection)->active);
  TOVI_TRY(active);
  // The shortcut needs the same revision, the same manifest and active files that still pass the
  // quick check. If the active copy is damaged, the staged one is published as a new version and
  // so repairs it.
  if (active->revision != guard.job.revision || active->manifest != *manifest ||
      !quick_verify_model_files(active->directory, active->manifest))
    return std::optional<fs::path>();
  // The row is pointed at the version that is already active, since the staged artifact will never
  // be registered.
  auto installed = prepare(
      db, "UPDATE tovi_model_jobs SET artifact=?3,state='installed',updated_at=?4 WHERE model_id=?1 AND artifact=?2");
  TOVI_TRY(installed);
  installed->bind(1, guard.model_id).bind(2, guard.job.artifact).bind(3, (*selection)->active).bind(4, now_ms());
  TOVI_TRY(installed->run());
  guard.job.state = "installed";
  // The staged copy is redundant now; a copy that cannot be deleted only
  // costs space, so its errors are not the publish's.
  if (auto staging = check_version_dir_location(guard.job, guard.model_id, ModelDirKind::kStaging))
    (void)remove_manifest_files(guard.staging, *staging, *manifest);
  // Changed only after the clean-up, because the staging location above is worked out from the
  // job's own artifact id.
  guard.job.artifact = (*selection)->active;
  return std::optional<fs::path>(active->directory);
}

// Runs one model's part of a recovery under its lock: true when settled.
Result<bool> recover_job(Connection& db, std::string_view model_id) {
  // Read again under the lock: the caller's list was made before it, and the job may have moved on
  // since.
  auto job = load_install_job(db, model_id);
  TOVI_TRY(job);
  if (!*job) return false;
  if ((*job)->state == "publishing") return resume_model_publish(db, model_id, **job);
  if ((*job)->state == "staging" || (*job)->state == "verifying") {
    // No process is working on the job any more, as its lock was free. 'interrupted' lets the next
    // begin_model_install pick up the staged files.
    TOVI_TRY(set_install_state(db, model_id, (*job)->artifact, "interrupted"));
    return true;
  }
  return false;
}

}  // namespace

InstallJobGuard::InstallJobGuard(std::string model, ModelInstallJob install_job, fs::path staging_folder,
                                 ModelStore opened_store, ModelLock held_lock)
    : model_id(std::move(model)),
      job(std::move(install_job)),
      staging(std::move(staging_folder)),
      store(std::move(opened_store)),
      lock(std::move(held_lock)) {}

void InstallJobGuard::release() {
  // A closed lock means that the guard was already released or holds nothing, so a second call
  // does nothing.
  if (!lock.is_open()) return;
  if (store.db != nullptr) {
    // Written while the lock is still held; afterwards another process could have resumed the same
    // artifact, and this would mark its running job as interrupted. The state filter leaves
    // failed, publishing and installed jobs as they are.
    if (auto stmt = prepare(*store.db,
                            "UPDATE tovi_model_jobs SET state='interrupted',updated_at=?3 "
                            "WHERE model_id=?1 AND artifact=?2 AND state IN ('staging','verifying')")) {
      stmt->bind(1, model_id).bind(2, job.artifact).bind(3, now_ms());
      (void)stmt->run();
    }
  }
  lock.close();
}

Result<InstallJobGuard> begin_model_install(ModelStore& store, std::string_view model_id, std::string_view revision,
                                            std::vector<ModelFileEntry> entries) {
  TOVI_TRY(check_model_revision(revision));
  // Worked out before `entries` is moved into the manifest, like the flag below.
  const uint64_t needed = total_size(entries);
  const bool open_list = entries.empty();
  auto manifest = build_model_manifest(std::move(entries));
  TOVI_TRY(manifest);
  auto lock = require_model_lock(store.lock_dir, model_id);
  TOVI_TRY(lock);
  Connection& db = *store.db;
  auto pending = model_removal_pending(db, model_id);
  TOVI_TRY(pending);
  // Left pending, the removal could still be carried out by recover_model_store over the files of
  // this install.
  if (*pending) TOVI_TRY(finish_model_removal(db, model_id));
  TOVI_TRY(claim_model_store(db, store.root));

  auto existing = load_install_job(db, model_id);
  TOVI_TRY(existing);
  // A publish cut short is settled first. It ends installed or failed, so the row has to be loaded
  // again before deciding whether to resume.
  if (*existing && (*existing)->state == "publishing") {
    TOVI_TRY(resume_model_publish(db, model_id, **existing));
    existing = load_install_job(db, model_id);
    TOVI_TRY(existing);
  }
  const int64_t now = now_ms();
  ModelInstallJob job;
  bool resumed = false;
  if (*existing) {
    auto resume = resumes(**existing, model_id, store.root, revision, *manifest);
    TOVI_TRY(resume);
    resumed = *resume;
  }
  if (resumed) {
    // Keeping the artifact id keeps the staging folder, and with it the files and partial
    // downloads already there. When the new request has an open list, the list fixed earlier stays
    // in force.
    job = **existing;
    if (*manifest != kOpenManifest) job.manifest = *manifest;
  } else {
    auto artifact = new_artifact_id(db);
    TOVI_TRY(artifact);
    job = ModelInstallJob{*artifact, std::string(revision), store.root, *manifest, "", 0};
  }
  job.state = "staging";
  job.updated_at = now;
  if (!is_valid_utf8(job.root.native())) return UserError("模型存储路径无法写入数据库");

  auto staging = install_job_dir(job, model_id, ModelDirKind::kStaging);
  TOVI_TRY(staging);
  auto present = model_path_exists(*staging);
  TOVI_TRY(present);
  // Asked only for a fresh folder: an existing one may already hold part of the bytes, and
  // demanding the full size again could refuse a resume that fits.
  if (!open_list && !*present) TOVI_TRY(ensure_model_disk_space(store.root, needed));
  TOVI_TRY(write_job_row(db, model_id, job));

  // From here the row exists: every failure releases the guard, which
  // marks the job interrupted.
  InstallJobGuard guard(std::string(model_id), job, *staging, store, std::move(lock).value());
  std::error_code ec;
  fs::create_directories(*staging, ec);
  if (ec)
    return UserError::wrap("无法创建模型暂存目录", os_error(ec.value(), "无法创建文件夹：" + path_text(*staging)));
  auto canonical = check_version_dir_location(job, model_id, ModelDirKind::kStaging);
  TOVI_TRY(canonical);
  guard.staging = std::move(canonical).value();
  return guard;
}

// The artifact is part of the condition, so a row that meanwhile belongs to another job is not
// touched. Matching no row is not an error.
Status set_install_state(Connection& db, std::string_view model_id, std::string_view artifact, std::string_view state) {
  auto stmt = prepare(db, "UPDATE tovi_model_jobs SET state=?3,updated_at=?4 WHERE model_id=?1 AND artifact=?2");
  TOVI_TRY(stmt);
  stmt->bind(1, model_id).bind(2, artifact).bind(3, state).bind(4, now_ms());
  return stmt->run();
}

Result<std::string> new_artifact_id(Connection& db) {
  // 16 random bytes written as 32 hex digits.
  auto stmt = prepare(db, "SELECT lower(hex(randomblob(16)))");
  TOVI_TRY(stmt);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return no_row_error();
  return stmt->text(0);
}

Result<fs::path> commit_model_version(Connection& db, std::string_view model_id, const ModelInstallJob& job) {
  // The store folder may belong to another library, whose files must not be moved or registered
  // from here.
  auto ours = check_store_owner(db, job.root);
  TOVI_TRY(ours);
  if (!*ours) return UserError("模型发布目录由其他资料库持有");
  auto version = install_job_dir(job, model_id, ModelDirKind::kVersions);
  TOVI_TRY(version);
  auto staging = install_job_dir(job, model_id, ModelDirKind::kStaging);
  TOVI_TRY(staging);
  // Can be run again after a crash. If the folder was moved but the rows were not written, the
  // version folder already exists, and it is only proven again and registered.
  if (!resolves(*version)) {
    TOVI_TRY(move_into_versions(model_id, job, *staging, *version));
  } else {
    TOVI_TRY(check_version_dir_location(job, model_id, ModelDirKind::kVersions));
    if (auto proven = verify_model_file_hashes(*version, job.manifest); !proven)
      return UserError::wrap("待恢复的模型版本无法校验", proven.error());
  }
  TOVI_TRY(note_model_store_step("moved"));
  if (!is_valid_utf8(version->native())) return UserError("模型路径无法写入数据库");
  TOVI_TRY(register_version(db, model_id, job, *version));
  return version;
}

Result<bool> resume_model_publish(Connection& db, std::string_view model_id, const ModelInstallJob& job) {
  auto version = install_job_dir(job, model_id, ModelDirKind::kVersions);
  TOVI_TRY(version);
  // Looks for the files where the interrupted commit left them: in versions if the move was done,
  // else still in staging.
  const ModelDirKind kind = resolves(*version) ? ModelDirKind::kVersions : ModelDirKind::kStaging;
  auto ours = check_store_owner(db, job.root);
  TOVI_TRY(ours);
  bool proven = false;
  if (*ours) {
    auto folder = check_version_dir_location(job, model_id, kind);
    // A wrong location or a digest mismatch is not returned as an error; it ends the job as failed
    // below, so that recovery does not stumble over it each time.
    proven = folder && verify_model_file_hashes(*folder, job.manifest).ok();
  }
  if (proven) {
    // An error here is passed on with the row still in 'publishing', so a later recovery tries
    // again.
    TOVI_TRY(commit_model_version(db, model_id, job));
    return true;
  }
  TOVI_TRY(set_install_state(db, model_id, job.artifact, "failed"));
  return false;
}

Result<int> recover_model_store(ModelStore& store) {
  Connection& db = *store.db;
  auto removals = model_row_texts(db, "SELECT model_id FROM tovi_model_removals WHERE pending=1");
  TOVI_TRY(removals);
  auto jobs =
      model_row_texts(db, "SELECT model_id FROM tovi_model_jobs WHERE state IN ('staging','verifying','publishing')");
  TOVI_TRY(jobs);
  int settled = 0;
  for (const std::string& model_id : *removals) {
    auto lock = lock_model(store.lock_dir, model_id);
    TOVI_TRY(lock);
    // Some other holder has the lock and is working on the model, so it is skipped and not
    // counted.
    if (!*lock) continue;
    // The list was read before the lock was taken, so the removal may have been finished since.
    auto pending = model_removal_pending(db, model_id);
    TOVI_TRY(pending);
    // A removal that still fails stays pending for the next round.
    if (*pending && finish_model_removal(db, model_id)) ++settled;
  }
  for (const std::string& model_id : *jobs) {
    auto lock = lock_model(store.lock_dir, model_id);
    TOVI_TRY(lock);
    if (!*lock) continue;  // a live process owns the job
    auto recovered = recover_job(db, model_id);
    TOVI_TRY(recovered);
    if (*recovered) ++settled;
  }
  return settled;
}

Result<fs::path> publish_model_version(InstallJobGuard guard, std::optional<std::vector<ModelFileEntry>> files,
                                       const ModelRuntimeCheck& check) {
  std::vector<ModelFileEntry> entries;
  if (files) {
    entries = std::move(*files);
  } else {
    // Without a list from the caller, the one fixed when the install began is used.
    auto locked = parse_model_manifest(guard.job.manifest);
    TOVI_TRY(locked);
    entries = std::move(locked).value();
  }
  Connection& db = *guard.store.db;
  // The proving steps share one lambda so that a failure in any of them reaches the single place
  // below that marks the job failed.
  auto proven = [&]() -> Result<std::optional<fs::path>> {
    auto shortcut = prove_staged_files(guard, std::move(entries), check);
    TOVI_TRY(shortcut);
    if (*shortcut) return shortcut;
    TOVI_TRY(persist_model_files(guard.staging, guard.job.manifest));
    // Written only after the files were proven and persisted: recovery takes 'publishing' as leave
    // to finish the job without the runtime check, which only the publish itself makes.
    TOVI_TRY(set_install_state(db, guard.model_id, guard.job.artifact, "publishing"));
    return std::optional<fs::path>();
  }();
  if (!proven) {
    (void)set_install_state(db, guard.model_id, guard.job.artifact, "failed");
    guard.job.state = "failed";
    return std::move(proven).error();
  }
  // The same version was already active and intact, so nothing is moved.
  if (*proven) return **proven;
  // From here a failure leaves the job in 'publishing' for the recovery.
  guard.job.state = "publishing";
  TOVI_TRY(note_model_store_step("publishing"));
  return commit_model_version(db, guard.model_id, guard.job);
}

Result<fs::path> rollback_model_version(ModelStore& store, std::string_view model_id, const ModelRuntimeCheck& check) {
  auto lock = require_model_lock(store.lock_dir, model_id);
  TOVI_TRY(lock);
  Connection& db = *store.db;
  auto selection = load_model_selection(db, model_id);
  TOVI_TRY(selection);
  if (!*selection) return UserError("模型没有已启用版本");
  if (!(*selection)->previous) return UserError("没有可回滚的模型版本");
  const std::string active = (*selection)->active;
  const std::string previous = *(*selection)->previous;
  auto version = load_model_version(db, model_id, previous);
  TOVI_TRY(version);
  // The previous version may have lain unused for long, so its digests and a trial run are checked
  // before the selection changes. Both happen before the transaction, which keeps slow work from
  // holding the database's write lock.
  TOVI_TRY(verify_model_file_hashes(version->directory, version->manifest));
  TOVI_TRY(check(version->directory));

  auto tx = begin_immediate(db);
  TOVI_TRY(tx);
  // Takes effect only if both values are still those read above. With B active and A previous the
  // row becomes A active and B previous, so a second rollback leads back to B.
  auto swap = prepare(
      db, "UPDATE tovi_model_selection SET active=?3,previous=?2 WHERE model_id=?1 AND active=?2 AND previous=?3");
  TOVI_TRY(swap);
  swap->bind(1, model_id).bind(2, active).bind(3, previous);
  TOVI_TRY(swap->run());
  if (sqlite3_changes(db.get()) != 1) {
    tx->rollback();
    return UserError("模型版本选择已变化，请刷新后重试");
  }
  // A publish still waiting for recovery would otherwise be committed later and make its version
  // active again, undoing the rollback. It shares the transaction with the swap so that neither
  // happens alone.
  auto jobs =
      prepare(db, "UPDATE tovi_model_jobs SET state='failed',updated_at=?2 WHERE model_id=?1 AND state='publishing'");
  TOVI_TRY(jobs);
  jobs->bind(1, model_id).bind(2, now_ms());
  TOVI_TRY(jobs->run());
  TOVI_TRY(tx->commit());
  return version->directory;
}

}  // namespace tovi
