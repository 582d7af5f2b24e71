/*
 * Carries toolbox calls through the `state` column of native_jobs. A start request adds a row,
 * `run_next_job` claims it as 'running', hands its payload to the runner and settles it as 'done',
 * 'failed' or 'cancelled'. Cancelling only changes the row; the working thread notices when it
 * calls `job_checkpoint` or `job_cancel_requested`, which find their job through a thread-local.
 * `interrupt_running_jobs` must finish before the first claim, since it cannot tell a leftover
 * 'running' row from a live one.
 */
#include "core/runtime/jobs.h"

#include <chrono>
#include <cstdio>
#include <string_view>
#include <thread>

#include "core/runtime/diagnostics.h"
#include "core/runtime/settings_store.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace {

// Measured on the compact JSON with the method name included: 16 << 20 is 16,777,216 bytes.
constexpr size_t kMaxPayloadBytes = size_t{16} << 20;
// Counts waiting rows only, so a running job takes none of the 32 places.
constexpr int64_t kMaxQueued = 32;
constexpr int64_t kKeepFinishedMs = 604800000;  // 7 days
constexpr auto kIdlePause = std::chrono::milliseconds(300);
// A final store that keeps failing must not leave the job 'running' until
// the next start: after this many tries it is marked failed on its own.
constexpr int kStoreAttempts = 5;

// Whether the method's row allows it to run as a job.
bool is_job_method(std::string_view method) {
  // Checked at start and again in `run_payload`, because a queued row survives a restart and may
  // meet a different method table.
  const MethodRow* row = find_method(method);
  return row && row->job;
}

// The job this thread runs, seen only by job_checkpoint on this thread.
struct CurrentJob {
  // 0 means that this thread runs no job.
  int64_t id = 0;
  // Latched by `job_cancel_requested`; `run_next_job` reads it to choose between 'cancelled' and
  // 'done'.
  bool cancelled = false;
};
thread_local CurrentJob t_current_job;

void report(const UserError& error) { std::fprintf(stderr, "后台工具：%s\n", error.joined().c_str()); }

Result<Json> start_job(AppState& state, const JsonArgs& args) {
  const Json& method = arg_at(args, 0);
  if (!method.is_string() || !is_job_method(method.get<std::string>())) return UserError("此方法不支持后台执行");
  const Json& job_args = arg_at(args, 1);
  if (!job_args.is_array()) return UserError("任务参数无效");
  const std::string payload = to_compact(Json{{"args", job_args}, {"method", method}});
  if (payload.size() > kMaxPayloadBytes) return UserError("任务参数过大");

  // The write lock is taken before counting. Otherwise two clients could both read 31, both
  // insert, and leave 33 rows waiting.
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  auto queued = query_count(state.db, "SELECT count(*) FROM native_jobs WHERE lane='toolbox' AND state='queued'");
  if (!queued) return std::move(queued).error();
  if (*queued >= kMaxQueued) return UserError("处理队列已满，请等待现有任务完成");
  // `state` is left to the column's default, which has to be 'queued' for `claim_job` to find the
  // row.
  auto insert = prepare(
      state.db,
      "INSERT INTO native_jobs(lane,payload_json,max_attempts,created_at,updated_at) VALUES('toolbox',?,1,?,?)");
  if (!insert) return std::move(insert).error();
  const int64_t now = now_ms();
  insert->bind(1, payload).bind(2, now).bind(3, now);
  TOVI_TRY(insert->run());
  // SQLite keeps this value per connection, so inserts through other connections cannot change it.
  const int64_t id = sqlite3_last_insert_rowid(state.db.get());
  TOVI_TRY(tx->commit());
  return Json{{"id", id}};
}

// One UPDATE decides from the state it finds, so no claim can slip in between. A queued job ends
// at once, as `claim_job` no longer matches it; a running one is only asked to stop. A finished
// job matches nothing and its status comes back unchanged, while an unknown id gets its error from
// `job_status`.
Result<Json> cancel_job(AppState& state, int64_t id) {
  auto update =
      prepare(state.db,
              "UPDATE native_jobs SET state=CASE state WHEN 'queued' THEN 'cancelled' ELSE 'cancel_requested' END,"
              "updated_at=? WHERE id=? AND lane='toolbox' AND state IN ('queued','running')");
  if (!update) return std::move(update).error();
  update->bind(1, now_ms()).bind(2, id);
  TOVI_TRY(update->run());
  return job_status(state, id);
}

struct ClaimedJob {
  int64_t id = 0;
  std::string payload;
};

