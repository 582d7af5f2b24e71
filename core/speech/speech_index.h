// The index job: every audio and video asset whose transcript is missing
// or stale for the speech model in use is cut into 20-s chunks, silent
// chunks and chunks the speech gate calls instrumental music are dropped,
// the rest go through the speech engine, and each asset's passages are
// stored in one transaction, per model revision and as its searchable
// transcript.
#pragma once

#include <string_view>

#include "core/runtime/app_state.h"
#include "shared/error.h"
#include "shared/json.h"

namespace tovi {

// The body of the job of kind "index": `argument` is a list of asset ids
// (an empty list: every asset still to do, failed ones included) or null
// (every asset still to do whose failure is not for its present state).
// An asset's own failure becomes its failure row; a cancel, a database
// error, a refused memory lease, a missing program or a folder that cannot
// be made stops the job.
Status transcribe_speech_assets(AppState& state, std::string_view token, const Json& argument);

// The speech gate's answer says the chunk is instrumental music, and every
// number it gave for that lies in its range: such a chunk is skipped.
bool gate_says_instrumental(const Json& gate);

}  // namespace tovi
