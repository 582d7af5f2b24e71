// Installing a model version so that a crash at any point leaves a state
// the next run can finish: the install job (its row in tovi_model_jobs and
// its staging folder), the commit that moves the proven folder into
// `versions` and registers it as active in one transaction, the publish
// that proves the files and lets the owning feature try its runtime on
// them first, the rollback to the previous version, and the recovery that
// settles what a dead process left.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/model_manifest.h"
#include "core/models/model_store.h"
#include "shared/error.h"

namespace tovi {

// An open install job, holding the model's lock for its whole life. The
// caller places the model files into `staging` and hands the guard to
// publish_model_version. Releasing it (on every way out) turns a job row
// still in 'staging' or 'verifying' into 'interrupted' and closes the lock.
struct InstallJobGuard {
  std::string model_id;
  ModelInstallJob job;
  std::filesystem::path staging;  // canonical
  ModelStore store;
  ModelLock lock;

  InstallJobGuard(std::string model, ModelInstallJob install_job, std::filesystem::path staging_folder,
                  ModelStore opened_store, ModelLock held_lock);
  InstallJobGuard(InstallJobGuard&&) = default;
  InstallJobGuard& operator=(InstallJobGuard&&) = delete;
  InstallJobGuard(const InstallJobGuard&) = delete;
  InstallJobGuard& operator=(const InstallJobGuard&) = delete;
  ~InstallJobGuard() { release(); }

  void release();
};

// The owning feature's proof that its runtime loads and runs the model in
// the given folder (the staging folder when publishing, the previous
// version's folder when rolling back).
using ModelRuntimeCheck = std::function<Status(const std::filesystem::path& folder)>;

// Begins (or resumes) the model's install job: finishes a pending removal,
// claims the store, settles a job left in 'publishing', and returns the
// guard of a job in 'staging' with its staging folder made. `entries` is
// empty while the file list is still open. An interrupted or failed job of
// the same revision and root with a compatible file list is resumed, its
// files kept; a new staging folder is first checked for free space.
Result<InstallJobGuard> begin_model_install(ModelStore& store, std::string_view model_id, std::string_view revision,
                                            std::vector<ModelFileEntry> entries);

// Sets the state and updated_at of the job row (model id, artifact).
Status set_install_state(Connection& db, std::string_view model_id, std::string_view artifact, std::string_view state);

// 32 lower-case hex digits from the library's random source.
Result<std::string> new_artifact_id(Connection& db);

// Moves the proven folder of a job in 'publishing' into `versions` (or
// proves again one an earlier commit already moved) and, in one
// transaction, registers the version, makes it active with the old active
// as previous, marks the job 'installed' and forgets the model's removal.
// Returns <job root>/<model id>/versions/<artifact>.
Result<std::filesystem::path> commit_model_version(Connection& db, std::string_view model_id,
                                                   const ModelInstallJob& job);

// Commits a job found in 'publishing' when its folder still proves
// (true), else marks it 'failed' and leaves its files (false).
Result<bool> resume_model_publish(Connection& db, std::string_view model_id, const ModelInstallJob& job);

// Finishes pending removals, commits or fails jobs left in 'publishing' and
// marks abandoned 'staging' and 'verifying' jobs 'interrupted'; a model
// whose lock a live process holds is skipped. Returns how many models it
// settled.
Result<int> recover_model_store(ModelStore& store);

// Proves the staged files against `files` (or the job's locked file list),
// runs the runtime check on the staging folder and commits the version as
// active; the same files of the active revision only mark the job
// installed. Returns the folder active afterwards. A failure before the
// commit marks the job 'failed' and leaves the active version as it was.
Result<std::filesystem::path> publish_model_version(InstallJobGuard guard,
                                                    std::optional<std::vector<ModelFileEntry>> files,
                                                    const ModelRuntimeCheck& check);

// Makes the previous version active again (and the active one previous)
// once its files prove and the runtime check passes on them. Returns the
// folder active afterwards.
Result<std::filesystem::path> rollback_model_version(ModelStore& store, std::string_view model_id,
                                                     const ModelRuntimeCheck& check);

}  // namespace tovi
