// Caption export behind the "caption" tool. The export itself is not built
// yet; the catalogue asks only whether local transcripts exist, and until
// the export lands the answer is no, with the catalogue's reason.
#pragma once

#include "core/runtime/app_state.h"

namespace tovi {

bool has_local_transcripts(AppState& state);

}  // namespace tovi
