// The offline image models of the cut-out and erase tools (and the subject
// focus of the crop tool): their pinned description, the probe of the
// tovi-vision helper and its runtime, the load check of a model file, the
// model file in use, and the status the catalogue and the model service
// show. Installing, removing and rolling back is toolbox_vision_install.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// What a model run or a model load check reserves of the model memory budget.
inline constexpr uint64_t kVisionModelLease = uint64_t{1536} << 20;

// The manifest entry of "cutout" or "erase": the shipped
// vision-models/manifest.json of the resources folder with the test pins
// applied. "未知的本机图片模型" for any other kind.
Result<Json> builtin_vision_model(const AppState& state, const std::string& kind);

// The path of a tovi-vision whose runtime answers as this build expects;
// remembered per fingerprint of the program and its runtime files.
Result<std::filesystem::path> probe_vision_helper(const std::filesystem::path& resources);

// Loads the model in the helper under a model memory lease.
Status check_vision_model(AppState& state, const std::filesystem::path& helper, const std::string& kind,
                          const std::filesystem::path& model);

// The model file to run for `kind`, proven to load.
Result<std::filesystem::path> active_vision_model(AppState& state, const std::string& kind);

// The file has the entry's "bytes" and "sha256" (an empty pin never matches).
Status verify_vision_model_file(const std::filesystem::path& file, const Json& entry);

// The entry with "runtimeAvailable", "ready" and "reason"; null for an
// unknown kind. Never fails.
Json vision_model_status(AppState& state, const std::string& kind);

// <library>/工具模型/windows-onnx/<kind>/model.onnx: where older installs kept
// the model files.
std::filesystem::path legacy_vision_model_path(const std::filesystem::path& library, const std::string& kind);

}  // namespace tovi
