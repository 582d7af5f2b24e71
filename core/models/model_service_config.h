// The model service settings row as stored: where the model store lies,
// the idle time of resident model processes, the memory budget and the
// proxy choice. The store reads its root from it and the model policy
// everything else, so it stands below both.
#pragma once

#include <cstdint>
#include <string>

#include "core/runtime/app_state.h"
#include "shared/error.h"

namespace tovi {

// The single row of model_service_config.
struct ModelServiceConfig {
  std::string root;  // '' is the default place
  uint64_t idle_minutes = 5;
  uint64_t memory_budget_mib = 0;  // 0: automatic
  std::string proxy = "system";    // or "direct"
};

Result<ModelServiceConfig> load_model_service_config(AppState& state);

}  // namespace tovi
