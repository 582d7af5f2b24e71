// The searchable transcript of an asset: its passages in tovi_passages,
// the stamp in tovi_speech_meta that says for which file state and model
// revision they were made, and the same text in the asset's full-text
// entry (body slot 2), so that speech search and the library's own text
// search find the same words. Also the one settings write of the speech
// and quick-capture handlers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/runtime/app_state.h"
#include "core/runtime/db.h"
#include "shared/json.h"

namespace tovi {

// A recognised span: seconds from the start of the media and its text
// (trimmed, never empty).
struct SpeechPassage {
  double offset = 0;
  double stop = 0;
  std::string body;
};

// "<size>:<mtime>:<revision>": the file state and model revision a
// transcript or a failure was made for.
std::string speech_stamp(int64_t size, int64_t mtime, std::string_view revision);

// Makes `passages` (in time order) the asset's searchable transcript: its
// rows, its full-text body slot 2 (the bodies joined by single spaces),
// its stamp, and no failure row. Opens no transaction: the caller holds
// one, and its rollback undoes every step. An empty list is a transcript
// in which nothing was said.
Status store_speech_passages(Connection& db, int64_t asset, std::string_view stamp,
                             const std::vector<SpeechPassage>& passages);

// Keeps the compact JSON text of `value` under `key` in settings, on the
// state's connection without a transaction of its own.
Status store_json_setting(AppState& state, std::string_view key, const Json& value);

}  // namespace tovi
