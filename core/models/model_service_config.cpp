/*
 * Reads the settings row with id 1 in one step, copying its columns by position; a missing row is
 * an error and never falls back to defaults.
 */
#include "core/models/model_service_config.h"

#include "core/runtime/db.h"

namespace tovi {

Result<ModelServiceConfig> load_model_service_config(AppState& state) {
  auto stmt =
      prepare(state.db, "SELECT root,idle_minutes,memory_budget_mib,proxy FROM model_service_config WHERE id=1");
  TOVI_TRY(stmt);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return no_row_error();
  return ModelServiceConfig{stmt->text(0), static_cast<uint64_t>(stmt->int64(1)), static_cast<uint64_t>(stmt->int64(2)),
                            stmt->text(3)};
}

}  // namespace tovi
