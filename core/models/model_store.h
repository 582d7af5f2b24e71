// The model store: where a library keeps its downloaded and imported model
// files (one store root per library), which names its folders may carry,
// the owner marker that binds a store folder to exactly one library, the
// per-model lock files, and the rows of library.db that record install
// jobs, versions, the active selection and removals. Installs, removals,
// publishing and the features that own models (speech, visual search, the
// toolbox) work through an open ModelStore from here.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "core/runtime/lock_file.h"
#include "shared/error.h"

namespace tovi {

// An open store: the root as given (absolute, not canonicalised), the
// folder of the per-model lock files, and the calling thread's connection,
// borrowed. Used only on the thread that opened it.
struct ModelStore {
  std::filesystem::path root;
  std::filesystem::path lock_dir;
  Connection* db = nullptr;
};

// The store root of the library: <data>/models/managed, or, with a
// configured root R, R/ToviDesign-models/<K> (K: the first 24 hex digits of
// the SHA-256 of the library folder's canonical path text). Never fails: an
// unreadable settings row means the default place.
std::filesystem::path model_store_root(AppState& state);
// <data>/models/managed, the default store root.
std::filesystem::path default_model_store_root(const std::filesystem::path& data_dir);

// "模型存储必须使用绝对目录" for a relative root. Creates nothing.
Result<ModelStore> open_model_store(Connection& db, const std::filesystem::path& root);

// 1 to 128 bytes of A-Z a-z 0-9 . _ -, not starting or ending with ".",
// and a stem (before the first ".") that is no device name (CON, PRN, AUX,
// NUL, COM0-9, LPT0-9, any case), so that a store copied to another
// system still opens.
bool is_valid_store_name(std::string_view name);
// A valid store name without upper-case letters.
bool is_valid_model_id(std::string_view id);
// Exactly 32 characters 0-9 a-f.
bool is_valid_artifact(std::string_view artifact);
// "模型标识无效" / "模型版本无效" unless valid.
Status check_model_id(std::string_view id);
Status check_model_revision(std::string_view revision);

// The held lock of one model; dropping it releases the lock.
using ModelLock = LockFile;
// Takes <lock_dir>/<model id>.lock without waiting: the lock, none when any
// descriptor (of this or another process) holds it, or the error.
Result<std::optional<ModelLock>> lock_model(const std::filesystem::path& lock_dir, std::string_view model_id);
// lock_model for the steps that change a model's files (installs, removals,
// rollbacks): a held lock is "此模型的安装或恢复正在运行".
Result<ModelLock> require_model_lock(const std::filesystem::path& lock_dir, std::string_view model_id);

// The file of the connection's main database; none for a temporary or
// in-memory database or a name that is not UTF-8.
std::optional<std::filesystem::path> library_db_path(Connection& db);
// The hex SHA-256 of the store nonce, a NUL and the canonical path text of
// library.db (empty without a database file).
Result<std::string> store_owner_token(Connection& db);
// Whether the root is this library's managed root or its hashed folder
// under a configured root; true without a database file.
Result<bool> store_belongs_to_library(Connection& db, const std::filesystem::path& root);
// True only when the root holds this library's 64-byte owner marker.
Result<bool> check_store_owner(Connection& db, const std::filesystem::path& root);
// Creates the root and binds it to this library (writing the owner marker
// when none exists); fails when the folder belongs to another library.
// Returns the canonical root. Run before every install.
Result<std::filesystem::path> claim_model_store(Connection& db, const std::filesystem::path& root);

// The values of a tovi_model_jobs row.
struct ModelInstallJob {
  std::string artifact;
  std::string revision;
  std::filesystem::path root;
  std::string manifest;
  std::string state;
  int64_t updated_at = 0;
};

struct ModelVersion {
  std::string revision;
  std::filesystem::path directory;
  std::string manifest;
};

struct ModelSelection {
  std::string active;
  std::optional<std::string> previous;
};

// The two folders a job's files live in below <root>/<model id>.
enum class ModelDirKind { kStaging, kVersions };

// <job root>/<model id>/<staging|versions>/<artifact>, from the stored
// text, not canonicalised; "模型安装记录位置无效" for a relative root or a
// malformed artifact.
Result<std::filesystem::path> install_job_dir(const ModelInstallJob& job, std::string_view model_id, ModelDirKind kind);
// Whether anything (a link included, not followed) is at the path; an
// error other than a missing name is returned.
Result<bool> model_path_exists(const std::filesystem::path& path);
// The canonical path of an existing plain directory (a link is refused).
Result<std::filesystem::path> check_model_dir(const std::filesystem::path& folder);
// The canonical job folder of that kind, when it is a plain directory that
// resolves to exactly the canonical job root followed by its own names.
Result<std::filesystem::path> check_version_dir_location(const ModelInstallJob& job, std::string_view model_id,
                                                         ModelDirKind kind);

// Row loaders: none where the model has no row.
Result<std::optional<ModelInstallJob>> load_install_job(Connection& db, std::string_view model_id);
// "模型版本登记缺失" (with the cause) for any failure, a missing row included.
Result<ModelVersion> load_model_version(Connection& db, std::string_view model_id, std::string_view artifact);
Result<std::optional<ModelSelection>> load_model_selection(Connection& db, std::string_view model_id);
// The pending flag of the model's removal row; false without a row.
Result<bool> model_removal_pending(Connection& db, std::string_view model_id);
// Whether the user removed the model and has not installed it since (a
// removal row, pending or finished).
Result<bool> model_removal_recorded(ModelStore& store, std::string_view model_id);
// The texts of the first column of every row of a query, whose one
// parameter, if it has one, is the model id.
Result<std::vector<std::string>> model_row_texts(Connection& db, std::string_view sql, std::string_view model_id = {});

// Reports a step of an install, a commit or a file deletion to the hook
// of set_model_store_step_hook_for_testing; without a hook it succeeds.
// A failure the hook returns stops the operation at that step, as a real
// fault there would.
Status note_model_store_step(std::string_view step);

// Test-only seam: called with each step the store reaches ("verifying",
// "publishing" and "moved" of a publish; "delete <path>" before each model
// file is deleted), so that crash tests can stop the process there and
// fault tests can stand in for a file another program holds open. Nothing
// in the product sets it, and no environment variable reaches it; an empty
// function removes it.
void set_model_store_step_hook_for_testing(std::function<Status(std::string_view step)> hook);

}  // namespace tovi
