// Installing the image-text model of visual search: exactly one pinned
// revision, downloaded from the model hub (resuming partial files), adopted
// from an older local folder, or imported from a folder the user chose;
// every file proven against its pin and the model made to embed a test
// text before the generic publish makes it active. Also the check of the
// active version that visual search makes before it uses the model.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/models/model_install.h"
#include "core/runtime/app_state.h"

namespace tovi {

// The two files of a version (onnx/model_quantized.onnx, vocab.txt) with
// their pinned sizes and digests.
Result<std::vector<ModelFileEntry>> pinned_clip_files();
// The given revision, or the pinned one when none is given.
std::string default_clip_revision(std::optional<std::string_view> revision = std::nullopt);
// The older places a copy of the model may lie in, in the order tried:
// below TOVI_MODEL_DIR (when set), <data>/models-local and <data>/models,
// each followed by the repository.
std::vector<std::filesystem::path> legacy_clip_model_dirs(AppState& state);

// SHA-256 of a file in 512 KiB blocks, as 64 lower-case hex digits.
Result<std::string> hash_clip_file(const std::filesystem::path& path);

// Checks a local model folder against the pins (rebuilding vocab.txt from
// tokenizer.json when needed) and copies it into the staging folder.
Status verify_clip_model_dir(AppState& state, const std::filesystem::path& source,
                             const std::filesystem::path& staging);

// The runtime check of publish and rollback: the model in `folder` must
// embed a test text to finite numbers.
Status test_clip_model(AppState& state, const std::filesystem::path& folder);

struct ActiveClipModel {
  std::string revision;
  std::filesystem::path folder;
};
// None without an active version; the active version when its files pass
// the quick check; else "已激活的视觉模型校验失败，请重新安装或回退".
Result<std::optional<ActiveClipModel>> verify_active_clip_model(AppState& state);

// Installs the pinned revision (from `source` when given) and returns the
// folder active afterwards. In worker mode progress goes to the visual
// search state and the `ai` switch is watched; otherwise progress goes to
// the model request row.
Result<std::filesystem::path> install_clip_model(AppState& state, const std::optional<std::filesystem::path>& source,
                                                 bool worker_mode);

// The visual search instances of the generic publish and rollback: the
// pinned files and test_clip_model as the runtime check. Both stop this
// process's resident helper first.
Result<std::filesystem::path> publish_clip_version(AppState& state, InstallJobGuard guard);
Result<std::filesystem::path> rollback_clip_version(AppState& state);

}  // namespace tovi