// Selecting and marking happen in one statement, so two claims cannot take the same row. The
// lowest priority number wins, then the lowest id: priority 0 with id 7 goes before priority 1
// with id 3.
Result<std::optional<ClaimedJob>> claim_job(AppState& state) {
  auto claim = prepare(
      state.db,
      "UPDATE native_jobs SET state='running',attempt=attempt+1,updated_at=? WHERE id=(SELECT id FROM native_jobs "
      "WHERE lane='toolbox' AND state='queued' ORDER BY priority,id LIMIT 1) RETURNING id,payload_json");
  if (!claim) return std::move(claim).error();
  claim->bind(1, now_ms());
  auto row = claim->step();
  if (!row) return std::move(row).error();
  if (!*row) return std::optional<ClaimedJob>();
  // Copied out first, because stepping the statement again invalidates its column values.
  ClaimedJob job{claim->int64(0), claim->text(1)};
  TOVI_TRY(claim->run());  // finish the statement so its write is done
  return std::optional<ClaimedJob>(std::move(job));
}

Result<Json> run_payload(AppState& state, const std::string& payload, const JobRunner& runner) {
  auto parsed = parse_json(payload);
  if (!parsed) return std::move(parsed).error();
  const Json& doc = *parsed;
  auto method = doc.is_object() ? doc.find("method") : doc.end();
  if (!doc.is_object() || method == doc.end() || !method->is_string()) return UserError("后台方法缺失");
  if (!is_job_method(method->get<std::string>())) return UserError("未知后台方法");
  auto args = doc.find("args");
  if (args == doc.end() || !args->is_array()) return UserError("后台参数无效");
  // This queue holds no transaction open around the call; a tool that moves files through
  // `run_journaled_operation` would be refused inside one.
  std::optional<Result<Json>> outcome = runner(state, method->get<std::string>(), args_of(*args));
  if (!outcome) return UserError("未知工具方法");
  return std::move(*outcome);
}

// The job's end, the `nativeChange` setting and the pruning commit together or not at all, so a
// failed attempt can be repeated whole.
Status store_job_end(AppState& state, int64_t id, const std::string& final_state, const Json& result,
                     const std::string& error) {
  auto tx = begin_immediate(state.db);
  if (!tx) return std::move(tx).error();
  const int64_t now = now_ms();
  {
    // Replaces the progress object with the result. The state is not checked, so a cancel request
    // that the job never noticed is overwritten here.
    auto update = prepare(state.db, "UPDATE native_jobs SET state=?,checkpoint_json=?,error=?,updated_at=? WHERE id=?");
    if (!update) return std::move(update).error();
    update->bind(1, final_state).bind(2, to_compact(Json{{"result", result}})).bind(3, error).bind(4, now).bind(5, id);
    TOVI_TRY(update->run());
  }
  TOVI_TRY(replace_setting_text(state.db, "nativeChange", std::to_string(now_ms())));
  {
    auto prune =
        prepare(state.db,
                "DELETE FROM native_jobs WHERE lane='toolbox' AND state NOT IN ('queued','running','cancel_requested') "
                "AND updated_at<?");
    if (!prune) return std::move(prune).error();
    // With `now` at 1,000,000,000 the cutoff is 395,200,000. The row just stored carries `now` and
    // therefore stays.
    prune->bind(1, now - kKeepFinishedMs);
    TOVI_TRY(prune->run());
  }
  return tx->commit();
}

// The last resort when the full store keeps failing: one statement that
// ends the job as failed with the store's error.
Status mark_job_failed(AppState& state, int64_t id, const UserError& error) {
  auto update = prepare(
      state.db,
      "UPDATE native_jobs SET state='failed',checkpoint_json='{\"result\":null}',error=?,updated_at=? WHERE id=?");
  if (!update) return std::move(update).error();
  update->bind(1, error.joined()).bind(2, now_ms()).bind(3, id);
  return update->run();
}

void settle_job(AppState& state, int64_t id, const std::string& final_state, const Json& result,
                const std::string& error) {
  Status stored;
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
    stored = store_job_end(state, id, final_state, result, error);
    if (stored) return;
    report(stored.error());
    // Also waits after the fifth failure, giving the single-statement fallback a pause of its own;
    // the pauses add up to 1.5 seconds.
    std::this_thread::sleep_for(kIdlePause);
  }
  // Even a job that succeeded ends as 'failed' here, and its result is lost.
  if (auto st = mark_job_failed(state, id, stored.error()); !st) report(st.error());
  record_diagnostic_event(DiagnosticCode::kToolboxFailed);
}

}  // namespace

