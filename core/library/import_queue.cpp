#include "core/library/import_queue.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include "core/library/add_paths.h"
#include "core/library/ingest.h"
#include "core/library/visual_index.h"
#include "core/runtime/db.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/file_index.h"
#include "core/runtime/settings_store.h"
#include "shared/platform_desktop.h"

namespace tovi {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kKeepFinishedMs = 86'400'000;
constexpr auto kCyclePause = std::chrono::milliseconds(450);

// The stored method name of a queued request is data, not a call: only the
// two adding methods may be queued and replayed.
std::optional<AddPathsForm> import_form(const std::string& method) {
  if (method == "addPaths") return AddPathsForm::kAddPaths;
  if (method == "dropOnProject") return AddPathsForm::kDropOnProject;
  return std::nullopt;
}

struct QueuedRequest {
  int64_t id = 0;
  std::string method;
  std::string args;
};

Result<std::optional<QueuedRequest>> oldest_queued(AppState& state) {
  auto stmt = prepare(state.db, "SELECT id,method,args FROM native_import WHERE state='queued' ORDER BY id LIMIT 1");
  TOVI_TRY(stmt);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return std::optional<QueuedRequest>();
  return std::optional<QueuedRequest>(QueuedRequest{stmt->int64(0), stmt->text(1), stmt->text(2)});
}

struct Outcome {
  const char* state = "done";  // 'done', 'failed' or 'cancelled'
  std::string output;
};

// Replays one request on this thread with the import signals armed.
Outcome replay(AppState& state, const QueuedRequest& request) {
  // Only nativeQueuePaths writes this table, but a row that did not come
  // from it must neither stall the queue nor run another method.
  const std::optional<AddPathsForm> form = import_form(request.method);
  if (!form) return {"failed", "未知导入方式"};
  auto parsed = parse_json(request.args);
  if (!parsed || !parsed->is_array()) return {"failed", "导入请求的参数不是列表"};

  ImportSignals& signals = import_signals();
  signals.scanning.store(true);
  signals.source_id.store(0);
  // Kept after the replay, so the last poll of a finished import sees it.
  signals.skipped.store(0);
  begin_import_request();
  Result<Json> outcome = json_result(add_paths(state, *form, args_of(*parsed)));
  const bool cancelled = outcome.ok() && import_cancelled();
  end_import_request();
  signals.scanning.store(false);
  signals.pending.store(0);
  signals.total.store(0);
  signals.source_id.store(0);

  if (cancelled) return {"cancelled", "[]"};
  if (!outcome.ok()) return {"failed", outcome.error().joined()};
  return {"done", to_compact(outcome.value())};
}

// The outcome, the change mark and the clean-up of old rows, in one
// immediate transaction; a row cancelled meanwhile keeps its state.
Status store_outcome(AppState& state, int64_t id, const Outcome& outcome) {
  auto tx = begin_immediate(state.db);
  TOVI_TRY(tx);
  const int64_t now = now_ms();
  {
    auto stmt = prepare(state.db, "UPDATE native_import SET state=?,output=?,finished=? WHERE id=? AND state='queued'");
    TOVI_TRY(stmt);
    stmt->bind(1, outcome.state).bind(2, outcome.output).bind(3, now).bind(4, id);
    TOVI_TRY(stmt->run());
  }
  TOVI_TRY(replace_setting_text(state.db, "nativeChange", std::to_string(now)));
  {
    auto stmt = prepare(state.db, "DELETE FROM native_import WHERE finished>0 AND finished<?");
    TOVI_TRY(stmt);
    stmt->bind(1, now_ms() - kKeepFinishedMs);
    TOVI_TRY(stmt->run());
  }
  return tx->commit();
}

void report_cycle_failure(const UserError& error) {
  record_diagnostic_event(DiagnosticCode::kImportFailed);
  std::fprintf(stderr, "素材导入：%s\n", error.message.c_str());
}

// One cycle: the oldest queued request, if any, replayed and settled. A
// database failure leaves the request queued for a later cycle.
void run_cycle(AppState& state) {
  auto request = oldest_queued(state);
  if (!request) return report_cycle_failure(request.error());
  if (!*request) return;
  const Outcome outcome = replay(state, **request);
  if (auto st = store_outcome(state, (*request)->id, outcome); !st) return report_cycle_failure(st.error());
  if (std::string_view(outcome.state) == "failed") record_diagnostic_event(DiagnosticCode::kImportFailed);
}

// The ids of the live sources that the queued requests' paths name.
Status collect_queued_sources(AppState& state, const std::vector<std::string>& queued_args, std::vector<int64_t>& ids) {
  const auto add = [&ids](int64_t id) {
    for (int64_t known : ids)
      if (known == id) return;
    ids.push_back(id);
  };
  for (const auto& text : queued_args) {
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_array() || parsed->empty() || !(*parsed)[0].is_array()) continue;
    for (const Json& element : (*parsed)[0]) {
      const std::string given = text_or_empty(element);
      std::error_code ec;
      fs::path path = fs::canonical(fs::path(given), ec);
      if (ec) path = fs::path(given);
      auto stmt = prepare(state.db, "SELECT id FROM sources WHERE path=?1 AND ifnull(removing,0)=0");
      TOVI_TRY(stmt);
      stmt->bind(1, path_text(path));
      auto row = stmt->step();
      TOVI_TRY(row);
      if (*row) add(stmt->int64(0));
    }
  }
  return {};
}

