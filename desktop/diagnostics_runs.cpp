/*
 * Runs the core executable as a child for one diagnostics operation and turns its exit state and
 * output into JSON or a UserError. The recording functions go through run_core_diagnostics, which
 * takes the deadline from the operation's name and leaves the rest to run_core_diagnostics_within.
 * Two such children bracket a desktop run: the begin answers a token, the DesktopRunRecord keeps
 * it, and the finish sends it back. The recorders end a failure here, as a line on standard error,
 * so it does not stop their callers.
 */
#include "desktop/diagnostics_runs.h"

#include <cstdio>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "shared/process.h"
#include "shared/text.h"

namespace tovi {

namespace {

// An answer past this size is no answer the desktop program can use.
constexpr size_t kMaxDiagnosticsAnswer = size_t{64} << 20;

// Operations whose callers are start-up, the loop's end, the recovery
// window or a host event: a hung core must not hold any of them long.
constexpr std::string_view kShortOperations[] = {"diagnosticsDesktopBegin", "diagnosticsDesktopFinish",
                                                 "diagnosticsRecordHost", "diagnosticsImportHostCrashes"};

void print_failure(const char* prefix, const UserError& error) {
  std::fprintf(stderr, "%s%s\n", prefix, error.joined().c_str());
  std::fflush(stderr);
}

std::string text_of(const PipeBytes& bytes) { return bytes ? *bytes : std::string(); }

}  // namespace

// Names are compared whole: "diagnosticsRecordHost" gets 30 s, while "feedbackFlushAuthorized"
// matches no entry and gets 120 s.
std::chrono::seconds diagnostics_deadline(std::string_view operation) {
  for (auto op : kShortOperations)
    if (op == operation) return std::chrono::seconds(30);
  return std::chrono::seconds(120);
}

Result<Json> run_core_diagnostics(const DiagnosticsPaths& paths, std::string_view operation, const Json& request) {
  return run_core_diagnostics_within(paths, operation, request, diagnostics_deadline(operation));
}

Result<Json> run_core_diagnostics_within(const DiagnosticsPaths& paths, std::string_view operation, const Json& request,
                                         std::chrono::nanoseconds limit) {
  Command command;
  command.program = paths.core_exe.string();
  command.args = {"--diagnostics", std::string(operation), "-"};
  command.env = {{"TOVI_DIAGNOSTICS_DIR", paths.diagnostics_dir.string()}};
  command.stdin_bytes = to_compact(request);
  command.capture_stderr = true;
  command.address_space_limit = 0;  // the core's own run, not a decoder of user files
  auto run = run_child(command, limit, kMaxDiagnosticsAnswer);
  if (!run) return UserError::wrap("无法启动本机诊断程序", run.error());
  // Timeout and wait error are ruled out first, so the exit code is read only for a child that
  // ended in time and was waited for.
  if (run->timed_out) return UserError("本机诊断程序超时");
  if (run->wait_error) return *run->wait_error;
  if (run->exit_code != 0) {
    std::string message = trim_unicode_space(run->err ? text_of(*run->err) : std::string());
    // A child that died without a word still failed; say so.
    if (message.empty()) message = "本机诊断程序未能完成";
    return UserError(std::move(message));
  }
  if (!run->out) return UserError("本机诊断程序的输出无法读取");
  if (!*run->out) return run->out->error();
  if ((*run->out)->size() > kMaxDiagnosticsAnswer) return UserError("本机诊断程序的输出超出上限");
  return parse_json(**run->out);
}

DesktopRunRecord record_desktop_begin(const DiagnosticsPaths& paths) {
  auto answer = run_core_diagnostics(paths, "diagnosticsDesktopBegin", Json::array());
  if (!answer) {
    print_failure("无法记录桌面启动：", answer.error());
    return DesktopRunRecord(paths, std::nullopt);
  }
  // find runs only on an object; for other JSON the end iterator stands in, and the test below
  // turns it away before the token is dereferenced.
  auto token = answer->is_object() ? answer->find("token") : answer->end();
  if (!answer->is_object() || token == answer->end() || !token->is_string()) {
    print_failure("无法记录桌面启动：", UserError("缺少桌面诊断会话"));
    return DesktopRunRecord(paths, std::nullopt);
  }
  return DesktopRunRecord(paths, token->get<std::string>());
}

void record_desktop_finish(DesktopRunRecord& record) {
  // The token is taken out before the run, so a failed finish is not tried again, and the
  // destructor after an explicit call finds none and returns.
  auto token = std::exchange(record.token, std::nullopt);
  if (!token) return;
  auto answer = run_core_diagnostics(record.paths, "diagnosticsDesktopFinish", Json::array({*token}));
  if (!answer) print_failure("无法记录桌面正常退出：", answer.error());
}

// A moved-from record has lost its token to the move constructor, so its destruction sends
// nothing.
DesktopRunRecord::~DesktopRunRecord() {
  if (std::uncaught_exceptions() == 0) record_desktop_finish(*this);
}

void record_host_event(const DiagnosticsPaths& paths, const std::string& category) {
  auto answer = run_core_diagnostics(paths, "diagnosticsRecordHost", Json::array({category}));
  if (!answer) print_failure("无法记录桌面诊断事件：", answer.error());
}

void request_feedback_flush(DiagnosticsPaths paths) {
  (void)run_core_diagnostics(paths, "feedbackFlushAuthorized", Json::array());
}

void record_host_event_in_background(const DiagnosticsPaths& paths, const std::string& category) {
  try {
    // std::thread copies paths and category, so the caller's references may end before the run
    // does.
    std::thread(record_host_event, paths, category).detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "无法记录桌面诊断事件：%s\n", e.what());
  }
}

}  // namespace tovi
