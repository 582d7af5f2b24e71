/*
 * Runs one speech job at a time in a separate worker process, coordinated by a database row and a
 * lock file. The starter claims the row while its kind is empty and launches a worker with the new
 * token. The worker matches token and kind against the row, takes the lock, runs the body it was
 * given and empties the kind again. Message, cancel flag and process id travel through the row,
 * and a long argument through a file named after the token. Updates to a claimed row name its
 * token, so a late writer cannot touch a job that has since replaced its own.
 */
#include "core/speech/speech_jobs.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/runtime/diagnostics.h"
#include "core/runtime/settings_store.h"
#include "core/speech/speech_model.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// Two hexadecimal digits for each of the 12 random bytes drawn in new_job_token: 12 × 2 = 24.
constexpr size_t kTokenLength = 24;
// A claimed row younger than this may belong to a worker that has not
// taken the lock yet.
constexpr int64_t kStaleAfterMs = 9999;
// Linux refuses a single argument over 128 KiB; a longer job argument
// travels in a file instead.
constexpr size_t kInlineArgumentBytes = 64 * 1024;
// Request lines are at most 64 MiB, so no job argument is longer.
constexpr size_t kArgumentFileCap = size_t{64} << 20;

// Stands in the worker's command line for an argument kept in its file.
const Json& argument_in_file() {
  // Compared by value in the worker, so no job may use an object of this shape as its own
  // argument.
  static const Json marker = Json{{"inFile", true}};
  return marker;
}

fs::path argument_file(const fs::path& data_dir, std::string_view token) {
  return data_dir / "speech" / (std::string(token) + ".json");
}

// `sql` must take the value as ?1 and the token as ?2. When the token no longer matches, no row
// changes and the call still succeeds.
Status run_update(AppState& state, std::string_view sql, std::string_view first, std::string_view token) {
  auto stmt = prepare(state.db, sql);
  TOVI_TRY(stmt);
  stmt->bind(1, first).bind(2, token);
  return stmt->run();
}

// Reads the argument the starting process left in the token's file, and
// deletes the file.
Result<Json> take_argument_file(AppState& state, std::string_view token) {
  const fs::path path = argument_file(state.data_dir, token);
  // O_NOFOLLOW refuses a link standing in the file's place.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return os_error(errno, "无法读取语音任务参数");
  std::string text;
  // The result is kept until the file is closed and deleted, so the file goes whether or not the
  // read worked.
  const int err = read_all_capped(fd, kArgumentFileCap, text);
  ::close(fd);
  std::error_code ec;
  fs::remove(path, ec);
  if (err != 0) return os_error(err, "无法读取语音任务参数");
  // Text over the cap is refused, not parsed in a shortened form.
  if (text.size() > kArgumentFileCap) return UserError("语音任务参数过大");
  return parse_json(text);
}

// The compact worker argument [token, kind, argument]; a long argument is
// written to the token's file first.
Result<std::string> worker_argument(AppState& state, const std::string& token, std::string_view kind,
                                    const Json& argument) {
  // The whole array is measured, not just the argument: 65536 bytes still travel on the command
  // line, 65537 go through the file.
  std::string text = to_compact(Json::array({token, kind, argument}));
  if (text.size() <= kInlineArgumentBytes) return text;
  const fs::path path = argument_file(state.data_dir, token);
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return os_error(ec.value(), "无法创建文件夹：" + path.parent_path().string());
  // Written before the worker is started, so the worker finds a complete file.
  TOVI_TRY(write_file_atomic(path, to_compact(argument)));
  return to_compact(Json::array({token, kind, argument_in_file()}));
}

// Starts `tovi-core --worker speechWork <argument>` on its own, its streams
// on the null device, reaped by a waiter thread; answers its process id.
Result<pid_t> start_speech_worker(AppState& state, const std::string& argument) {
  Command command;
  // On Linux this link names the running program, so the worker is the same binary as its starter.
  // The two variables give it the same data and resource folders.
  command.program = "/proc/self/exe";
  command.args = {"--worker", "speechWork", argument};
  command.env = {{"TOVI_DATA_DIR", state.data_dir.string()}, {"TOVI_RESOURCES", state.resources_dir.string()}};
  return start_detached(command);
}

// After a successful index job: the next one when automatic transcription
// is on and assets are still waiting for this model.
Status chain_index_job(AppState& state) {
  auto automatic = speech_setting_value(state, "speechAuto", false);
  TOVI_TRY(automatic);
  // Only a stored JSON true counts; 1 or "true" leaves automatic transcription off.
  if (*automatic != Json(true)) return {};
  auto model = resolve_speech_model(state);
  TOVI_TRY(model);
  if (!*model) return {};
  // The count leaves out assets whose failure belongs to their present state. Otherwise one file
  // that keeps failing would start job after job without end.
  auto pending = count_pending_speech_assets(state, (*model)->revision);
  TOVI_TRY(pending);
  if (*pending == 0) return {};
  // Quiet, because another process may claim the row first; that gives null here, not an error.
  auto started = start_speech_job(state, "index", nullptr, true);
  TOVI_TRY(started);
  return {};
}

}  // namespace

