// Text recognition behind the "ocr" tool: the probe of the helper tovi-ocr
// (which also answers the catalogue's "windowsOcr" requirement), the grey
// PNG that ffmpeg prepares for it, and the recognition run. The chunk
// runner of toolbox_operations calls ocr_image; nothing is stored.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

#include "core/runtime/app_state.h"
#include "shared/process.h"

namespace tovi {

// The helper's probe record unchanged when it is sound; otherwise
// {"available": false, "reason": the failure with its causes}. Never fails.
Json probe_ocr_helper(AppState& state);

// The text recognised in the picture at `input` (exactly as the helper
// gave it), or "未识别到文字" when it holds only white space. The prepared
// "ocr-input.png" stays in `work`, which the caller owns.
Result<std::string> ocr_image(AppState& state, const std::filesystem::path& input, const std::filesystem::path& work);

// run_tool_process with the texts of text recognition: the child's standard
// output when it exits 0 within `deadline_seconds` with at most `cap`
// bytes; standard input is the null device.
Result<std::string> run_ocr_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                    int deadline_seconds, size_t cap);

// A failed start as "无法启动 <program>" with the system's error as cause.
Result<ChildRun> with_launch_context(Result<ChildRun> started, const std::filesystem::path& program);

}  // namespace tovi