// The database half of cancelImport, in one immediate transaction.
Status cancel_queued(AppState& state, int64_t running_source) {
  TOVI_ASSIGN_OR_RETURN(auto tx, begin_immediate(state.db));
  std::vector<std::string> queued_args;
  {
    TOVI_ASSIGN_OR_RETURN(auto stmt, prepare(state.db, "SELECT args FROM native_import WHERE state='queued'"));
    TOVI_TRY(for_each_row(stmt, [&](Stmt& row) { queued_args.push_back(row.text(0)); }));
  }
  {
    auto stmt =
        prepare(state.db, "UPDATE native_import SET state='cancelled', output='[]', finished=?1 WHERE state='queued'");
    TOVI_TRY(stmt);
    stmt->bind(1, now_ms());
    TOVI_TRY(stmt->run());
  }
  TOVI_TRY(replace_setting_text(state.db, "nativePause", "false"));

  std::vector<int64_t> sources;
  if (running_source > 0) sources.push_back(running_source);
  TOVI_TRY(collect_queued_sources(state, queued_args, sources));
  // A source left without present assets goes; one that has some stops
  // being watched until a path under it is added again.
  for (int64_t id : sources) {
    TOVI_ASSIGN_OR_RETURN(auto count,
                          prepare(state.db, "SELECT COUNT(*) FROM assets WHERE source_id=?1 AND missing=0"));
    count.bind(1, id);
    TOVI_ASSIGN_OR_RETURN(const auto present, query_one(count, [](Stmt& row) { return row.int64(0); }));
    const bool empty = present && *present == 0;
    auto stmt = prepare(
        state.db, empty ? "DELETE FROM sources WHERE id=?1" : "UPDATE sources SET pmode='paused_watch' WHERE id=?1");
    TOVI_TRY(stmt);
    stmt->bind(1, id);
    TOVI_TRY(stmt->run());
  }
  TOVI_TRY(replace_setting_text(state.db, "nativeChange", std::to_string(now_ms())));
  return tx.commit();
}

}  // namespace

Result<int64_t> enqueue_import(AppState& state, const JsonArgs& args) {
  const Json& method = arg_at(args, 0);
  if (!method.is_string() || !import_form(method.get<std::string>())) return UserError("未知导入方式");
  if (args.size() < 2 || !args[1].is_array()) return UserError("缺少导入路径");
  auto stmt = prepare(state.db, "INSERT INTO native_import(method,args) VALUES(?,?)");
  TOVI_TRY(stmt);
  stmt->bind(1, method.get<std::string>()).bind(2, to_compact(args[1]));
  TOVI_TRY(stmt->run());
  return static_cast<int64_t>(sqlite3_last_insert_rowid(state.db.get()));
}