fs::path speech_job_lock_path(const fs::path& data_dir) { return data_dir / "speech-job.lock"; }

Result<LockFile> open_speech_job_lock(const fs::path& data_dir) {
  return open_lock_file(speech_job_lock_path(data_dir), LockOpen::kCreateIfMissing);
}

Result<std::string> new_job_token(AppState& state) {
  auto stmt = prepare(state.db, "SELECT lower(hex(randomblob(12)))");
  TOVI_TRY(stmt);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return no_row_error();
  return stmt->text(0);
}

// Reads the row in a scope of its own, so the statement is closed before the lock and the update.
// Clearing needs two signs together: a row old enough and a lock nobody holds.
Result<std::string> check_speech_job(AppState& state, bool reap) {
  std::string kind, token;
  int64_t started = 0;
  {
    auto stmt = prepare(state.db, "SELECT kind,token,started FROM tovi_speech_job WHERE id=1");
    TOVI_TRY(stmt);
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) return no_row_error();
    kind = stmt->text(0);
    token = stmt->text(1);
    started = stmt->int64(2);
  }
  // An age of 9999 ms still counts as running; from 10000 ms on the lock is tried.
  if (!reap || kind.empty() || now_ms() - started <= kStaleAfterMs) return kind;
  auto lock = open_speech_job_lock(state.data_dir);
  TOVI_TRY(lock);
  auto taken = try_lock_exclusive(*lock, speech_job_lock_path(state.data_dir));
  // A lock we cannot take belongs to a live worker.
  if (!taken || !*taken) return kind;
  // Bound to the token read above, so a job claimed in the meantime keeps its row.
  TOVI_TRY(run_update(state, "UPDATE tovi_speech_job SET kind='',message=?1 WHERE token=?2", "上次任务中断，可重新开始",
                      token));
  return std::string();
}

Result<Json> start_speech_job(AppState& state, std::string_view kind, const Json& argument, bool quiet) {
  // Removing needs no helper program, so it stays possible when they are absent.
  if (kind != "remove" && !speech_helpers_present(state)) return UserError("当前安装缺少语音转写组件");
  if (kind == "index") {
    auto model = resolve_speech_model(state);
    if (!model || !*model) return UserError("请先下载语音模型");
  }
  // Called to clear a dead job's row. The kind it answers is not used, since the claim below
  // decides.
  auto running = check_speech_job(state, true);
  TOVI_TRY(running);
  auto token = new_job_token(state);
  TOVI_TRY(token);
  {
    // Test and claim are one statement: of two processes that try at once, one changes the row and
    // the other finds `kind` filled and changes nothing.
    auto claim = prepare(
        state.db,
        "UPDATE tovi_speech_job SET token=?,kind=?,pid=0,cancel=0,message='准备中',started=? WHERE id=1 AND kind=''");
    TOVI_TRY(claim);
    claim->bind(1, *token).bind(2, kind).bind(3, std::max<int64_t>(now_ms(), 0));
    TOVI_TRY(claim->run());
  }
  // Reports on the latest write of this connection, so no other write may come between the claim
  // and this line.
  if (sqlite3_changes(state.db.get()) == 0) {
    if (quiet) return Json(nullptr);
    return UserError("已有语音任务运行中");
  }
  auto text = worker_argument(state, *token, kind, argument);
  // A failed argument and a failed start end in the same `pid` error, so both free the row below.
  Result<pid_t> pid = text ? start_speech_worker(state, *text) : Result<pid_t>(std::move(text).error());
  if (!pid) {
    record_diagnostic_event(DiagnosticCode::kSpeechFailed);
    std::error_code ec;
    fs::remove(argument_file(state.data_dir, *token), ec);
    // Empties the kind again; otherwise the row would block new jobs until it counted as stale.
    TOVI_TRY(run_update(state, "UPDATE tovi_speech_job SET kind='',message=?1 WHERE token=?2", pid.error().joined(),
                        *token));
    return std::move(pid).error();
  }
  TOVI_TRY(record_speech_worker_pid(state, *token, *pid));
  return Json(true);
}

