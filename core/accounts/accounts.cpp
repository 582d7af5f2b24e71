#include "core/accounts/accounts.h"

namespace tovi {}  // namespace tovi