Result<Json> import_result(AppState& state, int64_t id) {
  auto stmt = prepare(state.db, "SELECT state,output FROM native_import WHERE id=?");
  TOVI_TRY(stmt);
  stmt->bind(1, id);
  auto row = stmt->step();
  TOVI_TRY(row);
  if (!*row) return missing_error("导入任务 " + std::to_string(id));
  const std::string request_state = stmt->text(0);
  const std::string output = stmt->text(1);
  if (request_state == "failed") return UserError(output);
  auto items = parse_json(output);
  return Json{{"done", request_state == "done" || request_state == "cancelled"},
              {"cancelled", request_state == "cancelled"},
              {"items", items ? std::move(items).value() : Json()}};
}

Result<Json> import_progress(AppState& state) {
  auto paused = import_paused(state);
  TOVI_TRY(paused);
  const ImportSignals& signals = import_signals();
  // The duplicate scan's counts, current while "reviewScan" holds its
  // request, so that a page polling here can show how far it is.
  const VisualScanProgress review = visual_scan_progress();
  return Json{{"pending", signals.pending.load()},
              {"total", signals.total.load()},
              {"scanning", signals.scanning.load()},
              {"skipped", signals.skipped.load()},
              {"paused", *paused},
              {"review", Json{{"running", review.running},
                              {"total", review.total},
                              {"printed", review.printed},
                              {"done", review.done},
                              {"failed", review.failed}}}};
}

Result<Json> cancel_import(AppState& state) {
  // The signals come first, so a running replay stops at its next
  // checkpoint even when the database work below fails.
  ImportSignals& signals = import_signals();
  signals.generation.fetch_add(1);
  const int64_t running_source = signals.source_id.exchange(0);
  signals.pending.store(0);
  signals.total.store(0);
  // A failure rolls the whole transaction back: no half-cancelled queue.
  TOVI_TRY(cancel_queued(state, running_source));
  return Json{{"ok", true}};
}

Status run_import_queue() {
  auto state = open_state_rw();
  TOVI_TRY(state);
  const fs::path lock_path = state->data_dir / ".native-import.lock";
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    return os_error(err, "无法打开文件：" + path_text(lock_path));
  }
  // Held for the life of the process: one worker per library, across processes.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) std::this_thread::sleep_for(std::chrono::seconds(1));
  for (;;) {
    run_cycle(*state);
    std::this_thread::sleep_for(kCyclePause);
  }
}

namespace {

enum class QueueMethod { kQueuePaths, kResult, kCancel };

Result<Json> queue_method(AppState& state, const MethodRow& row, const JsonArgs& args) {
  switch (static_cast<QueueMethod>(row.variant)) {
    case QueueMethod::kQueuePaths:
      return json_result(enqueue_import(state, args));
    case QueueMethod::kResult:
      return json_result(import_result(state, int_or_zero(arg_at(args, 0))));
    case QueueMethod::kCancel:
      return json_result(cancel_import(state));
  }
  return unknown_method_error(row.name);
}

constexpr MethodRow kRows[] = {
    {.name = "nativeQueuePaths",
     .run = queue_method,
     .failure_code = DiagnosticCode::kImportFailed,
     .variant = static_cast<int>(QueueMethod::kQueuePaths)},
    {.name = "nativeImportResult",
     .run = queue_method,
     .read_only = true,
     .variant = static_cast<int>(QueueMethod::kResult)},
    {.name = "cancelImport", .run = queue_method, .variant = static_cast<int>(QueueMethod::kCancel)},
};

}  // namespace

MethodRows import_queue_methods() { return kRows; }

}  // namespace tovi
