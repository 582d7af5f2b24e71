#include "core/prompts/prompts.h"

namespace tovi {

Status ensure_prompt_seed(AppState&) { return {}; }

MethodOutcome prompt_mcp_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

}  // namespace tovi
