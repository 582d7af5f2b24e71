/*
 * Carries one model request from its queued row to a settled one, cleans up after workers that
 * died, and wipes model state from a library copy. The worker and the recovery pass share two
 * things: the request row, and a per-model lock file whose holder counts as the live worker. The
 * worker must take the lock before it claims the row, because recovery reads a free lock on a
 * running row as a dead worker. The claimed action then goes to the adapter, which picks the
 * owning module by model id, and the result decides the row's final state.
 */
#include "core/models/models.h"

#include "core/models/model_install.h"
#include "core/models/model_requests.h"
#include "core/models/model_service.h"
#include "core/models/model_store.h"
#include "core/runtime/open_checks.h"
#include "core/runtime/settings_store.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

#include <algorithm>
#include <filesystem>
#include <utility>
#include <vector>

namespace tovi {

namespace {

// A freshly queued request has a free lock until its worker starts, so recovery leaves it alone
// for this long instead of taking it for abandoned.
constexpr int64_t kQueuedGraceMs = 30000;

// The id goes into the file name as it is. Callers open the lock through open_model_task_lock
// first, which refuses ids that is_store_model does not know.
std::filesystem::path task_lock_path(AppState& state, std::string_view model_id) {
  return state.data_dir / (".tovi-model-task-" + std::string(model_id) + ".lock");
}

Result<Json> missing_interface() { return UserError("模型适配器接口缺失"); }

// The claimed request: its action and chosen path.
struct ClaimedRequest {
  std::string action;
  std::optional<std::string> source;
};

// The state='queued' condition makes the claim single-use: a second worker with the same token
// updates no row and gets an empty result, as does one whose request was already settled.
Result<std::optional<ClaimedRequest>> claim_request(AppState& state, const std::string& model,
                                                    const std::string& token) {
  auto claim =
      prepare(state.db,
              "UPDATE model_service_requests SET state='running' WHERE model=?1 AND token=?2 AND state='queued'"
              " RETURNING action,source");
  TOVI_TRY(claim);
  claim->bind(1, model).bind(2, token);
  auto row = claim->step();
  TOVI_TRY(row);
  if (!*row) return std::optional<ClaimedRequest>();
  ClaimedRequest claimed{claim->text(0), std::nullopt};
  // A NULL source stays empty rather than becoming an empty path, so the adapter can tell that no
  // path was chosen.
  if (!claim->is_null(1)) claimed.source = claim->text(1);
  // Finishing the statement commits the claim before the action starts.
  auto rest = claim->step();
  TOVI_TRY(rest);
  return std::optional<ClaimedRequest>(std::move(claimed));
}

// The worker's body once it holds the lock.
Result<Json> run_locked(AppState& state, const std::string& model, const std::string& token) {
  auto claimed = claim_request(state, model, token);
  TOVI_TRY(claimed);
  if (!*claimed) return UserError("模型任务已过期");
  // A request cancelled while it waited is settled here without starting its action, and the
  // worker returns null, not an error.
  if (model_request_cancelled(state, model)) {
    TOVI_TRY(set_model_request_state(state, model, token, "cancelled"));
    return Json(nullptr);
  }
  Result<Json> outcome = run_model_adapter(state, model, (*claimed)->action, (*claimed)->source);
  std::string settled = "complete";
  if (!outcome.ok()) {
    // The cancel flag is read only after a failure: an action that finished despite a late cancel
    // stays complete, and a cancelled one records no diagnostic event.
    settled = model_request_cancelled(state, model) ? "cancelled" : "failed";
    if (settled == "failed") record_diagnostic_event(DiagnosticCode::kModelOperationFailed);
  }
  // The row is settled before the action's own error is returned; otherwise a failed request would
  // stay running until the next recovery.
  TOVI_TRY(set_model_request_state(state, model, token, settled));
  if (!outcome.ok()) return std::move(outcome).error();
  return std::move(outcome.value());
}

}  // namespace

Result<LockFile> open_model_task_lock(AppState& state, std::string_view model_id) {
  if (!is_store_model(model_id)) return UserError("未知模型任务");
  return open_lock_file(task_lock_path(state, model_id), LockOpen::kCreateIfMissing);
}

Result<Json> run_model_service_worker(AppState& state, const JsonArgs& args) {
  const Json& model_arg = arg_at(args, 0);
  const Json& token_arg = arg_at(args, 1);
  if (!model_arg.is_string()) return UserError("缺少模型");
  if (!token_arg.is_string()) return UserError("缺少任务凭据");
  const std::string model = model_arg.get<std::string>();
  const std::string token = token_arg.get<std::string>();
  auto lock = open_model_task_lock(state, model);
  TOVI_TRY(lock);
  auto taken = try_lock_exclusive(*lock, task_lock_path(state, model));
  if (!taken) return UserError::wrap("已有模型任务运行中", taken.error());
  if (!*taken) return UserError("已有模型任务运行中");
  // The lock is released when `lock` closes, on every path from here.
  return run_locked(state, model, token);
}

Result<Json> run_model_adapter(AppState& state, const std::string& model_id, const std::string& action,
                               const std::optional<std::string>& source) {
  const ModelNeighbours& next = model_neighbours();
  const bool image_model = model_id == "cutout" || model_id == "erase";
  // The import branches below dereference source without a check of their own and rely on this
  // one.
  if ((image_model || model_id == "chinese-clip") && action == "import" && !source)
    return UserError("缺少选中的模型路径");
  if (model_id == "chinese-clip") {
    if (action == "install") return clip_adapter_install(state);
    if (action == "import") return clip_adapter_import(state, *source);
    if (action == "remove") return clip_adapter_remove(state);
    if (action == "rollback") return clip_adapter_rollback(state);
  } else if (image_model) {
    if (action == "install")
      return call_module_method(state, "toolboxModelInstall", {model_id, Json{{"download", true}}});
    if (action == "import")
      return call_module_method(state, "toolboxModelInstall", {model_id, Json{{"source", *source}}});
    // The neighbour functions are optional hooks; one that is not set gives an error instead of a
    // call through an empty function.
    if (action == "rollback")
      return next.rollback_vision_model ? next.rollback_vision_model(state, model_id) : missing_interface();
    if (action == "remove")
      return next.remove_vision_model ? next.remove_vision_model(state, model_id) : missing_interface();
  } else if (model_id == "qwen-asr" && action == "rollback") {
    return next.rollback_speech_model ? next.rollback_speech_model(state) : missing_interface();
  }
  return UserError("模型任务类型不受支持");
}

Status recover_model_requests(AppState& state) {
  // With now at 100000 the cutoff is 70000: a request queued at 69999 is stale, one queued at
  // 70000 is not.
  const int64_t cutoff = std::max<int64_t>(now_ms(), 0) - kQueuedGraceMs;
  std::vector<std::pair<std::string, std::string>> stale;
  {
    // AND binds tighter than OR, so the age limit applies to queued rows only; running rows are
    // picked at any age. The rows are collected first so that the query is finished before the
    // loop updates the same table.
    auto query = prepare(
        state.db,
        "SELECT model,token FROM model_service_requests WHERE state='running' OR state='queued' AND started_at<?1");
    TOVI_TRY(query);
    query->bind(1, cutoff);
    for (;;) {
      auto row = query->step();
      TOVI_TRY(row);
      if (!*row) break;
      stale.emplace_back(query->text(0), query->text(1));
    }
  }
  for (const auto& [model, token] : stale) {
    // A row no worker can ever run would otherwise fail every pass.
    if (!is_store_model(model)) {
      TOVI_TRY(set_model_request_state(state, model, token, "failed"));
      continue;
    }
    auto lock = open_model_task_lock(state, model);
    TOVI_TRY(lock);
    auto taken = try_lock_exclusive(*lock, task_lock_path(state, model));
    TOVI_TRY(taken);
    if (!*taken) continue;  // a live worker holds it
    // The lock is still held here, so no worker can claim the row while it is settled. A worker
    // that starts later finds no queued row for its token and stops.
    TOVI_TRY(set_model_request_state(state, model, token,
                                     model_request_cancelled(state, model) ? "cancelled" : "interrupted"));
  }
  // Settles what a dead process left in the store: pending removals, jobs
  // left publishing, jobs abandoned while staging or verifying.
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  auto settled = recover_model_store(*store);
  TOVI_TRY(settled);
  return {};
}

namespace {

// Expects an open transaction. Each group of tables is touched only if its first table exists, so
// a library without them passes through unchanged.
Status reset_in_transaction(Connection& db) {
  auto models = table_exists(db, "model_service_config");
  if (!models) return std::move(models).error();
  if (*models) {
    TOVI_TRY(exec_batch(db,
                        "UPDATE model_service_config SET root='' WHERE id=1;"
                        "DELETE FROM model_service_requests;"
                        "DELETE FROM tovi_model_selection;"
                        "DELETE FROM tovi_model_jobs;"
                        "DELETE FROM tovi_model_versions;"
                        "DELETE FROM tovi_model_removals;"));
    // The store's owner token is a hash over this nonce, so a fresh one stops the copy from
    // matching the owner marker of the library it came from. The 16 bytes are stored as 32 hex
    // digits.
    unsigned char nonce[16];
    TOVI_TRY(random_bytes(nonce, sizeof nonce));
    auto update = prepare(db, "UPDATE tovi_model_store_identity SET nonce=? WHERE id=1");
    if (!update) return std::move(update).error();
    update->bind(1, hex_lower(std::string_view(reinterpret_cast<const char*>(nonce), sizeof nonce)));
    TOVI_TRY(update->run());
  }
  auto speech = table_exists(db, "tovi_speech_job");
  if (!speech) return std::move(speech).error();
  if (*speech) {
    TOVI_TRY(
        exec_batch(db, "UPDATE tovi_speech_job SET token='',kind='',pid=0,cancel=0,message='',started=0 WHERE id=1;"));
  }
  auto settings = table_exists(db, "settings");
  if (!settings) return std::move(settings).error();
  if (*settings) {
    for (const char* key : {"ai", "speechAuto", "native_ai_state", "native_ai_spawn"})
      TOVI_TRY(delete_setting(db, key));
  }
  return {};
}

}  // namespace

Status reset_model_state(Connection& db) {
  // A failed BEGIN returns at once without a rollback, which would otherwise undo a transaction
  // the caller already had open.
  TOVI_TRY(exec_batch(db, "BEGIN DEFERRED"));
  if (auto st = reset_in_transaction(db); !st) {
    (void)exec_batch(db, "ROLLBACK");
    return st;
  }
  // A failed COMMIT can leave the transaction open in SQLite, so it is rolled back to leave the
  // connection usable.
  if (auto st = exec_batch(db, "COMMIT"); !st) {
    (void)exec_batch(db, "ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace tovi
