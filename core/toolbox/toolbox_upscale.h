// The "upscale" tool: enlarges one image by 2 or 4 with a Real-ESRGAN
// network, either on the installation's own CPU program tovi-esrgan-cpu
// (its model pairs checked against the shipped digest manifest on every
// run) or on a realesrgan-ncnn-vulkan program and model folder that the user
// chose with toolboxUpscaleConfigure. The tool runs, the catalogue's setup
// record and the "realEsrgan" requirement resolve the backend here afresh
// on every use.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/runtime/app_state.h"

namespace tovi {

struct UpscaleChoice {
  std::string model;
  uint32_t scale = 0;
};

struct UpscaleBackend {
  std::filesystem::path program;
  std::filesystem::path models;
  std::vector<UpscaleChoice> choices;
  bool cpu = false;
};

Result<UpscaleBackend> resolve_upscale_backend(AppState& state);
// The setup record the catalogue and the model service show.
Json describe_upscale_backend(const UpscaleBackend& backend);
// toolboxUpscaleConfigure: `models_only` keeps the program and picks only
// the model folder. A cancelled picker answers null.
Result<Json> configure_upscale(AppState& state, bool models_only, const Json& options);

// One run of the tool: `output` (a PNG in `work`) holds the enlarged input.
Status run_realesrgan(AppState& state, const std::filesystem::path& input, const std::filesystem::path& output,
                      const Json& options, const std::filesystem::path& work);

// The known models whose pair lies in `folder`, in discovery order.
std::vector<UpscaleChoice> list_upscale_models(const std::filesystem::path& folder);
bool is_ncnn_model_pair(const std::filesystem::path& folder, const std::string& stem);

// The shipped manifest of the CPU model pairs, <resources>/native/models/
// realesrgan/manifest.json, or the test pins of model "realesrgan" in its
// place.
Result<Json> load_upscale_manifest(const AppState& state);

}  // namespace tovi
