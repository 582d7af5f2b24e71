/*
 * Carries progress, cancellation and outcome of a long operation between processes through the
 * model's row in the database. The conditions of each statement do the guarding: cancellation
 * touches unsettled requests, progress touches a running one, and a state change needs the
 * matching token, so a late call finds no row and changes nothing.
 */
#include "core/models/model_requests.h"

namespace tovi {

Result<int64_t> cancel_model_request(AppState& state, std::string_view model_id) {
  auto stmt =
      prepare(state.db, "UPDATE model_service_requests SET cancel=1 WHERE model=?1 AND state IN ('queued','running')");
  TOVI_TRY(stmt);
  stmt->bind(1, model_id);
  TOVI_TRY(stmt->run());
  // Counts the rows of the latest change on this connection, so no other write may come between
  // the UPDATE and this call.
  return static_cast<int64_t>(sqlite3_changes64(state.db.get()));
}

Status set_model_request_state(AppState& state, std::string_view model_id, std::string_view token,
                               std::string_view request_state) {
  auto stmt = prepare(state.db, "UPDATE model_service_requests SET state=?3,source=NULL WHERE model=?1 AND token=?2");
  TOVI_TRY(stmt);
  stmt->bind(1, model_id).bind(2, token).bind(3, request_state);
  return stmt->run();
}

Status set_model_request_progress(AppState& state, std::string_view model_id, int64_t done, int64_t total) {
  auto stmt =
      prepare(state.db, "UPDATE model_service_requests SET done=?2,total=?3 WHERE model=?1 AND state='running'");
  TOVI_TRY(stmt);
  stmt->bind(1, model_id).bind(2, done).bind(3, total);
  return stmt->run();
}

bool model_request_cancelled(AppState& state, std::string_view model_id) {
  auto stmt = prepare(state.db,
                      "SELECT cancel<>0 FROM model_service_requests WHERE model=?1 AND state IN ('queued','running')");
  if (!stmt) return false;
  stmt->bind(1, model_id);
  auto row = stmt->step();
  // The row is tested before its column is read; a failed step, a missing row and a zero flag all
  // answer false.
  return row && *row && stmt->int64(0) != 0;
}

}  // namespace tovi
