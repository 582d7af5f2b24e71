/*
 * Recognises text in a picture through child processes: the helper is probed, ffmpeg writes a
 * reduced grey PNG into the caller's work folder, and the helper reads that PNG and answers in
 * JSON. The probe, the conversion and the recognition all go through run_ocr_process, which turns
 * a failed child into one UserError. ocr_image probes afresh on each call, and it relies on that
 * probe having checked maxImageDimension before it computes the scale from it.
 */
#include "core/toolbox/toolbox_ocr.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include "core/media/media_input.h"
#include "core/toolbox/toolbox_process.h"
#include "shared/json.h"
#include "shared/paths.h"
#include "shared/platform_desktop.h"
#include "shared/platform_texts.h"
#include "shared/test_hooks.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

constexpr size_t kProbeCap = 65536;
constexpr size_t kRecognitionCap = 2097152;
// 32 MiB, the figure quoted in the error text of ocr_image, so the two have to change together.
constexpr uintmax_t kMaxPreparedBytes = 33554432;
constexpr int64_t kMaxPreparedSide = 3200;

// The type is tested before the value, so 1.0 or "1" does not count as 1.
bool is_integer(const Json& value, int64_t wanted) { return value.is_number_integer() && json_int(value) == wanted; }

Result<Json> checked_probe(AppState& state) {
  const fs::path helper = native_tool_path(state.resources_dir, "tovi-ocr");
  if (!is_native_executable(helper)) return UserError(kOcrHelperMissing);
  auto output = run_ocr_process(helper, {"--probe"}, 3, kProbeCap);
  if (!output) return std::move(output).error();
  auto record = parse_json(*output);
  if (!record) return std::move(record).error();
  if (!is_integer(json_member(*record, "protocolVersion"), 1)) return UserError(kOcrHelperIncompatible);
  // Has to come before the checks below: a helper that reports itself unavailable needs no
  // languages or side, and its record goes back with whatever reason it carries.
  if (json_member(*record, "available") != true) return record;
  const Json& languages = json_member(*record, "languages");
  const Json& side = json_member(*record, "maxImageDimension");
  // A side that is missing or not an integer becomes 0 and fails the range check that follows.
  const int64_t largest = side.is_number_integer() ? json_int(side).value_or(0) : 0;
  if (json_member(*record, "packaged") != true || !languages.is_array() || languages.empty() || largest < 1 ||
      largest > 16384)
    return UserError(kOcrHelperStateInvalid);
  return record;
}

}  // namespace

// Only a failed start is rewrapped; a child that did start passes through untouched, whatever its
// exit code.
Result<ChildRun> with_launch_context(Result<ChildRun> started, const fs::path& program) {
  if (started) return started;
  return UserError::wrap("无法启动 " + to_valid_utf8(program.string()), started.error());
}

Result<std::string> run_ocr_process(const fs::path& program, const std::vector<std::string>& args, int deadline_seconds,
                                    size_t cap) {
  Command command;
  command.program = program.string();
  command.args = args;
  command.capture_stderr = true;
  const auto deadline = limit_raised_by("TOVI_TEST_OCR_LIMIT_MS", std::chrono::seconds(deadline_seconds));
  auto ran = with_launch_context(run_child(command, deadline, cap), program);
  if (!ran) return std::move(ran).error();
  ChildRun& run = *ran;
  // The order of these checks decides which failure is reported: unreadable streams come first,
  // then a failed wait, the timeout and last the exit code, where the child's own error output
  // becomes the message.
  if (!run.out) return UserError("无法读取文字识别结果");
  if (!*run.out) return std::move(*run.out).error();
  if (!run.err) return UserError("无法读取文字识别状态");
  if (!*run.err) return std::move(*run.err).error();
  if (run.wait_error) return *run.wait_error;
  if (run.timed_out) return UserError("文字识别操作超时，请换用较小图片后重试");
  if (run.exit_code != 0) return UserError(first_chars(to_valid_utf8(run.err->value()), 1200));
  std::string bytes = std::move(*run.out).value();
  // Output of exactly `cap` bytes is accepted; a longer one fails as a whole instead of being cut.
  if (bytes.size() > cap) return UserError("文字识别结果超过上限");
  return bytes;
}

Json probe_ocr_helper(AppState& state) {
  auto record = checked_probe(state);
  if (record) return std::move(*record);
  return Json{{"available", false}, {"reason", record.error().joined()}};
}

Result<std::string> ocr_image(AppState& state, const fs::path& input, const fs::path& work) {
  const Json probe = probe_ocr_helper(state);
  if (json_member(probe, "available") != true) {
    const Json& reason = json_member(probe, "reason");
    return UserError(reason.is_string() ? reason.get<std::string>() : kSystemOcrUnavailable);
  }
  // The dereference holds because a record with `available` true has passed the 1 to 16384 check
  // in checked_probe. A helper limit of 2048 gives 2048, one of 16384 gives 3200.
  const std::string side =
      std::to_string(std::min(*json_int(json_member(probe, "maxImageDimension")), kMaxPreparedSide));
  const fs::path prepared = work / "ocr-input.png";
  // These limits stand before the input arguments because ffmpeg applies file options to the file
  // that follows them.
  std::vector<std::string> args{"-nostdin", "-v", "error",       "-max_alloc", "268435456",
                                "-threads", "1",  "-max_pixels", "100000000"};
  for (std::string& arg : media_input_args(input)) args.push_back(std::move(arg));
  // The scale only shrinks and keeps the proportions: with a side of 3200, 6400x3200 fits the box
  // 3200x3200 and becomes 3200x1600, while 800x600 stays as it is. The single quotes keep the
  // commas inside min() from ending the filter.
  args.insert(args.end(),
              {"-frames:v", "1", "-vf",
               "scale=w='min(iw," + side + ")':h='min(ih," + side + ")':force_original_aspect_ratio=decrease",
               "-pix_fmt", "gray", "-threads:v", "1", "-update", "1", path_text(prepared)});
  auto converted = run_ocr_process(resolve_tool(state, "ffmpeg"), args, 45, 65536);
  if (!converted) return std::move(converted).error();
  std::error_code ec;
  // Reading the size also catches a conversion that exited 0 without leaving a file.
  const uintmax_t size = fs::file_size(prepared, ec);
  if (ec) return os_error(ec.value());
  if (size > kMaxPreparedBytes) return UserError("预处理图片超过32 MiB上限");

  auto output =
      run_ocr_process(native_tool_path(state.resources_dir, "tovi-ocr"), {path_text(prepared)}, 45, kRecognitionCap);
  if (!output) return std::move(output).error();
  auto reply = parse_json(*output);
  if (!reply) return std::move(reply).error();
  if (!reply->is_object() || !is_integer(json_member(*reply, "protocolVersion"), 1)) return UserError(kOcrReplyInvalid);
  const Json& text = json_member(*reply, "text");
  if (!text.is_string()) return UserError(kOcrReplyWithoutText);
  if (trim_unicode_space(text.get<std::string>()).empty()) return std::string("未识别到文字");
  return text.get<std::string>();
}

}  // namespace tovi
