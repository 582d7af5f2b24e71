#include "core/library/handlers.h"

namespace tovi {

// Web media intake and duplicate review are not built yet.
MethodOutcome browser_media_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

MethodOutcome duplicates_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

Result<Json> repair_prompt_metadata(AppState&) { return UserError("当前原生版本未提供该操作：repairPromptMetadata"); }

}  // namespace tovi
