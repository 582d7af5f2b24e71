#include "core/accounts/accounts.h"

namespace tovi {



Status migrate_gateway_credentials(AppState&) { return {}; }

}  // namespace tovi
