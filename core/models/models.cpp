#include "core/models/models.h"

#include "core/models/model_install.h"
#include "core/models/model_store.h"
#include "core/runtime/open_checks.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {


Result<Json> run_model_service_worker(AppState&, const JsonArgs&) { return UserError("未知后台方法"); }


// Settles what a dead process left in the store: pending removals, jobs
// left publishing, jobs abandoned while staging or verifying.
Status recover_model_requests(AppState& state) {
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  auto settled = recover_model_store(*store);
  TOVI_TRY(settled);
  return {};
}

namespace {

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
    TOVI_TRY(exec_batch(db,
        "UPDATE tovi_speech_job SET token='',kind='',pid=0,cancel=0,message='',started=0 WHERE id=1;"));
  }
  auto settings = table_exists(db, "settings");
  if (!settings) return std::move(settings).error();
  if (*settings) {
    TOVI_TRY(exec_batch(db,
        "DELETE FROM settings WHERE key IN ('ai','speechAuto','native_ai_state','native_ai_spawn');"));
  }
  return {};
}

}  // namespace

Status reset_model_state(Connection& db) {
  TOVI_TRY(exec_batch(db, "BEGIN DEFERRED"));
  if (auto st = reset_in_transaction(db); !st) {
    (void)exec_batch(db, "ROLLBACK");
    return st;
  }
  if (auto st = exec_batch(db, "COMMIT"); !st) {
    (void)exec_batch(db, "ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace tovi
