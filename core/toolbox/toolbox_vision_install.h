// Putting the offline image models into the model store and taking them
// out again: install by import of a chosen file or by download from the
// model hub (resumable, with progress and cancellation through the model
// request row and the native job), removal, roll-back, and the adoption of
// model files that older installs kept in the library folder.
#pragma once

#include <filesystem>
#include <string>

#include "core/runtime/app_state.h"

namespace tovi {

// Options {"source": absolute path} or {"download": true}. The kind's
// status once installed; null when cancelled at a checkpoint (or when the
// import picker was cancelled: "source" an explicit null).
Result<Json> install_vision_model(AppState& state, const std::string& kind, const Json& options);

// Fills `partial` with the whole pinned file through curl, resuming what it
// already holds.
Status download_vision_model(AppState& state, const std::string& kind, const Json& entry,
                             const std::filesystem::path& partial, uint64_t expected);

// Stores progress on the model's running request and the native job; true
// when either was cancelled.
Result<bool> update_model_request_progress(AppState& state, const std::string& model_id, uint64_t done, uint64_t total);

Result<Json> remove_vision_model(AppState& state, const std::string& kind);
Result<Json> rollback_vision_model(AppState& state, const std::string& kind);

// Copies a verified model file of the older per-tool folder into the store
// when the model has no version and was never removed; nothing otherwise.
// migrate_legacy_vision_models runs it for both kinds.
Status migrate_legacy_vision_model(AppState& state, const std::string& kind);

// Adopts verified cut-out and erase model files of the older per-tool folder
// into the model store once at start-up; reports its own failures.
void migrate_legacy_vision_models(AppState& state);

}  // namespace tovi
