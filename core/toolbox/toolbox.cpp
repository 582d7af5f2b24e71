#include "core/toolbox/toolbox.h"

namespace tovi {

MethodOutcome toolbox_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

void migrate_legacy_vision_models(AppState&) {}

}  // namespace tovi
