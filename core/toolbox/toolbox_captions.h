// The "caption" tool: the speech passages that speech search stored for an
// audio or video asset, written as a new SRT file in the library's caption
// folder. Neither the source file nor the passages change. The chunk runner
// of toolbox_operations calls export_srt_captions; the catalogue asks
// has_local_transcripts whether the tool can be offered at all.
//
// caption_file_stem cleans a file stem for a name the toolbox makes (the
// caption file's, a tool output's), so that no such name leaves its folder.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"
#include "core/toolbox/tool_inputs.h"

namespace tovi {

struct CaptionExport {
  std::filesystem::path file;
  std::string message;
};

// Writes "字幕导出/<stem>-<token>.srt" under the library folder as a new
// file; a failure after it was created deletes it again.
Result<CaptionExport> export_srt_captions(AppState& state, const ToolInput& asset);

// True when any asset has a passage whose body is more than spaces; false
// also when the library cannot be asked.
bool has_local_transcripts(AppState& state);

// `text` (invalid UTF-8 replaced) without control characters (U+0000 to
// U+001F, U+007F to U+009F) and without < > : " / \ | ? *, cut to its
// first `limit` characters. Nothing else changes.
std::string caption_file_stem(std::string_view text, size_t limit);

}  // namespace tovi
