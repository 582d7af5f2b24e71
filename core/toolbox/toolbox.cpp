#include "core/toolbox/toolbox.h"

namespace tovi {

MethodOutcome toolbox_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

}  // namespace tovi
