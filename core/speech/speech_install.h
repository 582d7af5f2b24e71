// Installing, checking and removing the prepared speech model: the install
// and remove job bodies, the file check of a prepared folder (its
// publishing manifest), the real run of the engine on a short silent WAV,
// the one-time move of an older prepared copy into the model store, and
// the passages a roll-back brings back.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "core/models/model_manifest.h"
#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The files the store records for a prepared folder (the one holding
// `weights`): the converted model, the two tokenizer files and, when
// present, manifest.json, each checked against its pin.
Result<std::vector<ModelFileEntry>> verify_prepared_speech_weights(const std::filesystem::path& folder);

// Runs the engine once on 0.1 s of silence with the model in
// `folder`/weights under a 3 GiB memory lease: "语音模型载入超时" after 45 s,
// "已取消" when the job of `token` is cancelled, else the engine's exit
// status and last error line. The WAV and its error log never stay.
Status check_speech_model_runtime(AppState& state, const std::filesystem::path& folder,
                                  std::optional<std::string_view> token);

// The job bodies of the kinds "install" (`argument`: a source folder or
// null) and "remove".
Status run_speech_install_job(AppState& state, std::string_view token, const Json& argument);
Status run_speech_remove_job(AppState& state, std::string_view token);

// Publishes an older prepared copy in <data>/speech as a store version,
// once, when no job runs and the store holds neither a version nor a
// removal of the speech model.
Status migrate_legacy_speech_model(AppState& state);

// Rolls the speech model back to its previous version under
// speech-job.lock and makes the passages that revision already produced
// searchable again; the caller answers the status afterwards.
Status rollback_speech_version(AppState& state);

}  // namespace tovi