Status record_speech_worker_pid(AppState& state, std::string_view token, pid_t pid) {
  // A quick worker may have settled its row already; a pid stored after
  // that would name a process that is gone.
  auto stored = prepare(state.db, "UPDATE tovi_speech_job SET pid=? WHERE token=? AND kind!=''");
  TOVI_TRY(stored);
  stored->bind(1, static_cast<int64_t>(pid)).bind(2, token);
  return stored->run();
}

bool speech_job_cancelled(AppState& state, std::string_view token) {
  auto stmt = prepare(state.db, "SELECT cancel FROM tovi_speech_job WHERE token=?");
  if (!stmt) return true;
  stmt->bind(1, token);
  auto row = stmt->step();
  return !row || !*row || stmt->int64(0) != 0;
}

Status set_speech_job_message(AppState& state, std::string_view token, std::string_view text) {
  return run_update(state, "UPDATE tovi_speech_job SET message=?1 WHERE token=?2", text, token);
}

// A stamp joins size, time and revision: 10 bytes, time 20 and revision r1 give "10:20:r1". A
// changed file or another revision thus makes an asset pending again, even one that failed before.
// The IS NULL tests keep assets that have no transcript or failure row yet.
Result<int64_t> count_pending_speech_assets(AppState& state, std::string_view revision) {
  auto stmt = prepare(state.db,
                      "SELECT count(*) FROM assets a LEFT JOIN tovi_speech_meta s ON s.asset=a.id"
                      " LEFT JOIN tovi_speech_model_failures f ON f.asset=a.id"
                      " WHERE a.status=1 AND a.missing=0 AND a.kind IN ('audio','video')"
                      " AND (s.stamp IS NULL OR s.stamp!=a.size||':'||a.mtime||':'||?1)"
                      " AND (f.stamp IS NULL OR f.stamp!=a.size||':'||a.mtime||':'||?1)");
  TOVI_TRY(stmt);
  stmt->bind(1, revision);
  auto row = stmt->step();
  TOVI_TRY(row);
  return *row ? stmt->int64(0) : int64_t{0};
}

Result<Json> speech_setting_value(AppState& state, const std::string& key, Json fallback) {
  auto text = read_setting_text(state.db, key);
  TOVI_TRY(text);
  if (!*text) return fallback;
  auto parsed = parse_setting_json(**text);
  return parsed ? std::move(*parsed) : std::move(fallback);
}

Result<Json> run_speech_work(AppState& state, const JsonArgs& args, const SpeechJobBody& run_job_body) {
  const std::string token = text_or_empty(arg_at(args, 0));
  if (token.size() != kTokenLength) return UserError("任务已过期");
  const std::string kind = text_or_empty(arg_at(args, 1));
  Json argument = arg_at(args, 2);
  {
    // Comes before the argument file is read, because reading deletes it: a worker with an
    // outdated ticket must not use it up.
    auto stmt = prepare(state.db, "SELECT count(*) FROM tovi_speech_job WHERE token=? AND kind=?");
    TOVI_TRY(stmt);
    stmt->bind(1, token).bind(2, kind);
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row || stmt->int64(0) != 1) return UserError("任务已过期");
  }
  if (argument == argument_in_file()) {
    auto stored = take_argument_file(state, token);
    TOVI_TRY(stored);
    argument = std::move(stored).value();
  }
  auto lock = open_speech_job_lock(state.data_dir);
  TOVI_TRY(lock);
  // Held while the body runs; this is how check_speech_job tells a live worker from a dead one.
  auto taken = try_lock_exclusive(*lock, speech_job_lock_path(state.data_dir));
  if (!taken || !*taken) return UserError("已有语音任务运行中");

  Status body = run_job_body(state, kind, token, argument);
  if (!body) {
    // A cancelled job ends with an error too, but is not recorded as a failure.
    if (!speech_job_cancelled(state, token)) record_diagnostic_event(DiagnosticCode::kSpeechFailed);
    TOVI_TRY(set_speech_job_message(state, token, body.error().joined()));
  }
  {
    // Frees the row but keeps token and message, so the outcome can still be read and the cancel
    // test below still finds this job.
    auto settle = prepare(state.db, "UPDATE tovi_speech_job SET kind='',pid=0 WHERE token=?");
    TOVI_TRY(settle);
    settle->bind(1, token);
    TOVI_TRY(settle->run());
    // Progress of other jobs goes; this job's own stays.
    auto older = prepare(state.db, "DELETE FROM tovi_speech_model_progress WHERE token!=?");
    TOVI_TRY(older);
    older->bind(1, token);
    TOVI_TRY(older->run());
  }
  // Must come before the next job is started: its worker tries the lock once and would give up if
  // this process still held it.
  lock->close();
  if (kind == "index" && body && !speech_job_cancelled(state, token)) TOVI_TRY(chain_index_job(state));
  return Json(true);
}

}  // namespace tovi
