/*
 * Picks the revision and weights folder a speech job runs with. The store's active version is
 * looked up first and settles the answer if there is one. Otherwise the older folder under
 * data_dir counts, provided that no removal is recorded and its marker and files pass. Nothing is
 * cached here, so each call asks again. Store failures come back as errors, an unusable model as
 * an empty optional.
 */
#include "core/speech/speech_model.h"

#include <fstream>

#include "core/models/model_removal.h"
#include "core/models/model_store.h"
#include "shared/files.h"
#include "shared/model_pins.h"
#include "shared/platform_desktop.h"
#include "shared/text.h"

namespace tovi {
namespace fs = std::filesystem;

namespace {

// The ready marker holds one revision; anything longer is not one.
constexpr size_t kReadyMarkerBytes = 4096;

}  // namespace

Result<std::optional<ResolvedSpeechModel>> resolve_speech_model(AppState& state) {
  auto store = open_model_store(state.db, model_store_root(state));
  TOVI_TRY(store);
  auto version = active_model_version(*store, kSpeechModelId);
  TOVI_TRY(version);
  if (version->active) {
    // A damaged active version ends the search, so a job does not slip back to the older copy and
    // another revision.
    if (!version->active->intact) return std::optional<ResolvedSpeechModel>();
    return std::optional<ResolvedSpeechModel>(
        ResolvedSpeechModel{version->active->revision, version->active->folder / "weights"});
  }
  auto removed = model_removal_recorded(*store, kSpeechModelId);
  TOVI_TRY(removed);
  if (*removed || !legacy_speech_model_ready(state)) return std::optional<ResolvedSpeechModel>();
  return std::optional<ResolvedSpeechModel>(
      ResolvedSpeechModel{kSpeechCheckpointRevision, state.data_dir / "speech" / "weights"});
}

bool legacy_speech_model_ready(AppState& state) {
  const fs::path speech = state.data_dir / "speech";
  std::ifstream ready(speech / "ready", std::ios::binary);
  if (!ready) return false;
  std::string marker(kReadyMarkerBytes, '\0');
  ready.read(marker.data(), static_cast<std::streamsize>(marker.size()));
  // A short file leaves the rest of the buffer as NUL bytes, which would spoil the comparison, so
  // the text is cut to what was read.
  marker.resize(static_cast<size_t>(ready.gcount()));
  if (trim_unicode_space_view(marker) != kSpeechCheckpointRevision) return false;
  auto files = speech_source_files();
  if (!files) return false;
  for (const SourceFile& file : *files) {
    const fs::path path = speech / "weights" / file.name;
    std::error_code ec;
    // On failure file_size gives the largest value, not 0, so `ec` must be tested as well.
    if (!is_plain_file_nofollow(path) || fs::file_size(path, ec) == 0 || ec) return false;
  }
  return true;
}

bool speech_helpers_present(AppState& state) {
  return tool_available(state.resources_dir, "tovi-prepare-asr") &&
         tool_available(state.resources_dir, "tovi-qwen-asr");
}

}  // namespace tovi
