#include "core/service/core_main.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <iostream>

#include "core/agent/agent.h"
#include "core/capture/recording_recovery.h"
#include "core/feedback/feedback.h"
#include "core/feedback/feedback_reports.h"
#include "core/library/add_paths.h"
#include "core/library/file_ops.h"
#include "core/media/measure_pool.h"
#include "core/media/preview_decoders.h"
#include "core/models/models.h"
#include "core/prompts/prompt_seed.h"
#include "core/runtime/data_dir.h"
#include "core/runtime/diagnostics.h"
#include "core/runtime/diagnostics_report.h"
#include "core/runtime/file_index.h"
#include "core/runtime/jobs.h"
#include "core/runtime/journal.h"
#include "core/runtime/open_checks.h"
#include "core/runtime/run_records.h"
#include "core/service/background.h"
#include "core/service/bench_seed.h"
#include "core/service/leftover_sweep.h"
#include "core/service/library_startup.h"
#include "core/service/request_service.h"
#include "core/service/router.h"
#include "core/toolbox/toolbox_heif.h"
#include "core/toolbox/toolbox_jxl.h"
#include "shared/platform_desktop.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxDiagnosticsInput = 65536;

std::string arg_or(const std::vector<std::string>& args, size_t index, const char* fallback) {
  return index < args.size() ? args[index] : std::string(fallback);
}

Status print_json_line(const Json& value) {
  const std::string line = to_compact(value) + "\n";
  if (std::fwrite(line.data(), 1, line.size(), stdout) != line.size() || std::fflush(stdout) != 0)
    return UserError(std::string("写入标准输出失败：") + std::strerror(errno));
  return {};
}

// How a refused argument is named: its text, cut short when long, so that
// a user sees which word of the command was not JSON.
std::string shown_argument(const std::string& text) {
  constexpr size_t kShownChars = 40;
  const std::string head = first_chars(text, kShownChars);
  return "“" + head + (head.size() < text.size() ? "…" : "") + "”";
}

// `whose` names the argument's owner ("方法 list"); the parser's own text
// follows as the cause.
Result<Json> parse_argument(const std::string& text, const std::string& whose) {
  auto value = parse_json(text);
  if (!value) return UserError::wrap(whose + " 的参数" + shown_argument(text) + "不是有效的 JSON 文本", value.error());
  return value;
}

Result<JsonArgs> parse_args_text(const std::string& text, const std::string& whose) {
  TOVI_ASSIGN_OR_RETURN(Json value, parse_argument(text, whose));
  return args_of(value);
}

// Standard input up to 65,536 bytes; one byte more proves it is too large.
Result<std::string> read_diagnostics_input() {
  std::string input;
  char buf[8192];
  while (input.size() <= kMaxDiagnosticsInput) {
    const size_t want = std::min(sizeof buf, kMaxDiagnosticsInput + 1 - input.size());
    const ssize_t n = ::read(STDIN_FILENO, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return UserError(std::string("读取标准输入失败：") + std::strerror(errno));
    }
    if (n == 0) break;
    input.append(buf, static_cast<size_t>(n));
  }
  if (input.size() > kMaxDiagnosticsInput) return UserError("诊断请求过大");
  return input;
}

Result<Json> flush_authorized_operation(const Json&) { return feedback_flush_authorized(); }

constexpr DiagnosticsOperation kFeedbackOperations[] = {
    {.name = "feedbackFlushAuthorized", .run = flush_authorized_operation},
};

const DiagnosticsOperation* find_diagnostics_operation(std::string_view name) {
  for (std::span<const DiagnosticsOperation> part :
       {desktop_diagnostics_operations(), std::span<const DiagnosticsOperation>(kFeedbackOperations)})
    for (const DiagnosticsOperation& operation : part)
      if (operation.name == name) return &operation;
  return nullptr;
}

Status run_diagnostics(const std::vector<std::string>& args) {
  const std::string& operation = args[1];
  std::string text = arg_or(args, 2, "[]");
  Result<Json> value = Json();
  if (text == "-") {
    auto input = read_diagnostics_input();
    if (!input) return std::move(input).error();
    value = parse_json(*input);
    if (!value)
      return UserError::wrap("诊断操作 " + operation + " 从标准输入读到的参数不是有效的 JSON 文本", value.error());
  } else {
    value = parse_argument(text, "诊断操作 " + operation);
    if (!value) return std::move(value).error();
  }
  const JsonArgs list = args_of(*value);

  Result<Json> result = UserError("未知诊断操作");
  // No library is open on this road: only the desktop's operations, the
  // authorised feedback flush and the feedback and diagnostics rows run here.
  if (const DiagnosticsOperation* own = find_diagnostics_operation(operation)) {
    result = own->run(*value);
  } else if (const MethodRow* feedback = find_row(feedback_methods(), operation)) {
    result = feedback_handle(*feedback, list);
  } else if (const MethodRow* row = find_row(diagnostics_methods(), operation)) {
    result = run_diagnostics_method(*row, list);
  }
  if (!result) return std::move(result).error();
  return print_json_line(*result);
}

Status run_worker(const std::vector<std::string>& args) {
  const std::string& kind = args[1];
  auto list = parse_args_text(arg_or(args, 2, "[]"), "后台方法 " + kind);
  if (!list) return std::move(list).error();
  auto state = open_state_rw();
  if (!state) return std::move(state).error();
  // Only worker-only rows run here, and only those with a body in this build.
  const MethodRow* row = find_method(kind);
  if (!row || !row->worker_only || !row->run) return UserError("未知后台方法");
  Result<Json> outcome = row->run(*state, *row, *list);
  if (!outcome.ok()) return std::move(outcome).error();
  return {};
}

