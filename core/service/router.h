// The core's method table: start-up joins every subsystem's rows with the
// router's own (capabilities, systemPermissions, repairPromptMetadata and
// the worker-only names) and installs them once; and the call by name for
// code that holds only a name.
#pragma once

#include <initializer_list>
#include <string>
#include <vector>

#include "core/runtime/method_table.h"

namespace tovi {

// The rows in order, refusing a name that two parts both claim.
Result<std::vector<MethodRow>> join_method_rows(std::initializer_list<MethodRows> parts);

// Every subsystem's rows joined.
Result<std::vector<MethodRow>> core_method_rows();

// Joins the core's rows and installs them for find_method; only the first
// call does the work, later ones answer its outcome.
Status install_core_methods();

// Looks the name up once and runs its row; a name without a row answers
// the unknown-method error. Never NotMine.
Result<Json> dispatch_command(AppState& state, const std::string& method, const JsonArgs& args);

// The answer of `capabilities`.
Json system_capabilities(AppState& state);
Json capability_entry(bool available, const std::string& reason);

}  // namespace tovi
