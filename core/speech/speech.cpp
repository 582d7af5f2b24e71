/*
 * Answers the speech methods by name: each row of the table near the end ties a method name to a
 * handler that checks its arguments and answers JSON. Handlers that would change the model or the
 * index do none of that work themselves; they start a job, whose worker enters through speechWork
 * and picks its body by the job's kind. The job row with id 1 in tovi_speech_job is what they
 * share: status reads its message and progress, cancel sets a flag in it. The functions after the
 * table serve callers inside the core and go through the same job and settings calls.
 */
#include "core/speech/speech.h"

#include <limits>

#include "core/models/model_removal.h"
#include "core/models/model_store.h"
#include "core/speech/speech_index.h"
#include "core/speech/speech_install.h"
#include "core/speech/speech_jobs.h"
#include "core/speech/speech_model.h"
#include "core/speech/speech_sources.h"
#include "core/speech/speech_store.h"
#include "shared/model_pins.h"
#include "shared/text.h"

namespace tovi {
namespace {

// Search hits come newest asset first, so when more than 150 passages match, those of the earliest
// added assets are left out.
constexpr int64_t kSearchHitLimit = 150;

// Drops the job's own answer: true tells the caller that the job was started, not that it has
// finished.
Result<Json> started(Result<Json> job) {
  if (!job) return std::move(job).error();
  return Json(true);
}

// Gives at most four failures, and the join leaves out one whose asset row is gone. The query sets
// no order, so callers must not read one into the list.
Result<Json> failure_list(AppState& state) {
  auto stmt = prepare(state.db,
                      "SELECT a.name,f.error FROM tovi_speech_model_failures f JOIN assets a ON a.id=f.asset LIMIT 4");
  TOVI_TRY(stmt);
  Json errors = Json::array();
  for (;;) {
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) break;
    errors.push_back(Json{{"error", to_valid_utf8(stmt->text(1))}, {"name", to_valid_utf8(stmt->text(0))}});
  }
  return errors;
}

// Gathers the job, the model and the passage count into one answer; the first query that fails
// ends it with that error instead of a partial status.
Result<Json> speech_status(AppState& state) {
  auto kind = check_speech_job(state, false);
  TOVI_TRY(kind);
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  auto version = active_model_version(*store, kSpeechModelId);
  TOVI_TRY(version);
  bool ready = false;
  Json installed = nullptr;
  // An active version in the store decides alone. Without one the older model copy may still
  // count, but not once a removal is recorded, or a removed model would show up as ready again.
  if (version->active) {
    ready = version->active->intact;
    installed = version->active->revision;
  } else {
    auto removed = model_removal_recorded(*store, kSpeechModelId);
    TOVI_TRY(removed);
    ready = !*removed && legacy_speech_model_ready(state);
  }
  auto files = speech_source_files();
  TOVI_TRY(files);
  const int64_t total = static_cast<int64_t>(source_files_bytes(*files));
  int64_t bytes = total;
  // A ready model with no install running reports bytes equal to total. During an install the
  // worker's progress is shown even if an earlier model is ready, and a job without a progress row
  // counts as 0.
  if (!ready || *kind == "install") {
    auto done = query_count(
        state.db,
        "SELECT COALESCE(p.done,0) FROM tovi_speech_job j LEFT JOIN tovi_speech_model_progress p ON p.token=j.token"
        " WHERE j.id=1");
    TOVI_TRY(done);
    bytes = *done;
  }
  auto errors = failure_list(state);
  TOVI_TRY(errors);
  auto message = prepare(state.db, "SELECT message FROM tovi_speech_job WHERE id=1");
  TOVI_TRY(message);
  auto row = message->step();
  TOVI_TRY(row);
  const std::string text = *row ? to_valid_utf8(message->text(0)) : std::string();
  auto automatic = speech_setting_value(state, "speechAuto", false);
  TOVI_TRY(automatic);
  auto count = query_count(state.db, "SELECT count(*) FROM tovi_passages");
  TOVI_TRY(count);
  return Json{{"active", kind->empty() ? Json(nullptr) : Json(*kind)},
              {"auto", *automatic},
              {"bytes", bytes},
              {"count", *count},
              {"errors", *errors},
              {"installedVersion", installed},
              {"localAvailable", find_local_speech_source().has_value()},
              {"message", text},
              {"ready", ready},
              {"supported", speech_helpers_present(state)},
              {"total", total}};
}

Result<Json> speech_query(AppState& state, const JsonArgs& args) {
  const std::string text = trim_unicode_space(text_or_empty(arg_at(args, 0)));
  Json hits = Json::array();
  // SQLite's instr finds an empty string in any text, so without this return a blank query would
  // match every passage.
  if (text.empty()) return hits;
  // A passage counts only while its stamp starts with the asset's present size and mtime: size
  // 1000 and mtime 5 need '1000:5:', so a changed file drops out of the results until it is
  // indexed again. The colon after mtime keeps 5 from matching 50. With instr, % and _ in the
  // query are plain characters.
  auto stmt =
      prepare(state.db,
              "SELECT a.id,a.name,a.kind,p.offset,p.stop,p.body FROM tovi_passages p JOIN assets a ON a.id=p.asset"
              " JOIN tovi_speech_meta s ON s.asset=a.id WHERE missing=0 AND s.stamp LIKE (a.size||':'||a.mtime||':%')"
              " AND instr(lower(p.body),lower(?))>0 ORDER BY added_at DESC,p.offset LIMIT ?");
  TOVI_TRY(stmt);
  stmt->bind(1, text).bind(2, kSearchHitLimit);
  for (;;) {
    auto row = stmt->step();
    TOVI_TRY(row);
    if (!*row) break;
    hits.push_back(Json{{"id", stmt->int64(0)},
                        {"kind", to_valid_utf8(stmt->text(2))},
                        {"name", to_valid_utf8(stmt->text(1))},
                        {"offset", stmt->real(3)},
                        {"stop", stmt->real(4)},
                        {"text", to_valid_utf8(stmt->text(5))}});
  }
  return hits;
}

// Null, or a list of asset ids (integers from 1 to 2^63-1, possibly none).
bool valid_index_argument(const Json& value) {
  if (value.is_null()) return true;
  if (!value.is_array()) return false;
  for (const Json& id : value) {
    // Unsigned values are compared as uint64_t first, because one above 2^63-1 would turn negative
    // when read as int64_t. Fractions such as 1.0 are refused along with other non-integers.
    if (id.is_number_unsigned()) {
      if (id.get<uint64_t>() < 1 || id.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return false;
    } else if (!id.is_number_integer() || id.get<int64_t>() < 1) {
      return false;
    }
  }
  return true;
}

// Null, an empty list and a list of ids are passed on as they are, since needs_transcript treats
// the three differently.
Result<Json> index_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  const Json& ids = arg_at(args, 0);
  if (!valid_index_argument(ids)) return UserError("请选择有效素材ID列表");
  return started(start_speech_job(state, "index", ids, false));
}

Result<Json> auto_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  const Json& on = arg_at(args, 0);
  if (!on.is_boolean()) return UserError("自动转写设置必须为布尔值");
  // The checks run before the setting is stored, so a refused switch-on leaves it as it was.
  // Switching off needs no model, and does not cancel a running job.
  if (on.get<bool>()) {
    if (!speech_helpers_present(state)) return UserError("当前安装缺少语音转写组件");
    auto model = resolve_speech_model(state);
    if (!model || !*model) return UserError("请先下载语音模型");
  }
  if (auto stored = store_json_setting(state, "speechAuto", on); !stored) return std::move(stored).error();
  // A job already running is no failure here: it is left to finish.
  if (on.get<bool>()) return started(start_speech_job(state, "index", nullptr, true));
  return Json(true);
}

