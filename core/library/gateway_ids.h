// Which settings keys belong to the connection service's gateways, and the
// view of a gateway entry that may leave through the generic settings
// methods (no key, no tokens). The library's setting/setSetting call these.
#pragma once

#include <string>
#include <string_view>

#include "shared/json.h"

namespace tovi {

// True for "libtv", "neowow", "workrally", "prompt_mcp" and for "c"
// followed by one or more decimal digits; false for "c" alone.
bool is_reserved_gateway_id(std::string_view id);

// The value with the members "key" and "tokens" removed when `key` is a
// reserved gateway id and the value is an object; otherwise unchanged.
Json redact_gateway_setting(const std::string& key, Json value);

}  // namespace tovi
