#include "core/toolbox/toolbox_captions.h"

namespace tovi {

bool has_local_transcripts(AppState&) { return false; }

}  // namespace tovi
