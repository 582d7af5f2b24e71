// Caption export behind the "caption" tool. The export itself is not built
// yet; the catalogue asks only whether local transcripts exist, and until
// the export lands the answer is no, with the catalogue's reason.
//
// caption_file_stem cleans a file stem for a name the toolbox makes (the
// caption file's, a tool output's), so that no such name leaves its folder.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/runtime/app_state.h"

namespace tovi {

bool has_local_transcripts(AppState& state);

// `text` (invalid UTF-8 replaced) without control characters (U+0000 to
// U+001F, U+007F to U+009F) and without < > : " / \ | ? *, cut to its
// first `limit` characters. Nothing else changes.
std::string caption_file_stem(std::string_view text, size_t limit);

}  // namespace tovi