Result<Json> job_status(AppState& state, int64_t id) {
  auto read = prepare(state.db, "SELECT state,checkpoint_json,error FROM native_jobs WHERE id=? AND lane='toolbox'");
  if (!read) return std::move(read).error();
  read->bind(1, id);
  auto row = read->step();
  if (!row) return std::move(row).error();
  if (!*row) return UserError("任务不存在");
  auto checkpoint = parse_json(read->text(1));
  if (!checkpoint) return std::move(checkpoint).error();
  // Only this queue writes checkpoints, always as objects; anything else
  // is shown as an empty one rather than failing the poll.
  Json status = checkpoint->is_object() ? std::move(checkpoint).value() : Json::object();
  // Set after the checkpoint is loaded, so these three win over equal keys in it. A poll sees
  // `completed` and `total` during the run, and `result` once the end is stored.
  status["id"] = id;
  status["state"] = read->text(0);
  status["error"] = read->text(2);
  return status;
}

Result<bool> job_checkpoint(AppState& state, uint64_t completed, uint64_t total) {
  if (t_current_job.id == 0) return false;
  {
    // Leaves `state` alone, so a pending 'cancel_requested' survives the progress write and is
    // read just below.
    auto update = prepare(state.db, "UPDATE native_jobs SET checkpoint_json=?,updated_at=? WHERE id=?");
    if (!update) return std::move(update).error();
    update->bind(1, to_compact(Json{{"completed", completed}, {"total", total}})).bind(2, now_ms());
    update->bind(3, t_current_job.id);
    TOVI_TRY(update->run());
  }
  return job_cancel_requested(state);
}

Result<bool> job_cancel_requested(AppState& state) {
  if (t_current_job.id == 0) return false;
  // Once seen, the request holds for the rest of the job without another query.
  if (t_current_job.cancelled) return true;
  auto read = prepare(state.db, "SELECT state='cancel_requested' FROM native_jobs WHERE id=?");
  if (!read) return std::move(read).error();
  read->bind(1, t_current_job.id);
  auto row = read->step();
  if (!row) return std::move(row).error();
  const bool cancel = *row && read->int64(0) != 0;
  if (cancel) t_current_job.cancelled = true;
  return cancel;
}

// Queued rows are left as they are and will still be claimed after the restart.
Status interrupt_running_jobs(AppState& state) {
  auto update = prepare(
      state.db,
      "UPDATE native_jobs SET state='interrupted',error='应用退出，任务已中断，请检查已生成的结果',updated_at=? "
      "WHERE lane='toolbox' AND state IN ('running','cancel_requested')");
  if (!update) return std::move(update).error();
  update->bind(1, now_ms());
  return update->run();
}

Result<bool> run_next_job(AppState& state, const JobRunner& runner) {
  auto claimed = claim_job(state);
  if (!claimed) return std::move(claimed).error();
  if (!*claimed) return false;
  const ClaimedJob job = std::move(**claimed);

  // Must come before the first checkpoint, which does nothing while the id is 0.
  t_current_job = {job.id, false};
  auto first = job_checkpoint(state, 0, 0);
  Result<Json> outcome = !first   ? Result<Json>(std::move(first).error())
                         : *first ? Result<Json>(Json(nullptr))  // cancelled between claim and start
                                  : run_payload(state, job.payload, runner);
  // Taken before the reset below. It is true only if the job's own polling saw the request; a
  // cancel that arrives after the last poll leaves the job 'done'.
  const bool cancelled = t_current_job.cancelled;
  t_current_job = {};

  // An error outranks cancellation: a tool that notices the request and returns an error ends as
  // 'failed', not 'cancelled'.
  if (!outcome.ok()) {
    settle_job(state, job.id, "failed", nullptr, outcome.error().joined());
    record_diagnostic_event(DiagnosticCode::kToolboxFailed);
  } else {
    settle_job(state, job.id, cancelled ? "cancelled" : "done", outcome.value(), "");
  }
  // True for failed and cancelled jobs too: it says that a job was taken, not that it succeeded.
  return true;
}

namespace {

enum class JobMethod { kStart, kStatus, kCancel };

Result<Json> job_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  switch (static_cast<JobMethod>(row.variant)) {
    case JobMethod::kStart:
      return json_result(start_job(state, args));
    case JobMethod::kStatus:
      return json_result(job_status(state, int_or_zero(arg_at(args, 0))));
    case JobMethod::kCancel:
      return json_result(cancel_job(state, int_or_zero(arg_at(args, 0))));
  }
  // Reached only when a row's `variant` matches no `JobMethod` value.
  return unknown_method_error(row.name);
}

constexpr MethodRow kRows[] = {
    {.name = "nativeJobStart", .run = job_method, .variant = static_cast<int>(JobMethod::kStart)},
    {.name = "nativeJobStatus", .run = job_method, .read_only = true, .variant = static_cast<int>(JobMethod::kStatus)},
    {.name = "nativeJobCancel", .run = job_method, .variant = static_cast<int>(JobMethod::kCancel)},
};

}  // namespace

MethodRows job_methods() { return kRows; }

}  // namespace tovi
