// The upscaler behind the "upscale" tool: which Real-ESRGAN program and
// models to use, and its configuration by the user. This build finds none:
// resolving fails with the sentence the page shows, and configuring is
// refused until the upscaler is built.
#pragma once

#include <filesystem>

#include "core/runtime/app_state.h"

namespace tovi {

struct UpscaleBackend {
  std::filesystem::path program;
  std::filesystem::path models;
  bool cpu = false;
};

Result<UpscaleBackend> resolve_upscale_backend(AppState& state);
// The setup record the catalogue and the model service show.
Json describe_upscale_backend(const UpscaleBackend& backend);
// toolboxUpscaleConfigure.
Result<Json> configure_upscale(AppState& state, bool use_gpu, const Json& options);

}  // namespace tovi
