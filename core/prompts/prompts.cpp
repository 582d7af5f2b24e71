#include "core/prompts/prompts.h"

namespace tovi {

Status ensure_prompt_seed(AppState&) { return {}; }


}  // namespace tovi
