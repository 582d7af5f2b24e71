// Taking a model out of the store in two phases that survive a crash and a
// file another program holds open: the model is deactivated in one
// transaction with its removal recorded as pending, then its files are
// deleted and its version rows dropped, a step retried (by the next
// removal, install or recovery) until it succeeds. Also the read-only
// views of a model: its active and previous versions with a quick file
// check, its current job, and the active folder to run it from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/models/model_store.h"
#include "shared/error.h"

namespace tovi {

// One selectable version as the status shows it: its revision, its folder
// and whether its files passed the quick check.
struct ModelVersionStatus {
  std::string revision;
  std::filesystem::path folder;
  bool intact = false;
};

struct ModelJobStatus {
  std::string revision;
  std::string state;
  int64_t updated_at = 0;
};

// The status of one model: none of the three parts when it has no
// selection and no job.
struct ActiveModelVersion {
  std::optional<ModelVersionStatus> active;
  std::optional<ModelVersionStatus> previous;
  std::optional<ModelJobStatus> job;
};

// Deactivates the model (its selection gone, its removal pending, its job
// 'removed'), then deletes its files. When the files cannot all be
// deleted the model stays inactive with the removal pending:
// "模型已停用，部分文件仍待清理；关闭占用程序后可重试".
Status remove_model(ModelStore& store, std::string_view model_id);

// Deletes the files of every registered version and of the current job
// and drops the version rows, then marks the removal finished. Only for
// holders of the model's lock. A store that is not this library's keeps
// its files; only the rows go.
Status finish_model_removal(Connection& db, std::string_view model_id);

// Damaged files only clear a version's `intact` flag.
Result<ActiveModelVersion> active_model_version(ModelStore& store, std::string_view model_id);

// The active version's folder after a quick check; none without an active
// version; "已启用的模型文件不可用，请修复或回滚" when its files are damaged.
Result<std::optional<std::filesystem::path>> verify_active_model(ModelStore& store, std::string_view model_id);

}  // namespace tovi