Result<Json> install_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return started(start_speech_job(state, "install", nullptr, false));
}

Result<Json> remove_method(AppState& state, const MethodRow&, const JsonArgs&) {
  return started(start_speech_job(state, "remove", nullptr, false));
}

Result<Json> cancel_method(AppState& state, const MethodRow&, const JsonArgs&) {
  // Only raises the flag; the worker stops when it next looks at it. With no job row the update
  // touches nothing and the answer is still true.
  auto cancelled = exec_batch(state.db, "UPDATE tovi_speech_job SET cancel=1 WHERE id=1");
  if (!cancelled) return std::move(cancelled).error();
  return Json(true);
}

Result<Json> use_existing_method(AppState& state, const MethodRow&, const JsonArgs& args) {
  const std::string given = text_or_empty(arg_at(args, 0));
  std::optional<std::filesystem::path> folder;
  // Trimming serves only to tell a blank argument, which means search for a local copy. The path
  // itself is used untrimmed, so " /models" with its leading space is not absolute and is refused.
  if (!trim_unicode_space(given).empty()) {
    const std::filesystem::path path(given);
    if (!path.is_absolute() || !speech_source_files_present(path))
      return UserError("请选择包含固定版本三个权重文件的绝对目录");
    folder = path;
  } else {
    folder = find_local_speech_source();
    if (!folder) return UserError("未找到兼容的本机权重");
  }
  return started(start_speech_job(state, "install", folder->string(), false));
}

