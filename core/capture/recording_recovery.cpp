/*
 * Works through recordings still pending under a fixed id bound, oldest first, by handing them one
 * at a time to finalize_recording. It then counts what is left under the same bound and sums the
 * state up in one code. All progress lives in the recording_sessions rows, so a caller fixes the
 * bound once and can repeat the batch with it.
 */
#include "core/capture/recording_recovery.h"

#include <chrono>
#include <vector>

#include "core/capture/recording_import.h"
#include "core/runtime/db.h"
#include "shared/test_hooks.h"

namespace tovi {
namespace {

constexpr int64_t kBatchSessions = 4;
constexpr auto kBatchTime = std::chrono::seconds(10);

Result<int64_t> count_up_to(AppState& state, const char* sql, int64_t bound) {
  auto stmt = prepare(state.db, sql);
  TOVI_TRY(stmt);
  stmt->bind(1, bound);
  auto row = stmt->step();
  TOVI_TRY(row);
  return *row ? stmt->int64(0) : int64_t{0};
}

// The oldest pending sessions up to the bound, at most one batch of them.
Result<std::vector<int64_t>> oldest_pending(AppState& state, int64_t bound) {
  auto stmt = prepare(
      state.db,
      "SELECT id FROM recording_sessions WHERE id<=? AND state IN ('reserved','importing') ORDER BY id LIMIT ?");
  TOVI_TRY(stmt);
  stmt->bind(1, bound).bind(2, kBatchSessions);
  // The ids are read out in full first, so no SELECT on this table is still open while
  // finalize_recording changes its rows.
  std::vector<int64_t> ids;
  for (;;) {
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) break;
    ids.push_back(stmt->int64(0));
  }
  return ids;
}

}  // namespace

Result<int64_t> pending_recording_bound(AppState& state) {
  return query_count(state.db,
                     "SELECT coalesce(max(id),0) FROM recording_sessions WHERE state IN ('reserved','importing')");
}

Result<int64_t> pending_recording_count(AppState& state, int64_t bound) {
  return count_up_to(state, "SELECT count(*) FROM recording_sessions WHERE id<=? AND state IN ('reserved','importing')",
                     bound);
}

Result<Json> recover_recordings(AppState& state, int64_t bound) {
  if (bound < 0) return UserError("采集恢复批次界限无效");
  auto ids = oldest_pending(state, bound);
  TOVI_TRY(ids);

  int64_t recovered = 0;
  int64_t failed = 0;
  const auto started = std::chrono::steady_clock::now();
  const auto budget = limit_raised_by("TOVI_TEST_RECORDING_BATCH_MS", kBatchTime);
  for (int64_t id : *ids) {
    // The time is checked between sessions, so an import under way is never cut short and may
    // overrun the budget.
    if (std::chrono::steady_clock::now() - started >= budget) break;
    if (finalize_recording(state, id, std::nullopt)) {
      ++recovered;
    } else {
      ++failed;
    }
  }
  auto pending = pending_recording_count(state, bound);
  TOVI_TRY(pending);
  auto failed_total =
      count_up_to(state, "SELECT count(*) FROM recording_sessions WHERE id<=? AND state='failed'", bound);
  TOVI_TRY(failed_total);
  // A failed row outranks pending ones: with failedTotal 1 and pending 3 the code is
  // recording_recovery_incomplete. failedTotal counts the failed rows up to the bound, including
  // those from earlier batches and from reservations whose folder could not be made, while
  // "failed" counts this batch.
  const char* code = *failed_total >= 1 ? "recording_recovery_incomplete"
                     : *pending > 0     ? "recording_recovery_pending"
                                        : "recording_recovery_complete";
  return Json{{"code", code},
              {"failed", failed},
              {"failedTotal", *failed_total},
              {"pending", *pending},
              {"recovered", recovered}};
}

}  // namespace tovi
