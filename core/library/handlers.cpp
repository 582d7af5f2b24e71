#include "core/library/handlers.h"

namespace tovi {

// Web media intake and duplicate review are not built yet.
MethodOutcome browser_media_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

MethodOutcome duplicates_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

}  // namespace tovi
