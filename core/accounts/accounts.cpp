#include "core/accounts/accounts.h"

namespace tovi {

MethodOutcome auth_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

MethodOutcome gateways_handle(AppState&, const std::string&, const JsonArgs&) { return MethodOutcome::not_mine(); }

Status migrate_gateway_credentials(AppState&) { return {}; }

}  // namespace tovi