// The speechWork row: the job worker, with the body of each kind of job.
Status run_job_body(AppState& state, const std::string& kind, const std::string& token, const Json& argument) {
  // These kinds are the strings the handlers hand to start_speech_job; a new kind needs its branch
  // here or its job ends with the error below.
  if (kind == "index") return transcribe_speech_assets(state, token, argument);
  if (kind == "install") return run_speech_install_job(state, token, argument);
  if (kind == "remove") return run_speech_remove_job(state, token);
  return UserError("未知任务");
}

Result<Json> speech_work(AppState& state, const JsonArgs& args) { return run_speech_work(state, args, run_job_body); }

// A handler can be called by name only through its row. Those that take just the state, or the
// state and arguments, are wrapped by state_handler or args_handler; the others take the MethodRow
// as well.
constexpr MethodRow kRows[] = {
    {.name = "speechStatus", .run = state_handler<speech_status>, .read_only = true},
    {.name = "speechQuery", .run = args_handler<speech_query>, .read_only = true},
    {.name = "speechIndex", .run = index_method, .failure_code = DiagnosticCode::kSpeechFailed},
    {.name = "speechAuto", .run = auto_method},
    {.name = "speechInstall", .run = install_method, .failure_code = DiagnosticCode::kSpeechFailed},
    {.name = "speechRemove", .run = remove_method},
    {.name = "speechCancel", .run = cancel_method},
    {.name = "speechUseExisting", .run = use_existing_method},
    {.name = "speechWork", .run = args_handler<speech_work>, .worker_only = true},
};

}  // namespace

MethodRows speech_methods() { return kRows; }

MethodFamily speech_method_family() { return {.prefix = "speech", .unknown_message = "未知语音指令"}; }

// Passes null as the job's argument, so an asset that failed before is not tried again at each
// import while its file and the model stay the same.
void auto_index_speech(AppState& state) {
  if (!speech_helpers_present(state)) return;
  auto automatic = speech_setting_value(state, "speechAuto", false);
  // Compared with true itself, so a stored value of another type counts as off.
  if (!automatic || *automatic != Json(true)) return;
  auto model = resolve_speech_model(state);
  if (!model || !*model) return;
  // New media never fail because transcription could not start.
  (void)start_speech_job(state, "index", nullptr, true);
}

Status recover_speech_job(AppState& state) {
  auto kind = check_speech_job(state, true);
  TOVI_TRY(kind);
  return {};
}

// The status is read after the roll-back, so it describes the version that is now active.
Result<Json> rollback_speech_model(AppState& state) {
  TOVI_TRY(rollback_speech_version(state));
  return speech_status(state);
}

}  // namespace tovi
