// The page's seventeen gateway methods: adding and removing platforms,
// keys and sign-in, the canvas picker (listing, wishes, statistics,
// renames) and the sync job's start, pause and disconnect.
#pragma once

#include "core/runtime/method_table.h"

namespace tovi {

// The handler of every gateway row; it tells the methods apart by name.
Result<Json> gateways_handle(AppState& state, const MethodRow& row, const JsonArgs& args);

// Everything but openWorkRallyAuth: the gateway the call names, the
// change, and the JSON result.
Result<Json> gateway_method(AppState& ctx, std::string_view method, const JsonArgs& args);

}  // namespace tovi
