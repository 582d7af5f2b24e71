#include "core/toolbox/toolbox.h"

namespace tovi {

MethodOutcome run_toolbox_job(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

void migrate_legacy_vision_models(AppState&) {}

}  // namespace tovi
