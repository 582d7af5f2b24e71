/*
 * Runs the text helper as a child process and accepts its output only after checking it. The probe
 * goes through the same bounded run as other requests, with a smaller cap, and compares the JSON
 * answer with the constants of this build. Checking a selection is a separate step that works on
 * output already obtained and starts nothing. Failures travel up as errors with a message for the
 * user, until the capability entry turns them into a plain reason.
 */
#include "core/boards/zurar_pdf_text.h"

#include <cmath>

#include "core/boards/boards.h"
#include "core/boards/zurar_pdf.h"
#include "shared/files.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"
#include "shared/process.h"
#include "shared/text.h"

namespace tovi {
namespace {

constexpr const char* kTextHelper = "tovi-pdf-text";
constexpr size_t kProbeCap = 4096;
constexpr auto kProbeDeadline = std::chrono::seconds(5);
constexpr size_t kMaxTextChars = 100000;
constexpr size_t kMaxRects = 4096;
constexpr const char* kMismatch = "PDF 文本组件协议不匹配，请重新安装完整安装包";

// An absent key counts as a mismatch, the same as a wrong value.
bool member_is(const Json& object, const char* key, const Json& expected) {
  const Json* value = find_member(object, key);
  return value && *value == expected;
}

// One rectangle of the answer: four finite fractions of the page that stay
// on it, with a size.
Status check_rect(const Json& rect) {
  if (!rect.is_array() || rect.size() != 4) return UserError("PDF 选区矩形必须包含四个数值");
  double v[4];
  for (size_t i = 0; i < 4; ++i) {
    if (!rect[i].is_number()) return UserError("PDF 选区矩形必须是归一化有限数值");
    v[i] = rect[i].get<double>();
    if (!std::isfinite(v[i]) || v[i] < 0 || v[i] > 1) return UserError("PDF 选区矩形必须是归一化有限数值");
  }
  // The last two numbers are extents added to the first two, so each can be in range while the sum
  // leaves the page: 0.7 + 0.4 is refused. The extra millionth lets rounding pass, such as a sum
  // of 1.0000005.
  if (!(v[2] > 0) || !(v[3] > 0) || v[0] + v[2] > 1.000001 || v[1] + v[3] > 1.000001)
    return UserError("PDF 选区矩形超出页面");
  return {};
}

}  // namespace

Status probe_pdf_text_helper(AppState& state) {
  // Both components are looked for before anything starts, so a missing one is named instead of
  // showing up as a failed start.
  if (!tool_available(state.resources_dir, "tovi-board-pdf")) return UserError("当前安装缺少画板 PDF 渲染组件");
  if (!is_plain_file(state.resources_dir / "native" / "bin" / kTextHelper))
    return UserError(std::string("当前安装缺少 PDF 文本组件 ") + kTextHelper);
  auto out = run_pdf_text_helper(state, {"--runtime-info"}, kProbeCap, zurar_pdf_deadline(kProbeDeadline));
  if (!out) return std::move(out).error();
  auto info = parse_json(*out);
  if (!info) return UserError::wrap("PDF 文本组件状态无效", info.error());
  // An integer 1 only: json_int reads no floating-point 1.0.
  if (json_int(json_member(*info, "protocolVersion")) != 1 || !member_is(*info, "available", true) ||
      !member_is(*info, "textLayer", true) || !member_is(*info, "engine", kPdfTextEngine) ||
      !member_is(*info, "version", kPdfTextEngineVersion) || !member_is(*info, "selection", "endpoint-range"))
    return UserError(kMismatch);
  return {};
}

Result<std::string> run_pdf_text_helper(AppState& state, const std::vector<std::string>& args, size_t cap,
                                        std::chrono::milliseconds deadline) {
  Command command;
  command.program = (state.resources_dir / "native" / "bin" / kTextHelper).native();
  command.args = args;
  command.capture_stderr = true;
  auto run = run_child(command, deadline, cap);
  if (!run) return UserError::wrap("无法启动 PDF 文本组件", run.error());
  // Both captured streams must be known to hold text before the lines below read them. A timeout
  // is reported ahead of the size and exit code, as its output may be cut short.
  if (!run->out) return UserError("PDF 输出读取失败");
  if (!*run->out) return run->out->error();
  if (!run->err) return UserError("PDF 错误读取失败");
  if (!*run->err) return run->err->error();
  if (run->timed_out) return UserError("PDF 文本读取超时，请尝试较小的文档或选区");
  if (run->wait_error) return *run->wait_error;
  // Output of exactly `cap` bytes still passes.
  if (run->out->value().size() > cap) return UserError("PDF 文本组件输出过大，请缩小选区");
  if (run->exit_code == 0) return std::move(run->out->value());
  const std::string& err = run->err->value();
  if (err.empty()) return UserError("无法读取 PDF 文本层");
  // The helper's own message becomes the error, made valid UTF-8 before it is cut to 600
  // characters.
  return UserError(first_chars(to_valid_utf8(err), 600));
}

Result<Json> pdf_selection_text(std::string_view output) {
  // The size is tested before parsing, so an oversized answer costs no JSON tree.
  if (output.size() > kPdfSelectionCap) return UserError("PDF 文本选区结果过大");
  auto answer = parse_json(output);
  if (!answer) return UserError::wrap("PDF 文本组件返回的 JSON 无效", answer.error());
  const Json& text = json_member(*answer, "text");
  if (!text.is_string()) return UserError("PDF 选区文字无效");
  if (char_count(text.get_ref<const std::string&>()) > kMaxTextChars) return UserError("PDF 选区文字过多，请缩小选区");
  const Json& rects = json_member(*answer, "rects");
  if (!rects.is_array()) return UserError("PDF 选区矩形无效");
  if (rects.size() > kMaxRects) return UserError("PDF 选区矩形过多，请缩小选区");
  for (const Json& rect : rects) TOVI_TRY(check_rect(rect));
  // Without rectangles nothing is selected, so any text is dropped. This has to precede the next
  // check, which treats empty text as an error only when rectangles exist.
  if (rects.empty()) return Json{{"rects", Json::array()}, {"text", ""}};
  if (text.get_ref<const std::string&>().empty()) return UserError("PDF 组件返回空文字和非空矩形");
  return Json{{"rects", rects}, {"text", text}};
}

// A failed probe is an answer here, not an error. Nothing is remembered between calls, so each one
// probes again.
Json zurar_pdf_capability(AppState& state) {
  auto probe = probe_pdf_text_helper(state);
  if (probe) return Json{{"available", true}};
  return Json{{"available", false}, {"reason", "PDF 文本层选择不可用：" + probe.error().joined()}};
}

}  // namespace tovi