// Reads an unsigned decimal count: an optional "+", digits only, no overflow.
std::optional<uint64_t> parse_count(const std::string& text) {
  std::string_view digits = text;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

Status run_service(AppState state) {
  if (auto st = ensure_prompt_seed(state); !st)
    return record_step_failure(DiagnosticCode::kSettingsInitializationFailed, std::move(st).error());
  if (auto bound = pending_recording_bound(state); !bound) {
    record_diagnostic_event(DiagnosticCode::kRecordingFailed);
    std::fprintf(stderr, "录制恢复：%s\n", bound.error().joined().c_str());
  } else if (*bound > 0) {
    start_recording_recovery_thread(*bound);
  }
  if (auto st = interrupt_running_jobs(state); !st)
    return record_step_failure(DiagnosticCode::kJobRecoveryFailed, std::move(st).error());
  if (auto st = recover_model_requests(state); !st) {
    record_diagnostic_event(DiagnosticCode::kModelOperationFailed);
    std::fprintf(stderr, "模型任务恢复：%s\n", st.error().joined().c_str());
  }
  // Before any thread of this run writes: what a dead process's interrupted
  // work left. A failure here costs disk space only.
  if (auto swept = sweep_leftovers(state, SweepMoment::kStartup); !swept)
    std::fprintf(stderr, "暂存清理：%s\n", swept.error().joined().c_str());
  start_feedback_sender();
  serve_local_api(state);
  TOVI_TRY(start_background_threads());
  if (auto st = serve_requests(std::move(state), STDIN_FILENO, STDOUT_FILENO); !st)
    return record_step_failure(DiagnosticCode::kBridgeFailed, std::move(st).error());
  return {};
}

// `--call <method> [args]` on the started library.
Status call_once(AppState& state, const std::vector<std::string>& args) {
  if (args.size() < 2) return UserError("缺少方法名");
  auto list = parse_args_text(arg_or(args, 2, "[]"), "方法 " + args[1]);
  if (!list) return std::move(list).error();
  const MethodRow* row = find_method(args[1]);
  if (!row) return unknown_method_error(args[1]);
  Result<Json> outcome = run_method(state, *row, *list);
  if (!outcome.ok()) return std::move(outcome).error();
  return print_json_line(outcome.value());
}

Status run_library_mode(const std::vector<std::string>& args) {
  auto data = env_text("TOVI_DATA_DIR");
  if (!data) return std::move(data).error();
  LibraryLock lock;
  if (auto st = take_library_lock(*data, lock); !st)
    return record_step_failure(DiagnosticCode::kOpenFailed, std::move(st).error());

  const bool service = args.empty();
  if (service) mark_run_state(true);
  Status result = [&]() -> Status {
    // A --call is one short answer, often one of many in a row: it may
    // rely on the record of an earlier clean check of unchanged files.
    const bool one_shot = !service && args[0] == "--call";
    auto state = open_library(one_shot);
    if (!state) return std::move(state).error();
    if (service) return run_service(std::move(state).value());
    const std::string& mode = args[0];
    if (mode == "--call") {
      Status called = call_once(*state, args);
      // The record of the start's check may name the files again, changed
      // by nothing but this call's own commits.
      (void)renew_check_record(state->db, state->data_dir);
      return called;
    }
    if (mode == "--bench-seed") {
      const uint64_t count = parse_count(arg_or(args, 1, "")).value_or(10000);
      TOVI_TRY(bench_seed(*state, count));
      return print_json_line(Json{{"seeded", count}});
    }
    return UserError("未知参数 " + mode);
  }();
  if (service) mark_run_state(false);
  return result;
}

void print_error(const UserError& error) {
  std::string text = "Error: " + error.message + "\n";
  if (!error.causes.empty()) {
    text += "\nCaused by:\n";
    for (size_t i = 0; i < error.causes.size(); ++i) {
      text += "    ";
      if (error.causes.size() > 1) text += std::to_string(i) + ": ";
      text += error.causes[i] + "\n";
    }
  }
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace

Status core_main(const std::vector<std::string>& args) {
  settle_data_dir_env();
  TOVI_TRY(check_sqlite_version());
  TOVI_TRY(install_core_methods());
  // The library's preview cache and ingest read HEIC and JPEG XL files
  // through the toolbox's decoders; installed before any thread starts.
  install_preview_decoders({heic_info, decode_heic_preview, jxl_preview});
  if (!args.empty()) {
    const std::string& mode = args[0];
    if (mode == "--mcp") return serve_mcp_stdio(open_library_for_door);
    if (mode == "--cli")
      return run_cli(std::vector<std::string>(args.begin() + 1, args.end()), open_library_for_door, add_paths_report);
    if (mode == "--worker") {
      if (args.size() < 2) return UserError("缺少后台方法名");
      return run_worker(args);
    }
    if (mode == "--diagnostics") {
      if (args.size() < 2) return UserError("缺少诊断操作");
      return run_diagnostics(args);
    }
  }
  return run_library_mode(args);
}

int core_process_main(int argc, char** argv) {
  init_process_platform();
  std::vector<std::string> args(argv + 1, argv + argc);
  Status result = [&]() -> Status {
    try {
      return core_main(args);
    } catch (const std::exception& e) {
      return UserError(std::string("内部错误：") + e.what());
    }
  }();
  if (!result) print_error(result.error());
  // The resident media workers are children of ours: ended here, not left
  // to finish a file for nobody.
  close_measure_pool_workers();
  // Crash-only: no destructor runs under the background threads
  // (core/service/background.h).
  std::fflush(nullptr);
  ::_exit(result ? 0 : 1);
}

}  // namespace tovi
